#pragma once
// A window with a navigation stack over a plain root screen, a manual main
// clock, settings and a music folder in a private home, and the music
// control playing on the null sink.

#include "Classes/AppScreens.h"
#include "Classes/Audio/MusicControl.h"
#include "Classes/ServedPaths.h"
#include "Classes/Theme.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/misc/Accelerometer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "platform/ui/ViewController.h"
#include "tests/platform/audio_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

struct MusicScreens : ::testing::Test {
    TempDir home;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::ui::Driver driver;
    std::shared_ptr<platform::ui::ViewController> root = std::make_shared<platform::ui::ViewController>();
    std::shared_ptr<platform::ui::NavigationController> nav;
    std::unique_ptr<tarn::MusicControl> music;
    std::string musicDir, libraryDir;

    void SetUp() override {
        platform::AppPaths::setHome(home.path);
        platform::AppPaths::ensure();
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        tarn::registerAppScreens();
        tarn::gThemeItem = 0;
        platform::RunLoop::main().setClock(clock);
        platform::RunLoop::main().adoptCurrentThread();
        platform::ui::Application::shared().reset();
        musicDir = tarn::getMusicDirPath();
        ASSERT_EQ(std::system(("mkdir -p '" + musicDir + "'").c_str()), 0);
        libraryDir = home.file("library");
        ::mkdir(libraryDir.c_str(), 0755);
        music = std::make_unique<tarn::MusicControl>(platform::RunLoop::main(), platform::media::SpeakerSettings{""},
                                                     libraryDir);
        tarn::setMusicControl(music.get());
        music->initMusicPlayer();
        nav = std::make_shared<platform::ui::NavigationController>(root);
        platform::ui::Application::shared().setRootViewController(nav);
        driver.settle();
    }
    void TearDown() override {
        // A library read still on its worker answers before the home goes.
        while (music && music->library().loading()) {
            platform::RunLoop::main().runUntilIdle();
            ::usleep(2000);
        }
        nav.reset();
        platform::ui::Application::shared().reset();
        platform::RunLoop::main().advance(1000);
        tarn::setMusicControl(nullptr);
        music.reset();
        platform::RunLoop::main().runUntilIdle();
        platform::AppPaths::setHome("");
    }
    void push(const std::shared_ptr<platform::ui::ViewController> &screen) {
        nav->pushViewController(screen, false);
        driver.settle();
    }
    // Seconds of a known pattern as WAV data under any name: files are
    // recognised by their content.
    void addSound(const std::string &path, double seconds, int rate = 8000) {
        audio_test::writeSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1,
                               audio_test::pattern(static_cast<int64_t>(seconds * rate), 1));
    }
    // An empty tag cache, so that no rebuild starts.
    void writeEmptyTagCache() {
        const char *plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
        write_file(tarn::getMusicTagTitleCachePath(), plist);
        write_file(tarn::getMusicTagArtistCachePath(), plist);
    }
    static std::vector<std::string> itemTitles(const platform::ui::Toolbar *bar) {
        std::vector<std::string> out;
        if (!bar) return out;
        for (auto &item : bar->items())
            if (item->system.get() != platform::ui::BarSystemItem::FlexibleSpace) out.push_back(item->displayTitle());
        return out;
    }
    // A finger on the toolbar's item with that title.
    bool tapItem(platform::ui::Toolbar *bar, const std::string &title) {
        if (!bar) return false;
        const auto &items = bar->items();
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i]->displayTitle() == title) return driver.tapIndex("toolbar", static_cast<int>(i));
        return false;
    }
};
