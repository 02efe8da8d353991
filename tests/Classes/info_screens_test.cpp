// The information screens and the camera's own settings, driven as a finger
// would: what the pages say (and that what they quote stays text), the about
// screen's rotation, the instructions' links, the photos clean-up beside
// links, the banner's timer and the map's coordinates.

#include "Classes/AboutViewController.h"
#include "Classes/AccountService.h"
#include "Classes/AppScreens.h"
#include "Classes/CellViews.h"
#include "Classes/ClientFile/CautionViewController.h"
#include "Classes/ClientFile/FileListViewController.h"
#include "Classes/Endpoints.h"
#include "Classes/InfoScreens.h"
#include "Classes/ServedPorts.h"
#include "Classes/Media/CameraSettingViewController.h"
#include "Classes/Media/PublishedPages.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/SettingsHooks.h"
#include "Classes/SettingsKeys.h"
#include "Classes/TemplateText.h"
#include "Classes/Theme.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/misc/Location.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>

using namespace platform::ui;
using namespace tarn;

namespace {

// Drives the screens over process-wide state: the theme, the settings hooks, the relay account,
// the endpoints, the device and the home folder. These outlive a test, so whatever a test changes
// must be put back here or by the test itself.
struct InfoScreens : ScreenFixture {

    void SetUp() override {
        ScreenFixture::SetUp();
        gThemeItem = 0;
    }
    void TearDown() override {
        // Twenty seconds of loop time let delayed work run out, such as the banner's ten-second
        // timer, while the screens, the hooks and the home folder are still in place.
        platform::RunLoop::main().advance(20000);
        Application::shared().reset();
        nav.reset();
        // The hooks often capture a test's local variables by reference, so they must not stay
        // installed after the test has returned.
        settingsHooks() = {};
        relayAccount() = {};
        // Clears the names in both the normal and the development set. A test that sets any other
        // name, such as the ad publisher, has to clear it itself.
        for (bool dev : {false, true})
            for (const char *name : {"web", "youtube", "teamPicture"}) Endpoints::shared().set(dev, name, "");
        gThemeItem = 0;
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        platform::AppPaths::setHome("");
    }

    static Settings &settings() { return Settings::shared(); }

