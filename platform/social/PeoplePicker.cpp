/*
 * Lets the user pick a person and then one of that person's e-mail addresses or phone numbers.
 * create() sorts the address book and builds the first table; a tap there goes to selectPerson,
 * which asks the delegate and pushes a second table, and a tap in that one goes to selectValue,
 * which reports the choice. The tables know only row texts and pass back row numbers, so those
 * numbers must keep matching people_ and the result of shownValues. Closing the picker after a
 * choice is left to the delegate.
 */
#include "platform/social/PeoplePicker.h"

#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Table.h"

#include <algorithm>
#include <cctype>

namespace platform::social {

using namespace platform::ui;

namespace {

std::string folded(const std::string &s) {
    std::string out = s;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7f can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Both screens are tables of text rows; a tap goes back to the picker.
class PickerTable : public ViewController, public TableDataSource, public TableDelegate {
public:
    // details is either empty or exactly as long as rows, as cellForRow reads both with the same
    // index.
    PickerTable(std::vector<std::string> rows, std::vector<std::string> details, std::string empty)
        : rows_(std::move(rows)), details_(std::move(details)), empty_(std::move(empty)) {}
    // Set by the picker after construction, and called with the row number; an unset one is
    // allowed and makes taps do nothing.
    std::function<void(size_t)> onSelect;

    void loadView() override {
        // Sizes come from the application's window, so one must exist before the view loads.
        const Rect window = Application::shared().window()->bounds();
        const Rect frame(0, 0, window.width(), window.height() - 44); // below the navigation bar
        auto root = std::make_shared<View>(frame);
        root->backgroundColor = Color::white();
        auto table = std::make_shared<TableView>(frame, details_.empty() ? TableStyle::Plain : TableStyle::Grouped);
        table->accessibilityKey = details_.empty() ? "peopleTable" : "personTable";
        root->addSubview(table);
        if (rows_.empty()) {
            auto label = std::make_shared<Label>(Rect(20, 120, frame.width() - 40, 30));
            label->text = empty_;
            label->textAlignment = TextAlignment::Center;
            label->textColor = Color{0.5, 0.5, 0.5, 1};
            root->addSubview(label);
        }
        setView(root);
        // shared_from_this() needs the table screen to be owned by a shared_ptr, which make_shared
        // at both places of use ensures.
        auto self = std::static_pointer_cast<PickerTable>(shared_from_this());
        table->dataSource = std::static_pointer_cast<TableDataSource>(self);
        table->delegate = std::static_pointer_cast<TableDelegate>(self);
        // Comes last, since the rows are asked for through the data source set just above.
        table->reloadData();
    }
    int numberOfRows(TableView &, int) override { return static_cast<int>(rows_.size()); }
    std::shared_ptr<TableViewCell> cellForRow(TableView &table, IndexPath path) override {
        const bool detailed = !details_.empty();
        // The two cell kinds have different styles, so each has its own reuse name. A reused cell
        // still holds its old texts, which is why they are set on every call.
        auto cell = table.dequeueReusableCell(detailed ? "value" : "person");
        if (!cell)
            cell = std::make_shared<TableViewCell>(Rect(0, 0, table.frame().width(), 44), detailed ? "value" : "person",
                                                   detailed ? CellStyle::Value2 : CellStyle::Default);
        const auto row = static_cast<size_t>(path.row);
        if (detailed) {
            // In the detailed form the kind, such as "email", is the main label and the value
            // itself the detail.
            cell->textLabel().text = details_[row];
            cell->detailTextLabel().text = rows_[row];
        } else {
            cell->textLabel().text = rows_[row];
            cell->accessoryType = CellAccessory::DisclosureIndicator;
        }
        return cell;
    }
    void didSelectRow(TableView &table, IndexPath path) override {
        table.deselectRow(path, true);
        if (path.row >= 0 && static_cast<size_t>(path.row) < rows_.size() && onSelect) onSelect(static_cast<size_t>(path.row));
    }

private:
    std::vector<std::string> rows_, details_;
    std::string empty_;
};

// The action holds a plain pointer: the picker owns the screen and the screen its button, so a
// shared pointer would form a cycle and the picker would never be freed.
std::shared_ptr<BarButtonItem> cancelItem(PeoplePickerNavigationController *picker) {
    auto item = std::make_shared<BarButtonItem>(BarSystemItem::Cancel);
    item->title = "Cancel";
    item->action = [picker] { picker->cancel(); };
    return item;
}

const char *propertyLabel(PersonProperty p) { return p == PersonProperty::Email ? "email" : "phone"; }

} // namespace

// Takes the first of these that is not empty: first and last name, organization, first e-mail
// address, first phone number, and finally "No Name". So the result is never empty, and a person
// with only the last name "Lee" shows as "Lee" without a leading blank.
std::string PeoplePickerNavigationController::displayName(const Person &p) {
    std::string name = p.firstName;
    if (!p.lastName.empty()) name += (name.empty() ? "" : " ") + p.lastName;
    if (name.empty()) name = p.organization;
    if (name.empty() && !p.emails.empty()) name = p.emails.front();
    if (name.empty() && !p.phones.empty()) name = p.phones.front();
    return name.empty() ? std::string("No Name") : name;
}

std::shared_ptr<PeoplePickerNavigationController> PeoplePickerNavigationController::create(const AddressBook &book) {
    auto people = book.allPeople();
    // Ignores case through folded(); people whose names compare equal stay in the order of the
    // address book.
    std::stable_sort(people.begin(), people.end(),
                     [](const Person &a, const Person &b) { return folded(displayName(a)) < folded(displayName(b)); });
    std::vector<std::string> names;
    // Built from the sorted list, so row i of the table is people_[i]. Sorting or filtering one
    // without the other would open the wrong person.
    for (const auto &p : people) names.push_back(displayName(p));
    auto list = std::make_shared<PickerTable>(std::move(names), std::vector<std::string>{}, "No Contacts");
    list->title = "All Contacts";
    list->navigationItem.title = "All Contacts";
    // The list has to exist before the picker, which takes it as root screen; that is why its
    // button and onSelect are wired up only afterwards.
    auto picker = std::shared_ptr<PeoplePickerNavigationController>(new PeoplePickerNavigationController(std::move(people), list));
    PeoplePickerNavigationController *raw = picker.get();
    list->navigationItem.leftBarButtonItem = cancelItem(raw);
    list->onSelect = [raw](size_t i) { raw->selectPerson(i); };
    return picker;
}

PeoplePickerNavigationController::PeoplePickerNavigationController(std::vector<Person> people,
                                                                   std::shared_ptr<ViewController> list)
    : NavigationController(std::move(list)), people_(std::move(people)) {}

// Groups the values in the order of displayedProperties. With Phone before Email, one phone number
// and two addresses, index 1 is the first address. selectPerson and selectValue both call this, so
// displayedProperties must not change while the second table is open.
std::vector<std::pair<PersonProperty, std::string>> PeoplePickerNavigationController::shownValues(const Person &p) const {
    std::vector<std::pair<PersonProperty, std::string>> out;
    for (PersonProperty kind : displayedProperties) {
        const auto &values = kind == PersonProperty::Email ? p.emails : p.phones;
        for (const auto &v : values) out.emplace_back(kind, v);
    }
    return out;
}

void PeoplePickerNavigationController::selectPerson(size_t index) {
    if (index >= people_.size()) return;
    auto delegate = peoplePickerDelegate.lock();
    // A false answer stops here and no second table opens; without a delegate the picker goes on.
    if (delegate && !delegate->peoplePickerNavigationController_shouldContinueAfterSelectingPerson(*this, people_[index]))
        return;
    std::vector<std::string> values, labels;
    for (const auto &[kind, value] : shownValues(people_[index])) {
        values.push_back(value);
        labels.push_back(propertyLabel(kind));
    }
    auto screen = std::make_shared<PickerTable>(std::move(values), std::move(labels), "No Addresses");
    screen->title = displayName(people_[index]);
    screen->navigationItem.title = screen->title.get();
    screen->navigationItem.rightBarButtonItem = cancelItem(this);
    // Keeps only the person's index; selectValue works out the values again and looks up the
    // tapped row in them.
    screen->onSelect = [this, index](size_t i) { selectValue(index, i); };
    pushViewController(screen, true);
}

void PeoplePickerNavigationController::selectValue(size_t personIndex, size_t valueIndex) {
    if (personIndex >= people_.size()) return;
    // A local copy, so the value handed to the delegate stays valid during the call whatever
    // happens to the tables.
    const auto values = shownValues(people_[personIndex]);
    if (valueIndex >= values.size()) return;
    // The delegate may dismiss and release the picker: keep it until done.
    auto keep = shared_from_this();
    if (auto delegate = peoplePickerDelegate.lock())
        delegate->peoplePickerNavigationController_shouldContinueAfterSelectingPerson_property(
            *this, people_[personIndex], values[valueIndex].first, values[valueIndex].second);
}

void PeoplePickerNavigationController::cancel() {
    // Dismissing can release the last other owner of the picker while its own button action is
    // still running, so a reference is held until the end.
    auto keep = shared_from_this();
    // A delegate that is present is told and has to dismiss the picker itself. Only without one
    // does the picker ask its presenter to close it, and with no presenter either nothing happens.
    if (auto delegate = peoplePickerDelegate.lock()) delegate->peoplePickerNavigationControllerDidCancel(*this);
    else if (auto *presenter = presentingViewController()) presenter->dismissModalViewController(true);
}

} // namespace platform::social
