#pragma once
// The about screen: the logo, the videos link, the version, the device's
// local and relay addresses, credits, support and the team picture. The team
// picture's section comes and goes as the screen rotates.

#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <optional>
#include <string>

namespace tarn {

class AboutViewController : public platform::ui::ViewController,
                            public platform::ui::TableDataSource,
                            public platform::ui::TableDelegate {
public:
    // The content sections, in table order; the team picture is last so it
    // can go without moving the others.
    enum Section { kLogo, kYouTube, kVersion, kLocalAddress, kRelayAddress, kCredit, kSupport, kTeam, kSectionCount };
    static constexpr int kCountWithPicture = 9;

    static std::shared_ptr<AboutViewController> create();
    void loadView() override;
    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;
    bool shouldAutorotate() override { return true; }
    void didRotateFromInterfaceOrientation(platform::ui::Orientation from) override;

    int numberOfSections(platform::ui::TableView &) override;
    int numberOfRows(platform::ui::TableView &, int section) override { return section == kRelayAddress ? 2 : 1; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    std::string titleForHeader(platform::ui::TableView &, int section) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView &table, platform::ui::IndexPath path) override;

    // 9 while the team picture is shown, 8 while it is not.
    int count() const { return count_; }
    bool teamPictureShown() const { return count_ == kCountWithPicture; }
    // The version row's text for the device's kind.
    static std::string versionText(bool tablet);
    void pushBackButton();
    const std::shared_ptr<platform::ui::TableView> &tableView() const { return myTableView_; }

private:
    void loadTeamPicture();
    std::shared_ptr<platform::ui::TableView> myTableView_;
    int count_ = kCountWithPicture;
    std::string localAddress_;
    // The downloaded team picture (PNG bytes); nothing until it has come.
    std::optional<std::string> teamPicture_;
    bool teamPictureAsked_ = false;
};

} // namespace tarn
