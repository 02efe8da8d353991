/*
 * Takes a picked contact value through to a mailed link: start presents the picker, the picker's
 * callback hands the value to pickedValue, and the relay's outcome ends in an alert. The file path
 * is kept from start until the pick. The picker and the mail callback hold this object only
 * weakly, so the caller has to keep it alive for the pick to arrive.
 */
#include "Classes/ClientFile/ContactLinkMail.h"

#include "Classes/ClientFile/FileListSending.h"
#include "Classes/ScreenParts.h"

namespace tarn {

using platform::social::PeoplePickerNavigationController;
using platform::social::PersonProperty;

std::shared_ptr<ContactLinkMail> ContactLinkMail::create(std::string sentTitleKey, std::string sentMessageKey) {
    return std::shared_ptr<ContactLinkMail>(new ContactLinkMail(std::move(sentTitleKey), std::move(sentMessageKey)));
}

void ContactLinkMail::start(platform::ui::ViewController &screen, const std::string &path) {
    path_ = path;
    screen_ = screen.weak_from_this();
    auto picker = PeoplePickerNavigationController::create();
    picker->displayedProperties = {PersonProperty::Email};
    picker->peoplePickerDelegate = std::weak_ptr<platform::social::PeoplePickerDelegate>(shared_from_this());
    // Held weakly, since the presenting screen keeps the picker; once it is gone, closePicker does
    // nothing.
    picker_ = picker;
    screen.presentModalViewController(picker, true);
}

void ContactLinkMail::closePicker() {
    auto picker = picker_.lock();
    if (!picker) return;
    if (auto *presenter = picker->presentingViewController()) presenter->dismissModalViewController(true);
}

void ContactLinkMail::peoplePickerNavigationControllerDidCancel(PeoplePickerNavigationController &) { closePicker(); }

bool ContactLinkMail::peoplePickerNavigationController_shouldContinueAfterSelectingPerson_property(
    PeoplePickerNavigationController &, const platform::social::Person &, PersonProperty property,
    const std::string &value) {
    if (property != PersonProperty::Email) {
        closePicker();
        return false;
    }
    return pickedValue(value);
}

bool ContactLinkMail::pickedValue(const std::string &value) {
    // Closed before any check, so a refused value also leaves the picker closed.
    closePicker();
    if (path_.empty() || !isMailAddress(value)) return false;
    // The link is made before the mail is handed over, and a failure ends here, before the
    // progress view is shown.
    if (makeShareLink(path_, ShareTarget::Item, nullptr) != 0) {
        showOKAlert(localized("Error"), localized("requestFailed"));
        return false;
    }
    alerts_.setOwner(std::weak_ptr<platform::ui::AlertViewDelegate>(shared_from_this()));
    alerts_.createActivityView(localized("Sending"));
    // Title and message keys are copied into the callback, so the result is still reported if this
    // object has gone; only dismissing the progress view needs it.
    auto done = [weak = weak_from_this(), title = sentTitleKey_, message = sentMessageKey_](const RelayMailOutcome &outcome) {
        if (auto self = weak.lock()) self->alerts_.dismissProgressAlert();
        // Only a mail the relay took is reported as sent.
        if (outcome.sent) showOKAlert(localized(title), localized(message));
        else showOKAlert(localized("Error"), localized("requestFailed"));
    };
    const auto &relay = sendingHooks().relayMail;
    const std::string text = relayMailText(path_, relayMailLinkHost());
    // Without a relay the same callback runs at once with a failure, which also takes down the
    // progress view.
    if (relay) relay(value, text, done);
    else done(RelayMailOutcome{false, 0, "no mail relay"});
    return false;
}

platform::ui::BarItems mailToContactItems(std::function<void()> sendFile) {
    using platform::ui::BarButtonItem;
    auto mail = std::make_shared<BarButtonItem>(localized("MailToContact"), std::move(sendFile));
    // The flexible space comes first and pushes the mail item to the right end of the toolbar.
    return {std::make_shared<BarButtonItem>(platform::ui::BarSystemItem::FlexibleSpace), mail};
}

void showViewerToolbar(platform::ui::ViewController &viewer, bool shown) {
    if (auto *nav = viewer.navigationController()) nav->setToolbarHidden(!shown, false);
}

} // namespace tarn
