#pragma once
// The properties screen of a folder: creates an empty text file (then opens
// it in the text viewer) or a folder inside it. Typed names follow the file
// list's rule (one component, not hidden); a name that is refused or taken
// creates nothing and the screen stays.

#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tarn {

class DisplayCell;

class DirPropertiesViewController : public platform::ui::ViewController,
                                    public platform::ui::TableDataSource,
                                    public platform::ui::TableDelegate,
                                    public platform::ui::AlertViewDelegate {
public:
    // The tags of the two name prompts.
    enum PromptTag { kCreateTextFileTag = 1, kCreateDirectoryTag = 2 };

    static std::shared_ptr<DirPropertiesViewController> create();
    // Kept only when the app's Documents folder can be found.
    void setFullPath(const std::string &path);
    const std::string &fullPath() const { return fullPath_; }
    // Kind 1: a file list, told when something was made in its folder.
    void setPrevController(int type, std::weak_ptr<platform::ui::ViewController> controller) {
        prevControllerType_ = type;
        prevController_ = std::move(controller);
    }
    int prevControllerType() const { return prevControllerType_; }
    bool shouldAutorotateToInterfaceOrientation(platform::ui::Orientation) override { return true; }

    void loadView() override;
    void createTextFile();
    void createDirectory();

    int numberOfRows(platform::ui::TableView &, int) override { return 4; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    std::string titleForHeader(platform::ui::TableView &, int) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath path) override;
    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;

    const std::shared_ptr<platform::ui::TableView> &myTableView() const { return myTableView_; }

private:
    DirPropertiesViewController();
    void showPrompt(int tag);
    void folderChanged();
    std::string fullPath_;
    int prevControllerType_ = 0;
    std::weak_ptr<platform::ui::ViewController> prevController_;
    std::shared_ptr<platform::ui::TableView> myTableView_;
    std::shared_ptr<platform::ui::Button> createTextFileButton_, createDirectoryButton_;
    std::shared_ptr<DisplayCell> buttonCells_[2];
};

} // namespace tarn