    // What the web view serves to the screen page: the loaded HTML string.
    static std::string servedHTML(const WebView &web) {
        std::string path, html;
        // The marker differs from an empty string, so a document that was not served cannot pass
        // for an empty page.
        if (servedFile(web, "index.html", path, html) != 0) return "<refused>";
        return html;
    }
    // What a reference rel, relative to the web view's document, opens: as
    // lookupServedDocument answers, with the document's id and key taken
    // from its address ("/doc/<id>/<key>/<name>").
    static int servedFile(const WebView &web, const std::string &rel, std::string &path, std::string &html) {
        // For "/doc/7/abc/index.html" the id starts at 5, idEnd is 6 and keyEnd is 10, which gives
        // the id "7" and the key "abc".
        const std::string src = web.source();
        const auto idEnd = src.find('/', 5);
        // When the first slash is missing, idEnd + 1 would wrap round to 0 and search from the
        // beginning, so the failure is passed on instead.
        const auto keyEnd = idEnd == std::string::npos ? idEnd : src.find('/', idEnd + 1);
        // A source that is not a served document, such as an empty one, gives -1 and is never
        // looked up; 0 means the reference was opened.
        if (src.rfind("/doc/", 0) != 0 || keyEnd == std::string::npos) return -1;
        return lookupServedDocument(src.substr(5, idEnd - 5), src.substr(idEnd + 1, keyEnd - idEnd - 1), rel, path,
                                    html);
    }
    // Creates the missing parent folders too, which the clean-up test uses to make a folder by
    // writing a file inside it. The stream is a temporary, so the file is closed and complete when
    // this returns.
    static void writeFile(const std::string &path, const std::string &text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
    // proves that the file exists.
    static std::string readFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// ---- the page templates ----

TEST(PageTemplate, PlaceholdersFillInOrderAndValuesStayAsGiven) {
    // Filling is a single pass from left to right that does not look into inserted values. With
    // "%@%@" and the values "%@" and "x", searching again from the start after each insertion
    // would give "x%@" instead of "%@x".
    struct Row {
        const char *text;
        std::vector<std::string> values;
        const char *expected;
        const char *why;
    } rows[] = {
        {"a %@ b %@ c", {"1", "2"}, "a 1 b 2 c", "in order"},
        {"%@%@", {"%@", "x"}, "%@x", "a value holding %@ is not read as a placeholder"},
        {"%@ %@ %@", {"1"}, "1 %@ %@", "placeholders past the values stay"},
        {"100% %d %", {"1"}, "100% %d %", "other % text stays"},
        {"", {"1"}, "", "a missing template is an empty page"},
    };
    for (const Row &r : rows) EXPECT_EQ(fillPlaceholders(r.text, r.values), r.expected) << r.why;
}

// ---- the access information page ----

TEST_F(InfoScreens, AccessPageShowsTheMailAsTextAndTheAddresses) {
    // Each row sets the ports, the mode, the address, the mail and the node before the screen is
    // made, then looks for pieces of the served HTML that must or must not be there. The absent
    // pieces catch a raw value left beside its escaped form.
    struct Row {
        bool development;
        const char *mail;
        const char *node;
        std::vector<std::string> present, absent;
        const char *why;
        // Kept last with a default, so that rows about something else can leave the port out.
        int pagePort = 8080;
    } rows[] = {
        {false, "a<b>x</b>@example.com", "node01",
         {"a&lt;b&gt;x&lt;/b&gt;@example.com", "http://relay.example:8080/node01/\""},
         {"<b>x</b>", "%@"},
         "markup in the e-mail is shown as text, both times"},
        {true, "o\"wner@example.com", "node01",
         {"o&quot;wner@example.com", "http://relay.example:8080/node01\""},
         {"o\"wner", "node01/\">the relay"},
         "the development relay address has no final slash; a quote cannot end the attribute"},
        {false, "me@example.com", "n<o>de", {"http://relay.example:8080/n%3Co%3Ede/"}, {"n<o>de"},
         "the node name is percent-encoded in the link"},
        {false, "me@example.com", "node01", {"http://relay.example:20480/node01/\""}, {":8080", ":20480:"},
         "the server's page port moved: the addresses follow it, one port each", 20480},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // The three served ports are consecutive; the addresses on this page are expected to
        // follow the first.
        setServedPorts({r.pagePort, r.pagePort + 1, r.pagePort + 2});
        settings().setBool(usedevelopment_preferenceKey, r.development);
        // The address is stored under the row's own mode, because the page reads the development
        // or the normal set according to the setting above.
        Endpoints::shared().set(r.development, "web", "relay.example");
        settings().setString(email_preferenceKey, r.mail);
        relayAccount().lmHost = r.node;
        auto page = InfoViewController::create();
        show(page);
        ASSERT_NE(page->webView(), nullptr);
        const std::string html = servedHTML(*page->webView());
        for (const auto &s : r.present) EXPECT_NE(html.find(s), std::string::npos) << s << "\n" << html;
        for (const auto &s : r.absent) EXPECT_EQ(html.find(s), std::string::npos) << s << "\n" << html;
        // Takes the row's screen away, so that the next row starts from an application without
        // one.
        Application::shared().reset();
    }
    // The fixture's TearDown resets neither the ports nor the development setting, so both go back
    // to their defaults here.
    setServedPorts({});
    settings().setBool(usedevelopment_preferenceKey, false);
}

TEST_F(InfoScreens, PageThemesClearTheWebViewOnlyWithATheme) {
    struct Row {
        int theme;
        const char *picture;
        bool clear;
    } rows[] = {{0, "", false}, {1, "01_gradientBackground.png", true}, {5, "05_gradientBackground.png", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.theme);
        // Set before the screen is made, so it holds whether the screen reads the theme at
        // creation or at display.
        gThemeItem = r.theme;
        auto page = InfoViewController::create();
        show(page);
        EXPECT_EQ(page->imageView()->image.get(), r.picture);
        // Clearing takes two properties together, a clear background colour and a view that is not
        // opaque. The picture behind the page shows through only with both.
        EXPECT_EQ(page->webView()->backgroundColor.get() == Color::clear() && !page->webView()->opaque, r.clear);
        Application::shared().reset();
    }
}

TEST_F(InfoScreens, MissingTemplateShowsAnEmptyPage) {
    auto page = InfoViewController::create();
    // The path is replaced before the screen is shown, so the missing file is what the page is
    // built from.
    page->setFilePath(home.file("no-such.html"));
    show(page);
    EXPECT_EQ(page->pageHTML(), "");
    EXPECT_EQ(page->webView()->url(), "about:blank") << "an empty page is still shown";
}

// ---- the public folder page ----

TEST_F(InfoScreens, PublicFolderPageSaysWhetherItIsPublic) {
    struct Row {
        bool isPublic;
        const char *key;
    } rows[] = {{false, "NonPublic"}, {true, "Public"}};
    // No port is expected in this address, unlike on the access page: it must read relay.example
    // followed directly by the node.
    Endpoints::shared().set(false, "web", "relay.example");
    relayAccount().lmHost = "node01";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.key);
        settings().setBool(use_publicaccessKey, r.isPublic);
        auto page = CautionViewController::create();
        show(page);
        const std::string html = servedHTML(*page->webView());
        // The page carries its texts escaped, so the localized sentence has to be escaped in the
        // same way before it is searched for.
        EXPECT_NE(html.find(escapeMarkup(localized(r.key))), std::string::npos) << html;
        EXPECT_NE(html.find("http://relay.example/node01/"), std::string::npos) << html;
        // The picture is named beside the page and opens under the page's
        // key (the screen server's resource route would want the screen's
        // token, which the page never has); never as a file of the device.
        EXPECT_NE(html.find("src=\"public_pref_capture.png\""), std::string::npos) << html;
        EXPECT_EQ(html.find("file:"), std::string::npos) << html;
        std::string path, none;
        // Resolves the picture's name the way the page would, against the document's own address.
        // An answer of 0 means path names a real file to compare with the bundled one; the HTML
        // output is not needed.
        ASSERT_EQ(servedFile(*page->webView(), "public_pref_capture.png", path, none), 0);
        EXPECT_EQ(readFile(path), readFile(*platform::Bundle::main().pathForResource("public_pref_capture", "png")));
        Application::shared().reset();
    }
}

TEST_F(InfoScreens, PublicFolderPlayOpensTheFolderInTheFileList) {
    // The folder is made first, so the file list has a directory to open.
    std::filesystem::create_directories(getPublicHtmlPath());
    auto page = CautionViewController::create();
    show(page);
    ASSERT_TRUE(page->navigationItem.rightBarButtonItem.get());
    // Runs the button's action directly. The push that follows is complete only after the driver
    // has settled.
    page->navigationItem.rightBarButtonItem.get()->action();
    driver.settle();
    auto *list = dynamic_cast<FileListViewController *>(nav->topViewController());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->directory(), getPublicHtmlPath());
}

