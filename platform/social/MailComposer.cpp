/*
 * Builds a one-screen mail form and turns what it holds into a message file. The opener's setters
 * put each value both into message_ and, where there is one, into the field that shows it;
 * message() later lays the edited field texts over message_. Send and the draft sheet's save both
 * go through writeInto, which picks a free file name in the outbox or drafts folder, and end in
 * finish, which tells the delegate. The form's views exist from construction on, so the setters
 * work before the screen has loaded.
 */
#include "platform/social/MailComposer.h"

#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/ui/Bars.h"
#include "platform/ui/View.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace platform::social {

namespace {

// A setting stored as an empty string counts as unset, so the result never falls back to an empty
// folder name.
std::string folderSetting(const char *key, const char *fallback) {
    auto v = Defaults::standard().stringForKey(key);
    return v && !v->empty() ? *v : AppPaths::home() + "/" + fallback;
}

// The inverse of splitAddressList for entries without a comma or outer blanks: {"a@x", "b@y"}
// gives "a@x, b@y".
std::string joined(const std::vector<std::string> &list) {
    std::string s;
    for (const auto &a : list) s += (s.empty() ? "" : ", ") + a;
    return s;
}

// The composer's one screen: the composer makes its view and bar buttons,
// which it takes when it loads.
class MailEditor : public platform::ui::ViewController {
public:
    // The composer's constructor must fill root and both buttons before the view loads, since
    // loadView and viewDidLoad only hand them on.
    std::shared_ptr<platform::ui::View> root;
    std::shared_ptr<platform::ui::BarButtonItem> left, right;
    void loadView() override { setView(root); }
    void viewDidLoad() override {
        navigationItem.leftBarButtonItem = left;
        navigationItem.rightBarButtonItem = right;
    }
};

} // namespace

// Takes the text between commas piece by piece. For "a@x, b@y" (8 characters) the first comma is
// at 3, giving "a@x"; the next search finds none, so comma becomes 8 and " b@y" is trimmed to
// "b@y".
std::vector<std::string> splitAddressList(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    // With no comma left, start ends up one past text.size(), which stops the loop. A start equal
    // to the size only yields an empty part, which is dropped.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string part = text.substr(start, comma - start);
        const size_t b = part.find_first_not_of(" \t");
        const size_t e = part.find_last_not_of(" \t");
        if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
        start = comma + 1;
    }
    return out;
}

std::string MailComposeViewController::outboxFolder() { return folderSetting("mail_outbox_folder", "Mail/Outbox"); }
std::string MailComposeViewController::draftsFolder() { return folderSetting("mail_drafts_folder", "Mail/Drafts"); }

// Makes the folder as a side effect. The error of that step is ignored because the directory test
// after it decides; both calls take ec so that a file system error does not throw.
bool MailComposeViewController::canSendMail() {
    std::error_code ec;
    std::filesystem::create_directories(outboxFolder(), ec);
    return std::filesystem::is_directory(outboxFolder(), ec);
}

std::shared_ptr<MailComposeViewController> MailComposeViewController::create() {
    // The constructor is private, which rules out make_shared. The object must be owned by a
    // shared_ptr because cancel() calls shared_from_this().
    return std::shared_ptr<MailComposeViewController>(new MailComposeViewController());
}

MailComposeViewController::MailComposeViewController()
    : platform::ui::NavigationController(std::make_shared<MailEditor>()) {
    using namespace platform::ui;
    // The root screen handed to the base class above comes back here as the base type; the
    // static_cast further down relies on it being that MailEditor.
    editor_ = viewControllers().front();
    editor_->title = "New Message";
    auto root = std::make_shared<View>(Rect(0, 0, 320, 416));
    auto field = [&](double y, const char *placeholder) {
        auto label = std::make_shared<Label>(Rect(8, y, 70, 30));
        label->text = placeholder;
        root->addSubview(label);
        auto f = std::make_shared<TextField>(Rect(80, y, 232, 30));
        f->placeholder = placeholder;
        f->keyboardType = KeyboardType::Email;
        root->addSubview(f);
        return f;
    };
    to_ = field(8, "To:");
    cc_ = field(44, "Cc:");
    subject_ = field(80, "Subject:");
    // Undoes the e-mail keyboard that the helper gives every field, as a subject is ordinary text.
    subject_->keyboardType = KeyboardType::Default;
    attachmentsLabel_ = std::make_shared<Label>(Rect(8, 116, 304, 20));
    attachmentsLabel_->font = Font::system(12);
    root->addSubview(attachmentsLabel_);
    body_ = std::make_shared<TextView>(Rect(8, 140, 304, 268));
    root->addSubview(body_);
    auto &editor = static_cast<MailEditor &>(*editor_);
    editor.root = root;
    // The actions capture a plain this: the composer owns the editor and the editor owns the
    // buttons, so a shared pointer here would form a cycle and keep the composer alive for good.
    editor.left = std::make_shared<BarButtonItem>("Cancel", [this] { cancel(); });
    editor.right = std::make_shared<BarButtonItem>("Send", [this] { send(); });
}

