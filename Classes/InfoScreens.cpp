/*
 * Implements a group of independent screens that share a few helpers for page text, theme and
 * layout. The screens with a layout follow one path: loadView installs it, and the views are then
 * looked up by accessibility key, so the keys in a phoneLayout must match those lookups. The page
 * screens fill a web view from bundle HTML, and the instruction page also turns link taps into
 * actions through its web view delegate. The ad screen differs in being driven by banner callbacks
 * and a run-loop timer, whose id must be cleared once it has fired or been cancelled.
 */
#include "Classes/InfoScreens.h"

#include "Classes/AccountService.h"
#include "Classes/Endpoints.h"
#include "Classes/ServedPorts.h"
#include "Classes/InterfaceAddresses.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/SettingsHooks.h"
#include "Classes/SettingsKeys.h"
#include "Classes/TemplateText.h"
#include "Classes/Theme.h"
#include "platform/core/Bundle.h"
#include "platform/fs/FileSystem.h"
#include "platform/ui/Application.h"

#include <cstdio>

namespace tarn {

using namespace platform::ui;

// ---- the page templates ----

std::string readPageTemplate(const std::string &path) {
    std::string text;
    // An empty path is what bundlePagePath returns for a page it cannot find, so the two calls
    // chain without a check between them. A failed read returns a fresh empty string, not whatever
    // text may hold by then.
    if (path.empty() || platform::fs::readFile(path, text) != 0) return {};
    return text;
}

std::string bundlePagePath(const std::string &name) {
    return platform::Bundle::main().pathForResource(name, "html").value_or("");
}

void applyPageTheme(ImageView &imageView, WebView &webView) {
    // Outside 1 to 5 both views stay exactly as the layout made them.
    if (gThemeItem < 1 || gThemeItem > 5) return;
    imageView.image = themePicture(gThemeItem, "gradientBackground.png");
    // The picture lies behind the web view, so it shows only if the web view has a clear
    // background and is also marked as not opaque.
    webView.backgroundColor = Color::clear();
    webView.opaque = false;
}

std::string nodeAddress(const std::string &host, const std::string &node, bool withPort, bool trailingSlash) {
    // With main port 8080, host h and node n, the part after the scheme is h:8080/n/ with the port
    // and h/n/ without it. Only the node is encoded; the host goes in as given.
    std::string url = "http://" + host + (withPort ? ":" + std::to_string(servedPorts().main) + "/" : "/") +
                      percentEncodeSegment(node);
    if (trailingSlash) url += "/";
    return url;
}

std::shared_ptr<View> pageLayout(const Rect &frame, double bottomMargin) {
    auto root = make<View>(frame);
    auto image = make<ImageView>(Rect(0, 0, frame.width(), frame.height()));
    image->accessibilityKey = "imageView";
    // The picture fills the whole frame while the web view stops short of the bottom: a height of
    // 480 with a margin of 44 gives a web view 436 high.
    auto web = make<WebView>(Rect(0, 0, frame.width(), frame.height() - bottomMargin));
    web->accessibilityKey = "webView";
    // The picture is added first so that it lies beneath the web view.
    root->addSubview(image);
    root->addSubview(web);
    return root;
}

namespace {

std::string nodeName() { return relayAccount().lmHost; }

} // namespace

// ---- the access information page ----

std::shared_ptr<InfoViewController> InfoViewController::create() {
    auto screen = std::make_shared<InfoViewController>();
    screen->setFilePath(bundlePagePath("HowToAccess"));
    return screen;
}

std::shared_ptr<View> InfoViewController::phoneLayout(const Rect &frame) { return pageLayout(frame, 44); }

void InfoViewController::loadView() {
    setView(loadLayout("InfoViewController", Application::shared().window()->bounds()));
}

std::string InfoViewController::pageHTML() const {
    const Settings &settings = Settings::shared();
    // The values are placed into HTML, so each one is escaped first; a missing e-mail setting
    // becomes empty text.
    const std::string mail = escapeMarkup(settings.stringForKey(email_preferenceKey).value_or(""));
    const std::string node = nodeName();
    // The local address carries the served port. GetIPAddresses walks the interfaces anew on each
    // call, so the page shows the address as it is when the page is built.
    const std::string local = escapeMarkup(nodeAddress(GetIPAddresses().value_or(""), node, true));
    const bool development = usesDevelopmentSet();
    // The relay address has no port, and its last slash depends on the endpoint set: the
    // development set goes without it, the other set has it.
    const std::string relay =
        escapeMarkup(nodeAddress(Endpoints::shared().value(development, "web"), node, true, !development));
    // The order of this list must match the order of the placeholders in the page, and the e-mail
    // is passed twice because it fills both the first and the last.
    return fillPlaceholders(readPageTemplate(filePath_), {mail, local, relay, mail});
}

void InfoViewController::viewDidLoad() {
    View &root = *view();
    webView_ = viewForKey<WebView>(root, "webView");
    imageView_ = viewForKey<ImageView>(root, "imageView");
    // The picture is optional, but without a web view there is nothing to theme or fill.
    if (!webView_) return;
    if (imageView_) applyPageTheme(*imageView_, *webView_);
    webView_->loadHTMLString(pageHTML(), "");
}

// ---- the peer-transfer instructions ----

std::shared_ptr<BluetoothInstViewController> BluetoothInstViewController::create() {
    return std::make_shared<BluetoothInstViewController>();
}

std::shared_ptr<View> BluetoothInstViewController::phoneLayout(const Rect &frame) {
    // The margin of 88 is twice 44: the toolbar takes the upper half and the lower half stays
    // free. At a height of 480 the web view ends at 392 and the toolbar spans 392 to 436.
    auto root = pageLayout(frame, 88);
    auto bar = make<Toolbar>(Rect(0, frame.height() - 88, frame.width(), 44));
    bar->accessibilityKey = "toolbar";
    root->addSubview(bar);
    return root;
}

void BluetoothInstViewController::loadView() {
    setView(loadLayout("BluetoothInstViewController", Application::shared().window()->bounds()));
    View &root = *view();
    webView_ = viewForKey<WebView>(root, "webView");
    imageView_ = viewForKey<ImageView>(root, "imageView");
    toolbar_ = viewForKey<Toolbar>(root, "toolbar");
    if (webView_) {
        // The delegate is set before the page loads, so the load below can itself be put to
        // webView_shouldStartLoadWithURL. That method refuses everything unless loadingOwnPage_ is
        // set, which is why the flag is raised around this one call.
        webView_->delegate = std::dynamic_pointer_cast<WebViewDelegate>(shared_from_this());
        if (imageView_) applyPageTheme(*imageView_, *webView_);
        loadingOwnPage_ = true;
        // The localized text serves as the page's file name, so each language can name its own
        // page.
        webView_->loadHTMLString(readPageTemplate(bundlePagePath(localized("bluetoothinst"))), "");
        loadingOwnPage_ = false;
    }
}

void BluetoothInstViewController::viewDidLoad() {
    // toolbar_ was already looked up in loadView; a layout without one leaves the page's links as
    // the way to both actions.
    if (!toolbar_) return;
    // The button closures hold the screen weakly, since the screen holds the toolbar that receives
    // them.
    std::weak_ptr<BluetoothInstViewController> self =
        std::static_pointer_cast<BluetoothInstViewController>(shared_from_this());
    auto dontView = std::make_shared<BarButtonItem>(localized("DontViewThisInstruction"), [self] {
        if (auto me = self.lock()) me->noViewThisPage();
    });
    auto find = std::make_shared<BarButtonItem>(localized("FindBluetooth"), [self] {
        if (auto me = self.lock()) me->findBluetooth();
    });
    // The three flexible spaces share the leftover width, which spreads the two buttons evenly
    // across the bar.
    toolbar_->setItems({std::make_shared<BarButtonItem>(BarSystemItem::FlexibleSpace), dontView,
                        std::make_shared<BarButtonItem>(BarSystemItem::FlexibleSpace), find,
                        std::make_shared<BarButtonItem>(BarSystemItem::FlexibleSpace)});
}

void BluetoothInstViewController::noViewThisPage() { Settings::shared().setBool(noview_bluetooth_instructionKey, true); }

void BluetoothInstViewController::findBluetooth() {
    // With a session open, a missing disconnect hook means nothing happens; the call does not fall
    // through to opening a new one. Each hook is tested because it may be unset.
    if (hasBluetoothSession()) {
        if (settingsHooks().disconnectBluetooth) settingsHooks().disconnectBluetooth();
    } else if (settingsHooks().initBluetooth) {
        settingsHooks().initBluetooth();
    }
}

bool BluetoothInstViewController::webView_shouldStartLoadWithURL(WebView &, const std::string &url) {
    // True only during the load call in loadView; every later request ends in the false below,
    // whether or not it matched.
    if (loadingOwnPage_) return true;
    // The link's text is searched for a marker anywhere in it. If both markers occur, only the
    // first test acts.
    if (url.find("FindTarnwick") != std::string::npos) findBluetooth();
    else if (url.find("NoNeverView") != std::string::npos) noViewThisPage();
    return false;
}

// ---- the standby screen ----

std::shared_ptr<MachiukeViewController> MachiukeViewController::create() {
    auto screen = std::make_shared<MachiukeViewController>();
    // Set here because the flag has to be in place before the screen is pushed.
    screen->hidesBottomBarWhenPushed = true;
    return screen;
}

std::shared_ptr<View> MachiukeViewController::phoneLayout(const Rect &frame) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::black();
    auto image = make<ImageView>(Rect(0, 0, frame.width(), frame.height()));
    image->accessibilityKey = "imageView";
    image->image = "Background_Portrait.png";
    auto back = make<Button>(Rect(frame.width() - 90, 20, 80, 37));
    back->accessibilityKey = "pushBackTopButton";
    setButtonTitle(*back, "Top");
    root->addSubview(image);
    root->addSubview(back);
    return root;
}