// ---- the peer-transfer instructions ----

TEST_F(InfoScreens, InstructionLinksActAsTheButtonsAndAreNeverFollowed) {
    struct Row {
        const char *url;
        bool session;
        int disconnects, pickers;
        bool noMore;
        const char *why;
    } rows[] = {
        {"tarnwick:NoNeverView", false, 0, 0, true, "the don't-show link turns the instructions off"},
        {"tarnwick:FindTarnwick", false, 0, 1, false, "find opens the picker"},
        {"tarnwick:FindTarnwick", true, 1, 0, false, "find closes an open session"},
        {"https://example.com/other", false, 0, 0, false, "another link does nothing"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        int disconnects = 0, pickers = 0;
        // These lambdas refer to the row and to the two counters, which end with the loop body;
        // that is why the hooks are emptied at the end of each row and not left to TearDown.
        settingsHooks().hasBluetoothSession = [&] { return r.session; };
        settingsHooks().disconnectBluetooth = [&] { ++disconnects; };
        settingsHooks().initBluetooth = [&] { ++pickers; };
        // The first row turns this setting on, so it has to be cleared for the rows after it.
        settings().setBool(noview_bluetooth_instructionKey, false);
        auto screen = BluetoothInstViewController::create();
        show(screen);
        ASSERT_NE(screen->webView(), nullptr);
        // Finding the link's own name shows that the real instructions were served, and not an
        // empty or refused page.
        EXPECT_NE(servedHTML(*screen->webView()).find("NoNeverView"), std::string::npos);
        // A tap on a link of the page reaches the screen through the web
        // view, which asks it as a load the app starts.
        const std::string shown = screen->webView()->source();
        EXPECT_TRUE(driver.tapLink("webView", r.url));
        // An unchanged source means that no other document was loaded, whether the link was one of
        // the app's own or a web address.
        EXPECT_EQ(screen->webView()->source(), shown) << "a link is never followed";
        EXPECT_EQ(screen->webView()->url(), "about:blank");
        EXPECT_EQ(disconnects, r.disconnects);
        EXPECT_EQ(pickers, r.pickers);
        EXPECT_EQ(settings().boolForKey(noview_bluetooth_instructionKey), r.noMore);
        EXPECT_EQ(nav->topViewController(), screen.get()) << "the screen stays";
        Application::shared().reset();
        settingsHooks() = {};
    }
}

// The page going elsewhere by itself (a script, a link the page kept from
// the app) is put back: the instructions stay.
TEST_F(InfoScreens, InstructionPageComesBackAfterAnUnseenNavigation) {
    auto screen = BluetoothInstViewController::create();
    show(screen);
    ASSERT_NE(screen->webView(), nullptr);
    nlohmann::json before, after;
    screen->webView()->describe(before, 0);
    // Stands for the page reporting that it has moved, as opposed to a tapped link, which the
    // screen is asked about beforehand.
    Action went;
    went.kind = ActionKind::Navigated;
    EXPECT_TRUE(driver.act("webView", went));
    screen->webView()->describe(after, 0);
    // The address is the same before and after, so the source alone cannot tell the page to
    // reload. The change in "shown" is what carries that request.
    EXPECT_EQ(after["src"], before["src"]);
    EXPECT_NE(after["shown"], before["shown"]) << "the page is told to show the instructions again";
}

// No session hook is installed here, so the find button takes the same way as the find link
// without a session and opens the picker once.
TEST_F(InfoScreens, InstructionToolbarHasTheTwoButtonsBetweenSpaces) {
    int pickers = 0;
    settingsHooks().initBluetooth = [&] { ++pickers; };
    auto screen = BluetoothInstViewController::create();
    show(screen);
    ASSERT_NE(screen->toolbar(), nullptr);
    const auto &items = screen->toolbar()->items();
    // Asserted because the fixed positions below would otherwise run past the end.
    ASSERT_EQ(items.size(), 5u);
    for (size_t i : {0u, 2u, 4u}) EXPECT_EQ(items[i]->system.get(), BarSystemItem::FlexibleSpace) << i;
    EXPECT_EQ(items[1]->title.get(), localized("DontViewThisInstruction"));
    EXPECT_EQ(items[3]->title.get(), localized("FindBluetooth"));
    items[1]->action();
    EXPECT_TRUE(settings().boolForKey(noview_bluetooth_instructionKey));
    items[3]->action();
    EXPECT_EQ(pickers, 1);
    EXPECT_EQ(nav->topViewController(), screen.get());
}

// ---- the about screen ----

TEST_F(InfoScreens, AboutRotationShowsAndHidesTheTeamPictureConsistently) {
    // The steps run on one screen and build on each other, so inserting or moving one changes what
    // the later ones start from. The result depends on the orientation being left: leaving
    // portrait shows the picture, leaving landscape hides it, and the new orientation plays no
    // part.
    struct Step {
        Orientation to;
        int count;
        const char *why;
    } steps[] = {
        {Orientation::LandscapeLeft, 9, "from portrait: shown, and it already was"},
        {Orientation::Portrait, 8, "from landscape: hidden"},
        {Orientation::LandscapeRight, 9, "from portrait: shown again"},
        {Orientation::LandscapeLeft, 8, "from landscape to landscape: hidden"},
        {Orientation::Portrait, 8, "from landscape while hidden: stays hidden, nothing deleted twice"},
        {Orientation::PortraitUpsideDown, 9, "from portrait: shown"},
    };
    auto about = AboutViewController::create();
    show(about);
    EXPECT_EQ(about->count(), 9);
    EXPECT_EQ(about->tableView()->numberOfSections(), AboutViewController::kSectionCount);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.why);
        ASSERT_TRUE(driver.rotate(s.to));
        EXPECT_EQ(about->count(), s.count);
        const int sections = about->tableView()->numberOfSections();
        // The table's own number of sections has to move together with count(): 9 goes with the
        // full number and 8 with one less.
        EXPECT_EQ(sections, s.count == 9 ? AboutViewController::kSectionCount : AboutViewController::kSectionCount - 1);
        // The picture's section is the last, so when it is gone the support section takes its
        // place at the end.
        EXPECT_EQ(about->titleForHeader(*about->tableView(), sections - 1),
                  localized(s.count == 9 ? "TeamTarnwick" : "Support"));
    }
}

