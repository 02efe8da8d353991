#pragma once
// The general settings: a long grouped table of switches and picker
// buttons, each bound to one setting. Most switches only store their key;
// public access, the camera roll and location publishing also act at once,
// and the three buttons open the region, theme and encoding pickers.

#include "platform/ui/Controls.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

class PrefsViewController : public platform::ui::ViewController,
                            public platform::ui::TableDataSource,
                            public platform::ui::TableDelegate {
public:
    static constexpr int kSectionCount = 12;
    enum AlertTag { kRestartAlertTag = 1, kRegionFailedAlertTag = 2 };

    static std::shared_ptr<PrefsViewController> create();
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    bool shouldAutorotate() override { return true; }
    void didRotateFromInterfaceOrientation(platform::ui::Orientation) override;

    int numberOfSections(platform::ui::TableView &) override { return kSectionCount; }
    int numberOfRows(platform::ui::TableView &, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    std::string titleForHeader(platform::ui::TableView &, int section) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath path) override;

    // The buttons' titles: the key of the stored choice, or nothing for a
    // value no title names (the title then stays as it was).
    static std::optional<std::string> regionTitleKey(int64_t stored);
    static std::optional<std::string> themeTitleKey(int64_t stored);
    static std::optional<std::string> encodingTitleKey(std::optional<int64_t> stored);

    void usePublicHtmlAction(bool on);
    void cameraRollSwitchAction(bool on);
    void locationSwitchAction(bool on);
    // The relay information a region-3 account sends when public access is
    // turned on; the reply comes back on the main loop.
    void sendCNInfo();
    void connectionDidFinishLoading(const std::string &reply);

    const std::shared_ptr<platform::ui::TableView> &tableView() const { return myTableView_; }
    std::shared_ptr<platform::ui::Switch> switchFor(std::string_view key) const;
    const std::shared_ptr<platform::ui::Button> &encodingPickerButton() const { return encodingPickerButton_; }
    const std::shared_ptr<platform::ui::Button> &changeQNServerButton() const { return changeQNServerButton_; }
    const std::shared_ptr<platform::ui::Button> &themePickerButton() const { return themePickerButton_; }

private:
    struct SwitchRow;
    std::shared_ptr<platform::ui::Switch> makeSwitch(std::string_view key, const char *name);
    std::shared_ptr<platform::ui::Button> makeButton(const char *name, const char *screen);
    void updateButtonTitles();

    std::shared_ptr<platform::ui::TableView> myTableView_;
    std::shared_ptr<platform::ui::Switch> startServerWithStartupSwitchCtl_, usePublicHtmlSwitchCtl_,
        useBonjourSwitchCtl_, usePictureOriginalSwitchCtl_, usePictureThumbnailSwitchCtl_, useBuruburuViewSwitchCtl_,
        cameraRollSwitchCtl_, getLocationWithStartupSwitchCtl_, saveAudioSameFileNameSwitchCtl_,
        savePictureSameFileNameSwitchCtl_, saveVideoSameFileNameSwitchCtl_, pushNotificationSwitchCtl_,
        copySampleFilesSwitchCtl_;
    std::shared_ptr<platform::ui::Button> encodingPickerButton_, changeQNServerButton_, themePickerButton_;
};

} // namespace tarn
