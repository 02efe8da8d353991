#include "Classes/ClientFile/PdfView.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tarn {

using platform::misc::PdfDocument;
using platform::misc::PdfStatus;

PdfStatus PdfView::setPDF(const std::string &path, const std::string &password) {
    pdf_.reset();
    picture_.reset();
    served_.set({});
    auto opened = PdfDocument::open(path, password);
    if (opened.status == PdfStatus::Opened) pdf_ = std::move(opened.document);
    touch();
    return opened.status;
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
    touch();
    if (!pdf_) return;
    auto crop = pdf_->cropBox(pagenum_);
    // An opened document has no empty box; a view of no size draws nothing.
    if (!crop || frame().width() <= 0 || frame().height() <= 0) return;
    const double fit = std::min(frame().width() / crop->width, frame().height() / crop->height);
    picture_ = pdf_->render(pagenum_, fit);
    if (picture_)
        if (auto png = picture_->pngBytes()) served_.set(std::move(*png));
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
