/*
 * Builds two screens about one file, a table of two buttons with a caption under each, and carries
 * out what the buttons ask. The base lays out the table from the rows its subclass supplies, and
 * holds the sending paths: an action sheet leads to a mail with a link or to a peer, and an
 * address picked from the contacts leads to a relayed mail. One screen adds a header and opens the
 * file in a viewer chosen by extension; the other adds tweeting and pairing. The path must be set
 * before the view loads, since the header is filled in only then.
 */
#include "Classes/ClientFile/PropertiesScreens.h"

#include "Classes/CellViews.h"
#include "Classes/ClientFile/FileListSending.h"
#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/ScreenParts.h"
#include "Classes/SettingsHooks.h"
#include "Classes/ClientFile/ImageFileViewController.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "Classes/ClientFile/WebViewController.h"
#include "Classes/Theme.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"

#include <cstdio>
#include <set>
#include <sys/stat.h>

namespace tarn {

using namespace platform::ui;

namespace {

// The format must take a string and then a double, in that order. Text beyond 127 bytes is cut
// off.
std::string format1(const char *fmt, const std::string &key, double value) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, localized(key).c_str(), value);
    return buf;
}

Rect applicationFrame() {
    const auto &device = platform::Device::current();
    // Below the status bar.
    return Rect(0, 20, device.screenWidth(), device.screenHeight() - 20);
}

bool isTablet() { return platform::Device::current().idiom() == platform::Idiom::Tablet; }

// A file that cannot be examined counts as 0 bytes, so the caption still has a number to show.
int64_t sizeOf(const std::string &path) {
    struct stat st {};
    // A link counts as the file it points to.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

} // namespace

std::string fileSizeCaption(int64_t bytes) {
    // Both limits are exclusive: 1572864 bytes show as 1.5 MB, but exactly 1048576 still show as
    // 1024.0 KB, and exactly 1024 as 1024 B.
    if (bytes > 1048576) return format1("%s: %0.1f MB", "FileSize", static_cast<double>(bytes) / 1024 / 1024);
    if (bytes > 1024) return format1("%s: %0.1f KB", "FileSize", static_cast<double>(bytes) / 1024);
    return localized("FileSize") + ": " + std::to_string(bytes) + " B";
}

// ---- shared by both screens ----

void PropertiesScreenBase::setFullPath(const std::string &path) {
    // Without a documents directory the path stays as it was.
    if (platform::AppPaths::documents().empty()) return;
    fullPath_ = path;
}

// To be called from loadView, not from a constructor: it needs the subclass's rows() and
// shared_from_this. The background goes in before the table so that it lies behind it, and
// tableTop is the height left free above the table.
void PropertiesScreenBase::buildViews(double tableTop) {
    const Rect frame = applicationFrame();
    auto root = make<View>(frame);
    // The background and the table fill the screen, turned or not.
    imageView_ = make<ImageView>(Rect(0, 0, frame.width(), frame.height()));
    imageView_->autoresizingMask = FlexibleWidth | FlexibleHeight;
    // Only themes 1 to 5 give a background picture; with another number the image view stays
    // without one.
    if (gThemeItem >= 1 && gThemeItem <= 5) imageView_->image = themePicture(gThemeItem, "gradientBackground.png");
    root->addSubview(imageView_);
    myTableView_ = make<TableView>(Rect(0, tableTop, frame.width(), frame.height() - tableTop), TableStyle::Grouped);
    myTableView_->autoresizingMask = FlexibleWidth | FlexibleHeight;
    myTableView_->backgroundColor = Color::clear();
    myTableView_->accessibilityKey = "myTableView";
    root->addSubview(myTableView_);
    setView(root);

    // Standard rounded buttons, 106 by 40, clear behind.
    for (int i = 0; i < 2; ++i) {
        auto b = make<Button>(Rect(0, 0, 106, 40));
        // Buttons belong to the even rows: button 0 to row 0, button 1 to row 2. The odd rows are
        // captions whose buttonKey is null, so they must not be looked up here.
        b->title = localized(rows()[i * 2].buttonKey);
        b->backgroundColor = Color::clear();
        b->action = [this, i](Button &) { buttonTapped(i * 2); };
        buttons_[i] = b;
    }
    std::shared_ptr<PropertiesScreenBase> self = std::static_pointer_cast<PropertiesScreenBase>(shared_from_this());
    myTableView_->dataSource = std::static_pointer_cast<TableDataSource>(self);
    myTableView_->delegate = std::static_pointer_cast<TableDelegate>(self);
    // Last, because the cells take their buttons from buttons_ and the table needs its data source
    // first.
    myTableView_->reloadData();
}

