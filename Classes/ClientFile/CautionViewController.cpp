#include "Classes/ClientFile/CautionViewController.h"

#include "Classes/AccountService.h"
#include "Classes/ClientFile/FileListScreens.h"
#include "Classes/Endpoints.h"
#include "Classes/InfoScreens.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "Classes/TemplateText.h"
#include "platform/core/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

std::shared_ptr<CautionViewController> CautionViewController::create() {
    auto screen = std::make_shared<CautionViewController>();
    screen->setFilePath(getPublicHtmlPath());
    screen->setViewHtmlFilePath(bundlePagePath("How2PublicAccess"));
    return screen;
}

std::shared_ptr<View> CautionViewController::phoneLayout(const Rect &frame) { return pageLayout(frame, 44); }

void CautionViewController::loadView() {
    setView(loadLayout("CautionViewController", Application::shared().window()->bounds()));
    std::weak_ptr<CautionViewController> self = std::static_pointer_cast<CautionViewController>(shared_from_this());
    navigationItem.rightBarButtonItem = std::make_shared<BarButtonItem>("Play", [self] {
        if (auto me = self.lock()) me->viewFile();
    });
}

std::string CautionViewController::pageHTML() const {
    const bool isPublic = Settings::shared().boolForKey(use_publicaccessKey);
    const std::string state = escapeMarkup(localized(isPublic ? "Public" : "NonPublic"));
    const std::string address =
        escapeMarkup(nodeAddress(Endpoints::shared().current("web"), relayAccount().lmHost, false));
    // The bundle's picture by its name alone: the page is served with the
    // picture's folder as its own, so the name resolves beside the page and
    // under the page's key; a page never names a file of the device.
    const std::string picture = escapeMarkup(percentEncodeSegment(localized("public_pref_capture_filename") + ".png"));
    return fillPlaceholders(readPageTemplate(htmlPath_), {state, address, picture});
}

std::string CautionViewController::pictureFolder() {
    const auto picture = platform::Bundle::main().pathForResource(localized("public_pref_capture_filename"), "png");
    if (!picture) return {};
    const auto slash = picture->rfind('/');
    return slash == std::string::npos ? std::string() : picture->substr(0, slash);
}

void CautionViewController::viewDidLoad() {
    View &root = *view();
    webView_ = viewForKey<WebView>(root, "webView");
    imageView_ = viewForKey<ImageView>(root, "imageView");
    if (!webView_) return;
    if (imageView_) applyPageTheme(*imageView_, *webView_);
    webView_->loadHTMLString(pageHTML(), pictureFolder());
}

void CautionViewController::viewFile() {
    auto list = makeFileListScreen(filePath_);
    if (list && navigationController()) navigationController()->pushViewController(list, true);
}

} // namespace tarn
