#pragma once
// The public folder page: how the public folder is reached, whether it is
// public now, and a Play button that opens the folder in the file list.

#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <string>

namespace tarn {

class CautionViewController : public platform::ui::ViewController {
public:
    // The public folder with the bundle's "How2PublicAccess" page.
    static std::shared_ptr<CautionViewController> create();
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);
    void setFilePath(const std::string &path) { filePath_ = path; }
    void setViewHtmlFilePath(const std::string &path) { htmlPath_ = path; }
    const std::string &filePath() const { return filePath_; }
    void loadView() override;
    void viewDidLoad() override;
    // The filled page: public or not, the device's address, the picture.
    std::string pageHTML() const;
    // The folder the page is served from: the bundle's, where its picture is.
    static std::string pictureFolder();
    // The Play button: the folder in the file list.
    void viewFile();
    const std::shared_ptr<platform::ui::WebView> &webView() const { return webView_; }

private:
    std::string filePath_, htmlPath_;
    std::shared_ptr<platform::ui::WebView> webView_;
    std::shared_ptr<platform::ui::ImageView> imageView_;
};

} // namespace tarn