// The grouped table's rows are narrower than the screen: a row drawn at the
// screen's width would make the table scroll sideways.
TEST_F(InfoScreens, AboutRowsFitTheirCells) {
    auto about = AboutViewController::create();
    show(about);
    auto &table = *about->tableView();
    // Named as a std::function because the lambda calls itself, which a variable declared with
    // auto could not do. Frames are relative to the parent, so each level is measured against the
    // width of the view directly around it.
    std::function<void(const platform::ui::View &, double, const std::string &)> fits =
        [&](const platform::ui::View &v, double width, const std::string &where) {
            for (const auto &sub : v.subviews()) {
                EXPECT_LE(sub->frame().x() + sub->frame().width(), width) << where;
                fits(*sub, sub->frame().width(), where);
            }
        };
    for (int s = 0; s < table.numberOfSections(); ++s)
        for (int r = 0; r < table.numberOfRows(s); ++r) {
            // Each row is brought into view before its cell is asked for, so that rows further
            // down are measured as well.
            table.scrollToRow({s, r});
            auto cell = table.cellAt({s, r});
            ASSERT_TRUE(cell);
            const std::string where = "section " + std::to_string(s) + " row " + std::to_string(r);
            EXPECT_LE(cell->frame().x() + cell->frame().width(), table.frame().width()) << where;
            fits(*cell, cell->frame().width(), where);
        }
}

