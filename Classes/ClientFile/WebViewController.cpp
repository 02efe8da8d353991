/*
 * Shows a file in a web view, or a notice when it cannot be drawn, and offers a Delete and Other
 * menu raised by a shake or a bar button. FileMenuScreen runs that menu: alertNow_ and the armed
 * state of shake_ change together, and rearm() resets both. WebViewController picks its route in
 * setFilePath(): load the file directly, convert it on a worker and lay a PDF view over the web
 * view, or show the notice. The result of a conversion comes back through the main loop, so the
 * views are touched there and not on the worker. HTMLFileViewController has no such menu and leads
 * to the source text instead.
 */
#include "Classes/ClientFile/WebViewController.h"

#include "Classes/ClientFile/TextFileViewController.h"
#include "Classes/TemplateText.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/fs/FileSystem.h"
#include "platform/ui/Application.h"

#include <thread>

namespace tarn {

using namespace platform::ui;

namespace {

std::shared_ptr<BarButtonItem> shakeButton(std::function<void()> action) {
    auto item = std::make_shared<BarButtonItem>();
    item->image = "bn_Shake.png";
    item->action = std::move(action);
    return item;
}

} // namespace

// ---- the Delete and Other menu ----

FileMenuScreen::FileMenuScreen(bool &classBusy)
    : shake_(classBusy, [this] { return alertNow_; },
             [this] {
                 // Disarmed first, so one shake cannot raise two menus; the detector stays off
                 // until rearm() is called.
                 shake_.disarm();
                 if (alertNow_) return;
                 Application::shared().vibrate();
                 chooseDialog();
             }) {
    hidesBottomBarWhenPushed = true;
}

void FileMenuScreen::setFilePath(const std::string &path) {
    filePath_ = path;
    title = lastPathComponent(path);
}

// The flag is cleared before arming because the detector's first callback reads it.
void FileMenuScreen::rearm() {
    alertNow_ = false;
    shake_.arm();
}

// Reached from the shake and from the bar button. The button does not pass through the shake
// handler, so the detector is disarmed here as well. The order of the titles fixes the indexes the
// delegate tests: Delete is 0, Other is 1.
void FileMenuScreen::chooseDialog() {
    beforeMenu();
    shake_.disarm();
    alertNow_ = true;
    auto sheet = make<ActionSheet>(localized("WhatDoYouDoThisFile"),
                                   std::dynamic_pointer_cast<ActionSheetDelegate>(shared_from_this()), localized("Cancel"),
                                   "", std::vector<std::string>{localized("Delete"), localized("Other")});
    sheet->tag = kMenuSheetTag;
    sheet->show();
}

// Serves both the menu and the delete confirmation, told apart by tag. Delete and Other leave
// alertNow_ set, so no shake menu opens over what they show; the confirmation rearms when
// deleteWhenConfirmed() returns false, and a subclass's viewWillAppear() rearms on the next
// appearance. Any other index, such as Cancel, rearms at once.
void FileMenuScreen::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    auto self = shared_from_this(); // the screen may be popped below
    if (sheet.tag == kDeleteSheetTag) {
        if (!deleteWhenConfirmed(*this, index, filePath_, prevController_)) rearm();
        return;
    }
    if (index == 0) {
        beforeMenu();
        showDeleteConfirmation(std::dynamic_pointer_cast<ActionSheetDelegate>(self));
    } else if (index == 1) {
        showProperties();
    } else {
        rearm();
    }
}

// ---- documents ----

bool WebViewController::sampling_ = false;

std::shared_ptr<WebViewController> WebViewController::create() { return std::make_shared<WebViewController>(); }

// The flag is static, so all document screens share one, while the unknown-file screens share
// another; the base keeps working with it by reference.
WebViewController::WebViewController() : FileMenuScreen(sampling_) {}

// Judged by the extension alone, in lower case, so "A.PDF" passes; the content is not looked at.
bool WebViewController::canShow(const std::string &path) {
    const std::string ext = lowercaseExtension(path);
    return ext == "pdf" || ext == "html" || ext == "htm" || ext == "txt";
}

// Not virtual: a call through FileMenuScreen would store the path and load nothing. The web view
// is made before the branches because each of them draws into it, the conversion route starting
// with a waiting page. The screen must already be owned by a shared_ptr, since startConversion()
// calls shared_from_this().
void WebViewController::setFilePath(const std::string &path) {
    FileMenuScreen::setFilePath(path);
    webView_ = make<WebView>(Application::shared().window()->bounds());
    webView_->scalesPageToFit = true;
    webView_->accessibilityKey = "webView";
    if (canShow(path)) {
        webView_->loadFile(path);
    } else if (platform::misc::OfficeConverter::handles(path) && platform::misc::OfficeConverter::shared().available()) {
        startConversion();
    } else {
        showCannotBeShown();
    }
}

