/*
 * Lets the user edit the mail address, password, node name and display name, and carries the
 * change through to the account service. makeFields fills four fields from the settings and the
 * process's relay values and puts each in a cell that stays for the screen's life. Saving checks
 * the input, looks up the stored account, sends the changes and then updates the settings, the
 * WebDAV link, the password file and the index page. The network calls are synchronous, so loading
 * and saving wait for their replies.
 */
#include "Classes/AccountSettingViewController.h"

#include "Classes/AccountHooks.h"
#include "Classes/AccountService.h"
#include "Classes/NodeName.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "platform/ui/Application.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarn {

using namespace platform::ui;

namespace {

// Shared by loadView and phoneLayout, so both give the same table; phoneLayout's has no data
// source or delegate set.
std::shared_ptr<TableView> buildTable(const Rect &frame) {
    auto table = make<TableView>(frame, TableStyle::Grouped);
    table->accessibilityKey = "myTableView";
    table->backgroundColor = Color{0.922, 0.922, 0.922, 1};
    return table;
}

// Moves the WebDAV link of the old node name to the new one. Only a link is
// moved, and nothing already standing under the new name is replaced.
void moveNodeLink(const std::string &oldNode, const std::string &newNode) {
    // Both names become path components below, so each has to be a valid node name before a path
    // is built from it.
    if (oldNode == newNode || !isValidNodeName(oldNode) || !isValidNodeName(newNode)) return;
    const std::string from = getDavrootPath() + "/" + oldNode, to = getDavrootPath() + "/" + newNode;
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and report the target, and the S_ISLNK
    // test would then never hold.
    if (::lstat(from.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    // rename would silently replace a file or link of that name, so anything found here ends the
    // move. lstat also finds a link whose target is gone.
    if (::lstat(to.c_str(), &st) == 0) return;
    (void)std::rename(from.c_str(), to.c_str());
}

} // namespace

std::shared_ptr<View> AccountSettingViewController::phoneLayout(const Rect &frame) { return buildTable(frame); }

std::shared_ptr<AccountSettingViewController> AccountSettingViewController::create() {
    auto c = std::make_shared<AccountSettingViewController>();
    c->title = localized("AccountSetting");
    return c;
}

void AccountSettingViewController::loadView() {
    myTableView_ = buildTable(Application::shared().window()->bounds());
    setView(myTableView_);
}

void AccountSettingViewController::viewDidLoad() {
    // The save button belongs to this screen's navigation item; a weak pointer in its action
    // avoids a cycle that would keep the screen alive.
    std::weak_ptr<AccountSettingViewController> self =
        std::static_pointer_cast<AccountSettingViewController>(shared_from_this());
    auto save = std::make_shared<BarButtonItem>(localized("Save"), [self] {
        if (auto s = self.lock()) s->pushDoneButton();
    });
    navigationItem.rightBarButtonItem = save;
    // Must come before the table is connected and reloaded, because cellForRow hands out the cells
    // made here. It also needs the view from loadView for their width.
    makeFields();
    myTableView_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    myTableView_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    myTableView_->reloadData();
}

// The settings common to the four fields; the caller adds what differs, such as hiding the
// password. Autocorrection is off because it would alter addresses, passwords and names.
std::shared_ptr<TextField> AccountSettingViewController::makeField(const char *key, const std::string &text,
                                                                   const std::string &placeholder,
                                                                   KeyboardType keyboard) {
    auto f = make<TextField>();
    f->accessibilityKey = key;
    f->text = text;
    f->placeholder = placeholder;
    f->keyboardType = keyboard;
    f->returnKeyType = ReturnKey::Done;
    f->autocorrection = false;
    f->font = Font::system(17);
    f->backgroundColor = Color::white();
    return f;
}

void AccountSettingViewController::makeFields() {
    Settings &settings = Settings::shared();
    const std::string mail = settings.stringForKey(email_preferenceKey).value_or("");
    const std::string password = settings.stringForKey(qnpassword_preferenceKey).value_or("");
    emailAddressTextField_ = makeField("emailAddressTextField", mail, "<enter email address>", KeyboardType::Email);
    passwordTextField_ = makeField("passwordTextField", password, "<enter password>", KeyboardType::Email);
    passwordTextField_->secureTextEntry = true;
    // The node name is the account service's: asked for once when none is stored.
    if (settings.stringForKey(nodename_preferenceKey).value_or("").empty()) {
        // A reference to the process's values: a successful lookup updates them directly, and the
        // node name field below then shows the new lmHost. After a failure they are unchanged, and
        // a message appears only if the lookup gave a reason.
        RelayAccountValues &account = relayAccount();
        std::string refusal;
        if (getQNAccount(mail, password, account, &refusal) == 0)
            settings.setString(nodename_preferenceKey, account.lmHost);
        else if (!refusal.empty())
            showOKAlert(localized("Error"), refusal);
    }
    nodeNameTextField_ =
        makeField("nodeNameTextField", relayAccount().lmHost, "<enter node name>", KeyboardType::Default);
    yourNameTextField_ = makeField("yourNameTextField", settings.stringForKey(yourname_preferenceKey).value_or(""),
                                   "<enter your name>", KeyboardType::Default);

    const Rect frame(0, 0, view()->frame().width(), 40);
    auto cell = [&](const char *label, const std::shared_ptr<TextField> &field) {
        auto c = make<CellTextField>(frame, kCellTextField_ID);
        c->setLabelText(localized(label));
        c->setView(field);
        return c;
    };
    emailAddressTextFieldCell_ = cell("EmailAddress", emailAddressTextField_);
    passwordTextFieldCell_ = cell("Password", passwordTextField_);
    nodeNameTextFieldCell_ = cell("NodeName", nodeNameTextField_);
    yourNameTextFieldCell_ = cell("YourName", yourNameTextField_);
    // The fields line up after the widest caption.
    const std::shared_ptr<CellTextField> cells[] = {emailAddressTextFieldCell_, passwordTextFieldCell_,
                                                    nodeNameTextFieldCell_, yourNameTextFieldCell_};
    // The widest caption has to be known before any cell is moved, hence two passes. The offset is
    // a whole number and is rounded up, so starts of 81.2 and 96.4 put every field at 97, clear of
    // the widest caption.
    double start = 0;
    for (auto &c : cells) start = std::max(start, c->fieldStart());
    for (auto &c : cells) c->setLeftOffset(static_cast<int>(std::ceil(start)));
}

// Returns the same four cells on every request instead of making new ones, so text being edited
// survives a reload. The default case is row 3, the display name.
std::shared_ptr<TableViewCell> AccountSettingViewController::cellForRow(TableView &, IndexPath path) {
    switch (path.row) {
    case 0: return emailAddressTextFieldCell_;
    case 1: return passwordTextFieldCell_;
    case 2: return nodeNameTextFieldCell_;
    default: return yourNameTextFieldCell_;
    }
}

// Takes a localization key, not finished text. The reason given by getQNAccount is already text
// for the user, so pushDoneButton passes that straight to showOKAlert with the same tag and
// delegate.
void AccountSettingViewController::refuse(const std::string &messageKey) {
    showOKAlert(localized("Error"), localized(messageKey),
                std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()), kErrorTag);
}

// The order matters: input is checked before anything is sent, the stored account is looked up
// before it is changed, and the password is changed before the node name. Any refusal ends the
// save at that step, and steps already accepted by the service stay in force.
void AccountSettingViewController::pushDoneButton() {
    for (auto *f : {emailAddressTextField_.get(), passwordTextField_.get(), nodeNameTextField_.get(),
                    yourNameTextField_.get()})
        f->resignFirstResponder();
    // Copies taken once, so the checks, the requests and the stored settings all use the same
    // values.
    const std::string mail = emailAddressTextField_->text, password = passwordTextField_->text,
                      node = nodeNameTextField_->text, name = yourNameTextField_->text;
    if (mail.empty()) return refuse("NoInputMailAddress");
    if (password.empty()) return refuse("NoInputPassword");
    if (!isPasswordAlphabet(password)) return refuse("InvalidPassword");
    if (!isValidNodeName(node)) return refuse("InvalidNodename");
    if (name.empty()) return refuse("NoInputYourName");

    Settings &settings = Settings::shared();
    const std::string storedMail = settings.stringForKey(email_preferenceKey).value_or("");
    const std::string storedPassword = settings.stringForKey(qnpassword_preferenceKey).value_or("");
    if (storedPassword.empty()) return;
    // A separate object keeps the process's relay values as they are until the service has
    // accepted the change. It also preserves the old node name, which moveNodeLink needs later.
    RelayAccountValues verified;
    std::string refusal;
    if (getQNAccount(storedMail, storedPassword, verified, &refusal) != 0) {
        // An empty refusal means the lookup failed without a reason fit for the user, so the
        // general message is shown instead.
        if (refusal.empty()) return refuse("IncorrectAccount");
        showOKAlert(localized("Error"), refusal, std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()),
                    kErrorTag);
        return;
    }

