#pragma once
// Files shown through the web view: documents (with a menu of Delete and
// Other, taps toggling the navigation bar), HTML files (with their source a
// tap away), and the screen for files nothing can show.

#include "Classes/ClientFile/ContactLinkMail.h"
#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/ClientFile/PdfView.h"
#include "Classes/TarnwickActivityView.h"
#include "platform/core/PostToken.h"
#include "platform/core/Workers.h"
#include "platform/misc/OfficeConverter.h"
#include "platform/misc/PdfDocument.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <string>

namespace tarn {

// The Delete and Other menu of the document screens, with its shake.
class FileMenuScreen : public platform::ui::ViewController, public platform::ui::ActionSheetDelegate {
public:
    void setFilePath(const std::string &path);
    void setPrevController(std::weak_ptr<platform::ui::ViewController> opener) { prevController_ = std::move(opener); }
    const std::string &filePath() const { return filePath_; }

    void chooseDialog();
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;
    bool alertNow() const { return alertNow_; }
    bool accelerometerArmed() const { return shake_.isArmed(); }

protected:
    explicit FileMenuScreen(bool &classBusy);
    void rearm();
    // Other: the file properties screen, as each screen shows it.
    virtual void showProperties() = 0;
    virtual void beforeMenu() {}

    std::string filePath_;
    bool alertNow_ = false;
    std::shared_ptr<TarnwickActivityView> hud_;
    std::weak_ptr<platform::ui::ViewController> prevController_;
    ShakeDetector shake_;
    platform::PostToken token_;
};

class WebViewController : public FileMenuScreen, public platform::ui::WebViewDelegate {
public:
    static std::shared_ptr<WebViewController> create();
    WebViewController();
    // A conversion under way is told to stop.
    ~WebViewController() override;
    // Also makes the web view and starts loading the file.
    void setFilePath(const std::string &path);
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void webView_tapped(platform::ui::WebView &) override;
    // Mails a link to the file to a contact picked from the address book.
    void sendFile();
    const std::shared_ptr<ContactLinkMail> &contactMail() const { return mail_; }
    const std::shared_ptr<platform::ui::WebView> &webView() const { return webView_; }
    // False when the file is a kind the web view here cannot draw (office
    // documents): the screen then says so.
    static bool canShow(const std::string &path);

    // Office documents: converted to PDF and the PDF opened off the main
    // thread, then shown a page at a time (the dots under the page choose
    // it). Without the converter, or when it fails, the screen says the
    // document cannot be shown.
    void officeDocumentConverted(int error, std::unique_ptr<platform::misc::ConvertedDocument> pdf,
                                 platform::misc::PdfOpenResult opened);
    const std::shared_ptr<PdfView> &pdfView() const { return pdfView_; }
    const std::shared_ptr<platform::ui::PageControl> &pageControl() const { return pageControl_; }
    bool converting() const { return converting_; }

protected:
    void showProperties() override;
    void beforeMenu() override;

private:
    void showCannotBeShown();
    void startConversion();
    void showPage(int page);
    static bool sampling_;
    std::shared_ptr<ContactLinkMail> mail_;
    std::shared_ptr<platform::ui::WebView> webView_;
    std::unique_ptr<platform::misc::ConvertedDocument> converted_;
    std::shared_ptr<PdfView> pdfView_;
    std::shared_ptr<platform::ui::PageControl> pageControl_;
    bool converting_ = false;
    platform::Workers::Handle conversion_;
};

class UnknownFileViewController : public FileMenuScreen {
public:
    static std::shared_ptr<UnknownFileViewController> create();
    UnknownFileViewController();
    void loadView() override;
    void viewWillAppear(bool animated) override;

protected:
    void showProperties() override;

private:
    static bool sampling_;
};

class HTMLFileViewController : public platform::ui::ViewController, public platform::ui::WebViewDelegate {
public:
    static std::shared_ptr<HTMLFileViewController> create();
    void setFilePath(const std::string &path) { filePath_ = path; }
    void loadView() override;
    void viewDidLoad() override;
    void viewSourceFile();
    const std::shared_ptr<platform::ui::WebView> &webView() const { return mWebView_; }

private:
    std::shared_ptr<platform::ui::WebView> mWebView_;
    std::string filePath_;
};

} // namespace tarn
