/*
 * Builds a page from a bundled template and shows it in a web view, with a button that opens a
 * folder in the file list. create() sets both paths, loadView makes the layout and the button, and
 * viewDidLoad finds the views by key and loads the filled text. The page is filled once per view
 * load, so a setting changed later does not show until the view loads again.
 */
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
#include "platform/fs/FileSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

namespace tarn {

using namespace platform::ui;

std::shared_ptr<CautionViewController> CautionViewController::create() {
    auto screen = std::make_shared<CautionViewController>();
    // Both paths are set before the view loads, because viewDidLoad fills the page from the
    // template path.
    screen->setFilePath(getPublicHtmlPath());
    screen->setViewHtmlFilePath(bundlePagePath("How2PublicAccess"));
    return screen;
}

std::shared_ptr<View> CautionViewController::phoneLayout(const Rect &frame) { return pageLayout(frame, 44); }

void CautionViewController::loadView() {
    setView(loadLayout("CautionViewController", Application::shared().window()->bounds()));
    // The screen owns the button through its navigation item; a shared pointer in the action would
    // form a cycle and keep the screen alive.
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
    // The document runs with an origin of its own and holds no screen
    // token, so the screen server's resource route refuses it: the bundle's
    // picture goes into the page itself. A page never names a file of the
    // device.
    std::string picture;
    // Stays unused when the picture is missing or unreadable; the page is then filled with an
    // empty picture value.
    std::string bytes;
    if (auto path = platform::Bundle::main().pathForResource(localized("public_pref_capture_filename"), "png");
        path && platform::fs::readFile(*path, bytes) == 0) {
        std::string encoded = stringEncodedWithBase64(bytes);
        // Line breaks are removed so that the data URL is one unbroken string.
        std::erase_if(encoded, [](char c) { return c == '\r' || c == '\n'; });
        picture = "data:image/png;base64," + encoded;
    }
    // The order of the values matters: state, address, picture. The picture needs no escaping,
    // since base64 has no markup characters.
    return fillPlaceholders(readPageTemplate(htmlPath_), {state, address, picture});
}

void CautionViewController::viewDidLoad() {
    View &root = *view();
    webView_ = viewForKey<WebView>(root, "webView");
    imageView_ = viewForKey<ImageView>(root, "imageView");
    if (!webView_) return;
    if (imageView_) applyPageTheme(*imageView_, *webView_);
    webView_->loadHTMLString(pageHTML(), "");
}

void CautionViewController::viewFile() {
    auto list = makeFileListScreen(filePath_);
    if (list && navigationController()) navigationController()->pushViewController(list, true);
}

} // namespace tarn