void MachiukeViewController::loadView() {
    // The whole screen: no bars while it shows.
    setView(loadLayout("MachiukeViewController", Application::shared().window()->bounds()));
}

void MachiukeViewController::viewDidLoad() {
    View &root = *view();
    imageView_ = viewForKey<ImageView>(root, "imageView");
    std::weak_ptr<MachiukeViewController> self = std::static_pointer_cast<MachiukeViewController>(shared_from_this());
    if (auto back = viewForKey<Button>(root, "pushBackTopButton")) back->action = [self](Button &) {
        if (auto me = self.lock()) me->pushBackTopButton();
    };
}

void MachiukeViewController::viewWillAppear(bool) {
    // The bar goes and the screen takes its place: the whole screen is ours.
    if (auto *nav = navigationController()) nav->setNavigationBarHidden(true, false);
}

void MachiukeViewController::pushBackTopButton() {
    // Cleared before the pop, so the bottom bar is no longer asked to stay hidden. This happens
    // even when there is no navigation controller and the method stops at the next check.
    hidesBottomBarWhenPushed = false;
    auto *nav = navigationController();
    if (!nav) return;
    // The bar is restored before the pop, so the screen underneath comes back with it already in
    // place.
    nav->setNavigationBarHidden(false, false);
    nav->popViewController(true);
}

