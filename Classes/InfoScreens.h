#pragma once
// The information screens: the access page, the peer-transfer instructions,
// the standby screen, the my-location map, the tab bar and the banner ad,
// with the pieces the page screens share (the theme background and the
// "%@" page templates of the bundle).

#include "Classes/TemplateText.h"
#include "platform/core/PostToken.h"
#include "platform/core/RunLoop.h"
#include "platform/misc/Ads.h"
#include "platform/misc/MapView.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Layout.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// ---- the page templates ----

// The file as text; empty when it cannot be read (the page is then empty).
std::string readPageTemplate(const std::string &path);
// The bundle page named name.html; empty when there is none.
std::string bundlePagePath(const std::string &name);
// The themed background of the page screens: themes 1 to 5 show their
// gradient picture behind a clear web view; theme 0 keeps the layout's.
void applyPageTheme(platform::ui::ImageView &imageView, platform::ui::WebView &webView);
// A page screen's layout: the theme picture ("imageView") over the whole
// frame under a web view ("webView") that leaves bottomMargin points free.
std::shared_ptr<platform::ui::View> pageLayout(const platform::ui::Rect &frame, double bottomMargin);
// "http://<host>:8080/<node>/", the node name percent-encoded; without the
// last "/" when trailingSlash is false.
std::string nodeAddress(const std::string &host, const std::string &node, bool withPort, bool trailingSlash = true);

// ---- the access information page ----

class InfoViewController : public platform::ui::ViewController {
public:
    // With the bundle's "HowToAccess" page.
    static std::shared_ptr<InfoViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    void setFilePath(const std::string &path) { filePath_ = path; }
    const std::string &filePath() const { return filePath_; }
    void loadView() override;
    void viewDidLoad() override;
    // The filled page: e-mail, local address, relay address, e-mail.
    std::string pageHTML() const;
    const std::shared_ptr<platform::ui::WebView> &webView() const { return webView_; }
    const std::shared_ptr<platform::ui::ImageView> &imageView() const { return imageView_; }

private:
    std::string filePath_;
    std::shared_ptr<platform::ui::WebView> webView_;
    std::shared_ptr<platform::ui::ImageView> imageView_;
};

// ---- the peer-transfer instructions ----

class BluetoothInstViewController : public platform::ui::ViewController, public platform::ui::WebViewDelegate {
public:
    static std::shared_ptr<BluetoothInstViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    void loadView() override;
    void viewDidLoad() override;

    // "DontViewThisInstruction": the instructions are not shown again; the
    // screen stays.
    void noViewThisPage();
    // "FindBluetooth": closes an open peer session, else opens the picker.
    void findBluetooth();
    // Link taps are never followed: they may stand for the two buttons.
    bool webView_shouldStartLoadWithURL(platform::ui::WebView &, const std::string &url) override;
    // Nor does the page go anywhere by itself.
    bool webView_shouldKeepUnseenNavigation(platform::ui::WebView &) override { return false; }

    const std::shared_ptr<platform::ui::WebView> &webView() const { return webView_; }
    const std::shared_ptr<platform::ui::Toolbar> &toolbar() const { return toolbar_; }

private:
    std::shared_ptr<platform::ui::WebView> webView_;
    std::shared_ptr<platform::ui::ImageView> imageView_;
    std::shared_ptr<platform::ui::Toolbar> toolbar_;
    bool loadingOwnPage_ = false;
};

// ---- the standby screen ----

class MachiukeViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<MachiukeViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    // The layout's back button: the bars come back and the screen goes.
    void pushBackTopButton();

private:
    std::shared_ptr<platform::ui::ImageView> imageView_;
};

// ---- the my-location map ----

class MyLocationViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<MyLocationViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    void loadView() override;
    void viewDidLoad() override;
    const std::shared_ptr<platform::misc::MapView> &mapView() const { return mapView_; }

private:
    std::shared_ptr<platform::misc::MapView> mapView_;
};

// ---- the tab bar ----

class MyTabBarController : public platform::ui::TabBarController {
public:
    static std::shared_ptr<MyTabBarController> create();
    bool shouldAutorotate() override { return true; }
    bool shouldAutorotateToInterfaceOrientation(platform::ui::Orientation o) override {
        return o != platform::ui::Orientation::PortraitUpsideDown;
    }
};

// ---- the banner ad ----

class AdViewController : public platform::ui::ViewController, public platform::misc::BannerAdDelegate {
public:
    static constexpr int64_t kShowMs = 10000;
    static constexpr double kFadeSeconds = 0.5;

    static std::shared_ptr<AdViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    ~AdViewController() override;
    void loadView() override;
    void viewDidDisappear(bool animated) override;

    // The screen the banner presents from (not owned).
    platform::ui::ViewController *currentViewController = nullptr;
    platform::ui::ViewController *currentViewControllerForAd() const { return currentViewController; }
    std::string publisherId() override;
    static platform::ui::Color adBackgroundColor();
    static platform::ui::Color adTextColor();
    void didReceiveAd(platform::misc::BannerAd &ad) override;
    void didFailToReceiveAd(platform::misc::BannerAd &ad) override;
    // The timer's end: the view fades out and is hidden.
    void hiddenAd();

    const std::shared_ptr<platform::misc::BannerAd> &adView() const { return adView_; }
    bool timerRunning() const { return timer_ != 0; }

private:
    void stopTimer();
    std::shared_ptr<platform::misc::BannerAd> adView_;
    platform::TimerId timer_ = 0;
};

} // namespace tarn
