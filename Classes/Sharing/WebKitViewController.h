#pragma once
// One web page given by its address: loaded when the view loads, nothing
// else. Only http and https addresses are loaded.

#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <string>

namespace tarn {

class WebKitViewController : public platform::ui::ViewController, public platform::ui::WebViewDelegate {
public:
    static std::shared_ptr<WebKitViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    void loadView() override;
    void viewDidLoad() override;
    bool shouldAutorotate() override { return true; }
    bool webView_shouldStartLoadWithURL(platform::ui::WebView &, const std::string &url) override;

    void setUrlString(const std::string &url) { urlString_ = url; }
    const std::string &urlString() const { return urlString_; }
    platform::ui::WebView *webView() const { return webView_.get(); }

private:
    std::shared_ptr<platform::ui::WebView> webView_;
    std::string urlString_;
};

} // namespace tarn