// ---- the my-location map ----

std::shared_ptr<MyLocationViewController> MyLocationViewController::create() {
    return std::make_shared<MyLocationViewController>();
}

std::shared_ptr<View> MyLocationViewController::phoneLayout(const Rect &frame) {
    auto root = make<View>(frame);
    auto map = make<platform::misc::MapView>(Rect(0, 0, frame.width(), frame.height()));
    map->accessibilityKey = "mapView";
    root->addSubview(map);
    return root;
}

void MyLocationViewController::loadView() {
    setView(loadLayout("MyLocationViewController", Application::shared().window()->bounds()));
}

void MyLocationViewController::viewDidLoad() {
    mapView_ = viewForKey<platform::misc::MapView>(*view(), "mapView");
    if (mapView_) mapView_->setShowsUserLocation(true);
}

// ---- the tab bar ----

std::shared_ptr<MyTabBarController> MyTabBarController::create() { return std::make_shared<MyTabBarController>(); }

// ---- the banner ad ----

std::shared_ptr<AdViewController> AdViewController::create() {
    // The object must be owned by a shared_ptr before its view is loaded, because loadView calls
    // shared_from_this to pass itself as the banner's delegate.
    auto screen = std::make_shared<AdViewController>();
    // As made from its layout: the banner is asked for at once.
    screen->view();
    return screen;
}

