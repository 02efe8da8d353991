/*
 * Keeps one document open on the main thread for page counts and crop boxes, and has a worker turn
 * the current page into a picture. A request goes from setNeedsDisplay through startRender to
 * drawOnWorker, whose result is posted back to rendered. The generation number ties the two ends
 * together: it rises with each request and each change of document, and a result carrying an older
 * number is dropped. At most one drawing runs, with one more request waiting behind it.
 */
#include "Classes/ClientFile/PdfView.h"

#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/misc/PdfPageCost.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tarn {

using platform::misc::PdfDocument;
using platform::misc::PdfStatus;

PdfStatus PdfView::setPDF(const std::string &path, const std::string &password) {
    auto opened = PdfDocument::open(path, password);
    const PdfStatus status = opened.status;
    adoptPDF(path, password, status == PdfStatus::Opened ? std::move(opened.document) : nullptr);
    return status;
}

// The new generation and the cleared waiting request make sure that a drawing still under way for
// the previous document is dropped when it comes back. A null document is allowed and leaves the
// view empty.
void PdfView::adoptPDF(const std::string &path, const std::string &password, std::unique_ptr<PdfDocument> document) {
    pdf_.reset();
    picture_.reset();
    served_.set({});
    path_ = path;
    password_ = password;
    ++generation_;
    waiting_.reset();
    pdf_ = std::move(document);
    touch();
}

int PdfView::getNumOfPage() {
    numofpage_ = pdf_ ? pdf_->pageCount() : 0;
    return numofpage_;
}

const platform::misc::PdfBox &PdfView::getActualPDFRect() {
    actualPDFRect_ = {};
    if (pdf_)
        if (auto box = pdf_->cropBox(pagenum_)) actualPDFRect_ = *box;
    return actualPDFRect_;
}

void PdfView::setNeedsDisplay() {
    picture_.reset();
    served_.set({});
    ++drawCount_;
    // Raised before the early returns below, so a request that draws nothing still outdates the
    // drawing under way.
    ++generation_;
    waiting_.reset();
    touch();
    if (!pdf_) return;
    auto crop = pdf_->cropBox(pagenum_);
    // An opened document has no empty box; a view of no size draws nothing.
    if (!crop || frame().width() <= 0 || frame().height() <= 0) return;
    // The smaller ratio keeps the whole page inside: a page of 600 by 1000 in a view of 300 by 400
    // gives min(0.5, 0.4) = 0.4, a picture of about 240 by 400.
    const double fit = std::min(frame().width() / crop->width, frame().height() / crop->height);
    startRender({pagenum_, fit});
}

PdfView::~PdfView() { renderJob_.requestStop(); }

void PdfView::startRender(Request request) {
    if (rendering_) {
        // The drawing under way is not wanted any more: its weighing stops.
        waiting_ = request;
        renderJob_.requestStop();
        return;
    }
    rendering_ = true;
    // Weak, so that a drawing under way does not keep the view alive.
    std::weak_ptr<PdfView> self = std::static_pointer_cast<PdfView>(shared_from_this());
    // The worker opens its own copy: a poppler document is not shared
    // between threads, and the view may reopen its own meanwhile.
    renderJob_ = platform::Workers::shared().start(
        [self, path = path_, password = password_, request, generation = generation_](std::stop_token stop) {
            drawOnWorker(self, path, password, request.page, request.scale, generation, stop);
        });
}

void PdfView::drawOnWorker(const std::weak_ptr<PdfView> &self, const std::string &path, const std::string &password,
                           int page, double scale, uint64_t generation, const std::stop_token &stop) {
    using platform::misc::PdfPageCost;
    std::optional<platform::media::Image> picture;
    std::string png;
    // A page that would decode past the cap is not drawn at all: the
    // renderer can be neither limited nor stopped once it has begun.
    const PdfPageCost cost = platform::misc::weighPdfPage(path, password, page, platform::misc::kMaxPageDecodeBytes,
                                                          platform::misc::kMaxPageWeighTime,
                                                          [&stop] { return stop.stop_requested(); });
    // The order matters: a stop is tested before OutOfTime, so a weighing that ran out of time
    // after a stop request counts as Stopped.
    RenderOutcome outcome = cost == PdfPageCost::OverCap        ? RenderOutcome::OverCap
                            : cost == PdfPageCost::CannotBeRead ? RenderOutcome::CannotBeRead
                            : stop.stop_requested()             ? RenderOutcome::Stopped
                            : cost == PdfPageCost::OutOfTime    ? RenderOutcome::OutOfTime
                                                                : RenderOutcome::Drawn;
    if (outcome == RenderOutcome::Drawn) {
        auto opened = PdfDocument::open(path, password);
        if (opened.status == PdfStatus::Opened) picture = opened.document->render(page, scale);
        // Encoded here to keep that work off the main loop. If encoding fails, the picture is
        // still delivered, with an empty png.
        if (picture) png = picture->pngBytes().value_or(std::string());
        else outcome = RenderOutcome::CannotBeRead;
    }
    platform::RunLoop::main().post(self, [generation, outcome, picture = std::move(picture),
                                          png = std::move(png)](PdfView &view) mutable {
        view.rendered(generation, outcome, std::move(picture), std::move(png));
    });
}

void PdfView::rendered(uint64_t generation, RenderOutcome outcome, std::optional<platform::media::Image> picture,
                       std::string png) {
    // Cleared before startRender is called below, which would otherwise only put the request back
    // in the queue.
    rendering_ = false;
    renderJob_ = {};
    if (waiting_) {
        // Asked again meanwhile: only the latest request is drawn.
        Request next = *waiting_;
        waiting_.reset();
        startRender(next);
        return;
    }
    // Reached with an older number when the document was changed, or a request drew nothing, while
    // the worker was busy.
    if (generation != generation_) return;
    lastOutcome_ = outcome;
    ++renderCount_;
    picture_ = std::move(picture);
    if (!png.empty()) served_.set(std::move(png));
    touch();
}

bool PdfView::handleAction(const platform::ui::Action &action) {
    if (View::handleAction(action)) return true;
    return superview() && superview()->handleAction(action);
}

void PdfView::describe(nlohmann::json &out, uint64_t since) const {
    View::describe(out, since);
    out["page"] = pagenum_;
    out["pages"] = numofpage_;
    if (picture_) out["pictureSize"] = {picture_->width, picture_->height};
    if (!served_.url().empty()) out["picture"] = served_.url();
}

} // namespace tarn
