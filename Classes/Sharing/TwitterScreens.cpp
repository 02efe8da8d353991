/*
 * Runs the screens for writing a tweet, listing the timeline, reading one entry and signing in,
 * with the text measuring and JSON reading they share. Compose and timeline requests first pass
 * readyTwitterClient, which makes the client on first use and presents the sign-in screen when no
 * account is authorized; the request is then dropped and has to be made again. Answers return
 * through delegate methods to the screen that asked. A timeline entry stays JSON from the list to
 * the message screen, which turns its id, author and text into a prepared compose screen.
 */
#include "Classes/Sharing/TwitterScreens.h"

#include "Classes/AppScreens.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "Classes/Sharing/WebKitViewController.h"
#include "platform/core/Device.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

#include <cstdio>

namespace tarn {

using namespace platform::ui;
using nlohmann::json;

namespace {

bool isTablet() { return platform::Device::current().idiom() == platform::Idiom::Tablet; }

std::shared_ptr<Button> keyedButton(const char *key, const char *titleKey, const Rect &frame) {
    auto b = make<Button>(frame);
    b->accessibilityKey = key;
    b->title = localized(titleKey);
    return b;
}

// The text takes the upper half of the frame and six buttons fill three rows of two below it. The
// accessibility keys must match those SendTwitterViewController looks up, or a button does
// nothing.
std::shared_ptr<View> composeLayout(const Rect &frame, double fontSize) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::white();
    const double w = frame.width(), gap = 6;
    auto text = make<TextView>(Rect(gap, gap, w - 2 * gap, frame.height() / 2 - 2 * gap));
    text->accessibilityKey = "twitterText";
    text->font = Font::system(fontSize);
    // Turned, the buttons keep to the bottom and the text gives way.
    text->autoresizingMask = FlexibleWidth | FlexibleHeight;
    root->addSubview(text);
    const double top = frame.height() / 2, bh = 40;
    const struct {
        const char *key, *title;
    } buttons[] = {{"pasteMyURL", "PasteMyURL"},   {"pasteMyPlace", "PasteMyPlace"}, {"viewMyPlace", "ViewMyPlace"},
                   {"twitterPref", "TwitterPref"}, {"viewTimeLine", "TimeLine"},     {"modeSwitchButton", "Reply"}};
    // Three gaps surround two columns: a width of 320 gives buttons of 151 at x 6 and 163. Button
    // 3 has column 1 and row 1, so it sits at x 163, 46 points below the first row.
    const double bw = (w - 3 * gap) / 2;
    for (size_t i = 0; i < std::size(buttons); ++i) {
        const double x = gap + (i % 2) * (bw + gap), y = top + (i / 2) * (bh + gap);
        auto button = keyedButton(buttons[i].key, buttons[i].title, Rect(x, y, bw, bh));
        button->autoresizingMask = FlexibleLeftMargin | FlexibleWidth | FlexibleRightMargin | FlexibleTopMargin;
        root->addSubview(button);
    }
    return root;
}

Rect screenFrame() {
    const Rect b = Application::shared().window()->bounds();
    return Rect(0, 0, b.width(), b.height() - 44);
}

// Gives a null pointer when the controller is not a T. It relies on shared_from_this, so the
// controller must already be owned by a shared_ptr; a constructor cannot use it.
template <class T> std::shared_ptr<T> self(ViewController &c) {
    return std::dynamic_pointer_cast<T>(c.shared_from_this());
}

// The navigation toolbar, where a screen's toolbar items show, is off by
// default: a screen whose actions live there shows it while it is on top.
void showToolbar(ViewController &screen, bool shown, bool animated) {
    if (auto *nav = screen.navigationController()) nav->setToolbarHidden(!shown, animated);
}

// keep may be null for a caller that has no use for the alert afterwards.
void showFailedTweet(std::shared_ptr<AlertView> *keep) {
    auto alert = showOKAlert(localized("Failed"), localized("FailedTweet"));
    if (keep) *keep = alert;
}

// False, after saying so on the screen, when the service is not set up.
bool twitterServiceReady() {
    if (twitterServiceIsSetUp()) return true;
    showOKAlert(localized("Error"), localized("PostingNotSetUp"));
    return false;
}

} // namespace

// ---- sign-in component ----

