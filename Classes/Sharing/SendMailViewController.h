#pragma once
// Mails a link to one served file through the relay: the recipients (typed
// or picked from the address book), a prepared message carrying the file's
// share links, and Send. The share link is made only once the relay took the
// mail; a second send computes the share name again.

#include "Classes/ActivityAlerts.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tarn {

class SendMailViewController : public platform::ui::ViewController,
                               public platform::ui::TableDataSource,
                               public platform::ui::TableDelegate,
                               public platform::ui::AlertViewDelegate,
                               public platform::ui::ActionSheetDelegate {
public:
    enum { kContactSheetTag = 4 };
    static std::shared_ptr<SendMailViewController> create();
    // Must come before the view loads.
    void setFullPath(const std::string &path) { fullPath_ = path; }
    const std::string &fullPath() const { return fullPath_; }
    const std::string &hashedFileName() const { return hashedFileName_; }

    void loadView() override;
    void viewDidLoad() override;
    bool shouldAutorotate() override { return true; }

    void sendMailButton();
    void pushSelectAddressButton();
    // A value the contact picker chose: appended (after a ",") when it holds "@".
    void addPickedAddress(const std::string &value);

    int numberOfSections(platform::ui::TableView &) override { return 2; }
    int numberOfRows(platform::ui::TableView &, int) override { return 1; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &,
                                                            platform::ui::IndexPath path) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath path) override {
        return path.section == 0 ? 40 : 340;
    }
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

    platform::ui::TextField &toTextField() { return *toTextField_; }
    platform::ui::TextView &bodyTextView() { return *bodyTextView_; }
    // True while a send waits for the relay.
    bool sending() const { return sending_; }

private:
    void prepareMessage();
    void finishSend(int status, const std::string &shareName);

    std::string fullPath_, hashedFileName_;
    std::shared_ptr<platform::ui::TableView> myTableView_;
    std::shared_ptr<platform::ui::TextField> toTextField_;
    std::shared_ptr<platform::ui::TextView> bodyTextView_;
    std::shared_ptr<platform::ui::Button> selectAddressButton_;
    std::shared_ptr<platform::ui::TableViewCell> toCell_, bodyCell_;
    std::vector<std::string> pickable_;
    bool sending_ = false;
    ActivityAlerts alerts_;
    platform::PostToken handOffs_;
};

} // namespace tarn