// Even rows show a name with a button, odd rows a caption. The two kinds are reused under separate
// identifiers, so the casts fit the row. The buttons are made once and handed to whichever cell
// now shows their row, so row 2 gets buttons_[1] even in a reused cell.
std::shared_ptr<TableViewCell> PropertiesScreenBase::cellForRow(TableView &table, IndexPath path) {
    const Row &row = rows()[path.row];
    const Rect frame(0, 0, table.frame().width(), 44);
    if (path.row % 2 == 0) {
        auto cell = std::dynamic_pointer_cast<DisplayCell>(table.dequeueReusableCell(kDisplayCell_ID));
        if (!cell) cell = make<DisplayCell>(frame, kDisplayCell_ID);
        cell->nameLabel()->text = localized(row.nameKey);
        cell->setView(buttons_[path.row / 2]);
        return cell;
    }
    auto cell = std::dynamic_pointer_cast<SourceCell>(table.dequeueReusableCell(kSourceCell_ID));
    if (!cell) cell = make<SourceCell>(frame, kSourceCell_ID);
    cell->sourceLabel()->text = localized(row.nameKey);
    return cell;
}

void PropertiesScreenBase::sendFileDialog() {
    auto sheet = make<ActionSheet>(localized("SendFile"),
                                   std::weak_ptr<ActionSheetDelegate>(std::dynamic_pointer_cast<ActionSheetDelegate>(shared_from_this())),
                                   localized("Cancel"), "",
                                   std::vector<std::string>{localized("SendTarnwick"), localized("SendBluetoothFile")});
    // The tag lets the delegate method below tell this sheet from others that report to the same
    // screen.
    sheet->tag = sendSheetTag();
    sheet->show();
}

// The index follows the order of the titles given in sendFileDialog: 0 mails a link, 1 sends to a
// peer. Another index does nothing, so a title added there needs its branch here.
void PropertiesScreenBase::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    if (sheet.tag != sendSheetTag()) return;
    if (index == 0) sendTarnwick();
    else if (index == 1) sendFile();
}

void PropertiesScreenBase::sendTarnwick() {
    auto composer = makeLinkMail(fullPath_);
    // No composer means that there is nothing to present, and the request ends here without a
    // message of its own.
    if (!composer) return;
    composer->mailComposeDelegate =
        std::weak_ptr<platform::social::MailComposeDelegate>(std::dynamic_pointer_cast<platform::social::MailComposeDelegate>(shared_from_this()));
    presentModalViewController(composer, true);
}

void PropertiesScreenBase::sendFile() {
    // Only the file list sends a link's destination in its place.
    const auto &send = sendingHooks().sendToPeer;
    // The hook may be unset; the user then gets the pairing error instead of a call through an
    // empty function.
    if (send) send(fullPath_);
    else showOKAlert(localized("ErrorPairingiPhone"), "");
}

void PropertiesScreenBase::mailComposeController_didFinishWithResult(platform::social::MailComposeViewController &,
                                                                     platform::social::MailComposeResult result,
                                                                     const std::string &) {
    // The composer is closed for each result, but only Sent and Failed are reported.
    dismissModalViewController(true);
    if (result == platform::social::MailComposeResult::Sent) alertMessageView(localized("SentMail"), "");
    else if (result == platform::social::MailComposeResult::Failed) alertMessageView(localized("Failed"), "");
}