std::shared_ptr<TwitterAuthViewController> twitterSignInScreen(platform::social::TwitterClient &client) {
    // Null means no sign-in is needed, not that something failed.
    if (client.isAuthorized()) return nullptr;
    return TwitterAuthViewController::create();
}

// True means a request can be made now. On false the user has already been shown an alert or the
// sign-in screen, so the caller just returns; nothing is queued for after the sign-in. The client
// is left in the caller's pointer and used again by later calls.
bool readyTwitterClient(ViewController &screen, std::shared_ptr<platform::social::TwitterClient> &client,
                        std::weak_ptr<platform::social::TwitterClientDelegate> delegate) {
    if (!twitterServiceReady()) return false;
    if (!client) client = makeTwitterClient(std::move(delegate));
    if (auto signIn = twitterSignInScreen(*client)) {
        // In a navigation bar of its own: its Done and Cancel are the way out
        // when no page or PIN comes.
        screen.presentModalViewController(std::make_shared<NavigationController>(signIn), true);
        return false;
    }
    return true;
}

// Estimates the height of wrapped text by counting lines. word gathers the width of the current
// unbroken run and x the width already used on the line; a space, a newline or the end of the text
// places the run. Example: "hello world" is two runs of 38.5 with a space of 4.2 between. At a
// width of 80 the second run would end at 81.2, so it moves down and the result is two lines, 36
// points.
double twitterMessageHeight(const std::string &text, double width) {
    // Glyph widths as the 14-point system font sets them, near enough: half
    // the size for a Latin character, the full size for a wide one.
    const double size = 14, lineHeight = 18, maxHeight = 10000;
    // A width of zero or less would keep the loop in wrapWord from ending. The caller's width has
    // a fixed amount taken off, so a narrow view could come to that.
    if (width <= size) width = size;
    int lines = 1;
    double x = 0, word = 0;
    auto wrapWord = [&] {
        // A run at the start of a line is not moved down, since the next line would offer no more
        // room.
        if (x > 0 && x + word > width) {
            ++lines;
            x = 0;
        }
        // A run wider than a whole line is cut: 30 Latin characters measure 231, so at a width of
        // 100 they add two lines and leave 31 on the last.
        while (word > width) {
            word -= width;
            ++lines;
        }
        x += word;
        word = 0;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass as Latin in the test
        // against 0x80 below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            // The pending run is placed before the break is counted. An empty line counts too:
            // "a", two newlines and "b" make three lines, 54 points.
            wrapWord();
            ++lines;
            x = 0;
        } else if (c == ' ') {
            wrapWord();
            x += size * 0.3;
        } else if (c < 0x80) {
            // A byte of the form 10xxxxxx matches neither this branch nor the next and adds
            // nothing, so a three-byte UTF-8 character counts as 14 once rather than three times.
            word += size * 0.55;
        } else if ((c & 0xC0) != 0x80) {
            word += size; // the lead byte of a wide character
        }
    }
    // The last run has no separator after it, so it is placed here.
    wrapWord();
    return std::min(lines * lineHeight, maxHeight);
}

double twitterRowHeight(const std::string &text, double width) {
    // The 22 extra points cover the 17 above the message in cellForRow and 5 below it. Two lines
    // come to 58 and are raised to 61, which also leaves room for the picture ending at 51; three
    // lines give 76.
    return std::max(61.0, twitterMessageHeight(text, width) + 22);
}

// Reads the two shapes an entry can have: a nested "user" object with a "screen_name", or a plain
// "from_user" string. Once a "user" object is found, "from_user" is not tried. Without a usable
// name the result is empty.
std::string twitterAuthorName(const json &entry) {
    if (!entry.is_object()) return {};
    if (auto u = entry.find("user"); u != entry.end() && u->is_object()) {
        if (auto n = u->find("screen_name"); n != u->end() && n->is_string()) return n->get<std::string>();
        return {};
    }
    if (auto n = entry.find("from_user"); n != entry.end() && n->is_string()) return n->get<std::string>();
    return {};
}

namespace {
// Whole numbers come back as decimal text, so an "id" of 12345 gives "12345" just as a string
// would. An absent key, null, a boolean, a fraction or a nested value gives an empty string.
std::string stringField(const json &entry, const char *key) {
    if (!entry.is_object()) return {};
    auto v = entry.find(key);
    if (v == entry.end()) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
    if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
    return {};
}
} // namespace

// ---- compose ----

