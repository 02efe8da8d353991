#pragma once
// A PDF document for showing its pages: open, unlock, page count, the media
// and crop boxes, and a page drawn into a picture. Built on poppler.
//
// A document that reaches the caller has at least one page and every page
// has a media box and a crop box of positive width and height, so a caller
// may divide by them. Anything else (not a PDF, no page, an empty box) is
// reported as CannotBeOpened.

#include "platform/media/Image.h"
#include "platform/misc/PdfStatus.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace poppler {
class document;
}

namespace platform::misc {

// A page box in PDF points (1/72 inch), origin at the page's bottom left.
struct PdfBox {
    double x = 0, y = 0, width = 0, height = 0;
};

class PdfDocument;

struct PdfOpenResult {
    PdfStatus status = PdfStatus::CannotBeOpened;
    std::unique_ptr<PdfDocument> document; // null only for CannotBeOpened
};

class PdfDocument {
public:
    // The largest rendered picture, in pixels a side. A render that would be
    // bigger is drawn at the scale that makes its longer side this size.
    static constexpr int kMaxRenderSide = 4096;

    // Opens the file and, when it is encrypted and still locked, tries the
    // password (its UTF-8 bytes, as owner or user password). A document that
    // stays locked comes back as Locked, ready for unlock().
    // Looking at every page takes long for a document of many: stopped (when
    // given) is asked between pages, and a true answer gives CannotBeOpened.
    static PdfOpenResult open(const std::string &path, const std::string &password = {},
                              const std::function<bool()> &stopped = {});
    // Whether the file asks for a password, without looking at its pages
    // (which open() does, and which takes long for a document of many):
    // Locked with the document, ready for unlock(); Opened without one for
    // a file that needs no password (open() decides whether it shows);
    // CannotBeOpened for a file that is not a PDF.
    static PdfOpenResult openIfLocked(const std::string &path);

    ~PdfDocument();
    PdfDocument(const PdfDocument &) = delete;
    PdfDocument &operator=(const PdfDocument &) = delete;

    bool isLocked() const { return status_ == PdfStatus::Locked; }
    // Opened on success; Locked for a wrong password (the document stays
    // usable for another try); CannotBeOpened when the unlocked document has
    // no page or an empty box. An unlocked document ignores the password.
    PdfStatus unlock(const std::string &password);

    // 0 while locked.
    int pageCount() const;
    // Pages count from 1; nothing for a page out of range or while locked.
    std::optional<PdfBox> mediaBox(int page) const;
    std::optional<PdfBox> cropBox(int page) const;

    // The page's crop box drawn on white at `scale` pixels per point (the
    // page's own rotation applied), capped at kMaxRenderSide a side. Nothing
    // for a page out of range, while locked, or for a scale that is not a
    // positive finite number.
    std::optional<media::Image> render(int page, double scale) const;

    // The scale render() uses for a page of this size (points) asked at
    // `scale`: the same, or smaller so that neither side passes the cap.
    static double cappedScale(double width, double height, double scale);

private:
    explicit PdfDocument(std::unique_ptr<poppler::document> doc);
    PdfStatus unlockWith(const std::string &password, const std::function<bool()> &stopped = {});
    PdfStatus checkPages(const std::function<bool()> &stopped = {});
    std::optional<PdfBox> box(int page, bool crop) const;

    std::unique_ptr<poppler::document> doc_;
    PdfStatus status_ = PdfStatus::CannotBeOpened;
};

} // namespace platform::misc