// Shows a progress alert, then hands the text to the relay hook along with a callback that ends
// the progress and reports the outcome. The alert's owner is set before the alert is created.
void PropertiesScreenBase::postMailMessage(const std::string &address) {
    const std::string text = relayMailText(fullPath_, relayMailLinkHost());
    alerts_.setOwner(std::weak_ptr<AlertViewDelegate>(std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this())));
    alerts_.createActivityView(localized("Sending"));
    // The callback holds the screen weakly, as the answer may come after the screen has gone. The
    // progress alert is then left alone, but the result is still shown.
    auto done = [weak = weak_from_this()](const RelayMailOutcome &outcome) {
        auto self = std::dynamic_pointer_cast<PropertiesScreenBase>(weak.lock());
        if (self) self->alerts_.dismissProgressAlert();
        if (outcome.sent) showOKAlert(localized("Done"), localized("SentMail"));
        else showOKAlert(localized("Error"), localized("requestFailed"));
    };
    const auto &relay = sendingHooks().relayMail;
    if (relay) relay(address, text, done);
    else done(RelayMailOutcome{false, 0, "no mail relay"});
}

// Returns false on each path, as the picker has already been dismissed and has nothing to continue
// with. A value that does not parse as recipients ends quietly; a share link that cannot be made
// ends with an error alert, before any mail is sent.
bool PropertiesScreenBase::peoplePickerNavigationController_shouldContinueAfterSelectingEmail(const std::string &value) {
    dismissModalViewController(true);
    if (!parseRecipients(value)) return false;
    if (makeShareLink(fullPath_, ShareTarget::Item, nullptr) != 0) {
        showOKAlert(localized("Error"), localized("requestFailed"));
        return false;
    }
    postMailMessage(value);
    return false;
}

// ---- the file list's screen ----

namespace {
// Rows come in pairs, a button row and then its caption. The shared code relies on this order and
// on there being four.
const PropertiesScreenBase::Row kPropertiesRows[] = {
    {"ViewFile", "Play"}, {"Youcanviewthisfile", nullptr}, {"SendFile", "Send"}, {"Youcansendthisfile", nullptr}};
}

PropertiesViewController::PropertiesViewController() { title = localized("Properties"); }

// Screens are made through here so that a shared_ptr owns them from the start, which
// shared_from_this and weak_from_this depend on.
std::shared_ptr<PropertiesViewController> PropertiesViewController::create() {
    return std::shared_ptr<PropertiesViewController>(new PropertiesViewController());
}

PropertiesViewController::~PropertiesViewController() {
    // The observer is registered under this raw pointer, so it must not outlast the object.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    if (moviePlayer_) moviePlayer_->stop();
}

const PropertiesScreenBase::Row *PropertiesViewController::rows() const { return kPropertiesRows; }

void PropertiesViewController::loadView() {
    // First, because the header is added to the view made here. The 60 points left above the table
    // hold the label, which is 56 high.
    buildViews(60);
    const Rect frame = applicationFrame();
    // At most 300 wide, and on a narrow screen 10 points short of each edge: a width of 280 gives
    // 260.
    headerLabel_ = make<Label>(Rect(10, 0, std::min(300.0, frame.width() - 20), 56));
    headerLabel_->font = Font::boldSystem(16);
    headerLabel_->numberOfLines = 2;
    headerLabel_->backgroundColor = Color::clear();
    headerLabel_->accessibilityKey = "header";
    headerLabel_->text = localized("FileName") + ": " + lastPathComponent(fullPath_) + "\n" + fileSizeCaption(sizeOf(fullPath_));
    // A tablet gets black text whatever the theme; elsewhere themes 1 and 5 get white.
    if (isTablet()) headerLabel_->textColor = Color::black();
    else if (gThemeItem == 1 || gThemeItem == 5) headerLabel_->textColor = Color::white();
    else headerLabel_->textColor = Color::black();
    view()->addSubview(headerLabel_);
}