std::shared_ptr<View> SendTwitterViewController::phoneLayout(const Rect &frame) { return composeLayout(frame, 14); }
std::shared_ptr<View> SendTwitterViewController::tabletLayout(const Rect &frame) { return composeLayout(frame, 14); }

std::shared_ptr<SendTwitterViewController> SendTwitterViewController::create() {
    auto c = std::make_shared<SendTwitterViewController>();
    c->title = localized("Tweet");
    c->tabImage = "btn_twitter.png";
    return c;
}

void SendTwitterViewController::loadView() {
    auto v = loadLayout("SendTwitterViewController", screenFrame());
    if (!v) v = composeLayout(screenFrame(), 14);
    setView(v);
    twitterText_ = viewForKey<TextView>(*v, "twitterText");
    // A prepared layout may lack the text view. One is added then, because twitterText() and its
    // callers use the pointer without a test; the mode button may stay null and is tested in
    // updateModeButton.
    if (!twitterText_) {
        twitterText_ = make<TextView>(Rect(0, 0, v->frame().width(), 120));
        twitterText_->accessibilityKey = "twitterText";
        v->addSubview(twitterText_);
    }
    twitterText_->font = Font::system(14);
    modeSwitchButton_ = viewForKey<Button>(*v, "modeSwitchButton");
}

// Asking for the view first makes sure loadView has run, so pushCompose can write into a compose
// screen even when it was not pushed.
TextView &SendTwitterViewController::twitterText() {
    (void)view();
    return *twitterText_;
}

void SendTwitterViewController::viewDidLoad() {
    std::weak_ptr<SendTwitterViewController> weak = self<SendTwitterViewController>(*this);
    // Ties a button to a method by its accessibility key; a button the layout does not have is
    // passed over. The closures hold the controller weakly because its own views store them.
    auto bind = [&](const char *key, void (SendTwitterViewController::*action)()) {
        if (auto b = viewForKey<Button>(*view(), key))
            b->action = [weak, action](Button &) {
                if (auto s = weak.lock()) ((*s).*action)();
            };
    };
    bind("pasteMyURL", &SendTwitterViewController::pasteMyURL);
    bind("pasteMyPlace", &SendTwitterViewController::pasteMyPlace);
    bind("viewMyPlace", &SendTwitterViewController::viewMyPlace);
    bind("twitterPref", &SendTwitterViewController::twitterPref);
    bind("viewTimeLine", &SendTwitterViewController::viewTimeLine);
    bind("modeSwitchButton", &SendTwitterViewController::changeSendMode);
    auto send = std::make_shared<BarButtonItem>(localized("Send"), [weak] {
        if (auto s = weak.lock()) s->sendTwitter();
    });
    navigationItem.rightBarButtonItem = send;
    // The mode may have been set before the view existed, when there was no button to change, so
    // the button catches up here.
    updateModeButton();
}

void SendTwitterViewController::viewWillAppear(bool) { updateModeButton(); }

// The text view has no keyboard of its own to take: the page focuses it.
void SendTwitterViewController::viewDidAppear(bool) {}

// A mode other than reply or direct becomes a plain tweet, which keeps directMessageFlag_ to the
// three values the rest of the class tests for.
void SendTwitterViewController::setDirectMessageFlag(int mode) {
    directMessageFlag_ = mode == kReply || mode == kDirect ? mode : kTweet;
    updateModeButton();
}

void SendTwitterViewController::updateModeButton() {
    if (!modeSwitchButton_) return;
    // A plain tweet has no recipient to switch about, so the button is hidden. Otherwise its title
    // names the current mode.
    modeSwitchButton_->hidden = directMessageFlag_ == kTweet;
    if (directMessageFlag_ != kTweet)
        setButtonTitle(*modeSwitchButton_, localized(directMessageFlag_ == kReply ? "Reply" : "Direct"));
}

void SendTwitterViewController::appendText(const std::string &addition) {
    twitterText().setText(twitterText().text() + addition);
}

void SendTwitterViewController::sendTwitter() {
    if (!readyTwitterClient(*this, oAuthEngine_, self<SendTwitterViewController>(*this))) return;
    // The hashtag from the settings is joined at sending time and does not appear in the text
    // view.
    const std::string text = tweetText(twitterText().text(),
                                       Settings::shared().stringForKey(twitter_hashtextKey).value_or(""));
    if (text.empty()) return;
    oAuthEngine_->setUsesSecureConnection(true);
    // Only a direct message is addressed by toUserName_. Replies and plain tweets both go through
    // sendUpdate, which is given updateID_.
    if (directMessageFlag_ == kDirect) oAuthEngine_->sendDirectMessage(text, toUserName_);
    else oAuthEngine_->sendUpdate(text, updateID_);
}

