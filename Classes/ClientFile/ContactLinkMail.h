#pragma once
// The viewers' mail of a link to their file: the contact picker shows the
// address book's e-mail addresses; a picked address gets the file's share
// link in public_html/Share and the relay mail with that link. A value that
// is not an address only closes the picker. Main thread.

#include "Classes/ActivityAlerts.h"
#include "platform/social/PeoplePicker.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>

namespace tarn {

class ContactLinkMail : public platform::social::PeoplePickerDelegate,
                        public platform::ui::AlertViewDelegate,
                        public std::enable_shared_from_this<ContactLinkMail> {
public:
    // The keys of the alert shown once the relay has taken the mail.
    static std::shared_ptr<ContactLinkMail> create(std::string sentTitleKey, std::string sentMessageKey);

    // Presents the picker over screen for the file at path.
    void start(platform::ui::ViewController &screen, const std::string &path);

    void peoplePickerNavigationControllerDidCancel(platform::social::PeoplePickerNavigationController &) override;
    bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson_property(
        platform::social::PeoplePickerNavigationController &, const platform::social::Person &,
        platform::social::PersonProperty property, const std::string &value) override;
    // The picked value: an address gets the link and the mail. Always false:
    // the picker does not go on.
    bool pickedValue(const std::string &value);

    ActivityAlerts &alerts() { return alerts_; }
    platform::social::PeoplePickerNavigationController *picker() const { return picker_.lock().get(); }

private:
    ContactLinkMail(std::string sentTitleKey, std::string sentMessageKey)
        : sentTitleKey_(std::move(sentTitleKey)), sentMessageKey_(std::move(sentMessageKey)) {}
    void closePicker();
    std::string sentTitleKey_, sentMessageKey_;
    std::string path_;
    std::weak_ptr<platform::ui::ViewController> screen_;
    std::weak_ptr<platform::social::PeoplePickerNavigationController> picker_;
    ActivityAlerts alerts_;
};

// The viewers' layouts bind their sendFile to a toolbar item, shown in the
// navigation controller's toolbar while the viewer is on top.
platform::ui::BarItems mailToContactItems(std::function<void()> sendFile);
void showViewerToolbar(platform::ui::ViewController &viewer, bool shown);

} // namespace tarn