// A caption row holds two lines of its small type.
double PropertiesViewController::heightForRow(TableView &, IndexPath path) {
    static const double heights[] = {50, 36, 50, 44};
    return heights[path.row % 4];
}

void PropertiesViewController::buttonTapped(int row) {
    if (row == 0) viewFile();
    else sendFileDialog();
}

// Picks the viewer by the file's extension and does nothing for one it does not list. Pictures,
// texts and PDFs are pushed, so without a navigation controller they do not open; films and sounds
// do not need one.
void PropertiesViewController::viewFile() {
    static const std::set<std::string> pictures = {"png", "jpg", "jpeg", "gif", "tiff", "thm"};
    static const std::set<std::string> movies = {"mp4", "mp3", "3gp", "m4a", "m4v", "wav", "mov", "aif"};
    static const std::set<std::string> texts = {"txt", "js", "html", "log"};
    if (fullPath_.empty()) return;
    const std::string ext = lowercaseExtension(fullPath_);
    auto *nav = navigationController();
    auto self = weak_from_this();
    if (pictures.count(ext)) {
        auto v = ImageFileViewController::create();
        v->setFilePath(fullPath_);
        if (nav) nav->pushViewController(v, true);
    } else if (movies.count(ext)) {
        const std::string url = "file://" + fullPath_;
        // A tablet presents a player screen of its own, so neither moviePlayer_ nor the observer
        // is used there.
        if (isTablet()) {
            presentModalViewController(std::make_shared<platform::media::MoviePlayerViewController>(url), true);
            return;
        }
        // Ends an earlier playback first, which also removes its observer, so a second tap does
        // not leave two registered.
        if (moviePlayer_) moviePlayBackDidFinish();
        moviePlayer_ = platform::media::MoviePlayer::create(url);
        moviePlayer_->scalingMode = MovieScalingMode::AspectFill;
        platform::NotificationCenter::defaultCenter().addObserver(
            this, platform::media::kMoviePlayerPlaybackDidFinishNotification,
            [self, id = moviePlayer_->id()](const platform::Notification &n) {
                auto it = n.userInfo.find("player");
                const auto *value = it == n.userInfo.end() ? nullptr : std::get_if<int64_t>(&it->second);
                // The notification is matched by player id, so the end of some other player, or a
                // notice without an id, does not stop this one.
                if (!value || *value != id) return;
                // The locked pointer keeps the screen alive until the handler returns.
                if (auto s = self.lock()) static_cast<PropertiesViewController &>(*s).moviePlayBackDidFinish();
            });
        moviePlayer_->play();
    } else if (texts.count(ext)) {
        auto v = TextFileViewController::create();
        v->setTextFile(fullPath_);
        v->setPrevController(self);
        if (nav) nav->pushViewController(v, true);
    } else if (ext == "pdf") {
        auto v = WebViewController::create();
        v->setFilePath(fullPath_);
        v->setPrevController(self);
        if (nav) nav->pushViewController(v, true);
    }
}

// Called both when playback ends and before a new one starts. The observer goes before the player
// is stopped, so a finish notice caused by that stop cannot lead back here.
void PropertiesViewController::moviePlayBackDidFinish() {
    platform::NotificationCenter::defaultCenter().removeObserver(this, platform::media::kMoviePlayerPlaybackDidFinishNotification);
    if (moviePlayer_) moviePlayer_->stop();
    moviePlayer_.reset();
}

// ---- the viewers' screen ----

namespace {
// The same pairing of button row and caption as above, but here sending is row 0 and tweeting row
// 2, as buttonTapped expects.
const PropertiesScreenBase::Row kFilePropertiesRows[] = {{"SendFile", "Send"},
                                                         {"Youcansendthisfile", nullptr},
                                                         {"SendTwitter", "Tweet"},
                                                         {"YouCanTweetThisFile", nullptr}};
}