void SendTwitterViewController::twitterRequestSucceeded(const std::string &) {
    progressAlert_ = showOKAlert(localized("Success"), localized("SendTweet"));
    // The text is cleared only on success; after a failure it stays for another try.
    twitterText().setText("");
}

void SendTwitterViewController::twitterRequestFailed(const std::string &, const std::string &) {
    showFailedTweet(&progressAlert_);
}

// Switches between reply and direct message; a plain tweet stays as it is. Going to a reply puts
// the name in front, so "hi" to ann becomes "@ann hi". Going back empties the whole text, not just
// the name, so the prefix cannot pile up from switching to and fro.
void SendTwitterViewController::changeSendMode() {
    if (directMessageFlag_ == kDirect) {
        directMessageFlag_ = kReply;
        twitterText().setText("@" + toUserName_ + " " + twitterText().text());
    } else if (directMessageFlag_ == kReply) {
        directMessageFlag_ = kDirect;
        twitterText().setText("");
    }
    updateModeButton();
}

void SendTwitterViewController::pasteMyURL() { appendText(" " + devicePageURL()); }

// Reads the stored position into both arguments even when it returns false, so callers must stop
// on false; the alert has been shown by then.
bool SendTwitterViewController::positionOrAlert(double &latitude, double &longitude) {
    latitude = Settings::shared().floatForKey(latitude_valueKey);
    longitude = Settings::shared().floatForKey(longitude_valueKey);
    if (hasPublishedPosition(latitude, longitude)) return true;
    showOKAlert(localized("Error"), localized("NoGPSError"));
    return false;
}

void SendTwitterViewController::pasteMyPlace() {
    double lat = 0, lon = 0;
    if (!positionOrAlert(lat, lon)) return;
    // 0 is the first segment of the place-link choice on the settings screen, and also what that
    // screen stores when nothing valid is selected.
    if (Settings::shared().integerForKey(twitter_urlType_preferenceKey) == 0) {
        appendText(" " + deviceLocationPageURL());
        return;
    }
    const std::string map = mapLinkURL(lat, lon);
    // The answer may come after the screen has gone. It is then dropped, since the closure holds
    // the screen weakly.
    std::weak_ptr<SendTwitterViewController> weak = self<SendTwitterViewController>(*this);
    // The shortener answers on a worker; without its answer the map link
    // itself goes into the text.
    shortenURL(map, fetches_, [weak, map](std::optional<std::string> shortLink) {
        if (auto s = weak.lock()) s->appendText(" " + shortLink.value_or(map));
    });
}

void SendTwitterViewController::viewMyPlace() {
    double lat = 0, lon = 0;
    if (!positionOrAlert(lat, lon)) return;
    auto *nav = navigationController();
    if (!nav) return;
    auto web = WebKitViewController::create();
    web->title = localized("MyPlace");
    web->setUrlString(mapLinkURL(lat, lon));
    nav->pushViewController(web, true);
}

void SendTwitterViewController::twitterPref() {
    if (auto *nav = navigationController())
        if (auto prefs = makeScreen("TwitterPrefsViewController")) nav->pushViewController(prefs, true);
}

void SendTwitterViewController::viewTimeLine() {
    if (auto *nav = navigationController()) nav->pushViewController(TwitterTLViewController::create(), true);
}

// ---- timeline ----

std::shared_ptr<View> TwitterTLViewController::phoneLayout(const Rect &frame) {
    // Here the table is itself the root view, which is why loadView tries a cast before it
    // searches by key.
    auto table = make<TableView>(frame, TableStyle::Plain);
    table->accessibilityKey = "timeLineTableView";
    return table;
}

std::shared_ptr<TwitterTLViewController> TwitterTLViewController::create() {
    auto c = std::make_shared<TwitterTLViewController>();
    c->title = localized("TimeLine");
    c->hidesBottomBarWhenPushed = true;
    return c;
}

