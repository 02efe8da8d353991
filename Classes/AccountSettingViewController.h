#pragma once
// Account settings: the e-mail address, password, node name and the user's
// name. A save checks the entries, verifies the stored account, changes the
// password and the node name on the account service, and then stores the
// account, moves the WebDAV link of the old node name, rewrites the password
// file and has the index page written again.
//
// What is stored follows what the service now holds: the new password as
// soon as chpass succeeds, the node name only once chnode succeeds.

#include "Classes/AccountReply.h"
#include "Classes/CellViews.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

namespace tarn {

class AccountSettingViewController : public platform::ui::ViewController,
                                     public platform::ui::AlertViewDelegate,
                                     public platform::ui::TableDataSource,
                                     public platform::ui::TableDelegate {
public:
    enum AlertTag { kErrorTag = 1, kSuccessTag = 2 };

    static std::shared_ptr<AccountSettingViewController> create();
    // The screen builds its own view; the table serves as its layout too.
    static std::shared_ptr<platform::ui::View> phoneLayout(const platform::ui::Rect &frame);

    void loadView() override;
    void viewDidLoad() override;

    void pushDoneButton();

    int numberOfRows(platform::ui::TableView &, int) override { return 4; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath) override { return 40; }

    const std::shared_ptr<platform::ui::TextField> &emailAddressTextField() const { return emailAddressTextField_; }
    const std::shared_ptr<platform::ui::TextField> &passwordTextField() const { return passwordTextField_; }
    const std::shared_ptr<platform::ui::TextField> &nodeNameTextField() const { return nodeNameTextField_; }
    const std::shared_ptr<platform::ui::TextField> &yourNameTextField() const { return yourNameTextField_; }

private:
    void makeFields();
    void refuse(const std::string &messageKey);
    std::shared_ptr<platform::ui::TextField> makeField(const char *key, const std::string &text,
                                                       const std::string &placeholder,
                                                       platform::ui::KeyboardType keyboard);

    std::shared_ptr<platform::ui::TableView> myTableView_;
    std::shared_ptr<platform::ui::TextField> emailAddressTextField_, passwordTextField_, nodeNameTextField_,
        yourNameTextField_;
    std::shared_ptr<CellTextField> emailAddressTextFieldCell_, passwordTextFieldCell_, nodeNameTextFieldCell_,
        yourNameTextFieldCell_;
};

} // namespace tarn
