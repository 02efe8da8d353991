#pragma once
// The camera's own settings: publishing the camera roll and the same-name
// switches of the camera and recorder, bound to the general settings' keys.
// Turning the camera roll off here takes the camera-roll copies out of the
// published photos instead of removing the mirror.

#include "platform/ui/Controls.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarn {

class CameraSettingViewController : public platform::ui::ViewController,
                                    public platform::ui::TableDataSource,
                                    public platform::ui::TableDelegate {
public:
    static std::shared_ptr<CameraSettingViewController> create();
    void loadView() override;
    void viewDidLoad() override;

    int numberOfSections(platform::ui::TableView &) override { return 2; }
    int numberOfRows(platform::ui::TableView &, int section) override { return section == 0 ? 2 : 6; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath path) override;

    void cameraRollSwitchAction(bool on);
    // Removes from the photos folder each regular file whose name is also in
    // the camera folder, with its ".<name>.THM" thumbnail when that is a
    // regular file too; links and folders stay. Returns how many went.
    static int deleteCameraRoll(const std::string &photosFolder, const std::string &cameraFolder);

    const std::shared_ptr<platform::ui::TableView> &tableView() const { return myTableView_; }
    const std::shared_ptr<platform::ui::ImageView> &imageView() const { return imageView_; }
    std::shared_ptr<platform::ui::Switch> switchFor(std::string_view key) const;

private:
    std::shared_ptr<platform::ui::Switch> makeSwitch(std::string_view key, const char *name);
    std::shared_ptr<platform::ui::TableView> myTableView_;
    std::shared_ptr<platform::ui::ImageView> imageView_;
    std::shared_ptr<platform::ui::Switch> cameraRollSwitchCtl_, saveAudioSameFileNameSwitchCtl_,
        savePictureSameFileNameSwitchCtl_, saveVideoSameFileNameSwitchCtl_;
};

} // namespace tarn
