/*
 * Builds a grouped table whose sections are described by kSections and whose cells are made afresh
 * on request. loadView makes the table and the back button, and viewDidLoad reads the local
 * address and only then connects the data source and delegate. Rotation changes count_, from which
 * the section count follows, and reloads the table. The first request for the picture cell starts
 * one download; its reply arrives on the main run loop, fills teamPicture_ and reloads, so
 * cellForRow then draws the fetched bytes instead of the bundled image.
 */
#include "Classes/AboutViewController.h"

#include "Classes/CellViews.h"
#include "Classes/Endpoints.h"
#include "Classes/InterfaceAddresses.h"
#include "Classes/ScreenOpener.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/SettingsHooks.h"
#include "platform/core/Bundle.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"

namespace tarn {

using namespace platform::ui;

namespace {

// The team picture is small; anything bigger is not it.
constexpr size_t kMaxTeamPictureBytes = 1 << 20;

// headerKey is a key for localized(), not the text shown, and rowHeight applies to each row of the
// section.
struct SectionLook {
    const char *headerKey; // nullptr: no header
    double rowHeight;
};

// Indexed directly by Section, so the entries must stand in the enum's order. An entry left out
// would still compile: the last one would be zero-filled, giving a section without header and with
// rows of height 0.
const SectionLook kSections[AboutViewController::kSectionCount] = {
    {nullptr, 60},             // logo
    {"YouTube", 36},           // videos link
    {"Version", 36},           // version
    {"LocalIPAddress", 36},    // local address
    {"QuenrowIPAddress", 36},  // relay address
    {"Credit", 100},           // credits
    {"Support", 60},           // support
    {"TeamTarnwick", 140},     // team picture
};

// Gives the web page its title. "a/videos/?x=1" is cut at the "?" to "a/videos/", loses its last
// slash and yields "videos". Text without a slash comes back whole, and a lone "/" yields the
// empty text.
std::string lastPathComponent(const std::string &url) {
    std::string path = url;
    // The query goes first, since a slash inside it would otherwise be taken for the last
    // separator.
    if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Compares the eight signature bytes at the start; rfind with position 0 tests the prefix without
// searching the rest, and a shorter body simply fails.
bool isPng(const std::string &bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

} // namespace

// The screen has to be owned by a shared_ptr before it loads, because loadView, viewDidLoad and
// loadTeamPicture call shared_from_this().
std::shared_ptr<AboutViewController> AboutViewController::create() {
    auto screen = std::make_shared<AboutViewController>();
    screen->title = localized("About");
    return screen;
}

// A tablet shows the bare build number; other devices show both, such as "2.1 (Build:57)" for
// short version 2.1 and build 57, with the word "Build" localized.
std::string AboutViewController::versionText(bool tablet) {
    if (tablet) return infoValue("CFBundleVersion");
    return infoValue("CFBundleShortVersionString") + " (" + localized("Build") + ":" + infoValue("CFBundleVersion") + ")";
}

void AboutViewController::loadView() {
    const Rect window = Application::shared().window()->bounds();
    myTableView_ = make<TableView>(Rect(0, 0, window.width(), window.height() - 44), TableStyle::Grouped);
    myTableView_->accessibilityKey = "myTableView";
    setView(myTableView_);
    // The button is held by this screen's own navigation item, so a strong pointer in its action
    // would make a cycle and the screen would never be freed.
    std::weak_ptr<AboutViewController> self = std::static_pointer_cast<AboutViewController>(shared_from_this());
    auto back = std::make_shared<BarButtonItem>(localized("Back"), [self] {
        if (auto me = self.lock()) me->pushBackButton();
    });
    back->system = BarSystemItem::None;
    navigationItem.leftBarButtonItem = back;
}

void AboutViewController::viewDidLoad() {
    // Read once per load and kept as a string of its own; the address row shows this copy until
    // the view is loaded again.
    localAddress_ = GetIPAddresses().value_or("");
    myTableView_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    myTableView_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    myTableView_->reloadData();
}

void AboutViewController::viewDidDisappear(bool) { FreeAddresses(); }

void AboutViewController::pushBackButton() {
    if (auto *nav = navigationController()) nav->popViewController(false);
}

// The argument is the orientation being left. Leaving landscape gives 8 and takes the picture out,
// leaving portrait gives 9 and puts it in.
void AboutViewController::didRotateFromInterfaceOrientation(Orientation from) {
    const int wanted = isLandscape(from) ? kCountWithPicture - 1 : kCountWithPicture;
    // The section goes in only when it is out and out only when it is in,
    // so the table never counts one twice.
    if (wanted == count_) return;
    count_ = wanted;
    myTableView_->reloadData();
}

// count_ itself is not the number of sections: with 9 the table gets kSectionCount, which is 8,
// and with 8 it gets 7. Since kTeam is the last index, dropping one section removes exactly the
// picture.
int AboutViewController::numberOfSections(TableView &) {
    return teamPictureShown() ? kSectionCount : kSectionCount - 1;
}

std::string AboutViewController::titleForHeader(TableView &, int section) {
    if (section < 0 || section >= kSectionCount || !kSections[section].headerKey) return {};
    return localized(kSections[section].headerKey);
}

// Also called by cellForRow, so a cell's frame and its row share one height. The fallback of 36
// keeps an index outside kSections from being read.
double AboutViewController::heightForRow(TableView &, IndexPath path) {
    if (path.section < 0 || path.section >= kSectionCount) return 36;
    return kSections[path.section].rowHeight;
}

std::shared_ptr<TableViewCell> AboutViewController::cellForRow(TableView &table, IndexPath path) {
    // A grouped table's rows are inset from its sides: drawn at the table's
    // width, they would reach past the row and scroll the table sideways.
    const Rect frame(0, 0, table.rectForRow(path).width(), heightForRow(table, path));
    if (path.section == kLogo || path.section == kTeam) {
        auto cell = make<ImageCell>(frame, kImageCell_ID);
        cell->selectionStyle = CellSelectionStyle::None;
        if (path.section == kLogo) {
            cell->imageView()->image = "InfoLogo.png";
            return cell;
        }
        // Returns at once, so the first picture cell is built with the bundled image; the reload
        // after the download builds it again with the fetched one.
        loadTeamPicture();
        if (teamPicture_) {
            auto picture = make<PictureView>(Rect(0, 0, frame.width(), frame.height()));
            picture->accessibilityKey = "teamPicture";
            picture->setPictureData(*teamPicture_);
            cell->contentView()->addSubview(picture);
        } else {
            cell->imageView()->image = "teamtarnwick.png";
        }
        return cell;
    }
    auto cell = make<SourceCell>(frame, kSourceCell_ID);
    auto &label = *cell->sourceLabel();
    switch (path.section) {
    case kYouTube:
        label.text = localized("ShowYouTube");
        cell->selectionStyle = CellSelectionStyle::Blue;
        cell->accessoryType = CellAccessory::DisclosureIndicator;
        break;
    case kVersion:
        label.text = versionText(platform::Device::current().idiom() == platform::Idiom::Tablet);
        break;
    case kLocalAddress:
        label.text = localAddress_.empty() ? localized("NoConnection") : localAddress_;
        break;
    case kRelayAddress:
        // This section has two rows: the address with its logo, then a fixed line of text.
        if (path.row == 0) {
            const std::string relay = relayAddress();
            cell->imageName = "QNLogo.png";
            cell->setOffset(40);
            label.text = relay.empty() ? localized("NoConnection") : relay;
        } else {
            label.text = "Powered by Quenrow / Lumaseed.";
        }
        break;
    case kCredit:
        label.text = localized("CreditText");
        cell->setNumberOfLines(5);
        break;
    case kSupport:
        label.text = localized("SupportText");
        cell->setNumberOfLines(2);
        break;
    default: break;
    }
    if (path.section == kYouTube || path.section == kVersion) {
        cell->setFontSize(Font::system(14));
        cell->setAlignment(TextAlignment::Left);
    }
    return cell;
}

// The row is deselected before the section is looked at, so the highlight goes away on rows that
// do nothing too.
void AboutViewController::didSelectRow(TableView &table, IndexPath path) {
    table.deselectRow(path, true);
    if (path.section != kYouTube) return;
    const std::string url = Endpoints::shared().current("youtube");
    auto page = openWebPage(url, lastPathComponent(url));
    // No web address set up for the videos: the tap says so.
    if (!page) showOKAlert(localized("Error"), localized("VideosNotSetUp"));
    else if (navigationController()) navigationController()->pushViewController(page, true);
}

void AboutViewController::loadTeamPicture() {
    // cellForRow comes here each time it builds the picture cell, including after the reload
    // below. The flag is set before the address is checked, so a missing address or a failed
    // download is not tried again by this screen.
    if (teamPictureAsked_) return;
    teamPictureAsked_ = true;
    const std::string url = Endpoints::shared().current("teamPicture");
    // Only a web address is fetched; anything else keeps the bundle's picture.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return;
    platform::net::HttpRequest request;
    request.url = url;
    request.maxResponseBytes = kMaxTeamPictureBytes;
    request.timeoutMs = 30000;
    // The request can outlast the screen; the weak pointer lets the screen go and turns a late
    // reply into a no-op.
    std::weak_ptr<AboutViewController> self = std::static_pointer_cast<AboutViewController>(shared_from_this());
    platform::net::HttpClient::shared().sendAsync(
        std::move(request),
        [self](platform::net::HttpResponse reply) {
            auto me = self.lock();
            // A reply with status 200 may still carry something other than a picture, such as an
            // HTML page, so the bytes are checked before they replace the bundled image.
            if (!me || !reply.completed() || reply.status != 200 || !isPng(reply.body)) return;
            me->teamPicture_ = std::move(reply.body);
            // With the section out there is nothing to redraw; the bytes are kept, and the reload
            // on the next rotation that brings it back shows them.
            if (me->teamPictureShown()) me->myTableView_->reloadData();
        },
        platform::RunLoop::main());
}

} // namespace tarn
