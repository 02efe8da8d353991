/*
 * Decodes PNG and JPEG bytes into tightly packed RGBA rows, turns and scales them, and encodes
 * them again. The file readers load the whole file and pass it to the byte readers, which check
 * the declared size against common limits before allocating pixels. JPEG work goes through libjpeg
 * with an error manager that jumps back into the codec function, while PNG work uses libpng's
 * simplified API, which reports failure by return value. Turning and scaling build new images and
 * leave the source as it was.
 */
#include "platform/media/Image.h"

#include "platform/core/AtomicFile.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <jerror.h> // after jpeglib.h, which it needs
#include <libexif/exif-data.h>
#include <png.h>

namespace platform::media {

uint32_t Image::pixel(int x, int y) const {
    // Outside the picture the answer is 0, the same as a fully transparent black pixel.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    const uint8_t *p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    // The cast matters for the top byte: 0x80 or more shifted left by 24 does not fit a signed
    // int.
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

std::optional<Image> Image::fromPngFile(const std::string &path) {
    std::string bytes;
    if (readWholeFile(path, bytes) != 0) return std::nullopt;
    return fromPngBytes(bytes);
}

namespace {

// Both limits apply: 16384 x 4096 is just allowed, while 16384 x 16384 passes the side limit but
// has four times too many pixels.
constexpr int kMaxSide = 16384;
constexpr uint64_t kMaxPixels = 64ull << 20; // 256 MiB of RGBA

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps to errors.back. Each codec function keeps its JpegErrors
// and its setjmp in its own frame, which is still running when the jump comes
// from anywhere below it (a helper here, or libjpeg); a setjmp in a helper
// would leave back pointing into a frame already gone. Nothing with a
// destructor is made between the setjmp and the jump.
struct JpegErrors {
    // Must stay the first member: libjpeg hands back a pointer to mgr, and the callbacks cast it
    // to JpegErrors.
    jpeg_error_mgr mgr;
    std::jmp_buf back;
    bool cutShort = false;
};

void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors *>(info->err)->back, 1); }

// Warnings are not printed; data that ends early fails the whole picture
// rather than coming back half grey.
void jpegMessage(j_common_ptr info, int level) {
    auto *errors = reinterpret_cast<JpegErrors *>(info->err);
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) errors->cutShort = true;
}

// The error manager for a codec's err: fatal errors jump to errors.back,
// which the caller sets with its own setjmp before any libjpeg call.
jpeg_error_mgr *jpegErrorManager(JpegErrors &errors) {
    jpeg_error_mgr *mgr = jpeg_std_error(&errors.mgr);
    mgr->error_exit = jpegFail;
    mgr->emit_message = jpegMessage;
    return mgr;
}

// Starts a decompressor on the bytes and reads up to the first scan. Runs
// after the caller's setjmp; a fatal error jumps out of here to it.
bool readJpegHeader(jpeg_decompress_struct &info, const std::string &bytes) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    return jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
}