// Finds the table in three steps: the layout's root may be the table, may contain it under its
// key, or may have none, in which case one is added over the whole root. After this
// timeLineTableView_ is never null, and the other methods use it without a test.
void TwitterTLViewController::loadView() {
    auto v = loadLayout("TwitterTLViewController", screenFrame());
    if (!v) v = phoneLayout(screenFrame());
    timeLineTableView_ = std::dynamic_pointer_cast<TableView>(v);
    if (!timeLineTableView_) timeLineTableView_ = viewForKey<TableView>(*v, "timeLineTableView");
    if (!timeLineTableView_) {
        timeLineTableView_ = std::dynamic_pointer_cast<TableView>(phoneLayout(v->bounds()));
        v->addSubview(timeLineTableView_);
    }
    setView(v);
}

void TwitterTLViewController::viewDidLoad() {
    std::weak_ptr<TwitterTLViewController> weak = self<TwitterTLViewController>(*this);
    auto item = [&](const char *key, void (TwitterTLViewController::*action)()) {
        return std::make_shared<BarButtonItem>(localized(key), [weak, action] {
            if (auto s = weak.lock()) ((*s).*action)();
        });
    };
    navigationItem.rightBarButtonItem = item("Compose", &TwitterTLViewController::composeTweet);
    toolbarItems = BarItems{item("Refresh", &TwitterTLViewController::refreshFriendTweets),
                            item("Search", &TwitterTLViewController::searchTweet)};
    timeLineTableView_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    timeLineTableView_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    // Fetched once per load, so returning from an entry keeps the list. If a sign-in is needed
    // this only presents it, and the list stays empty until Refresh or Search asks again.
    fetchTimeline();
}

// The toolbar belongs to the navigation controller and is shared by its screens, so each change
// here is undone in viewWillDisappear.
void TwitterTLViewController::viewWillAppear(bool animated) { showToolbar(*this, true, animated); }
void TwitterTLViewController::viewWillDisappear(bool animated) { showToolbar(*this, false, animated); }

void TwitterTLViewController::fetchTimeline() {
    if (!readyTwitterClient(*this, oAuthEngine_, self<TwitterTLViewController>(*this))) return;
    oAuthEngine_->getFollowedTimeline(0, 0, kPageSize);
}

void TwitterTLViewController::refreshFriendTweets() {
    // Answers are appended to the list, so without clearing it first a refresh would show the old
    // entries again above the new ones. The reload below empties the table while the answer is
    // awaited.
    timeLineContent_.clear();
    fetchTimeline();
    timeLineTableView_->reloadData();
}

void TwitterTLViewController::searchTweet() {
    timeLineContent_.clear();
    // Reloaded before the client is checked, so the table matches the emptied list even when the
    // search stops at the sign-in.
    timeLineTableView_->reloadData();
    if (!readyTwitterClient(*this, oAuthEngine_, self<TwitterTLViewController>(*this))) return;
    oAuthEngine_->getSearchResults("Tarnwick", 0, 1, kPageSize);
}

void TwitterTLViewController::composeTweet() {
    if (auto *nav = navigationController()) nav->pushViewController(SendTwitterViewController::create(), true);
}

// Adds to the list instead of replacing it; whoever asks clears it first. Elements that are not
// objects are skipped here and in twitterSearchResultsReceived, so the list holds objects only.
void TwitterTLViewController::twitterStatusesReceived(const json &statuses, const std::string &) {
    if (statuses.is_array())
        for (const auto &s : statuses)
            if (s.is_object()) timeLineContent_.push_back(s);
    timeLineTableView_->reloadData();
}

// Search results come wrapped: an array whose first element is an object with a "results" array,
// as in [{"results": [a, b]}], which appends a and b. Another shape adds nothing.
void TwitterTLViewController::twitterSearchResultsReceived(const json &results, const std::string &) {
    if (results.is_array() && !results.empty() && results[0].is_object())
        if (auto r = results[0].find("results"); r != results[0].end() && r->is_array())
            for (const auto &s : *r)
                if (s.is_object()) timeLineContent_.push_back(s);
    timeLineTableView_->reloadData();
}

void TwitterTLViewController::twitterRequestFailed(const std::string &id, const std::string &error) {
    std::fprintf(stderr, "Twitter request %s failed: %s\n", id.c_str(), error.c_str());
    showFailedTweet(nullptr);
}

