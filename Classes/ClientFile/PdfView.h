#pragma once
// The page of a PDF document drawn at the size of the view: the viewer sets
// the document, the page and the scale, and asks for a drawing after each
// change. The picture is the page's crop box fitted into the view's bounds,
// never more than the renderer's cap a side.

#include "platform/media/Image.h"
#include "platform/misc/PdfDocument.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <optional>
#include <string>

namespace tarn {

class PdfView : public platform::ui::View {
public:
    using View::View;
    const char *kind() const override { return "pdfpage"; }

    // Opens the file, unlocking it with the password when it is encrypted;
    // the previous document is let go. Anything but Opened leaves the view
    // without a document.
    platform::misc::PdfStatus setPDF(const std::string &path, const std::string &password);
    bool hasDocument() const { return pdf_ != nullptr; }

    void setPagenum(int page) { pagenum_ = page; }
    int pagenum() const { return pagenum_; }
    void setScale(double scale) { scale_ = scale; }
    double scale() const { return scale_; }

    // Counts the pages into numofpage (0 without a document).
    int getNumOfPage();
    int numofpage() const { return numofpage_; }
    // Reads the crop box of the current page (empty without a document).
    const platform::misc::PdfBox &getActualPDFRect();
    const platform::misc::PdfBox &actualPDFRect() const { return actualPDFRect_; }

    // Draws the current page at the view's size now.
    void setNeedsDisplay();
    const std::optional<platform::media::Image> &picture() const { return picture_; }
    int drawCount() const { return drawCount_; }

    // The page takes no gesture of its own: the scroll view around it does.
    bool handleAction(const platform::ui::Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    std::unique_ptr<platform::misc::PdfDocument> pdf_;
    int pagenum_ = 1;
    int numofpage_ = 0;
    double scale_ = 1;
    platform::misc::PdfBox actualPDFRect_;
    std::optional<platform::media::Image> picture_;
    platform::ui::ServedPicture served_; // the picture as the page fetches it
    int drawCount_ = 0;
};

} // namespace tarn
