#pragma once
// The contact picker over the address book: a modal navigation screen that
// lists the people of the book by name, and a person's values of the shown
// kinds (e-mail addresses, telephone numbers) when one is tapped. The
// delegate decides what a tap on a value does and dismisses the picker; the
// picker itself never sends or changes anything. Main thread.

#include "platform/social/AddressBook.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::social {

enum class PersonProperty { Email, Phone };

class PeoplePickerNavigationController;

struct PeoplePickerDelegate {
    virtual ~PeoplePickerDelegate() = default;
    // Cancel was tapped; the delegate dismisses the picker.
    virtual void peoplePickerNavigationControllerDidCancel(PeoplePickerNavigationController &) = 0;
    // A person was tapped: true shows the person's values.
    virtual bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson(PeoplePickerNavigationController &,
                                                                                     const Person &) {
        return true;
    }
    // A value was tapped (value is the address or number itself). Nothing
    // more happens here whatever the answer: there is no default action.
    virtual bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson_property(
        PeoplePickerNavigationController &, const Person &, PersonProperty property, const std::string &value) = 0;
};

class PeoplePickerNavigationController : public platform::ui::NavigationController {
public:
    // The people of book, read now, sorted by the name shown.
    static std::shared_ptr<PeoplePickerNavigationController> create(const AddressBook &book = AddressBook::standard());

    std::weak_ptr<PeoplePickerDelegate> peoplePickerDelegate;
    // The kinds of value a person's screen lists (both unless set).
    std::vector<PersonProperty> displayedProperties{PersonProperty::Email, PersonProperty::Phone};

    const std::vector<Person> &people() const { return people_; }
    // "First Last", else the organization, else the first address or number.
    static std::string displayName(const Person &person);
    // The values a person's screen lists, in order, with their kinds.
    std::vector<std::pair<PersonProperty, std::string>> shownValues(const Person &person) const;

    // What the rows do (the screens call these; tests may too).
    void selectPerson(size_t index);
    void selectValue(size_t personIndex, size_t valueIndex);
    void cancel();

private:
    PeoplePickerNavigationController(std::vector<Person> people, std::shared_ptr<platform::ui::ViewController> list);
    std::vector<Person> people_;
};

} // namespace platform::social
