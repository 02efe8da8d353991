/*
 * Shows a single web page in a view that fills the window less 44 points of height. loadView
 * settles which WebView is used; viewDidLoad then makes this controller its delegate and starts
 * the load. The same isWebURL test decides both the first address and those the view asks about
 * later. The address has to be set before the view loads, because viewDidLoad is where it is read.
 */
#include "Classes/Sharing/WebKitViewController.h"

#include "Classes/ScreenParts.h"
#include "Classes/Sharing/TwitterSupport.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

std::shared_ptr<View> WebKitViewController::phoneLayout(const Rect &frame) {
    auto web = make<WebView>(frame);
    web->accessibilityKey = "webView";
    web->scalesPageToFit = true;
    return web;
}

std::shared_ptr<WebKitViewController> WebKitViewController::create() {
    return std::make_shared<WebKitViewController>();
}

void WebKitViewController::loadView() {
    const Rect b = Application::shared().window()->bounds();
    const Rect frame(0, 0, b.width(), b.height() - 44);
    auto v = loadLayout("WebKitViewController", frame);
    if (!v) v = phoneLayout(frame);
    webView_ = std::dynamic_pointer_cast<WebView>(v);
    // The layout's root may be the web view itself or hold one under the key "webView". Failing
    // both, one of the root's size is added, so webView_ is set before viewDidLoad dereferences
    // it.
    if (!webView_) webView_ = viewForKey<WebView>(*v, "webView");
    if (!webView_) {
        webView_ = std::dynamic_pointer_cast<WebView>(phoneLayout(v->bounds()));
        v->addSubview(webView_);
    }
    setView(v);
}

void WebKitViewController::viewDidLoad() {
    webView_->delegate = std::dynamic_pointer_cast<WebViewDelegate>(shared_from_this());
    if (isWebURL(urlString_)) webView_->loadURL(urlString_);
}

bool WebKitViewController::webView_shouldStartLoadWithURL(WebView &, const std::string &url) { return isWebURL(url); }

} // namespace tarn
