#pragma once
// What a test driving the app's screens starts from: a fresh home holding
// the preferences and the secure store, the phone idiom, every screen
// registered, the main loop on this thread under a manual clock, and a fresh
// application with no screen up. Each test's fixture adds its own set-up
// after SetUp() and cleans up in its own TearDown().

#include "Classes/AppScreens.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "platform/ui/ViewController.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

struct ScreenFixture : ::testing::Test {
    TempDir home;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::ui::Driver driver;
    std::shared_ptr<platform::ui::NavigationController> nav;

    void SetUp() override {
        platform::AppPaths::setHome(home.path);
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        tarn::registerAppScreens();
        platform::RunLoop::main().setClock(clock);
        platform::RunLoop::main().adoptCurrentThread();
        platform::ui::Application::shared().reset();
    }

    // Pushes screen, unanimated, on a new navigation controller over an
    // empty root, and lets it settle.
    void show(std::shared_ptr<platform::ui::ViewController> screen) {
        nav = std::make_shared<platform::ui::NavigationController>(std::make_shared<platform::ui::ViewController>());
        platform::ui::Application::shared().setRootViewController(nav);
        nav->pushViewController(std::move(screen), false);
        driver.settle();
    }

    // Runs the main loop until done() holds, for answers from a double on
    // another thread, or a hang guard of 20 s.
    template <class F> void runUntil(F done) {
        for (int i = 0; i < 4000 && !done(); ++i) {
            platform::RunLoop::main().runUntilIdle();
            ::usleep(5000);
        }
    }
};
