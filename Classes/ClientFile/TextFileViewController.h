#pragma once
// The three text screens: the preview the file list opens, the modal editor
// it leads to, and the editable viewer with its shake menu. Each reads the
// file with the encoding guess and writes edits back in the encoding, line
// ends and byte order it was read in.

#include "Classes/ClientFile/ContactLinkMail.h"
#include "Classes/ClientFile/DocumentMenu.h"
#include "Classes/ClientFile/FileOpening.h"
#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/ClientFile/TextFileContent.h"
#include "Classes/TarnwickActivityView.h"
#include "platform/core/PostToken.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

// The font the text screens show text in.
inline constexpr const char *kTextFontName = "HiraKakuProN-W3";
inline constexpr double kTextFontSize = 14;

// Saves text over path as content says; on failure shows the save alert
// (the text and the file stay as they were). True when saved; the content
// then knows the file as written.
bool saveTextOrAlert(const std::string &path, TextFileContent &content, const std::string &text,
                     std::weak_ptr<platform::ui::AlertViewDelegate> delegate = {});

// The question a save asks when the file changed since it was opened (a
// WebDAV client or the upload form replaced it): overwrite it, or cancel
// and keep both the file and the typed text. answer(true) is an overwrite.
class OverwriteQuestion : public platform::ui::AlertViewDelegate {
public:
    explicit OverwriteQuestion(std::function<void(bool overwrite)> answer) : answer_(std::move(answer)) {}
    // Shows the alert (tagged kFileChangedAlertTag); the owner keeps this
    // object while it is up.
    void show(const std::shared_ptr<OverwriteQuestion> &self);
    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;

private:
    std::function<void(bool)> answer_;
};

class TextFileViewController : public platform::ui::ViewController, public platform::ui::ActionSheetDelegate {
public:
    static std::shared_ptr<TextFileViewController> create();
    TextFileViewController();

    void setTextFile(const std::string &path) { textFilePath_ = path; }
    // The encoding of a file that is empty when opened (0: UTF-8).
    void setEncode(int encoding) { encode_ = encoding; }
    void setPrevController(std::weak_ptr<platform::ui::ViewController> opener) { prevController_ = std::move(opener); }

    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // Saves the text; true when the file was written. When the file changed
    // since it was opened, asks first and answers false.
    bool pushSaveButton();
    // Mails a link to the file to a contact picked from the address book.
    void sendFile();
    const std::shared_ptr<ContactLinkMail> &contactMail() const { return mail_; }
    void chooseDialog();
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

    const std::shared_ptr<platform::ui::TextView> &textView() const { return textView_; }
    int encode() const { return content_.encoding; }
    const TextFileContent &content() const { return content_; }
    bool alertNow() const { return alertNow_; }
    bool accelerometerArmed() const { return shake_.isArmed(); }

private:
    enum class Item { Save, Delete, Other, Preview, Cancel };
    void loadText();
    void rearm();
    bool save();

    std::shared_ptr<platform::ui::TextView> textView_;
    std::shared_ptr<platform::ui::Label> cutNotice_;
    std::string textFilePath_;
    bool alertNow_ = false;
    std::shared_ptr<TarnwickActivityView> hud_;
    std::weak_ptr<platform::ui::ViewController> prevController_;
    int encode_ = 0;
    TextFileContent content_;
    std::vector<Item> menuItems_;
    std::shared_ptr<ContactLinkMail> mail_;
    std::shared_ptr<OverwriteQuestion> question_;
    bool asking_ = false; // the overwrite question is up
    static bool sampling_;
    ShakeDetector shake_;
    platform::PostToken token_;
};

// The editor is shown at once with its loading state: the file is read (and
// its encoding guessed and decoded) on a worker, and its text then reaches
// the text view in pieces, a piece a turn of the main loop, so the page
// draws it piece by piece and Cancel is answered all along. The text cannot
// be edited or saved before its last piece is in: Save is off until then,
// and a save asked meanwhile writes nothing (a part of the text would cut
// the file).
class TextEditFileViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<TextEditFileViewController> create();
    void setTextFilePath(const std::string &path) { textFilePath_ = path; }
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    // True when the file was written; false (nothing written) while the text
    // is still loading.
    bool pushSaveButton();
    void pushCancelButton();
    const std::shared_ptr<platform::ui::TextView> &textView() const { return textView_; }
    const TextFileContent &content() const { return content_; }
    // The file is being read, or its text is still going into the text view.
    bool loading() const { return !loaded_; }
    // Heard when the editor has closed (the preview reads the file again).
    std::function<void()> didClose;

private:
    bool save();
    void startLoading();
    void textRead(TextFileContent content);
    void showNextPiece();
    void finishLoading();
    std::shared_ptr<platform::ui::TextView> textView_;
    std::shared_ptr<platform::ui::BarButtonItem> saveItem_;
    OpeningIndicator openingState_;
    std::string textFilePath_;
    TextFileContent content_;
    std::shared_ptr<platform::ui::Label> cutNotice_;
    // The text read, while it goes into the text view piece by piece.
    std::string pending_;
    size_t shownBytes_ = 0, shownUnits_ = 0;
    bool streaming_ = false;
    bool loaded_ = false;
    bool closed_ = false;
    std::shared_ptr<OverwriteQuestion> question_;
    FileOpening opening_;
};

// The preview reads the file on a worker each time it comes into view, and
// only its start: a preview is for looking, and the page is sent no more
// text than a reader pages through.
inline constexpr size_t kTextPreviewLimit = 256u << 10;

class TextFilePreviewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<TextFilePreviewController> create();
    void setTextFilePath(const std::string &path) { textFilePath_ = path; }
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void pushEditButton();
    // Properties on a phone, the open-in menu on a tablet.
    void fileProperties();
    const std::shared_ptr<DocumentMenu> &documentMenu() const { return docController_; }
    const std::shared_ptr<platform::ui::TextView> &textView() const { return textView_; }
    int encode() const { return content_.encoding; }
    const TextFileContent &content() const { return content_; }
    // The file is still being read.
    bool opening() const { return opening_.loading(); }

    // The layouts (registered by registerViewerScreens).
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

private:

    std::shared_ptr<platform::ui::TextView> textView_;
    OpeningIndicator openingState_;
    std::string textFilePath_;
    TextFileContent content_;
    std::shared_ptr<DocumentMenu> docController_;
    FileOpening opening_;
};

} // namespace tarn
