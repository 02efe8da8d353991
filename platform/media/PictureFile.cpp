/*
 * Reads a picture file into a tightly packed RGBA Image that fits a given box. loadPictureFitting
 * checks the declared size against the cap, then decodeFitted feeds the file to a GdkPixbufLoader,
 * whose size-prepared signal lets fitOnPrepare set the decoding size. The result is turned
 * upright, scaled down once more if needed and copied out by toImage. The pixbufs and the loader
 * are reference counted, and unique_ptr deleters drop the references on early returns.
 */
#include "platform/media/PictureFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace platform::media {

namespace {

struct Unref {
    void operator()(GdkPixbuf *p) const {
        if (p) g_object_unref(p);
    }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

Image toImage(GdkPixbuf *p) {
    Image out;
    out.width = gdk_pixbuf_get_width(p);
    out.height = gdk_pixbuf_get_height(p);
    const int channels = gdk_pixbuf_get_n_channels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    const bool alpha = gdk_pixbuf_get_has_alpha(p);
    const guchar *pixels = gdk_pixbuf_read_pixels(p);
    out.rgba.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
    for (int y = 0; y < out.height; ++y) {
        // Rows may be padded, so the stride leads to the next one: a 3-pixel RGB row holds 9 bytes
        // but can take 12. The output has no padding.
        const guchar *row = pixels + static_cast<ptrdiff_t>(y) * stride;
        uint8_t *dst = out.rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(out.width) * 4;
        for (int x = 0; x < out.width; ++x) {
            const guchar *s = row + x * channels;
            dst[x * 4 + 0] = s[0];
            dst[x * 4 + 1] = s[1];
            dst[x * 4 + 2] = s[2];
            dst[x * 4 + 3] = alpha ? s[3] : 255;
        }
    }
    return out;
}

// The sizes gdk_pixbuf_new_from_file_at_scale would ask of the loader.
struct FitRequest {
    int width, height;
};

void fitOnPrepare(GdkPixbufLoader *loader, int width, int height, gpointer data) {
    const auto *fit = static_cast<const FitRequest *>(data);
    if (width <= 0 || height <= 0) return;
    int w = width, h = height;
    // The tighter side gets the full fit size and the other follows from the aspect. A 4000 by
    // 3000 picture in 400 by 400 compares 1,200,000 with 1,600,000, takes the second branch and
    // becomes 400 by 300. The products are doubles because they could overflow an int.
    if (static_cast<double>(height) * fit->width > static_cast<double>(width) * fit->height) {
        w = static_cast<int>(0.5 + static_cast<double>(width) * fit->height / height);
        h = fit->height;
    } else {
        h = static_cast<int>(0.5 + static_cast<double>(height) * fit->width / width);
        w = fit->width;
    }
    // The short side of a very thin picture can round to 0: 10000 by 1 in 100 by 100 gives 0.51,
    // cut to 0 and raised to 1 here.
    gdk_pixbuf_loader_set_size(loader, std::max(1, w), std::max(1, h));
}

struct LoaderUnref {
    void operator()(GdkPixbufLoader *l) const {
        if (!l) return;
        // A loader must be closed before it goes, even one given up on.
        gdk_pixbuf_loader_close(l, nullptr);
        g_object_unref(l);
    }
};

// The picture decoded at the fitted size, fed to the decoder a slice at a
// time so that a stop asked meanwhile ends it between two slices.
Pixbuf decodeFitted(const std::string &path, FitRequest fit, const std::function<bool()> &stopped) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) return nullptr;
    std::unique_ptr<GdkPixbufLoader, LoaderUnref> loader(gdk_pixbuf_loader_new());
    // Connected before the first write, as the signal comes while data is being written. It keeps
    // the address of fit, which outlives the loader.
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(fitOnPrepare), &fit);
    // Small slices: a large picture in few compressed bytes decodes most of
    // its rows per slice.
    unsigned char slice[8192];
    for (;;) {
        if (stopped && stopped()) return nullptr;
        const size_t n = std::fread(slice, 1, sizeof slice, file.get());
        // A read of 0 is the end of the file or an error; ferror after the loop tells them apart.
        if (n == 0) break;
        if (!gdk_pixbuf_loader_write(loader.get(), slice, n, nullptr)) return nullptr;
    }
    if (std::ferror(file.get())) return nullptr;
    // Closing can still fail on incomplete data, so its result matters here. The loader is
    // released first so that LoaderUnref does not close it a second time.
    GdkPixbufLoader *l = loader.release();
    const bool closed = gdk_pixbuf_loader_close(l, nullptr);
    GdkPixbuf *p = closed ? gdk_pixbuf_loader_get_pixbuf(l) : nullptr;
    // The loader owns the pixbuf, so a reference is taken before the loader is dropped.
    if (p) g_object_ref(p);
    g_object_unref(l);
    return Pixbuf(p);
}

} // namespace

bool pictureFileSize(const std::string &path, int &width, int &height) {
    width = height = 0;
    GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    return format && width > 0 && height > 0;
}

PictureLoad loadPictureFitting(const std::string &path, int maxWidth, int maxHeight, Image &out, int64_t maxPixels,
                               const std::function<bool()> &stopped) {
    int w = 0, h = 0;
    if (!pictureFileSize(path, w, h)) return PictureLoad::Unreadable;
    // Widened before multiplying: 50000 by 50000 is 2,500,000,000, too much for a 32-bit int. A
    // picture of exactly maxPixels passes.
    if (static_cast<int64_t>(w) * h > maxPixels) return PictureLoad::TooLarge;
    maxWidth = std::max(1, maxWidth);
    maxHeight = std::max(1, maxHeight);
    // The orientation is known only after decoding, and a quarter turn swaps
    // the sides: decode to fit the larger side both ways, then fit again.
    const int box = std::max(maxWidth, maxHeight);
    // Capping by the picture's own sides keeps a small one from being enlarged. For 4000 by 3000
    // and a limit of 300 by 400, the box is 400 and the decode 400 by 300. A quarter turn makes
    // that 300 by 400, which fits as it is; without a turn it is scaled by 0.75 to 300 by 225.
    Pixbuf decoded = decodeFitted(path, {std::min(box, w), std::min(box, h)}, stopped);
    if (!decoded) return PictureLoad::Unreadable;
    if (stopped && stopped()) return PictureLoad::Unreadable;
    // Gives a reference of its own even when there is nothing to turn, so decoded and upright are
    // released separately.
    Pixbuf upright(gdk_pixbuf_apply_embedded_orientation(decoded.get()));
    if (!upright) return PictureLoad::Unreadable;
    const int uw = gdk_pixbuf_get_width(upright.get()), uh = gdk_pixbuf_get_height(upright.get());
    const double scale = std::min({1.0, static_cast<double>(maxWidth) / uw, static_cast<double>(maxHeight) / uh});
    // out is written just on the two paths that return Ok, so a failed load leaves the caller's
    // image as it was.
    if (scale < 1.0) {
        const int fw = std::max(1, static_cast<int>(uw * scale + 0.5)), fh = std::max(1, static_cast<int>(uh * scale + 0.5));
        Pixbuf fitted(gdk_pixbuf_scale_simple(upright.get(), fw, fh, GDK_INTERP_BILINEAR));
        if (!fitted) return PictureLoad::Unreadable;
        out = toImage(fitted.get());
    } else {
        out = toImage(upright.get());
    }
    return PictureLoad::Ok;
}

} // namespace platform::media
