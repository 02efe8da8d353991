#pragma once
// The properties screens of one item: what the file list opens for a sound
// or movie file (Play, Send), and what the viewers open for the file they
// show (Send, Tweet). Each is a grouped table of four rows: a titled button,
// its help text, a second button and its help text.

#include "Classes/ActivityAlerts.h"
#include "platform/media/MoviePlayer.h"
#include "platform/social/MailComposer.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarn {

// Action sheet tags of the "Send" menus.
enum PropertiesSheetTag { kPropertiesSendSheetTag = 3, kFilePropertiesSendSheetTag = 2 };

// "FileSize: 1.5 KB": megabytes above 1048576 bytes, kilobytes above 1024,
// else bytes.
std::string fileSizeCaption(int64_t bytes);

// What both file screens share: the four rows, the theme background and the
// "Send" menu.
class PropertiesScreenBase : public platform::ui::ViewController,
                             public platform::ui::TableDataSource,
                             public platform::ui::TableDelegate,
                             public platform::ui::ActionSheetDelegate,
                             public platform::ui::AlertViewDelegate,
                             public platform::social::MailComposeDelegate {
public:
    // Kept only when the app's Documents folder can be found.
    void setFullPath(const std::string &path);
    const std::string &fullPath() const { return fullPath_; }
    bool shouldAutorotateToInterfaceOrientation(platform::ui::Orientation) override { return true; }

    void sendFileDialog();
    // Mail with links to the file, in the composer.
    void sendTarnwick();
    // To the paired peer, the path as it is.
    virtual void sendFile();
    // The relay mail to address, behind the waiting alert: "Done" after a
    // 2xx reply, else "Error".
    void postMailMessage(const std::string &address);
    // The e-mail value picked in the contact picker: a value that is not an
    // address sends nothing. Always false: the picker does not go on.
    bool peoplePickerNavigationController_shouldContinueAfterSelectingEmail(const std::string &value);
    void mailComposeController_didFinishWithResult(platform::social::MailComposeViewController &,
                                                   platform::social::MailComposeResult result,
                                                   const std::string &error) override;
    ActivityAlerts &alerts() { return alerts_; }

    int numberOfRows(platform::ui::TableView &, int) override { return 4; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

    const std::shared_ptr<platform::ui::TableView> &myTableView() const { return myTableView_; }
    const std::shared_ptr<platform::ui::ImageView> &imageView() const { return imageView_; }

    struct Row {
        const char *nameKey;   // even rows: the title, odd rows: the help text
        const char *buttonKey; // even rows only
    };

protected:
    virtual const Row *rows() const = 0;
    virtual int sendSheetTag() const = 0;
    virtual void buttonTapped(int row) = 0;
    // The theme's background picture and the grouped table over it.
    void buildViews(double tableTop);
    std::string fullPath_;
    std::shared_ptr<platform::ui::ImageView> imageView_;
    std::shared_ptr<platform::ui::TableView> myTableView_;
    std::shared_ptr<platform::ui::Button> buttons_[2];
    ActivityAlerts alerts_;
};

// The "Properties" screen the file list opens for a sound or movie file.
class PropertiesViewController : public PropertiesScreenBase {
public:
    static std::shared_ptr<PropertiesViewController> create();
    void loadView() override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath path) override;

    // "Play": the file shown by its kind; nothing for a kind not listed.
    void viewFile();

    // The header: name and size, two lines.
    const std::shared_ptr<platform::ui::Label> &headerLabel() const { return headerLabel_; }
    // The inline player while it plays.
    const std::shared_ptr<platform::media::MoviePlayer> &moviePlayer() const { return moviePlayer_; }

    ~PropertiesViewController() override;

protected:
    const Row *rows() const override;
    int sendSheetTag() const override { return kPropertiesSendSheetTag; }
    void buttonTapped(int row) override;

private:
    PropertiesViewController();
    void moviePlayBackDidFinish();
    std::shared_ptr<platform::ui::Label> headerLabel_;
    std::shared_ptr<platform::media::MoviePlayer> moviePlayer_;
};

// The "Properties" screen a viewer opens for the file it shows.
class FilePropertiesViewController : public PropertiesScreenBase {
public:
    static std::shared_ptr<FilePropertiesViewController> create();
    void setPrevController(int type, std::weak_ptr<platform::ui::ViewController> controller) {
        prevControllerType_ = type;
        prevController_ = std::move(controller);
    }
    int prevControllerType() const { return prevControllerType_; }
    void loadView() override;
    void viewWillAppear(bool animated) override;
    double heightForRow(platform::ui::TableView &, platform::ui::IndexPath path) override;

    // "Done": closes the form this screen's navigation controller was
    // presented in.
    void pushDoneButton();
    // The posting screen with a link to the file (public_html only).
    void tweetFile();
    // Without a peer session: the pairing alert, whose buttons all start
    // pairing.
    void sendFile() override;
    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int index) override;
    // The tag of that alert.
    static constexpr int kPairingAlertTag = 3;

protected:
    const Row *rows() const override;
    int sendSheetTag() const override { return kFilePropertiesSendSheetTag; }
    void buttonTapped(int row) override;

private:
    FilePropertiesViewController();
    int prevControllerType_ = 0;
    std::weak_ptr<platform::ui::ViewController> prevController_;
    // Made but shown in no row.
    std::shared_ptr<platform::ui::Button> renameFileButton_;
};

// The "Properties" screen for fullPath.
std::shared_ptr<platform::ui::ViewController> makePropertiesScreen(const std::string &fullPath);

// Lets the viewers open the file properties screen.
void registerPropertiesScreens();

} // namespace tarn