    // With the address unchanged, the stored password authorizes the change to the typed one. With
    // another address this step is skipped, and the typed password goes out with the node name
    // request alone.
    if (mail == storedMail) {
        const std::string reply = sendAccountForm(accountCallURL(AccountCall::chpass), {{"mail_addr", mail},
                                                                                        {"cur_pass", storedPassword},
                                                                                        {"new_pass", password},
                                                                                        {"suffix", deviceSuffix()}});
        if (reply.rfind("success", 0) != 0) return refuse("IncorrectAccount");
        // The service holds the new password from now on, whatever follows.
        settings.setString(qnpassword_preferenceKey, password);
    }
    // Signs in with the typed password, so for an unchanged address it works only once chpass has
    // succeeded.
    const std::string reply = sendAccountForm(accountCallURL(AccountCall::chnode), {{"mail_addr", mail},
                                                                                    {"password", password},
                                                                                    {"lmhost", node},
                                                                                    {"suffix", deviceSuffix()}});
    if (reply.rfind("success", 0) != 0) return refuse("IncorrectAccount");

    // Reached only after the service has accepted the node name. The relay values come from the
    // lookup above, but the node name comes from the field, since verified.lmHost is still the old
    // one.
    settings.setString(email_preferenceKey, mail);
    settings.setString(qnpassword_preferenceKey, password);
    settings.setString(yourname_preferenceKey, name);
    settings.setString(qn_accountKey, verified.qnAccount);
    settings.setString(qn_passwordKey, verified.qnPassword);
    settings.setString(qn_proxyURLKey, verified.proxyURL);
    settings.setString(qn_redirectKey, verified.redirect);
    settings.setString(qn_locationKey, verified.location);
    settings.setString(nodename_preferenceKey, node);

    showOKAlert(localized("Tarnwick"), localized("SuccessChangeAccount"),
                std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this()), kSuccessTag);
    // For an old name "a" and a new name "b", the link "a" in the WebDAV root becomes "b"; with
    // the name unchanged nothing happens.
    moveNodeLink(verified.lmHost, node);
    // When no line can be made, for instance for an address holding ":", the existing password
    // file is left alone.
    if (const auto line = htpasswd(mail, password)) saveHtpasswd(*line);
    // Looks the account up again with the new credentials, so that the process's values carry the
    // new node name. On failure they keep their earlier contents, while the settings above are
    // already saved.
    if (getQNAccount(mail, password, relayAccount(), &refusal) != 0 && !refusal.empty())
        showOKAlert(localized("Error"), refusal);
    // Comes last so that the page is written after the settings and relay values have been
    // updated. The hook is empty until server control has filled it in, and calling an empty
    // std::function would throw.
    if (accountHooks().createIndexHtmlFile) accountHooks().createIndexHtmlFile();
}

} // namespace tarn