bool decodeJpeg(const std::string &bytes, Image &out) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    // Set before the decompressor is created, because creating it can already report an error
    // through err.
    info.err = jpegErrorManager(errors);
    if (setjmp(errors.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Checked on the header alone, so a small file declaring a huge picture is refused before its
    // pixels are allocated.
    if (!readJpegHeader(info, bytes) || info.image_width == 0 || info.image_height == 0 ||
        info.image_width > kMaxSide || info.image_height > kMaxSide ||
        static_cast<uint64_t>(info.image_width) * info.image_height > kMaxPixels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // libjpeg-turbo's extended colour space: rows come out as four bytes a pixel with alpha 255,
    // the layout of rgba, so no second conversion is needed.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
    while (info.output_scanline < info.output_height && !errors.cutShort) {
        JSAMPROW row = out.rgba.data() + static_cast<size_t>(info.output_scanline) * out.width * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    // Finishing before all rows are read is itself a fatal error in libjpeg, so a cut-short
    // picture goes straight to destroy, which frees everything at any stage.
    if (!errors.cutShort) jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // Looked at again after finishing, which reads on to the end marker and can still find the
    // data cut short.
    return !errors.cutShort;
}

} // namespace

std::optional<Image> Image::fromJpegBytes(const std::string &bytes) {
    Image stored;
    if (!decodeJpeg(bytes, stored)) return std::nullopt;
    return stored.orientedUpright(exifOrientation(bytes));
}

std::optional<Image> Image::fromJpegBytesAsStored(const std::string &bytes) {
    Image stored;
    if (!decodeJpeg(bytes, stored)) return std::nullopt;
    return stored;
}

// For callers that need a value they can apply: 0 (no tag) and 9 both become 1, which
// orientedUpright leaves unturned.
int Image::exifOrientation(const std::string &jpegBytes) {
    const int v = exifOrientationValue(jpegBytes);
    return v >= 1 && v <= 8 ? v : 1;
}

int Image::exifOrientationValue(const std::string &jpegBytes) {
    ExifData *exif = exif_data_new_from_data(reinterpret_cast<const unsigned char *>(jpegBytes.data()),
                                             static_cast<unsigned int>(jpegBytes.size()));
    if (!exif) return 1;
    int orientation = 0;
    // The entry's type and size are checked before its two bytes are read. The byte order comes
    // from the EXIF data: 00 06 is 6 in big-endian order but 1536 in little-endian.
    if (ExifEntry *e = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
        e && e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->data && e->size >= 2)
        orientation = exif_get_short(e->data, exif_data_get_byte_order(exif));
    // The entry belongs to exif, so its value has to be read before this release.
    exif_data_unref(exif);
    return orientation;
}

// Walks the result and looks up the source pixel for each place, so every pixel is filled exactly
// once. With orientation 6, a stored 3 x 2 picture becomes 2 x 3: result (0,0) takes stored (0,1),
// the bottom left, and result (1,0) takes stored (0,0). Orientation 1, values out of range and
// empty pictures give a plain copy.
Image Image::orientedUpright(int orientation) const {
    if (orientation < 2 || orientation > 8 || empty()) return *this;
    const int W = width, H = height;
    // Orientations 5 to 8 exchange rows and columns; the pixel count, and so the buffer size,
    // stays the same.
    const bool swap = orientation >= 5;
    Image out;
    out.width = swap ? H : W;
    out.height = swap ? W : H;
    out.rgba.resize(rgba.size());
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
            case 2: sx = W - 1 - x; break;                  // mirrored
            case 3: sx = W - 1 - x, sy = H - 1 - y; break;  // upside down
            case 4: sy = H - 1 - y; break;                  // mirrored upside down
            case 5: sx = y, sy = x; break;                  // mirrored on the main diagonal
            case 6: sx = y, sy = H - 1 - x; break;          // to be turned a quarter clockwise
            case 7: sx = W - 1 - y, sy = H - 1 - x; break;  // mirrored on the other diagonal
            case 8: sx = W - 1 - y, sy = x; break;          // to be turned a quarter anticlockwise
            }
            std::memcpy(&out.rgba[(static_cast<size_t>(y) * out.width + x) * 4],
                        &rgba[(static_cast<size_t>(sy) * W + sx) * 4], 4);
        }
    }
    return out;
}

