#pragma once
// A window with a navigation stack over a plain root screen, a manual clock,
// settings in a private home, and a folder for the files a test shows.

#include "Classes/ClientFile/FileOpening.h"
#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/ClientFile/ViewerScreens.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/misc/Accelerometer.h"
#include "platform/misc/OfficeConverter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "platform/ui/ViewController.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

// Office documents meet no converter while one lives (its program is made
// to be missing): LibreOffice runs only in the tests of conversions.
struct NoOfficeConverter {
    explicit NoOfficeConverter(const std::string &missing_program)
        : program(platform::misc::OfficeConverter::shared().program()) {
        platform::misc::OfficeConverter::shared().setProgram(missing_program);
    }
    ~NoOfficeConverter() { platform::misc::OfficeConverter::shared().setProgram(program); }
    NoOfficeConverter(const NoOfficeConverter &) = delete;
    NoOfficeConverter &operator=(const NoOfficeConverter &) = delete;
    std::string program;
};

struct ViewerScreen : ::testing::Test {
    TempDir home, files;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::ui::Driver driver;
    std::shared_ptr<platform::ui::ViewController> root = std::make_shared<platform::ui::ViewController>();
    std::shared_ptr<platform::ui::NavigationController> nav;

    void SetUp() override {
        platform::AppPaths::setHome(home.path);
        platform::AppPaths::ensure();
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        tarn::registerViewerScreens();
        platform::RunLoop::main().setClock(clock);
        platform::RunLoop::main().adoptCurrentThread();
        platform::ui::Application::shared().reset();
        nav = std::make_shared<platform::ui::NavigationController>(root);
        platform::ui::Application::shared().setRootViewController(nav);
        driver.settle();
    }
    void TearDown() override {
        nav.reset();
        platform::RunLoop::main().advance(10000);
        platform::ui::Application::shared().reset();
        tarn::setFilePropertiesFactory(nullptr);
        platform::AppPaths::setHome("");
    }
    // Pushes the screen and waits for the file it opens to be read.
    void push(const std::shared_ptr<platform::ui::ViewController> &screen) {
        nav->pushViewController(screen, false);
        driver.settle();
        waitForOpens();
    }
    // Files are read on workers: waits until every open has reached its screen.
    void waitForOpens() { ASSERT_TRUE(pumpUntil([] { return tarn::FileOpening::underWay() == 0; })); }
    // The top sheet's button titles.
    std::vector<std::string> sheetButtons(int tag) const {
        auto *s = driver.sheet(tag);
        return s ? s->buttonTitles() : std::vector<std::string>{};
    }
    static int indexOf(const std::vector<std::string> &v, const std::string &s) {
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == s) return static_cast<int>(i);
        return -1;
    }
};

// A file list screen as the viewers see it.
struct FakeFileList : platform::ui::ViewController, tarn::FileListOpener {
    int reloads = 0;
    std::vector<std::string> deleted;
    void reloadFileList() override { ++reloads; }
    void deleteFileFromTable(const std::string &path) override { deleted.push_back(path); }
};
