/*
 * Opens PDF files through poppler, hands out page boxes and draws pages into RGBA images. status_
 * steers it all: a document counts its pages, and so gives boxes or pictures, only once checkPages
 * has set Opened. A locked file reaches that check through unlockWith, either at once in open or
 * later through unlock. Callers number pages from 1, poppler from 0, so the shift is made where a
 * page is created.
 */
#include "platform/misc/PdfDocument.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace platform::misc {

namespace {

// poppler reports every damaged or foreign file on stderr; the caller gets
// the outcome as a status instead.
void quietPoppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string &, void *) {}, nullptr); });
}

// Comparisons alone would let an infinite width through, so finiteness is tested too; zero and
// negative sizes fail the last two tests.
bool usable(const poppler::rectf &r) {
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) &&
           std::isfinite(r.height()) && r.width() > 0 && r.height() > 0;
}

} // namespace

PdfDocument::PdfDocument(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}
PdfDocument::~PdfDocument() = default;

// The file is loaded without the password, which is tried only if poppler says the document is
// locked. A wrong password still returns the document, with Locked, so that unlock can be called
// on it again.
PdfOpenResult PdfDocument::open(const std::string &path, const std::string &password,
                                const std::function<bool()> &stopped) {
    quietPoppler();
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) return {};
    std::unique_ptr<PdfDocument> pdf(new PdfDocument(std::move(doc)));
    PdfStatus status = pdf->doc_->is_locked() ? pdf->unlockWith(password, stopped) : pdf->checkPages(stopped);
    if (status == PdfStatus::CannotBeOpened) return {};
    return {status, std::move(pdf)};
}

// An unlocked file gives Opened with a null document, and its pages are not checked; only a locked
// one is kept.
PdfOpenResult PdfDocument::openIfLocked(const std::string &path) {
    quietPoppler();
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) return {};
    if (!doc->is_locked()) return {PdfStatus::Opened, nullptr};
    std::unique_ptr<PdfDocument> pdf(new PdfDocument(std::move(doc)));
    // Set by hand because checkPages has not run here, and unlock tries a password only while
    // status_ is Locked.
    pdf->status_ = PdfStatus::Locked;
    return {PdfStatus::Locked, std::move(pdf)};
}

PdfStatus PdfDocument::unlock(const std::string &password) {
    if (status_ != PdfStatus::Locked) return status_;
    return unlockWith(password);
}

// The one password is offered as both owner and user password, so either kind opens the document.
PdfStatus PdfDocument::unlockWith(const std::string &password, const std::function<bool()> &stopped) {
    // poppler answers whether the document is still locked.
    if (doc_->unlock(password, password)) return status_ = PdfStatus::Locked;
    return checkPages(stopped);
}

// Every page is looked at once here, so nothing that draws or fits a page
// later meets a box it could divide by zero.
PdfStatus PdfDocument::checkPages(const std::function<bool()> &stopped) {
    // Set first, so that each early return below, a stop included, leaves the document with no
    // pages to give out. One bad page refuses the whole document.
    status_ = PdfStatus::CannotBeOpened;
    if (doc_->is_locked()) return status_;
    int pages = doc_->pages();
    if (pages < 1) return status_;
    for (int i = 0; i < pages; ++i) {
        if (stopped && stopped()) return status_;
        std::unique_ptr<poppler::page> p(doc_->create_page(i));
        if (!p || !usable(p->page_rect(poppler::media_box)) || !usable(p->page_rect(poppler::crop_box)))
            return status_;
    }
    return status_ = PdfStatus::Opened;
}

int PdfDocument::pageCount() const { return status_ == PdfStatus::Opened ? doc_->pages() : 0; }