std::shared_ptr<View> AdViewController::phoneLayout(const Rect &frame) {
    // Takes only the width from the frame; the banner strip is 48 points high on any screen.
    return make<View>(Rect(0, 0, frame.width(), 48));
}

AdViewController::~AdViewController() { stopTimer(); }

void AdViewController::loadView() {
    setView(loadLayout("AdViewController", Application::shared().window()->bounds()));
    view()->accessibilityKey = "adViewController";
    // Comes after setView, since the request takes the frame of the view just installed.
    adView_ = platform::misc::BannerAd::request(view()->frame(),
                                                std::dynamic_pointer_cast<BannerAdDelegate>(shared_from_this()));
}

// A timer left running would hide a view nobody shows any more.
void AdViewController::viewDidDisappear(bool) { stopTimer(); }

std::string AdViewController::publisherId() { return Endpoints::shared().current("adPublisher"); }

Color AdViewController::adBackgroundColor() { return {0.208, 0.435, 0.659, 1}; }
Color AdViewController::adTextColor() { return Color::white(); }

void AdViewController::didReceiveAd(platform::misc::BannerAd &ad) {
    std::fprintf(stderr, "tarnwick: banner ad received\n");
    // The colour and the placing need the banner's view, but the countdown below starts even when
    // there is none.
    if (ad.view()) {
        ad.view()->backgroundColor = adBackgroundColor();
        view()->addSubview(ad.view());
    }
    // A further ad restarts the countdown instead of adding a second one: with kShowMs at 10000,
    // ads at 0 and 6 seconds lead to hiding at 16 seconds.
    stopTimer();
    std::weak_ptr<AdViewController> self = std::static_pointer_cast<AdViewController>(shared_from_this());
    timer_ = platform::RunLoop::main().postAfter(kShowMs, [self] {
        if (auto me = self.lock()) {
            // The timer has fired, so its id is dropped first; otherwise timerRunning would stay
            // true and stopTimer would later cancel an id that is spent.
            me->timer_ = 0;
            me->hiddenAd();
        }
    });
}

void AdViewController::didFailToReceiveAd(platform::misc::BannerAd &) {
    std::fprintf(stderr, "tarnwick: no banner ad\n");
    // Only the banner is let go; a countdown begun by an earlier ad keeps running.
    adView_.reset();
}

void AdViewController::hiddenAd() {
    // The fade has no frames to draw here: the view ends transparent and
    // hidden at once.
    view()->alpha = 0.0;
    view()->hidden = true;
}

void AdViewController::stopTimer() {
    // An id of 0 means no timer, so calling this repeatedly, as the disappearing screen and then
    // the destructor do, cancels at most once.
    if (timer_) platform::RunLoop::main().cancel(timer_);
    timer_ = 0;
}

} // namespace tarn