TEST_F(InfoScreens, AboutAddressRowsShowNoConnectionWhenThereIsNone) {
    struct Row {
        const char *relay;
        const char *shown;
    } rows[] = {{"", "NoConnection"}, {"203.0.113.7", "203.0.113.7"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.shown);
        // Copied into a string that the hook captures by value, so the hook stays valid without
        // the loop's row.
        const std::string relay = r.relay;
        settingsHooks().relayAddress = [relay] { return relay; };
        auto about = AboutViewController::create();
        show(about);
        about->tableView()->scrollToRow({AboutViewController::kRelayAddress, 0});
        driver.settle();
        // The cast gives null for any other kind of cell, and the assertion then stops the test
        // before the label is read.
        auto cell = std::dynamic_pointer_cast<SourceCell>(about->tableView()->cellAt({AboutViewController::kRelayAddress, 0}));
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->sourceLabel()->text.get(), relay.empty() ? localized("NoConnection") : relay);
        Application::shared().reset();
    }
}

// A tablet shows the bare version and a phone adds the build in brackets. Both the text function
// and the drawn cell are checked, so that neither can change alone.
TEST_F(InfoScreens, AboutVersionRowDependsOnTheDevice) {
    struct Row {
        platform::Idiom idiom;
        std::string expected;
    } rows[] = {
        {platform::Idiom::Tablet, "1.0"},
        {platform::Idiom::Phone, "1.0 (" + localized("Build") + ":1.0)"},
    };
    for (const Row &r : rows) {
        platform::Device::current().setIdiom(r.idiom);
        EXPECT_EQ(AboutViewController::versionText(r.idiom == platform::Idiom::Tablet), r.expected);
        auto about = AboutViewController::create();
        show(about);
        auto cell = std::dynamic_pointer_cast<SourceCell>(about->tableView()->cellAt({AboutViewController::kVersion, 0}));
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->sourceLabel()->text.get(), r.expected);
        Application::shared().reset();
    }
}

// An address that opens also names the new screen, by its last path part: ".../channel/tarnwick"
// gives "tarnwick". A file address is refused in the same way as an empty one, with an alert and
// no new screen.
TEST_F(InfoScreens, AboutVideosRowOpensOnlyAWebAddress) {
    struct Row {
        const char *url;
        bool opens;
        const char *title;
    } rows[] = {
        {"https://video.example/channel/tarnwick", true, "tarnwick"},
        {"file:///etc/passwd", false, ""},
        {"", false, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.url);
        Endpoints::shared().set(false, "youtube", r.url);
        auto about = AboutViewController::create();
        show(about);
        about->didSelectRow(*about->tableView(), {AboutViewController::kYouTube, 0});
        driver.settle();
        // Compared with the about screen itself, so an unwanted push fails in the refused rows
        // just as a missing one does in the first.
        EXPECT_EQ(nav->topViewController() != about.get(), r.opens);
        auto *alert = Application::shared().topAlert();
        if (r.opens) {
            EXPECT_EQ(nav->topViewController()->title.get(), r.title);
            EXPECT_EQ(alert, nullptr);
        } else {
            // Not set up (or not a web address): the screen says so.
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->message, localized("VideosNotSetUp"));
        }
        // Clears the alert as well, which the next row would otherwise find still open.
        Application::shared().reset();
    }
}

TEST_F(InfoScreens, AboutBackLeavesWithoutAnimation) {
    auto about = AboutViewController::create();
    show(about);
    ASSERT_TRUE(about->navigationItem.leftBarButtonItem.get());
    EXPECT_EQ(about->navigationItem.leftBarButtonItem.get()->title.get(), localized("Back"));
    about->navigationItem.leftBarButtonItem.get()->action();
    driver.settle();
    EXPECT_NE(nav->topViewController(), about.get());
    EXPECT_EQ(nav->lastTransition().kind, Transition::Pop);
    // The animation flag is checked on the recorded transition, because the final screen would be
    // the same either way.
    EXPECT_FALSE(nav->lastTransition().animated);
}

// ---- the camera settings ----