std::optional<PdfBox> PdfDocument::box(int page, bool crop) const {
    if (page < 1 || page > pageCount()) return std::nullopt;
    std::unique_ptr<poppler::page> p(doc_->create_page(page - 1));
    if (!p) return std::nullopt;
    poppler::rectf r = p->page_rect(crop ? poppler::crop_box : poppler::media_box);
    if (!usable(r)) return std::nullopt;
    return PdfBox{r.x(), r.y(), r.width(), r.height()};
}

std::optional<PdfBox> PdfDocument::mediaBox(int page) const { return box(page, false); }
std::optional<PdfBox> PdfDocument::cropBox(int page) const { return box(page, true); }

// Lowers the scale just enough for the longer side to meet the cap: a side of twice kMaxRenderSide
// at scale 1 gets 0.5. Both sides share the result, so the proportions hold.
double PdfDocument::cappedScale(double width, double height, double scale) {
    double side = std::max(width, height);
    if (side * scale > kMaxRenderSide) return kMaxRenderSide / side;
    return scale;
}

std::optional<media::Image> PdfDocument::render(int page, double scale) const {
    if (!std::isfinite(scale) || scale <= 0 || page < 1 || page > pageCount()) return std::nullopt;
    std::unique_ptr<poppler::page> p(doc_->create_page(page - 1));
    if (!p) return std::nullopt;
    poppler::rectf crop = p->page_rect(poppler::crop_box);
    if (!usable(crop)) return std::nullopt;
    double w = crop.width(), h = crop.height();
    poppler::page::orientation_enum o = p->orientation();
    // The box is that of the unturned page while the renderer applies the rotation, so a page
    // turned by a quarter needs its sides exchanged.
    if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(w, h);
    double s = cappedScale(w, h, scale);
    // The picture's size is decided here, not by poppler's rounding, so the
    // cap holds to the pixel; the slack absorbs the error of w * (cap / w).
    auto pixels = [s](double points) {
        // Rounds up so a partly covered last pixel is kept: 595.276 points at scale 1 give 596.
        // The clamp gives a sliver of a page at least one pixel.
        double v = std::ceil(points * s - 1e-6);
        return static_cast<int>(std::clamp(v, 1.0, static_cast<double>(kMaxRenderSide)));
    };
    int pw = pixels(w), ph = pixels(h);

    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_argb32);
    // A point is 1/72 inch, so scale 1 draws at 72 dpi, one pixel to a point, and scale 2 at 144.
    poppler::image img = renderer.render_page(p.get(), 72.0 * s, 72.0 * s, 0, 0, pw, ph);
    if (!img.is_valid() || img.format() != poppler::image::format_argb32 || img.width() <= 0 ||
        img.height() <= 0 || img.width() > kMaxRenderSide || img.height() > kMaxRenderSide)
        return std::nullopt;

    media::Image out;
    out.width = img.width();
    out.height = img.height();
    out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
    const char *src = img.const_data();
    uint8_t *dst = out.rgba.data();
    for (int y = 0; y < out.height; ++y) {
        // Rows are found by poppler's own stride, which need not equal width * 4.
        const char *row = src + static_cast<size_t>(y) * img.bytes_per_row();
        for (int x = 0; x < out.width; ++x, dst += 4) {
            // poppler's pixels are native 32-bit words, 0xAARRGGBB, with the
            // colour premultiplied by alpha.
            uint32_t v;
            std::memcpy(&v, row + static_cast<size_t>(x) * 4, 4);
            uint32_t a = v >> 24, r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
            // Alpha 0 would divide by zero and 255 changes nothing. Otherwise the colour is
            // divided back with rounding: red 64 at alpha 128 gives (16320 + 64) / 128 = 128. The
            // min holds a colour larger than its alpha to 255.
            if (a != 0 && a != 255) {
                r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
                g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
                b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
            }
            dst[0] = static_cast<uint8_t>(r);
            dst[1] = static_cast<uint8_t>(g);
            dst[2] = static_cast<uint8_t>(b);
            dst[3] = static_cast<uint8_t>(a);
        }
    }
    return out;
}

} // namespace platform::misc