namespace {

bool isJpeg(const std::string &bytes) {
    return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

// Applies no size limit of its own, so it can report a picture that decodeJpeg would refuse. On a
// fatal error the jump leaves width and height as the caller set them.
bool jpegHeaderSize(const std::string &bytes, int &width, int &height) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpegErrorManager(errors);
    if (setjmp(errors.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const bool ok = readJpegHeader(info, bytes);
    if (ok) {
        // Capped before the cast so that a large unsigned value cannot turn negative.
        width = static_cast<int>(std::min<JDIMENSION>(info.image_width, INT32_MAX));
        height = static_cast<int>(std::min<JDIMENSION>(info.image_height, INT32_MAX));
    }
    jpeg_destroy_decompress(&info);
    return ok && width > 0 && height > 0;
}

} // namespace

// Whatever does not start like a JPEG goes to the PNG reader, which rejects what it does not know.
std::optional<Image> Image::fromBytes(const std::string &bytes) {
    return isJpeg(bytes) ? fromJpegBytes(bytes) : fromPngBytes(bytes);
}

bool Image::declaredSize(const std::string &bytes, int &width, int &height) {
    // Zeroed first, so a header that cannot be read leaves 0 x 0 behind.
    width = height = 0;
    if (isJpeg(bytes)) return jpegHeaderSize(bytes, width, height);
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return false;
    width = static_cast<int>(std::min<png_uint_32>(img.width, INT32_MAX));
    height = static_cast<int>(std::min<png_uint_32>(img.height, INT32_MAX));
    // No finishing read follows here, so the reader's state has to be freed by hand.
    png_image_free(&img);
    return width > 0 && height > 0;
}

std::optional<Image> Image::fromFile(const std::string &path) {
    std::string bytes;
    if (readWholeFile(path, bytes) != 0) return std::nullopt;
    return fromBytes(bytes);
}

std::optional<Image> Image::fromPngBytes(const std::string &bytes) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
    // Set after the begin call, which fills in the file's own format; changing it now asks libpng
    // to convert to RGBA. PNG_IMAGE_SIZE below depends on it too.
    img.format = PNG_FORMAT_RGBA;
    if (img.width == 0 || img.height == 0 || img.width > kMaxSide || img.height > kMaxSide ||
        static_cast<uint64_t>(img.width) * img.height > kMaxPixels) {
        png_image_free(&img);
        return std::nullopt;
    }
    Image out;
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means rows without padding, as pixel() and the other methods expect.
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&img);
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> Image::pngBytes() const {
    if (empty()) return std::nullopt;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(width);
    img.height = static_cast<png_uint_32>(height);
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer given, this call only works out the size needed; the second call writes the
    // data, and resize then trims to the bytes really written.
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
    out.resize(size);
    return out;
}

namespace {

// The encoder's fatal errors jump back like the decoder's; the output buffer
// is libjpeg's own and freed on both paths.
bool encodeJpeg(const Image &im, int quality, std::string &out) {
    jpeg_compress_struct info;
    JpegErrors errors;
    info.err = jpegErrorManager(errors);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.back)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(im.width);
    info.image_height = static_cast<JDIMENSION>(im.height);
    info.input_components = 4;
    // JPEG has no alpha, so the fourth byte of each pixel is skipped. The colour space must be set
    // before jpeg_set_defaults, which derives the file's own colour space from it.
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    // After the defaults, which would otherwise reset the quality. Values out of range are pulled
    // in: 0 becomes 1 and 250 becomes 100.
    jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const, but the compressor only reads the rows.
        JSAMPROW row = const_cast<uint8_t *>(im.rgba.data()) + static_cast<size_t>(info.next_scanline) * im.width * 4;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // buffer and size are final only once jpeg_finish_compress has flushed the last bytes.
    // Destroying the compressor does not free the buffer, so it can still be copied here.
    out.assign(reinterpret_cast<const char *>(buffer), size);
    std::free(buffer);
    return true;
}

} // namespace

std::optional<std::string> Image::jpegBytes(int quality) const {
    // The encoder steps through rgba by width and height alone, so a buffer of another size must
    // be refused here or it could read past the end.
    if (empty() || rgba.size() != static_cast<size_t>(width) * height * 4) return std::nullopt;
    std::string out;
    if (!encodeJpeg(*this, quality, out)) return std::nullopt;
    return out;
}

// Maps the centre of each new pixel back into the source and blends the four pixels around it.
// From width 4 to 2, x = 0 maps to 0.5, an even mix of columns 0 and 1, and x = 1 maps to 2.5. A
// size of zero or less gives an empty image; an empty source gives a fully transparent one of the
// size asked for.
Image Image::scaledToSize(int w, int h) const {
    Image out;
    if (w <= 0 || h <= 0) return out;
    out.width = w;
    out.height = h;
    out.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
    if (empty()) return out;
    for (int y = 0; y < h; ++y) {
        // Enlarging can map past the edges: from height 2 to 4, y = 0 gives -0.25 and y = 3 gives
        // 1.25, clamped to 0 and 1.
        const double sy = std::clamp((y + 0.5) * height / h - 0.5, 0.0, height - 1.0);
        // On the last row y1 stays at y0 instead of stepping outside.
        const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, height - 1);
        const double fy = sy - y0;
        for (int x = 0; x < w; ++x) {
            const double sx = std::clamp((x + 0.5) * width / w - 0.5, 0.0, width - 1.0);
            const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, width - 1);
            const double fx = sx - x0;
            for (int c = 0; c < 4; ++c) {
                auto at = [&](int xx, int yy) { return rgba[(static_cast<size_t>(yy) * width + xx) * 4 + c]; };
                // The weights add up to 1, so the blend stays within 0 to 255 and the rounded
                // value fits a byte.
                const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                                 (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
                out.rgba[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint8_t>(std::lround(v));
            }
        }
    }
    return out;
}

} // namespace platform::media