// The file name and the message are escaped because they are placed inside markup, where an
// ampersand or angle bracket would be read as part of the page.
void WebViewController::showCannotBeShown() {
    const std::string page = "<!doctype html><meta charset=\"utf-8\"><title>" + escapeMarkup(lastPathComponent(filePath_)) +
                             "</title><p style=\"font:16px sans-serif;text-align:center;margin-top:40%\">" +
                             escapeMarkup(localized("CannotShowDocument")) + "</p>";
    webView_->loadHTMLString(page, {});
}

void WebViewController::startConversion() {
    converting_ = true;
    const std::string page = "<!doctype html><meta charset=\"utf-8\"><title>" + escapeMarkup(lastPathComponent(filePath_)) +
                             "</title><p style=\"font:16px sans-serif;text-align:center;margin-top:40%\">" +
                             escapeMarkup(localized("ConvertingDocument")) + "</p>";
    webView_->loadHTMLString(page, {});
    // The conversion may take up to its time limit, and the PDF it makes is
    // opened (every page looked at, which takes long for a document of many)
    // on the worker too: the main loop goes on, and the result reaches the
    // screen only while it lives.
    std::weak_ptr<WebViewController> self = std::static_pointer_cast<WebViewController>(shared_from_this());
    // The path is captured by copy, so the worker never reads the screen's members.
    conversion_ = platform::Workers::shared().start([self, source = filePath_](std::stop_token stop) {
        // Both results sit behind shared pointers: a lambda holding the unique_ptr itself could
        // not be copied, and the worker and the posted closure both need to reach them.
        auto pdf = std::make_shared<std::unique_ptr<platform::misc::ConvertedDocument>>();
        const int error = platform::misc::OfficeConverter::shared().convertToPdf(source, *pdf);
        auto opened = std::make_shared<platform::misc::PdfOpenResult>();
        // A stop request is looked at before opening and, through the callback, during it.
        if (error == 0 && *pdf && !stop.stop_requested())
            *opened = platform::misc::PdfDocument::open((*pdf)->pdfPath(), {}, [&stop] { return stop.stop_requested(); });
        platform::RunLoop::main().post([self, error, pdf, opened] {
            if (auto s = self.lock()) s->officeDocumentConverted(error, std::move(*pdf), std::move(*opened));
        });
    });
}

// A result that arrives after this finds the weak pointer empty and is dropped.
WebViewController::~WebViewController() { conversion_.requestStop(); }

// Runs on the main loop. A converter error, a missing document, a PDF that did not open and one
// without pages all end in the same notice; on those returns pdf is still owned by the parameter
// and goes with the call.
void WebViewController::officeDocumentConverted(int error, std::unique_ptr<platform::misc::ConvertedDocument> pdf,
                                                platform::misc::PdfOpenResult opened) {
    converting_ = false;
    if (error != 0 || !pdf || opened.status != platform::misc::PdfStatus::Opened || !opened.document) {
        showCannotBeShown();
        return;
    }
    auto pageView = make<PdfView>(webView_->bounds());
    pageView->accessibilityKey = "pdfView";
    pageView->adoptPDF(pdf->pdfPath(), {}, std::move(opened.document));
    if (pageView->getNumOfPage() < 1) {
        showCannotBeShown();
        return;
    }
    // Kept for the life of the screen, since the page view was given the path of this document's
    // PDF. The members are set after the last check, so a failed conversion leaves pdfView_ null.
    converted_ = std::move(pdf);
    pdfView_ = pageView;
    webView_->addSubview(pdfView_);
    const Rect bounds = webView_->bounds();
    // A strip 36 high along the bottom edge: with a height of 480 it starts at 444.
    pageControl_ = make<PageControl>(Rect(0, bounds.height() - 36, bounds.width(), 36));
    pageControl_->accessibilityKey = "pageControl";
    pageControl_->numberOfPages = pdfView_->numofpage();
    // The dots count from 0 and the pages from 1, so dot 2 asks for page 3.
    pageControl_->action = [this](PageControl &control) { showPage(control.currentPage + 1); };
    webView_->addSubview(pageControl_);
    showPage(1);
}

// Pages outside 1 to numofpage() are ignored. Testing pdfView_ covers pageControl_ too, because
// both are set before the first call. The dots are brought into step here, so page 3 sets
// currentPage to 2.
void WebViewController::showPage(int page) {
    if (!pdfView_ || page < 1 || page > pdfView_->numofpage()) return;
    pdfView_->setPagenum(page);
    pdfView_->getActualPDFRect();
    pdfView_->setNeedsDisplay();
    pageControl_->currentPage = page - 1;
}