// The width left for text, used for both the row height and the labels so that they agree. It
// follows the parent's view once that is loaded and the window until then. A width of 320 gives
// 235: the labels start at 61 and end at 296.
double TwitterTLViewController::textWidth() const {
    const ViewController *p = parentViewController();
    const double w = p && p->isViewLoaded() ? const_cast<ViewController *>(p)->view()->frame().width()
                                            : Application::shared().window()->bounds().width();
    return w - 85;
}

double TwitterTLViewController::heightForRow(TableView &, IndexPath path) {
    // A row outside the list gets the least height instead of reading past the end.
    if (path.row < 0 || static_cast<size_t>(path.row) >= timeLineContent_.size()) return 61;
    return twitterRowHeight(stringField(timeLineContent_[path.row], "text"), textWidth());
}

std::shared_ptr<TableViewCell> TwitterTLViewController::cellForRow(TableView &table, IndexPath path) {
    const json &entry = timeLineContent_.at(static_cast<size_t>(path.row));
    const double width = textWidth();
    // The cell takes its height from heightForRow, so its frame matches the row the table
    // reserves.
    auto cell = make<TableViewCell>(Rect(0, 0, table.frame().width(), heightForRow(table, path)),
                                    "TwitterTimeLineCell");
    cell->accessoryType = CellAccessory::DisclosureIndicator;
    auto picture = make<PictureView>(Rect(10, 3, 48, 48));
    picture->accessibilityKey = "profileImage";
    cell->contentView()->addSubview(picture);
    auto name = make<Label>(Rect(61, 3, width, 14));
    name->font = Font::boldSystem(14);
    name->text = twitterAuthorName(entry);
    cell->contentView()->addSubview(name);
    const std::string text = stringField(entry, "text");
    const double height = twitterMessageHeight(text, width);
    auto message = make<Label>(Rect(61, 17, width, height));
    message->font = Font::system(14);
    // Two lines measure 36 and give 2, ten measure 180 and give 12: the division is by 14, not by
    // the 18 that the height counts per line.
    message->numberOfLines = static_cast<int>(height / 14);
    message->lineBreakMode = LineBreakMode::WordWrap;
    message->text = text;
    cell->contentView()->addSubview(message);

    // The author's picture: fetched once per address off the main thread;
    // search results carry none.
    std::string url;
    if (auto u = entry.find("user"); u != entry.end() && u->is_object()) url = stringField(*u, "profile_image_url");
    if (!url.empty() && isWebURL(url)) {
        auto known = pictures_.find(url);
        if (known == pictures_.end()) {
            // An address in pictures_ has three states: absent means never asked for, empty means
            // asked for without a picture so far, and filled means ready. Marking it before the
            // fetch keeps reloads and other rows by the same author from starting a second one. A
            // failed fetch leaves the mark, so this screen does not ask again.
            pictures_[url] = "";
            std::weak_ptr<TwitterTLViewController> weak = self<TwitterTLViewController>(*this);
            fetchProfilePicture(url, fetches_, [weak, url](std::optional<std::string> png) {
                auto s = weak.lock();
                if (!s || !png) return;
                s->pictures_[url] = *png;
                // The cell that started the fetch is not remembered, as it may have been replaced
                // meanwhile. Reloading builds the visible cells again, and they find the picture
                // in pictures_.
                s->timeLineTableView_->reloadData();
            });
        } else if (!known->second.empty()) {
            picture->setPictureData(known->second);
        }
    }
    return cell;
}

void TwitterTLViewController::didSelectRow(TableView &table, IndexPath path) {
    table.deselectRow(path, true);
    if (path.row < 0 || static_cast<size_t>(path.row) >= timeLineContent_.size()) return;
    auto message = TwitterMessageViewController::create(timeLineContent_[path.row]);
    if (auto *nav = navigationController()) nav->pushViewController(message, true);
}

// ---- one entry ----

std::shared_ptr<TwitterMessageViewController> TwitterMessageViewController::create(json status) {
    auto c = std::make_shared<TwitterMessageViewController>();
    // The name has to be read before the next statement moves status away.
    c->title = twitterAuthorName(status);
    c->twitterStatus_ = std::move(status);
    return c;
}

void TwitterMessageViewController::loadView() {
    auto root = make<View>(screenFrame());
    root->backgroundColor = Color::white();
    messageTextView_ = make<TextView>(Rect(0, 0, root->frame().width(), root->frame().height() - 44));
    messageTextView_->accessibilityKey = "messageTextView";
    messageTextView_->editable = false;
    root->addSubview(messageTextView_);
    setView(root);
}

