#pragma once
// A small browser: shows a web page, or fetches a page template, fills its
// placeholders with the phone's data (a photo, links to the music files, the
// last known position), saves the result as a scratch page and shows that.
// Only http and https addresses are loaded or fetched; a template over
// 1 MiB or not UTF-8 leaves the view as it was. Links followed from a page
// are refused.

#include "platform/core/PostToken.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarn {

// The page of a template: "%%PHOTO", "%%MUSICFILE_HREFLIST", "%%LATITUDE"
// and "%%LONGITUDE" filled, each value escaped for HTML and its links given
// relative to the Documents folder, where the scratch page lives.
std::string fillAppsTemplate(const std::string &text);

class AppsWebViewController : public platform::ui::ViewController,
                              public platform::ui::WebViewDelegate,
                              public platform::ui::ActionSheetDelegate {
public:
    static constexpr size_t kMaxTemplateBytes = 1 << 20;
    static constexpr int kFetchAgainTag = 1;
    static std::shared_ptr<AppsWebViewController> create();

    void loadView() override;
    void viewDidLoad() override;

    void setUrlString(const std::string &url) { urlString_ = url; }
    // 0: fetch the address as a template; 1: show it.
    void setLoadingType(uint8_t type) { loadingType_ = type; }

    void getHtmlFile();
    void goURL();
    void pushStopButton() {}
    // The toolbar's "FetchAgain": a sheet asks before the template is
    // fetched and filled again.
    void showFetchAgainSheet();
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

    bool webView_shouldStartLoadWithURL(platform::ui::WebView &, const std::string &url) override;
    // Links are never followed, so a page that went elsewhere by itself
    // comes back.
    bool webView_shouldKeepUnseenNavigation(platform::ui::WebView &) override { return false; }
    void webViewDidFinishLoad(platform::ui::WebView &web) override;

    platform::ui::WebView *webView() const { return webView_.get(); }
    platform::ui::TextField *urlField() const { return urlField_.get(); }
    platform::ui::Toolbar *toolbar() const { return toolbar_.get(); }
    platform::ui::ActionSheet *fetchAgainSheet() const { return sheet_.get(); }
    // The scratch page last written; empty before one.
    const std::string &scratchPage() const { return scratchPage_; }

private:
    void createHtmlFile(const std::string &bytes);

    std::shared_ptr<platform::ui::WebView> webView_;
    std::shared_ptr<platform::ui::TextField> urlField_;
    std::shared_ptr<platform::ui::Toolbar> toolbar_;
    std::shared_ptr<platform::ui::ActionSheet> sheet_;
    std::shared_ptr<platform::ui::TextFieldDelegate> fieldDelegate_;
    std::string urlString_, scratchPage_;
    uint8_t loadingType_ = 0;
    bool loadingOwnPage_ = false;
    platform::PostToken handOffs_;
};

} // namespace tarn
