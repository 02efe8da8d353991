// The pictures a screen names (its views, rows, bars and tab) are what the
// screen page asks the bundle for by name: each must be a file there that
// decodes. Screens are opened as the app opens them, on a phone and a
// tablet, with and without a theme.

#include "Classes/Audio/PlayMusicViewController.h"
#include "Classes/ServedPaths.h"
#include "Classes/Theme.h"
#include "platform/core/Bundle.h"
#include "platform/media/Image.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Table.h"
#include "tests/support/screen_fixture.h"

#include <algorithm>
#include <filesystem>
#include <set>

using namespace platform::ui;
using namespace tarn;

namespace {

// An empty name means that no picture is set. The set keeps a name once, however many views use
// it.
void addName(std::set<std::string> &names, const std::string &name) {
    if (!name.empty()) names.insert(name);
}

void addItem(std::set<std::string> &names, const std::shared_ptr<BarButtonItem> &item) {
    if (item) addName(names, item->image);
}

// The casts are separate tests rather than alternatives, since the background picture belongs to
// the base view and is collected for whatever kind of view it is. Subviews are visited by
// recursion.
void collectView(std::set<std::string> &names, View &view) {
    addName(names, view.backgroundImage);
    if (auto *image = dynamic_cast<ImageView *>(&view)) {
        addName(names, image->image);
        for (const auto &frame : image->animationImages) addName(names, frame);
    }
    if (auto *button = dynamic_cast<Button *>(&view)) addName(names, button->image);
    if (auto *bar = dynamic_cast<Toolbar *>(&view))
        for (const auto &item : bar->items()) addItem(names, item);
    if (auto *table = dynamic_cast<TableView *>(&view)) {
        // The table is asked for the cell of each row in each section, so rows outside the visible
        // part are checked as well.
        for (int section = 0; section < table->numberOfSections(); ++section)
            for (int row = 0; row < table->numberOfRows(section); ++row) {
                auto cell = table->cellAt({section, row});
                if (!cell) continue;
                addName(names, cell->imageName);
                addName(names, cell->backgroundPicture);
                addName(names, cell->selectedBackgroundPicture);
                // The accessory and the cell are both walked as views. Should the accessory also
                // be among the cell's subviews, its names merely enter the set twice.
                if (cell->accessoryView) collectView(names, *cell->accessoryView);
                collectView(names, *cell);
            }
    }
    for (const auto &sub : view.subviews()) collectView(names, *sub);
}

// Every picture the screen names once it is up.
std::set<std::string> picturesOf(ViewController &screen) {
    std::set<std::string> names;
    addName(names, screen.tabImage);
    addItem(names, screen.navigationItem.leftBarButtonItem.get());
    addItem(names, screen.navigationItem.rightBarButtonItem.get());
    for (const auto &item : screen.toolbarItems.get()) addItem(names, item);
    // Tab, navigation and toolbar items are not part of the screen's view tree, so they are
    // collected above and the tree comes last.
    collectView(names, *screen.view());
    return names;
}

// Prepares a music folder for the rows that open it, and puts the process-wide theme and device
// kind back after the test.
struct ScreenPictures : ScreenFixture {
    void SetUp() override {
        ScreenFixture::SetUp();
        ASSERT_EQ(platform::AppPaths::ensure(), 0);
        std::filesystem::create_directories(getMusicDirPath());
        // One song with an empty tag cache: one row, and no rebuild starts.
        write_file(getMusicDirPath() + "/song.mp3", "not really a song");
        const char *plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
        // Both caches are valid property lists with an empty dictionary, one for titles and one
        // for artists.
        write_file(getMusicTagTitleCachePath(), plist);
        write_file(getMusicTagArtistCachePath(), plist);
    }
    void TearDown() override {
        gThemeItem = 0;
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        nav.reset();
        platform::ui::Application::shared().reset();
        // Work still queued on the main run loop is finished here, so that it does not run into
        // the next test.
        platform::RunLoop::main().runUntilIdle();
    }
};

TEST_F(ScreenPictures, EveryPictureAScreenNamesIsABundleFileThatDecodes) {
    struct Row {
        const char *screen;
        platform::Idiom idiom;
        int theme;
        // Without these names a screen that named no pictures at all would pass, as the loop over
        // the collected set would have nothing to check.
        std::vector<std::string> named; // among what the screen names
        const char *why;
    } rows[] = {
        {"PlimsyViewController", platform::Idiom::Phone, 0, {"btn_Camera.png", "btn_Photo.png"},
         "the camera's start buttons and tab"},
        {"PlimsyViewController", platform::Idiom::Tablet, 0, {"btn_Camera.png", "btn_Photo.png"},
         "the tablet's twin layout"},
        {"SignupViewController", platform::Idiom::Phone, 0, {"logo.png"}, "the signup heading"},
        {"SignupViewController", platform::Idiom::Tablet, 0, {"logo.png"}, "the signup heading on a tablet"},
        {"PlayMusicViewController", platform::Idiom::Phone, 0, {"btn_PlayMusic.png", "music_32x32.png"},
         "the music folder, plain rows"},
        {"PlayMusicViewController", platform::Idiom::Phone, 3, {"03_gradientBackground.png", "03_topAndBottomRow.png"},
         "the music folder with a theme"},
        {"CautionMusicFolderViewController", platform::Idiom::Phone, 5, {"05_gradientBackground.png"},
         "the music folder's help with a theme"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // Device kind and theme are set before the screen is made, so that its layout and pictures
        // can depend on them.
        platform::Device::current().setIdiom(row.idiom);
        gThemeItem = row.theme;
        platform::ui::Application::shared().reset();
        auto screen = makeScreen(row.screen);
        ASSERT_TRUE(screen) << row.screen;
        show(screen);
        const std::set<std::string> names = picturesOf(*screen);
        for (const auto &want : row.named) EXPECT_TRUE(names.count(want)) << want << " is named";
        for (const auto &name : names) {
            // The name is split at its last dot: "btn_Camera.png" is looked up as "btn_Camera" of
            // type "png".
            const auto dot = name.rfind('.');
            if (dot == std::string::npos) {
                // A bad name is recorded and the loop goes on, so one run lists the bad names of
                // the screen together.
                ADD_FAILURE() << name << ": a picture is asked for by name and type";
                continue;
            }
            const auto file = platform::Bundle::main().pathForResource(name.substr(0, dot), name.substr(dot + 1));
            if (!file) {
                ADD_FAILURE() << name << " is not in the bundle";
                continue;
            }
            const auto image = platform::media::Image::fromFile(*file);
            // Being in the bundle is not enough: a file that yields no image, or an empty one,
            // fails too.
            EXPECT_TRUE(image && !image->empty()) << name << " decodes";
        }
        // The screen is taken down and the pending work settled before the next row changes the
        // theme and device kind.
        nav.reset();
        platform::ui::Application::shared().reset();
        driver.settle();
    }
}

} // namespace
