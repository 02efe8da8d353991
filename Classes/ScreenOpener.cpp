/*
 * Keeps two process-wide maker functions and builds view controllers through them, from a screen
 * name or a web address. A setter replaces the stored maker and an open call uses the one set at
 * that moment, so screens must be registered before they are first opened. A missing screen maker
 * gives null, while a missing page maker falls back to a plain web view.
 */
#include "Classes/ScreenOpener.h"

#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"

namespace tarn {

namespace {
ScreenMaker &maker() {
    // Built on first use, so a setter running during static initialization still finds it
    // constructed.
    static ScreenMaker m;
    return m;
}

WebPageMaker &webPageMaker() {
    static WebPageMaker m;
    return m;
}

bool isWebAddress(const std::string &url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

class PlainWebPageScreen : public platform::ui::ViewController {
public:
    explicit PlainWebPageScreen(std::string url) : url_(std::move(url)) {}
    void loadView() override {
        auto web = platform::ui::make<platform::ui::WebView>(platform::ui::Application::shared().window()->bounds());
        web->accessibilityKey = "webView";
        web->scalesPageToFit = true;
        setView(web);
        web->loadURL(url_);
    }

private:
    std::string url_;
};
} // namespace

void setWebPageMaker(WebPageMaker m) { webPageMaker() = std::move(m); }

std::shared_ptr<platform::ui::ViewController> openWebPage(const std::string &url, const std::string &title) {
    if (!isWebAddress(url)) return nullptr;
    if (webPageMaker()) return webPageMaker()(url, title);
    auto screen = std::make_shared<PlainWebPageScreen>(url);
    screen->title = title;
    return screen;
}

void setScreenMaker(ScreenMaker m) { maker() = std::move(m); }

std::shared_ptr<platform::ui::ViewController> openScreen(const std::string &name) {
    return maker() ? maker()(name) : nullptr;
}

} // namespace tarn