void TwitterMessageViewController::viewDidLoad() {
    messageTextView_->font = Font::system(isTablet() ? 16 : 14);
    messageTextView_->setText(stringField(twitterStatus_, "text"));
    std::weak_ptr<TwitterMessageViewController> weak = self<TwitterMessageViewController>(*this);
    auto item = [&](const char *key, void (TwitterMessageViewController::*action)()) {
        return std::make_shared<BarButtonItem>(localized(key), [weak, action] {
            if (auto s = weak.lock()) ((*s).*action)();
        });
    };
    toolbarItems = BarItems{item("Reply", &TwitterMessageViewController::replyToTwitter),
                            item("Retweet", &TwitterMessageViewController::retweetToTwitter),
                            item("DirectMessage", &TwitterMessageViewController::directToTwitter)};
}

void TwitterMessageViewController::viewWillAppear(bool animated) { showToolbar(*this, true, animated); }
void TwitterMessageViewController::viewWillDisappear(bool animated) { showToolbar(*this, false, animated); }

// Prepares a compose screen about this entry and pushes it. The id, recipient and mode are set
// first, so they are in place when the view loads; setting the text comes last because it needs
// the text view. Without a navigation controller the screen is still returned, but not shown.
std::shared_ptr<SendTwitterViewController> TwitterMessageViewController::pushCompose(int mode,
                                                                                     const std::string &text) {
    auto compose = SendTwitterViewController::create();
    compose->setUpdateID(stringField(twitterStatus_, "id"));
    compose->setToUserName(twitterAuthorName(twitterStatus_));
    compose->setDirectMessageFlag(mode);
    if (auto *nav = navigationController()) nav->pushViewController(compose, true);
    compose->twitterText().setText(text);
    return compose;
}

void TwitterMessageViewController::replyToTwitter() {
    pushCompose(SendTwitterViewController::kReply, "@" + twitterAuthorName(twitterStatus_) + " ");
}

// Sent as a plain tweet with the quoted text in front: "hello" by ann becomes "RT @ann hello ",
// and the trailing space lets the user type on.
void TwitterMessageViewController::retweetToTwitter() {
    pushCompose(SendTwitterViewController::kTweet,
                "RT @" + twitterAuthorName(twitterStatus_) + " " + stringField(twitterStatus_, "text") + " ");
}

// The text starts empty because the recipient goes along separately, in toUserName_.
void TwitterMessageViewController::directToTwitter() { pushCompose(SendTwitterViewController::kDirect, ""); }

// ---- sign-in ----

std::shared_ptr<View> TwitterAuthViewController::phoneLayout(const Rect &frame) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::white();
    const double w = frame.width();
    auto pin = make<TextField>(Rect(8, 8, w - 16, 32));
    pin->accessibilityKey = "pinField";
    pin->placeholder = localized("EnterPIN");
    pin->keyboardType = KeyboardType::Number;
    pin->returnKeyType = ReturnKey::Done;
    pin->autocorrection = false;
    root->addSubview(pin);
    auto web = make<WebView>(Rect(0, 48, w, frame.height() - 48));
    web->accessibilityKey = "webView";
    web->scalesPageToFit = true;
    root->addSubview(web);
    return root;
}

std::shared_ptr<TwitterAuthViewController> TwitterAuthViewController::create() {
    auto c = std::make_shared<TwitterAuthViewController>();
    c->title = localized("TwitterAccount");
    return c;
}

void TwitterAuthViewController::loadView() {
    auto v = loadLayout("TwitterAuthViewController", screenFrame());
    if (!v) v = phoneLayout(screenFrame());
    setView(v);
    // Either pointer may be null when a prepared layout lacks the view, so the methods below test
    // them before use.
    webView_ = viewForKey<WebView>(*v, "webView");
    pinField_ = viewForKey<TextField>(*v, "pinField");
}

