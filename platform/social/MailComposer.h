#pragma once
// The mail composer: a modal screen with the recipients, subject, body and
// attachments its opener set, which the user can still edit. Send writes the
// message into the outbox folder (here a message is "sent" when it is there);
// Cancel asks whether to delete or keep a draft (kept in the drafts folder).
// The delegate hears how it ended and dismisses the screen.

#include "platform/social/MailMessage.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::ui {
class TextField;
class TextView;
class Label;
} // namespace platform::ui

namespace platform::social {

enum class MailComposeResult { Cancelled, Saved, Sent, Failed };

class MailComposeViewController;

struct MailComposeDelegate {
    virtual ~MailComposeDelegate() = default;
    virtual void mailComposeController_didFinishWithResult(MailComposeViewController &, MailComposeResult,
                                                           const std::string &error) = 0;
};

class MailComposeViewController : public platform::ui::NavigationController,
                                  public platform::ui::ActionSheetDelegate {
public:
    static std::shared_ptr<MailComposeViewController> create();
    // The tag of the sheet Cancel shows: "Delete Draft", "Save Draft", "Cancel".
    static constexpr int kDraftSheetTag = 1;
    // The folders: the settings "mail_outbox_folder" and "mail_drafts_folder",
    // else Mail/Outbox and Mail/Drafts in the app's home.
    static std::string outboxFolder();
    static std::string draftsFolder();
    // True when the outbox exists or can be made.
    static bool canSendMail();

    std::weak_ptr<MailComposeDelegate> mailComposeDelegate;

    void setSubject(const std::string &subject);
    void setToRecipients(const std::vector<std::string> &to);
    void setCcRecipients(const std::vector<std::string> &cc);
    void setBccRecipients(const std::vector<std::string> &bcc);
    void setMessageBody(const std::string &body, bool isHTML);
    void addAttachmentData(const std::string &data, const std::string &mimeType, const std::string &fileName);
    // The file is read while the message is written, not now.
    void addAttachmentFile(const std::string &path, const std::string &mimeType, const std::string &fileName);

    // The message as it stands, with the user's edits.
    MailMessage message() const;
    // The file the last send or save wrote.
    const std::string &writtenPath() const { return written_; }

    // The bar buttons' actions.
    void send();
    void cancel();
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

private:
    MailComposeViewController();
    void finish(MailComposeResult result, const std::string &error);
    int writeInto(const std::string &folder, std::string *error);

    std::shared_ptr<platform::ui::ViewController> editor_;
    std::shared_ptr<platform::ui::TextField> to_, cc_, subject_;
    std::shared_ptr<platform::ui::TextView> body_;
    std::shared_ptr<platform::ui::Label> attachmentsLabel_;
    MailMessage message_;
    std::string written_;
    bool finished_ = false;
};

// "a@x, b@y" split at commas, blanks trimmed, empty parts dropped.
std::vector<std::string> splitAddressList(const std::string &text);

} // namespace platform::social