FilePropertiesViewController::FilePropertiesViewController() { title = localized("Properties"); }

std::shared_ptr<FilePropertiesViewController> FilePropertiesViewController::create() {
    return std::shared_ptr<FilePropertiesViewController>(new FilePropertiesViewController());
}

const PropertiesScreenBase::Row *FilePropertiesViewController::rows() const { return kFilePropertiesRows; }

void FilePropertiesViewController::loadView() {
    buildViews(0);
    renameFileButton_ = make<Button>(Rect(0, 0, 106, 40));
    renameFileButton_->title = localized("Rename");
    renameFileButton_->backgroundColor = Color::clear();
    auto done = std::make_shared<BarButtonItem>(BarSystemItem::Done);
    done->title = localized("Done");
    // Held weakly: the screen owns this button through its navigation item, and a strong pointer
    // would keep the screen alive for good.
    done->action = [self = weak_from_this()] {
        if (auto s = self.lock()) static_cast<FilePropertiesViewController &>(*s).pushDoneButton();
    };
    navigationItem.rightBarButtonItem = done;
}

void FilePropertiesViewController::viewWillAppear(bool) {
    // Set at each appearance, as the bar is shared with the other screens of the navigation
    // controller.
    if (auto *nav = navigationController()) nav->navigationBar()->hidden = false;
}

double FilePropertiesViewController::heightForRow(TableView &, IndexPath path) {
    static const double heights[] = {50, 36, 50, 44};
    return heights[path.row % 4];
}

void FilePropertiesViewController::buttonTapped(int row) {
    if (row == 0) sendFileDialog();
    else tweetFile();
}

void FilePropertiesViewController::pushDoneButton() {
    auto *nav = navigationController();
    if (!nav) return;
    // The whole navigation controller is dismissed, not just this screen, so its presenter is the
    // one to ask. If it was not presented, the button does nothing.
    if (auto *presenter = nav->presentingViewController()) presenter->dismissModalViewController(true);
}

// The qualified name is needed: inside the class a plain tweetFile would find this method and not
// the free function.
void FilePropertiesViewController::tweetFile() { tarn::tweetFile(*this, fullPath_, false); }

// With a session the shared sending runs. Without one the user sees the pairing alert, whose tag
// brings the answer to the method below.
void FilePropertiesViewController::sendFile() {
    if (hasBluetoothSession()) {
        PropertiesScreenBase::sendFile();
        return;
    }
    showOKAlert(localized("ErrorPairingiPhone"), "",
                std::weak_ptr<AlertViewDelegate>(std::dynamic_pointer_cast<AlertViewDelegate>(shared_from_this())),
                kPairingAlertTag);
}

// The button index is not looked at: closing the pairing alert starts pairing, provided the hook
// is set.
void FilePropertiesViewController::alertView_clickedButtonAtIndex(AlertView &alert, int) {
    if (alert.tag != kPairingAlertTag) return;
    if (const auto &pair = settingsHooks().initBluetooth) pair();
}

std::shared_ptr<ViewController> makePropertiesScreen(const std::string &fullPath) {
    auto screen = PropertiesViewController::create();
    screen->setFullPath(fullPath);
    return screen;
}

// Lets viewers open this screen through a factory instead of naming its class. Each call makes a
// new screen and sets its path before handing it over, and the opener is passed on as a weak
// pointer together with its kind.
void registerPropertiesScreens() {
    setFilePropertiesFactory([](const std::string &path, std::weak_ptr<ViewController> opener, int kind) {
        auto screen = FilePropertiesViewController::create();
        screen->setFullPath(path);
        screen->setPrevController(kind, std::move(opener));
        return std::static_pointer_cast<ViewController>(screen);
    });
}

} // namespace tarn