TEST_F(InfoScreens, CameraSettingSwitchesShowAndStoreTheirKeys) {
    struct Row {
        std::string_view key;
        const char *control;
        int section, row;
    } rows[] = {
        {use_sameAudioFileNameKey, "saveAudioSameFileNameSwitchCtl", 1, 0},
        {use_samePictureFileNameKey, "savePictureSameFileNameSwitchCtl", 1, 2},
        {use_sameVideoFileNameKey, "saveVideoSameFileNameSwitchCtl", 1, 4},
    };
    // The order counts: with the picture type first both same-name switches can be used, while a
    // movie first would disable the picture switch.
    settingsHooks().cameraMediaTypes = [] { return std::vector<std::string>{"public.image", "public.movie"}; };
    // Runs once from off and once from on, so a switch that ignores the stored value or stores a
    // fixed one fails in one of the passes.
    for (bool stored : {false, true}) {
        for (const Row &r : rows) settings().setBool(r.key, stored);
        auto screen = CameraSettingViewController::create();
        show(screen);
        for (const Row &r : rows) {
            SCOPED_TRACE(r.control);
            auto sw = screen->switchFor(r.key);
            ASSERT_NE(sw, nullptr);
            EXPECT_EQ(sw->on.get(), stored) << "starts from the stored value";
            // The driver acts on what is on the screen, so the row is scrolled into view before
            // its switch is toggled.
            screen->tableView()->scrollToRow({r.section, r.row});
            driver.settle();
            ASSERT_TRUE(driver.toggle(r.control));
            EXPECT_EQ(settings().boolForKey(r.key), !stored) << "the switch stores its key";
        }
        Application::shared().reset();
    }
}