// The field's text is what message() reads back, so it must be set along with message_; the title
// is not updated by later typing here.
void MailComposeViewController::setSubject(const std::string &subject) {
    message_.subject = subject;
    subject_->text = subject;
    editor_->title = subject.empty() ? std::string("New Message") : subject;
}
void MailComposeViewController::setToRecipients(const std::vector<std::string> &to) {
    message_.to = to;
    to_->text = joined(to);
}
void MailComposeViewController::setCcRecipients(const std::vector<std::string> &cc) {
    message_.cc = cc;
    cc_->text = joined(cc);
}
// Bcc has no field on the form, so these recipients reach message() unchanged and the user does
// not see them there.
void MailComposeViewController::setBccRecipients(const std::vector<std::string> &bcc) { message_.bcc = bcc; }
void MailComposeViewController::setMessageBody(const std::string &body, bool isHTML) {
    // The body is shown as given, markup included, while the HTML flag lives only in message_ and
    // survives the user's edits.
    message_.body = body;
    message_.bodyIsHTML = isHTML;
    body_->setText(body);
}
void MailComposeViewController::addAttachmentData(const std::string &data, const std::string &mimeType,
                                                  const std::string &fileName) {
    // The order is file name, type, path, data. An empty path is what tells writeMailMessage to
    // take the bytes from data.
    message_.attachments.push_back({fileName, mimeType, "", data});
    attachmentsLabel_->text = attachmentsLabel_->text.get() + (attachmentsLabel_->text.get().empty() ? "" : ", ") + fileName;
}
void MailComposeViewController::addAttachmentFile(const std::string &path, const std::string &mimeType,
                                                  const std::string &fileName) {
    message_.attachments.push_back({fileName, mimeType, path, ""});
    attachmentsLabel_->text = attachmentsLabel_->text.get() + (attachmentsLabel_->text.get().empty() ? "" : ", ") + fileName;
}

MailMessage MailComposeViewController::message() const {
    // Starts from a copy because Bcc, the HTML flag and the attachments are held only in message_;
    // the other parts are then replaced by the current field contents.
    MailMessage m = message_;
    m.to = splitAddressList(to_->text);
    m.cc = splitAddressList(cc_->text);
    m.subject = subject_->text;
    m.body = body_->text();
    // Without a stored preference the sender stays empty, and writeMailMessage then leaves out the
    // From line.
    if (m.from.empty()) m.from = Defaults::standard().stringForKey("email_preference").value_or("");
    return m;
}

int MailComposeViewController::writeInto(const std::string &folder, std::string *error) {
    std::error_code ec;
    // An error here is not reported at once: it shows when writeMailMessage fails to make its
    // temporary file in the folder.
    std::filesystem::create_directories(folder, ec);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // A new name: a second message in the same second never replaces the first.
    std::string path;
    // Tries "STAMP.eml", then "STAMP-1.eml", "STAMP-2.eml" and so on. lstat does not follow links,
    // so a dangling link also counts as a taken name, and a failure of any kind, such as a missing
    // folder, ends the loop.
    for (int n = 0;; ++n) {
        path = folder + "/" + stamp + (n ? "-" + std::to_string(n) : std::string()) + ".eml";
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) break;
    }
    const int rc = writeMailMessage(message(), path, error);
    // Set on success only, so after a failed write writtenPath() still gives the earlier value.
    if (rc == 0) written_ = path;
    return rc;
}

void MailComposeViewController::send() {
    // A failed send ends the composer as well, so another tap on Send after it does nothing.
    if (finished_) return;
    std::string error;
    const int rc = writeInto(outboxFolder(), &error);
    finish(rc == 0 ? MailComposeResult::Sent : MailComposeResult::Failed, error);
}

void MailComposeViewController::cancel() {
    if (finished_) return;
    // The composer becomes the sheet's delegate, and the ending is left to
    // actionSheet_clickedButtonAtIndex; until then finished_ stays false.
    auto self = std::dynamic_pointer_cast<MailComposeViewController>(shared_from_this());
    auto sheet = std::make_shared<platform::ui::ActionSheet>("", self, "Cancel", "Delete Draft",
                                                             std::vector<std::string>{"Save Draft"});
    sheet->tag = kDraftSheetTag;
    sheet->show();
}

void MailComposeViewController::actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) {
    if (index == sheet.destructiveButtonIndex()) {
        finish(MailComposeResult::Cancelled, "");
    } else if (index != sheet.cancelButtonIndex()) {
        std::string error;
        const int rc = writeInto(draftsFolder(), &error);
        finish(rc == 0 ? MailComposeResult::Saved : MailComposeResult::Failed, error);
    }
}

void MailComposeViewController::finish(MailComposeResult result, const std::string &error) {
    // Set before the delegate is called, so a send() or cancel() made from within the callback
    // returns at once. The delegate is held weakly; if it is gone, the result is dropped.
    finished_ = true;
    if (auto d = mailComposeDelegate.lock()) d->mailComposeController_didFinishWithResult(*this, result, error);
}

} // namespace platform::social
