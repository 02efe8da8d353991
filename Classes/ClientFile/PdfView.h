#pragma once
// The page of a PDF document drawn at the size of the view: the viewer sets
// the document, the page and the scale, and asks for a drawing after each
// change. The picture is the page's crop box fitted into the view's bounds,
// never more than the renderer's cap a side.
//
// Drawing happens on a worker with its own copy of the document, one at a
// time: the main loop never renders. A drawing asked for while one is under
// way stops the weighing of the one under way, waits for it and then draws
// only the latest page and size; a drawing that comes back for an older
// request is dropped. Before drawing, the worker weighs what the page would
// decode: a page past the cap (or whose weighing passes its time cap) is
// not drawn.

#include "platform/core/Workers.h"
#include "platform/media/Image.h"
#include "platform/misc/PdfDocument.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tarn {

class PdfView : public platform::ui::View {
public:
    using View::View;
    ~PdfView() override;

    // How the last drawing that reached the view ended.
    enum class RenderOutcome { None, Drawn, OverCap, OutOfTime, Stopped, CannotBeRead };
    const char *kind() const override { return "pdfpage"; }

    // Opens the file, unlocking it with the password when it is encrypted;
    // the previous document is let go. Anything but Opened leaves the view
    // without a document.
    platform::misc::PdfStatus setPDF(const std::string &path, const std::string &password);
    // Takes a document opened elsewhere (on a worker) from path with password,
    // in place of opening it here.
    void adoptPDF(const std::string &path, const std::string &password,
                  std::unique_ptr<platform::misc::PdfDocument> document);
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

    // Draws the current page at the view's size, on the worker.
    void setNeedsDisplay();
    // A drawing is under way or waiting for one.
    bool rendering() const { return rendering_; }
    RenderOutcome lastRenderOutcome() const { return lastOutcome_; }
    // Drawings that reached the view (for the latest request each).
    int renderCount() const { return renderCount_; }
    const std::optional<platform::media::Image> &picture() const { return picture_; }
    int drawCount() const { return drawCount_; }

    // The page takes no gesture of its own: the scroll view around it does.
    bool handleAction(const platform::ui::Action &action) override;
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    struct Request {
        int page = 1;
        double scale = 1;
    };
    void startRender(Request request);
    static void drawOnWorker(const std::weak_ptr<PdfView> &self, const std::string &path, const std::string &password,
                             int page, double scale, uint64_t generation, const std::stop_token &stop);
    void rendered(uint64_t generation, RenderOutcome outcome, std::optional<platform::media::Image> picture,
                  std::string png);

    std::unique_ptr<platform::misc::PdfDocument> pdf_;
    std::string path_, password_;
    uint64_t generation_ = 0; // of the latest drawing asked for
    bool rendering_ = false;  // a worker is drawing
    std::optional<Request> waiting_;
    platform::Workers::Handle renderJob_; // the drawing under way
    RenderOutcome lastOutcome_ = RenderOutcome::None;
    int renderCount_ = 0;
    int pagenum_ = 1;
    int numofpage_ = 0;
    double scale_ = 1;
    platform::misc::PdfBox actualPDFRect_;
    std::optional<platform::media::Image> picture_;
    platform::ui::ServedPicture served_; // the picture as the page fetches it
    int drawCount_ = 0;
};

} // namespace tarn
