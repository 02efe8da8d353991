// The PDF viewer's zoom and page gestures: a double tap zooms in by half
// again around the tap, and past the largest size back to the fitted page;
// a pinch keeps the page between its fitted and its largest size; a pull
// past the page's top or bottom edge turns the page. The page is drawn again
// only when a zoom ends.

#include "Classes/ClientFile/PDFFileViewController.h"

#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"

#include <algorithm>

namespace tarn {

using namespace platform::ui;

void PDFFileViewController::doubleTapForZooming(Point p) {
    if (!showingDocument()) return;
    const double newScale = pdfViewRect.width() / actualPDFRect.width * 1.5;
    currScale = newScale;
    if (newScale == maxScale) return;
    const Rect screen = screenBounds();
    Rect frame;
    Point target = theScrollView_->contentOffset();
    if (newScale > maxScale) {
        currScale = minScale;
        frame = pdfViewRectMinimum;
        target = {0, 0};
    } else {
        const double w = actualPDFRect.width * newScale, h = actualPDFRect.height * newScale;
        target.x = 1.5 * p.x - screen.width() / 2;
        if (h < screen.height()) {
            frame = {pdfViewRect.x(), (screen.height() - h) / 2, w, h};
        } else {
            // The tapped point comes to the middle of the screen.
            frame = {pdfViewRect.x(), 0, w, h};
            target.y = 1.5 * p.y - screen.height() / 2;
        }
    }
    pdfViewRect = frame;
    animate(kZoomSeconds, [&] {
        pdfView_->setFrame(pdfViewRect);
        setContentSize();
        theScrollView_->setContentOffset(target);
    });
    platform::RunLoop::main().postAfter(static_cast<int64_t>(kZoomSeconds * 1000), handOffs_, [this] {
        activityIndicatorStart();
        reloadViews();
    });
}

void PDFFileViewController::moveView(double v) {
    if (!showingDocument()) return;
    const double x = theScrollView_->visibleOffset().x;
    if (v != 0) {
        theScrollView_->setVisibleOffset({x, v});
        return;
    }
    animate(kZoomSeconds, [&] { theScrollView_->setVisibleOffset({x, 0}); });
}

void PDFFileViewController::pinchZoom(double scale) {
    if (!showingDocument()) return;
    if (theScrollView_->maximumZoomScale > theScrollView_->minimumZoomScale)
        scale = std::clamp(scale, theScrollView_->minimumZoomScale, theScrollView_->maximumZoomScale);
    // The page may not turn while it is being zoomed.
    zooming_ = true;
    viewForZoomingInScrollView(pdfViewRect.width() * scale);
    scrollViewDidEndZooming(scale);
    zooming_ = false;
}

View *PDFFileViewController::viewForZoomingInScrollView(double contentWidth) {
    scrollViewOffset = theScrollView_->contentOffset();
    if (contentWidth > pdfViewRectMaximum.width()) {
        currScale = maxScale;
        scrollViewOffsetMax = scrollViewOffset;
    } else if (contentWidth < pdfViewRectMaximum.width() && currScale == maxScale) {
        currScale = maxScale - 0.01;
    }
    if (contentWidth < pdfViewRectMinimum.width()) currScale = minScale;
    return pdfView_.get();
}

void PDFFileViewController::scrollViewDidEndZooming(double scale) {
    const Rect screen = screenBounds();
    const double w = pdfViewRect.width() * scale, h = pdfViewRect.height() * scale;
    Rect frame{pdfViewRect.x(), h < screen.height() ? (screen.height() - h) / 2 : 0, w, h};
    if (currScale == maxScale) {
        frame = pdfViewRectMaximum;
        scrollViewOffset = scrollViewOffsetMax;
    } else if (w < pdfViewRectMinimum.width() && currScale == minScale) {
        frame = pdfViewRectMinimum;
        scrollViewOffset = {0, 0};
    }
    pdfViewRect = frame;
    pdfView_->setFrame(pdfViewRect);
    setContentSize();
    theScrollView_->setContentOffset(scrollViewOffset);
    activityIndicatorStart();
    reloadViews();
}

void PDFFileViewController::scrollViewDidScroll() {
    if (!showingDocument() || zooming_) return;
    const Point offset = theScrollView_->visibleOffset();
    double y = offset.y;
    const double overhang = pdfView_->frame().height() - theScrollView_->frame().height();
    const double pushed = overhang > 0 ? y - overhang : y;
    if (y < -kPullThreshold) prevPage();
    else if (pushed > kPullThreshold) nextPage();
    if (currScale == maxScale) scrollViewOffsetMax = offset;
}

} // namespace tarn