// Keeps the web view that setFilePath() made, with its load already started; a new one is made
// just when no path was set.
void WebViewController::loadView() {
    if (!webView_) webView_ = make<WebView>(Application::shared().window()->bounds());
    webView_->delegate = std::dynamic_pointer_cast<WebViewDelegate>(shared_from_this());
    webView_->backgroundColor = Color::black();
    setView(webView_);
    navigationItem.rightBarButtonItem = shakeButton([this] { chooseDialog(); });
    toolbarItems = mailToContactItems([this] { sendFile(); });
}

// Rearming here also clears the alertNow_ left set when Other pushed the properties screen.
void WebViewController::viewWillAppear(bool) {
    showViewerToolbar(*this, true);
    showShakeBadge(*view(), hud_, false, token_);
    rearm();
}

// A tap may have hidden the navigation bar, which belongs to the controller and not to this
// screen, so it is shown again for the next one.
void WebViewController::viewWillDisappear(bool) {
    shake_.disarm();
    showViewerToolbar(*this, false);
    if (auto *nav = navigationController()) nav->navigationBar()->hidden = false;
}

// The toolbar follows the bar's state after the toggle, so the two show and hide together.
void WebViewController::webView_tapped(WebView &) {
    auto *nav = navigationController();
    if (!nav) return;
    nav->navigationBar()->hidden = !nav->navigationBar()->hidden;
    showViewerToolbar(*this, !nav->navigationBar()->hidden);
}

// Held in a member so that the mail object outlives this call; sending again replaces it.
void WebViewController::sendFile() {
    mail_ = ContactLinkMail::create("SentMail", "Done");
    mail_->start(*this, filePath_);
}

void WebViewController::beforeMenu() {
    if (auto *nav = navigationController()) nav->navigationBar()->hidden = false;
}

void WebViewController::showProperties() {
    if (auto props = makeFilePropertiesScreen(filePath_, {}, 0))
        if (auto *nav = navigationController()) nav->pushViewController(props, false);
}

// ---- files nothing can show ----

bool UnknownFileViewController::sampling_ = false;

std::shared_ptr<UnknownFileViewController> UnknownFileViewController::create() {
    return std::make_shared<UnknownFileViewController>();
}

UnknownFileViewController::UnknownFileViewController() : FileMenuScreen(sampling_) {}

// The picture ends at 160 and the label starts at 170. The label is 20 narrower than the root,
// which leaves 10 on each side: 300 for a width of 320.
void UnknownFileViewController::loadView() {
    auto root = make<View>(Application::shared().window()->bounds());
    root->backgroundColor = Color::black();
    auto picture = make<ImageView>(Rect(0, 0, 320, 160));
    picture->image = "Unknown.png";
    picture->accessibilityKey = "Unknown";
    root->addSubview(picture);
    auto label = make<Label>(Rect(10, 170, root->frame().width() - 20, 24));
    label->text = localized("CannotShowDocument");
    label->textColor = Color::white();
    label->textAlignment = TextAlignment::Center;
    root->addSubview(label);
    setView(root);
    navigationItem.rightBarButtonItem = shakeButton([this] { chooseDialog(); });
}

void UnknownFileViewController::viewWillAppear(bool) {
    showShakeBadge(*view(), hud_, true, token_);
    rearm();
}

// Presented modally rather than pushed, so the properties screen gets a navigation controller of
// its own; it receives this screen as a weak pointer.
void UnknownFileViewController::showProperties() {
    if (auto props = makeFilePropertiesScreen(filePath_, weak_from_this(), 0))
        presentModalViewController(std::make_shared<NavigationController>(props), true);
}

// ---- HTML files ----

std::shared_ptr<HTMLFileViewController> HTMLFileViewController::create() {
    return std::make_shared<HTMLFileViewController>();
}

void HTMLFileViewController::loadView() {
    mWebView_ = make<WebView>(Application::shared().window()->bounds());
    mWebView_->accessibilityKey = "webView";
    mWebView_->delegate = std::dynamic_pointer_cast<WebViewDelegate>(shared_from_this());
    setView(mWebView_);
}

// filePath_ is read here, so setFilePath() must come before the view loads; a later call changes
// what viewSourceFile() opens but not the page shown.
void HTMLFileViewController::viewDidLoad() {
    mWebView_->loadFile(filePath_);
    auto edit = std::make_shared<BarButtonItem>(BarSystemItem::Edit);
    edit->action = [this] { viewSourceFile(); };
    navigationItem.rightBarButtonItem = edit;
}

void HTMLFileViewController::viewSourceFile() {
    auto source = TextFilePreviewController::create();
    source->setTextFilePath(filePath_);
    source->title = lastPathComponent(filePath_);
    if (auto *nav = navigationController()) nav->pushViewController(source, true);
}

} // namespace tarn
