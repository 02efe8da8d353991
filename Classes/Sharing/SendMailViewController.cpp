/*
 * Lays out a two-section form, fills its body with links built from the file's path, and hands the
 * finished mail to the relay. The views are made in loadView and wired in viewDidLoad, which also
 * prepares the message. A send runs from sendMailButton, which checks the input and raises
 * sending_, through sendRelayMail to finishSend, which lowers the flag and makes the link the mail
 * already names. hashedFileName_ ties the two ends together: it names the links in the prepared
 * body and the link made after a successful send.
 */
#include "Classes/Sharing/SendMailViewController.h"

#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/Sharing/RelayMail.h"
#include "platform/social/AddressBook.h"
#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;

std::shared_ptr<SendMailViewController> SendMailViewController::create() {
    auto c = std::make_shared<SendMailViewController>();
    c->title = localized("SendFile");
    return c;
}

void SendMailViewController::loadView() {
    const Rect b = Application::shared().window()->bounds();
    myTableView_ = make<TableView>(Rect(0, 0, b.width(), b.height() - 44), TableStyle::Grouped);
    myTableView_->accessibilityKey = "myTableView";
    setView(myTableView_);

    const double w = b.width();
    toCell_ = make<TableViewCell>(Rect(0, 0, w, 40), "ToCell");
    // The field and the "+" button share the row without overlapping: at a width of 320 the field
    // spans 8 to 270 and the button starts at 270.
    toTextField_ = make<TextField>(Rect(8, 5, w - 58, 30));
    toTextField_->accessibilityKey = "toTextField";
    toTextField_->placeholder = localized("ToAddress");
    toTextField_->keyboardType = KeyboardType::Email;
    toTextField_->autocorrection = false;
    toCell_->contentView()->addSubview(toTextField_);
    selectAddressButton_ = make<Button>(Rect(w - 50, 5, 30, 30));
    selectAddressButton_->accessibilityKey = "selectAddressButton";
    selectAddressButton_->title = "+";
    toCell_->contentView()->addSubview(selectAddressButton_);

    bodyCell_ = make<TableViewCell>(Rect(0, 0, w, 340), "BodyCell");
    bodyTextView_ = make<TextView>(Rect(8, 10, std::min(285.0, w - 16), 320));
    bodyTextView_->accessibilityKey = "bodyTextView";
    bodyTextView_->font = Font::system(14);
    bodyCell_->contentView()->addSubview(bodyTextView_);
}

void SendMailViewController::viewDidLoad() {
    alerts_.setOwner(std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()));
    // The closures below are stored in objects this controller owns, so a strong pointer in them
    // would keep the controller alive for good.
    std::weak_ptr<SendMailViewController> weak = std::static_pointer_cast<SendMailViewController>(shared_from_this());
    navigationItem.rightBarButtonItem = std::make_shared<BarButtonItem>(localized("Send"), [weak] {
        if (auto s = weak.lock()) s->sendMailButton();
    });
    selectAddressButton_->action = [weak](Button &) {
        if (auto s = weak.lock()) s->pushSelectAddressButton();
    };
    myTableView_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    myTableView_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    prepareMessage();
    myTableView_->reloadData();
}

void SendMailViewController::prepareMessage() {
    // The name is kept because the body now holds links to it, and sendMailButton has to publish
    // under that same name.
    hashedFileName_ = shareNameForPath(fullPath_);
    bodyTextView_->setText(mailBodyText(mailLinks(hashedFileName_, mailLinkHost())));
}

std::shared_ptr<TableViewCell> SendMailViewController::cellForRow(TableView &, IndexPath path) {
    // The same two cells are handed out on each call, so reloading the table keeps what was typed
    // in them.
    return path.section == 0 ? toCell_ : bodyCell_;
}

void SendMailViewController::addPickedAddress(const std::string &value) {
    if (value.find('@') == std::string::npos) return;
    const std::string current = toTextField_->text;
    toTextField_->text = current.empty() ? value : current + "," + value;
}

void SendMailViewController::pushSelectAddressButton() {
    pickable_.clear();
    // Each address becomes a button of its own, so a person with three addresses gives three. The
    // list stops growing at 100.
    for (const auto &person : platform::social::AddressBook::standard().allPeople())
        for (const auto &mail : person.emails)
            if (mail.find('@') != std::string::npos && pickable_.size() < 100) pickable_.push_back(mail);
    auto sheet = make<ActionSheet>(localized("SelectAddress"),
                                   std::dynamic_pointer_cast<ActionSheetDelegate>(shared_from_this()),
                                   localized("Cancel"), "", pickable_);
    sheet->tag = kContactSheetTag;
    sheet->show();
}

void SendMailViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    if (sheet.tag != kContactSheetTag || index == sheet.cancelButtonIndex()) return;
    const auto &titles = sheet.buttonTitles();
    // The button titles are the addresses themselves, so the title can go straight into the field.
    if (index >= 0 && static_cast<size_t>(index) < titles.size()) addPickedAddress(titles[index]);
}

void SendMailViewController::sendMailButton() {
    if (sending_) return;
    toTextField_->resignFirstResponder();
    const std::string to = toTextField_->text, body = bodyTextView_->text();
    if (to.empty() || body.empty()) return;
    // The parsed list serves only as a check here; the relay gets the text as typed.
    if (!parseRecipients(to)) {
        showOKAlert(localized("Error"), localized("InvalidMailAddress"));
        return;
    }
    // A second send publishes under a name computed again.
    const std::string shareName = hashedFileName_.empty() ? shareNameForPath(fullPath_) : hashedFileName_;
    // Tested before the mail leaves, since the link is made only after the relay's answer: a taken
    // name would otherwise show up when the recipients already hold links to it.
    if (!shareLinkPathIsFree(shareName)) {
        showOKAlert(localized("Error"), localized("requestFailed"));
        return;
    }
    sending_ = true;
    alerts_.createActivityView(localized("SendingMail"));
    std::weak_ptr<SendMailViewController> weak = std::static_pointer_cast<SendMailViewController>(shared_from_this());
    // The sender is the address from the settings, or empty when none is stored. The share name
    // travels in the closure, so finishSend links exactly the name tested above.
    sendRelayMail({to, Settings::shared().stringForKey(email_preferenceKey).value_or(""), body}, handOffs_,
                  [weak, shareName](int status) {
                      if (auto s = weak.lock()) s->finishSend(status, shareName);
                  });
}

void SendMailViewController::finishSend(int status, const std::string &shareName) {
    // Lowered before any branch, so that each outcome lets the user send again.
    sending_ = false;
    alerts_.dismissProgressAlert();
    if (status < 200 || status > 299) {
        showOKAlert(localized("Error"), localized("requestFailed"));
        return;
    }
    if (makeShareLink(shareName, fullPath_) != 0) {
        showOKAlert(localized("Error"), localized("requestFailed"));
        return;
    }
    hashedFileName_.clear();
    showOKAlert(localized("SentMail"), localized("Done"));
}

} // namespace tarn