void TwitterAuthViewController::viewDidLoad() {
    std::weak_ptr<TwitterAuthViewController> weak = self<TwitterAuthViewController>(*this);
    auto done = std::make_shared<BarButtonItem>(localized("Done"), [weak] {
        if (auto s = weak.lock()) s->pushDoneButton();
    });
    navigationItem.rightBarButtonItem = done;
    navigationItem.leftBarButtonItem = std::make_shared<BarButtonItem>(localized("Cancel"), [weak] {
        if (auto s = weak.lock()) s->pushCancelButton();
    });
    if (pinField_) {
        // Return on the keyboard does the same as Done. The handler answers false because
        // pushDoneButton already gives up the keyboard, and pinFieldDelegate_ keeps the delegate
        // owned for as long as this screen lives.
        auto delegate = std::make_shared<TextFieldDelegate>();
        delegate->shouldReturn = [weak](TextField &) {
            if (auto s = weak.lock()) s->pushDoneButton();
            return false;
        };
        pinField_->delegate = delegate;
        pinFieldDelegate_ = delegate;
    }
    if (webView_) webView_->delegate = std::dynamic_pointer_cast<WebViewDelegate>(shared_from_this());
    // Not set up: nothing is asked of the service; Cancel is the way out.
    if (!twitterServiceReady()) return;
    // Starts the sign-in with a client of this screen's own. The request token leads to
    // twitterRequestTokenReceived, which loads the authorization page; the user copies the PIN
    // from it into the field, and pushDoneButton passes it to signInWithPin. The outcome arrives
    // in twitterSignInSucceeded or twitterSignInFailed, and both end in finish.
    oAuthEngine_ = makeTwitterClient(self<TwitterAuthViewController>(*this));
    oAuthEngine_->requestRequestToken();
}

void TwitterAuthViewController::twitterRequestTokenReceived() {
    const std::string url = oAuthEngine_ ? oAuthEngine_->authorizeURL() : std::string();
    if (webView_ && isWebURL(url)) webView_->loadURL(url);
}

// The page may move on only to addresses that isWebURL accepts; others are refused.
bool TwitterAuthViewController::webView_shouldStartLoadWithURL(WebView &, const std::string &url) {
    return isWebURL(url);
}

void TwitterAuthViewController::pushDoneButton() {
    // There is no client when the service is not set up, so Done does nothing then and Cancel
    // closes the screen.
    if (!pinField_ || !oAuthEngine_) return;
    pinField_->resignFirstResponder();
    std::string pin;
    // Spaces are dropped, so a PIN typed as "123 4567" is sent as "1234567". One made of spaces
    // alone counts as empty.
    for (char c : pinField_->text.get())
        if (c != ' ') pin += c;
    if (pin.empty()) return;
    oAuthEngine_->signInWithPin(pin);
}

void TwitterAuthViewController::pushCancelButton() {
    std::fprintf(stderr, "Authentication Canceled.\n");
    finish(false);
}

void TwitterAuthViewController::twitterSignInSucceeded() {
    std::fprintf(stderr, "Authenicated for %s\n", oAuthEngine_ ? oAuthEngine_->screenName().c_str() : "");
    finish(true);
}

void TwitterAuthViewController::twitterSignInFailed(const std::string &) {
    std::fprintf(stderr, "Authentication Failed!\n");
    showOKAlert(localized("Failed"), localized("TwitterSignInFailed"));
    // A failed sign-in closes the screen as well; trying again means opening a new one, with a new
    // request token.
    finish(false);
}

void TwitterAuthViewController::finish(bool signedIn) {
    // Cancel and a late answer from the service can both arrive here. Only the first counts, or
    // the second could close another screen and report a second result.
    if (finished_) return;
    finished_ = true;
    // Closing the screen may release the last outside reference to it, so this one keeps the
    // object alive until didFinish has run.
    auto keep = shared_from_this();
    auto *nav = navigationController();
    // Leaves the way it came: a screen presented directly is dismissed, and one pushed on a stack,
    // as the settings do, is popped, but only while it is on top and not the root. As the root of
    // a presented navigation controller, the way readyTwitterClient shows it, it has the whole
    // controller dismissed.
    if (ViewController *presenter = presentingViewController()) {
        presenter->dismissModalViewController(true);
    } else if (nav && nav->topViewController() == this && nav->viewControllers().size() > 1) {
        nav->popViewController(true);
    } else if (ViewController *navPresenter = nav ? nav->presentingViewController() : nullptr) {
        // Presented in a navigation bar of its own.
        navPresenter->dismissModalViewController(true);
    }
    // Called last, when the screen has already been told to close, so the handler can present
    // something else.
    if (didFinish) didFinish(signedIn);
}

} // namespace tarn