// In these rows the picture switch needs the image type in first place, while the video switch
// accepts the movie type first or second. The audio switch does not depend on the camera at all.
TEST_F(InfoScreens, CameraSettingSameNameSwitchesFollowWhatTheCameraOffers) {
    struct Row {
        std::vector<std::string> types;
        bool picture, video;
        const char *why;
    } rows[] = {
        {{}, false, false, "no camera"},
        {{"public.image"}, true, false, "pictures only"},
        {{"public.movie", "public.image"}, false, true, "a movie first: no picture switch"},
        {{"public.image", "public.movie"}, true, true, "both"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // Copied so that the hook owns its list and does not refer to the loop's row.
        const auto types = r.types;
        settingsHooks().cameraMediaTypes = [types] { return types; };
        auto screen = CameraSettingViewController::create();
        show(screen);
        EXPECT_EQ(screen->switchFor(use_samePictureFileNameKey)->userInteractionEnabled, r.picture);
        EXPECT_EQ(screen->switchFor(use_sameVideoFileNameKey)->userInteractionEnabled, r.video);
        EXPECT_TRUE(screen->switchFor(use_sameAudioFileNameKey)->userInteractionEnabled);
        Application::shared().reset();
    }
}

TEST_F(InfoScreens, CameraSettingTableShapeAndTheme) {
    struct Row {
        int theme;
        bool image;
    } rows[] = {{0, false}, {4, true}};
    for (const Row &r : rows) {
        gThemeItem = r.theme;
        auto screen = CameraSettingViewController::create();
        show(screen);
        EXPECT_EQ(screen->imageView() != nullptr, r.image) << r.theme;
        auto &table = *screen->tableView();
        EXPECT_EQ(table.numberOfSections(), 2);
        EXPECT_EQ(table.numberOfRows(0), 2);
        EXPECT_EQ(table.numberOfRows(1), 6);
        // The switches stand in rows 0, 2 and 4 of this section. Row 1, between two of them, is
        // taller than an ordinary row: 78 against 50.
        EXPECT_EQ(screen->heightForRow(table, {1, 1}), 78);
        EXPECT_EQ(screen->heightForRow(table, {0, 1}), 50);
        EXPECT_EQ(screen->title.get(), localized("CameraSetting"));
        Application::shared().reset();
    }
}

// A camera copy is a regular file in the photos folder whose name also exists in the camera
// folder. Each entry varies one part of that rule, and the files behind the links show whether a
// removal went through a link.
TEST_F(InfoScreens, PhotosCleanUpRemovesOnlyCameraCopiesAndNeverFollowsLinks) {
    const std::string photos = publishedFolderPath(PublishedFolder::Photos);
    const std::string camera = home.file("DCIM/100APPLE");
    const std::string outside = home.file("outside");
    std::filesystem::create_directories(photos);
    std::filesystem::create_directories(outside + "/folder");
    // There is no b.jpg among these, which is what makes the b.jpg in the photos folder the user's
    // own. The names c, d and f do exist here, so only being a link or a folder protects those
    // entries.
    for (const char *n : {"a.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}) writeFile(camera + "/" + n, "camera");
    writeFile(outside + "/target.jpg", "keep me");
    writeFile(outside + "/thumb.THM", "keep me too");
    writeFile(outside + "/folder/inner.jpg", "inner");

    struct Entry {
        std::string name;
        enum Kind { File, LinkTo, Folder } kind;
        std::string target;
        bool remains;
        const char *why;
    } entries[] = {
        {"a.jpg", Entry::File, "", false, "a camera copy goes"},
        {".a.THM", Entry::File, "", false, "with its thumbnail"},
        {"b.jpg", Entry::File, "", true, "a picture of the user's own stays"},
        {".b.THM", Entry::File, "", true, "and its thumbnail"},
        {"c.jpg", Entry::LinkTo, outside + "/target.jpg", true, "a link is not a camera copy"},
        {"d.jpg", Entry::LinkTo, outside + "/folder", true, "a link to a folder is not entered"},
        {"e.jpg", Entry::File, "", false, "a copy whose thumbnail is a link"},
        {".e.THM", Entry::LinkTo, outside + "/thumb.THM", true, "the link stays, and what it names"},
        {"f.jpg", Entry::Folder, "", true, "a folder of that name stays"},
    };
    for (const Entry &e : entries) {
        const std::string path = photos + "/" + e.name;
        // A folder entry is made by writing a file into it; that file is read at the end to show
        // that the folder was not emptied.
        if (e.kind == Entry::File) writeFile(path, "photo");
        else if (e.kind == Entry::Folder) writeFile(path + "/inside.jpg", "x");
        else std::filesystem::create_symlink(e.target, path);
    }
    // Must be on before the screen is made, because it is the switch going off that starts the
    // clean-up.
    settings().setBool(use_camerarollKey, true);
    auto screen = CameraSettingViewController::create();
    show(screen);
    ASSERT_TRUE(driver.toggle("cameraRollSwitchCtl"));
    // The removal and the rewriting of the pages do not finish with the toggle, so every check on
    // the disk has to come after this wait.
    waitForPublishedPages();
    EXPECT_FALSE(settings().boolForKey(use_camerarollKey));
    for (const Entry &e : entries) {
        std::error_code ec;
        // symlink_status looks at the link itself. A check that follows links would report on the
        // target and could not tell whether the link had been removed.
        EXPECT_EQ(std::filesystem::symlink_status(photos + "/" + e.name, ec).type() != std::filesystem::file_type::not_found,
                  e.remains)
            << e.name << ": " << e.why;
    }
    EXPECT_EQ(readFile(outside + "/target.jpg"), "keep me");
    EXPECT_EQ(readFile(outside + "/thumb.THM"), "keep me too");
    EXPECT_EQ(readFile(outside + "/folder/inner.jpg"), "inner");
    EXPECT_EQ(readFile(photos + "/f.jpg/inside.jpg"), "x");
    // The originals in the camera folder must survive; the clean-up takes away just their copies.
    for (const char *n : {"a.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}) EXPECT_EQ(readFile(camera + "/" + n), "camera");
    // The page and feed are rewritten from what is left.
    const std::string page = readFile(photos + "/photos.html");
    const std::string feed = readFile(photos + "/photos.xml");
    // The picture that stays must still be listed, so an empty page would not pass as a cleaned
    // one.
    EXPECT_NE(page.find("b.jpg"), std::string::npos) << page;
    for (const char *gone : {"a.jpg", "e.jpg"}) {
        EXPECT_EQ(page.find(gone), std::string::npos) << gone;
        EXPECT_EQ(feed.find(gone), std::string::npos) << gone;
    }
}

// ---- the standby screen ----

TEST_F(InfoScreens, StandbyHidesTheBarsAndItsBackButtonBringsThemBack) {
    auto screen = MachiukeViewController::create();
    // Checked before the push, since the flag takes effect at the moment a screen is pushed.
    EXPECT_TRUE(screen->hidesBottomBarWhenPushed);
    show(screen);
    EXPECT_TRUE(nav->navigationBar()->hidden.get());
    ASSERT_TRUE(driver.tap("pushBackTopButton"));
    EXPECT_FALSE(nav->navigationBar()->hidden.get());
    // The button clears the flag as well as showing the navigation bar. The screen can still be
    // examined after it has left because this test holds a reference to it.
    EXPECT_FALSE(screen->hidesBottomBarWhenPushed);
    EXPECT_NE(nav->topViewController(), screen.get());
}

// ---- the map ----

TEST_F(InfoScreens, MapShowsTheDevicesCoordinatesAndFollowsThem) {
    // The first step sets no coordinate and expects an empty label. After that the same screen
    // must follow each new position, shown with latitude first and six decimals, and a minus sign
    // for the south.
    struct Step {
        bool set;
        double latitude, longitude;
        const char *shown;
    } steps[] = {
        {false, 0, 0, ""},
        {true, 35.6812, 139.7671, "35.681200, 139.767100"},
        {true, -33.8688, 151.2093, "-33.868800, 151.209300"},
    };
    auto screen = MyLocationViewController::create();
    show(screen);
    ASSERT_NE(screen->mapView(), nullptr);
    EXPECT_TRUE(screen->mapView()->showsUserLocation());
    for (const Step &s : steps) {
        if (s.set) platform::misc::LocationManager::setCoordinate({s.latitude, s.longitude});
        driver.settle();
        EXPECT_EQ(screen->mapView()->coordinateLabel()->text.get(), s.shown);
        // Without a position there is nothing to look for among the visible texts, so that part is
        // left out.
        if (*s.shown) {
            auto texts = driver.visibleTexts();
            EXPECT_NE(std::find(texts.begin(), texts.end(), s.shown), texts.end()) << s.shown;
        }
    }
}

// ---- the tab bar ----

TEST_F(InfoScreens, TabBarRotatesToEveryOrientationButUpsideDown) {
    auto tabs = MyTabBarController::create();
    auto first = std::make_shared<ViewController>();
    first->title = "first";
    auto second = std::make_shared<ViewController>();
    second->title = "second";
    tabs->setViewControllers({first, second});
    Application::shared().setRootViewController(tabs);
    driver.settle();
    struct Row {
        Orientation o;
        bool allowed;
    } rows[] = {{Orientation::Portrait, true},
                {Orientation::LandscapeLeft, true},
                {Orientation::LandscapeRight, true},
                {Orientation::PortraitUpsideDown, false}};
    // Asks the controller directly and does not turn the device, so the rows do not affect one
    // another.
    for (const Row &r : rows) EXPECT_EQ(tabs->shouldAutorotateToInterfaceOrientation(r.o), r.allowed) << orientationName(r.o);
    tabs->setSelectedIndex(1);
    driver.settle();
    EXPECT_EQ(tabs->selectedViewController(), second.get());
}

// ---- the banner ad ----

TEST_F(InfoScreens, BannerHidesTenSecondsAfterItArrivesUnlessTheScreenWent) {
    // The clock is stepped by 5000, 4999 and 1 ms, which puts one check just before the ten
    // seconds are up and one exactly on them. Both rows take the same steps and differ only in
    // whether the screen is popped after the first.
    struct Row {
        bool leaveAt5s;
        const char *why;
    } rows[] = {{false, "shown: hidden at 10 s"}, {true, "gone at 5 s: the timer stops with it"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        auto ad = AdViewController::create();
        ASSERT_NE(ad->adView(), nullptr);
        EXPECT_FALSE(ad->timerRunning()) << "nothing before the banner arrives";
        show(ad);
        EXPECT_TRUE(ad->timerRunning()) << "the banner has arrived";
        EXPECT_EQ(ad->adView()->view()->superview(), ad->view().get());
        EXPECT_EQ(ad->adView()->view()->backgroundColor.get(), AdViewController::adBackgroundColor());
        driver.advance(5000);
        EXPECT_FALSE(ad->view()->hidden.get());
        if (r.leaveAt5s) {
            // The test still holds the controller after the pop, so the checks below can show that
            // its view is neither hidden nor faded by a late timer.
            nav->popViewController(false);
            driver.settle();
            EXPECT_FALSE(ad->timerRunning());
        }
        driver.advance(4999);
        EXPECT_FALSE(ad->view()->hidden.get());
        driver.advance(1);
        EXPECT_EQ(ad->view()->hidden.get(), !r.leaveAt5s);
        // Hiding also brings the opacity to 0; a stopped timer leaves it at 1.
        EXPECT_EQ(ad->view()->alpha.get(), r.leaveAt5s ? 1.0 : 0.0);
        Application::shared().reset();
    }
}

TEST_F(InfoScreens, BannerColoursAndPublisher) {
    // Set before the controller is made, which then has to hand the same id on to its ad view.
    Endpoints::shared().set(false, "adPublisher", "0123456789abcde");
    auto ad = AdViewController::create();
    EXPECT_EQ(ad->publisherId(), "0123456789abcde");
    EXPECT_EQ(ad->adView()->publisherId(), "0123456789abcde");
    EXPECT_EQ(AdViewController::adBackgroundColor(), (Color{0.208, 0.435, 0.659, 1}));
    EXPECT_EQ(AdViewController::adTextColor(), Color::white());
    // This name is not in the list that TearDown clears, so it is emptied here.
    Endpoints::shared().set(false, "adPublisher", "");
}

// ---- the screens by name ----

TEST_F(InfoScreens, EveryScreenIsMadeByItsName) {
    const char *names[] = {"AboutViewController",         "InfoViewController",       "CautionViewController",
                           "BluetoothInstViewController", "MachiukeViewController",   "MyLocationViewController",
                           "MyTabBarController",          "AdViewController",         "CameraSettingViewController"};
    for (const char *n : names) EXPECT_NE(makeScreen(n), nullptr) << n;
}

} // namespace
