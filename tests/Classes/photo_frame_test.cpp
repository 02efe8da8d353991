// The photo frame under a manual clock over real Pictures and Music folders,
// its file player replaced by a recording fake, and its settings screen.

#include "Classes/AppScreens.h"
#include "Classes/Media/PhotoFrameViewController.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/fs/FileSystem.h"
#include "platform/media/Image.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform::ui;
using namespace tarn;

namespace {

std::string pngBytes() {
    platform::media::Image image;
    image.width = 4;
    image.height = 2;
    // Four bytes for each of the 4 x 2 pixels, 32 in all. Should encoding fail, the helper returns
    // no bytes, and a file written from them would not decode as a picture.
    image.rgba.assign(4 * 2 * 4, 0x80);
    return image.pngBytes().value_or("");
}

// Keeps the paths in the order they were asked for. Recording a song does not set playing: the
// test alone decides what isPlaying answers, and so whether the frame finds music already running.
struct FakePlayer {
    std::mutex mutex;
    std::vector<std::string> played;
    int stops = 0;
    bool playing = false;
};

struct PhotoFrame : ::testing::Test {
    TempDir home;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<NavigationController> nav;
    std::shared_ptr<PhotoFrameViewController> frame;
    FakePlayer player;
    std::string pictures, music;

    void SetUp() override {
        // The home is set before the Pictures and Music paths are asked for, so that both lie in
        // this test's temporary folder. The settings and the secure store are opened there too,
        // which keeps a switch set by one test from reaching the next.
        platform::AppPaths::setHome(home.path);
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        registerAppScreens();
        // The loop takes its time from the manual clock and treats the test's thread as its own,
        // so ticks and posted work run only inside calls the test makes.
        platform::RunLoop::main().setClock(clock);
        platform::RunLoop::main().adoptCurrentThread();
        Application::shared().reset();
        pictures = getSpecialDirPath("Pictures");
        music = getSpecialDirPath("Music");
        platform::fs::makeFolder(pictures, true);
        platform::fs::makeFolder(music, true);
        // A reference to the one player shared by the process. The hooks capture this fixture, so
        // TearDown has to empty them before it goes.
        auto &p = photoFrameMusicPlayer();
        p.isPlaying = [this] { return player.playing; };
        p.playMusicFile = [this](const std::string &path) {
            std::lock_guard lock(player.mutex);
            player.played.push_back(path);
        };
        p.stopMusicFile = [this] { ++player.stops; };
    }
    void TearDown() override {
        // Comes first because settleDecode() asks the frame whether it is decoding and does
        // nothing once the frame is reset.
        settleDecode(); // no decode outlives the test
        frame.reset();
        nav.reset();
        Application::shared().reset();
        // Lets 20 seconds pass, more than four picture intervals, while the fake player is still
        // in place. Whatever is left on the loop runs now and not after the hooks have been
        // emptied.
        platform::RunLoop::main().advance(20000);
        photoFrameMusicPlayer() = {};
        platform::AppPaths::setHome("");
    }

    void addPictures(int n) {
        for (int i = 0; i < n; ++i) writeFile(pictures + "/p" + std::to_string(i) + ".png", pngBytes());
    }
    static void writeFile(const std::string &path, const std::string &bytes) {
        ASSERT_EQ(platform::fs::writeAtomically(path, bytes), 0);
    }
    // Gives full paths in the order listRecursive reports them. The tests index into this list
    // rather than assume that p0.png comes first, since the frame goes by the order of the folder.
    std::vector<std::string> listing(const std::string &folder) {
        std::vector<std::string> rel, out;
        platform::fs::listRecursive(folder, rel);
        for (auto &r : rel) out.push_back(folder + "/" + r);
        return out;
    }
    void show() {
        frame = PhotoFrameViewController::create();
        uint32_t draw = 0;
        // Replaces chance by 0, 1, 2 and so on, counted from each show(). It is set before the
        // frame is pushed, so the first tick already draws from it.
        frame->random = [draw]() mutable { return draw++; };
        // An empty controller lies at the bottom, so that leave() has something to return to when
        // it pops the frame.
        nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
        Application::shared().setRootViewController(nav);
        nav->pushViewController(frame, false);
        platform::RunLoop::main().runUntilIdle();
    }
    void leave() {
        // Takes the frame off the stack, but the fixture still holds it, so a test can go on
        // asking for its ticks and state after the screen has gone.
        nav->popViewController(false);
        platform::RunLoop::main().runUntilIdle();
    }
    // Moves the clock to ms a tenth of a second at a time, letting each
    // tick's decode (on a worker) come back before time moves on.
    void at(int64_t ms) {
        // The last step is cut to fit: from 200 to 4499 there are 42 steps of 100 and one of 99,
        // so the tick due at 4500 does not come early. A time already passed does nothing.
        while (clock->nowMs() < ms) {
            platform::RunLoop::main().advance(std::min<int64_t>(100, ms - clock->nowMs()));
            settleDecode();
        }
    }
    void settleDecode() {
        if (frame) {
            ASSERT_TRUE(pumpUntil([this] { return !frame->decoding(); }));
        }
    }
};

// A decoder that records what it was asked for and on which thread, and
// holds each call until the test opens it.
struct HeldDecoder {
    std::mutex mutex;
    std::condition_variable changed;
    // Open from the start, so without hold() the decoder records its calls and lets them through.
    bool open = true;
    std::vector<std::string> paths;
    std::vector<std::thread::id> threads;
    int waiting = 0;

    // The returned function owns a share of the decoder, so the mutex and the condition stay alive
    // for a worker that is still inside a call.
    PhotoFrameViewController::Decoder decoder(std::shared_ptr<HeldDecoder> self) {
        return [self](const std::string &path, int limit, platform::media::Image &out) {
            {
                // Held for the recording and the wait only. The block ends before the picture is
                // loaded, so taken() and release() are not kept waiting by a slow decode.
                std::unique_lock lock(self->mutex);
                self->paths.push_back(path);
                self->threads.push_back(std::this_thread::get_id());
                ++self->waiting;
                // One condition variable serves both directions: this wakes the test in
                // waitForCaller(), and release() wakes the worker. As the two wait for different
                // things, both sides use notify_all.
                self->changed.notify_all();
                self->changed.wait(lock, [&] { return self->open; });
                --self->waiting;
            }
            return platform::media::loadPictureFitting(path, limit, limit, out);
        };
    }
    void hold() {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool waitForCaller() {
        // Useful only after hold(): an open decoder passes through without giving up the lock, so
        // waiting would never be seen above 0. The limit of 60 seconds turns a decode that never
        // comes into a failure instead of a hang.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting > 0; });
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        // A vector that was moved from has no promised contents, so it is cleared explicitly. Each
        // call thus returns only the paths asked for since the one before.
        auto out = std::move(paths);
        paths.clear();
        return out;
    }
};

TEST_F(PhotoFrame, TicksAtAFifthOfASecondThenEveryFourAndAHalf) {
    addPictures(3);
    clock->set(0);
    show();
    const auto entries = listing(pictures);
    EXPECT_TRUE(frame->activityShown()) << "the spinner shows until the first picture";
    EXPECT_TRUE(frame->statusBarHidden());
    EXPECT_TRUE(frame->statusView()->hidden);
    // Each tick is checked on both sides of its due time. With three entries, tick n leaves entry
    // (n - 1) % 3 for entry n % 3: tick 3 goes from 2 back to 0. The first tick comes at 200, the
    // others at multiples of 4500 counted from the start, not from the first tick.
    struct Row {
        int64_t at;
        int ticks;
        size_t current, next;
    } rows[] = {
        {199, 0, 0, 0}, {200, 1, 0, 1}, {4499, 1, 0, 1}, {4500, 2, 1, 2}, {8999, 2, 1, 2}, {9000, 3, 2, 0},
    };
    for (const auto &row : rows) {
        at(row.at);
        ASSERT_EQ(frame->ticks(), row.ticks) << "at " << row.at << " ms";
        if (row.ticks == 0) continue;
        EXPECT_EQ(frame->currentPath(), entries[row.current]) << "at " << row.at;
        EXPECT_EQ(frame->nextPath(), entries[row.next]) << "at " << row.at;
        EXPECT_FALSE(frame->activityShown());
        EXPECT_EQ(frame->picCount(), row.ticks);
        EXPECT_TRUE(frame->imageView1()->hasPicture()) << "the picture on display";
        EXPECT_FALSE(frame->imageView1()->hidden);
        EXPECT_TRUE(frame->imageView2()->hidden);
    }
}

// However slow a picture is to decode, the main loop goes on: the decode
// runs on a worker while a finger on the frame is answered.
TEST_F(PhotoFrame, PicturesAreDecodedOnAWorkerWhileTheScreenAnswers) {
    addPictures(2);
    auto held = std::make_shared<HeldDecoder>();
    held->hold();
    show();
    // Put in after show() but before time moves, so it is in place for the first tick.
    frame->decode = held->decoder(held);
    // The clock is advanced directly and not through at(), which would wait for the held decode to
    // come back and never get there.
    platform::RunLoop::main().advance(200);
    ASSERT_TRUE(held->waitForCaller()) << "the tick hands its decode on";
    EXPECT_TRUE(frame->decoding());
    EXPECT_FALSE(frame->imageView1()->hasPicture()) << "nothing is shown before the decode is back";
    Driver driver;
    ASSERT_TRUE(driver.tap("imageView1"));
    EXPECT_FALSE(nav->navigationBar()->hidden) << "the tap was handled while the decode was held";
    // Brings the time to 4700, past the tick due at 4500. The count stays at 1 because the first
    // decode is still out.
    platform::RunLoop::main().advance(4500);
    EXPECT_EQ(frame->ticks(), 1) << "a tick during a held decode starts no second one";
    held->release();
    settleDecode();
    EXPECT_TRUE(frame->imageView1()->hasPicture());
    std::lock_guard lock(held->mutex);
    ASSERT_FALSE(held->threads.empty());
    for (auto id : held->threads) EXPECT_NE(id, std::this_thread::get_id()) << "never on the main loop";
}

// The picture on display is not decoded again: a tick decodes the one coming
// in, and only the first tick also draws the one it leaves.
TEST_F(PhotoFrame, EachTickDecodesOnlyTheIncomingPicture) {
    addPictures(3);
    const auto entries = listing(pictures);
    auto held = std::make_shared<HeldDecoder>();
    show();
    frame->decode = held->decoder(held);
    // The first tick moves from entry 0 to entry 1 and decodes the incoming one first. At 4500
    // only entry 2 is new, and at 9000 entry 0 is decoded a second time, because it is no longer
    // the picture on display.
    struct Row {
        int64_t at;
        std::vector<std::string> decoded;
        const char *why;
    } rows[] = {
        {200, {entries[1], entries[0]}, "the first tick draws both"},
        {4500, {entries[2]}, "then only the incoming one"},
        {9000, {entries[0]}, "wrapping to the first entry"},
    };
    for (const auto &row : rows) {
        at(row.at);
        EXPECT_EQ(held->taken(), row.decoded) << row.why;
    }
}

// A file in the folder that is no picture (or past the pixel cap) is shown
// as an empty frame, without stopping the show.
TEST_F(PhotoFrame, AFileThatIsNoPictureShowsAnEmptyFrameAndTheShowGoesOn) {
    writeFile(pictures + "/a.png", pngBytes());
    writeFile(pictures + "/b.png", "plain text, not a picture");
    const auto entries = listing(pictures);
    show();
    at(200);
    ASSERT_EQ(frame->ticks(), 1);
    // The first tick brings in entry 1 and the second wraps to entry 0. Whichever way the folder
    // lists the two files, exactly one of the two ticks must show a picture.
    const bool firstIsPicture = entries[1] == pictures + "/a.png";
    EXPECT_EQ(frame->imageView1()->hasPicture(), firstIsPicture);
    at(4500);
    EXPECT_EQ(frame->ticks(), 2);
    EXPECT_EQ(frame->imageView1()->hasPicture(), !firstIsPicture);
    EXPECT_TRUE(frame->slideshowRunning());
}

// Two numbers are drawn for a tick, the first for the transition and the second for the direction,
// each wrapped to four choices: 4 gives choice 0 again, 5 gives 1, and 7 gives 3, the fade.
TEST_F(PhotoFrame, TransitionsAreDrawnFromTheGenerator) {
    addPictures(2);
    show();
    at(200); // draws 0 then 1: move-in from the right
    EXPECT_EQ(frame->lastTransition(), FrameTransition::MoveIn);
    EXPECT_EQ(frame->lastDirection(), FrameDirection::FromRight);
    at(4500); // draws 2 then 3: reveal from the bottom
    EXPECT_EQ(frame->lastTransition(), FrameTransition::Reveal);
    EXPECT_EQ(frame->lastDirection(), FrameDirection::FromBottom);
    at(9000); // draw 4 wraps to move-in, draw 5 from the right
    EXPECT_EQ(frame->lastTransition(), FrameTransition::MoveIn);
    EXPECT_EQ(frame->lastDirection(), FrameDirection::FromRight);
    frame->random = [] { return 7u; }; // fade: no direction is drawn
    at(13500);
    EXPECT_EQ(frame->lastTransition(), FrameTransition::Fade);
    EXPECT_EQ(frame->lastDirection(), FrameDirection::None);
}

TEST_F(PhotoFrame, AShrunkenFolderWrapsToItsFirstEntry) {
    addPictures(3);
    show();
    at(4500);
    ASSERT_EQ(frame->picCount(), 2);
    // Two ticks have run, so the next index is 2. Removing the first two entries leaves one file,
    // for which 2 is past the end; the third tick must start over at 0 and have that file as both
    // current and next.
    const auto before = listing(pictures);
    std::filesystem::remove(before[0]);
    std::filesystem::remove(before[1]);
    at(9000);
    EXPECT_EQ(frame->ticks(), 3) << "an index past the end of the folder starts again at 0";
    EXPECT_EQ(frame->currentPath(), before[2]);
    EXPECT_EQ(frame->nextPath(), before[2]) << "a single picture moves to itself";
    EXPECT_TRUE(frame->slideshowRunning());
}

TEST_F(PhotoFrame, ASubFolderEndsTheShowAndTheLastPictureStays) {
    addPictures(1);
    platform::fs::makeFolder(pictures + "/album", false);
    writeFile(pictures + "/album/inner.png", pngBytes());
    show();
    // Whatever the order, some tick reaches the sub-folder within three.
    at(200 + 4500 * 2);
    EXPECT_FALSE(frame->slideshowRunning());
    const int ticks = frame->ticks();
    EXPECT_LT(ticks, 3);
    // Six more ticks, at 13500 to 36000, would have been due by now had the show gone on.
    at(40000);
    EXPECT_EQ(frame->ticks(), ticks) << "no tick after the show stopped";
}

TEST_F(PhotoFrame, EmptyFolderLeavesAStillScreen) {
    // No time is advanced: with nothing to show, the spinner is off and the show is over as soon
    // as the screen has loaded.
    show();
    EXPECT_FALSE(frame->slideshowRunning());
    EXPECT_FALSE(frame->activityShown());
}

TEST_F(PhotoFrame, TwoSongsAlternateAndLeavingStopsMusicAndPictures) {
    Settings::shared().setBool(use_playMusicWithPhotoFrameKey, true);
    addPictures(2);
    writeFile(music + "/a.mp3", "a");
    writeFile(music + "/b.mp3", "b");
    const auto songs = listing(music);
    show();
    ASSERT_EQ(player.played, std::vector<std::string>{songs[0]});
    // The player reports its stop from its own thread.
    for (int i = 0; i < 3; ++i) {
        // Joining the thread makes sure that the notification has been posted before the loop
        // runs, and the loop then starts the next song. Three stops after songs[0] give songs[1],
        // songs[0] and songs[1].
        std::thread([] {
            platform::NotificationCenter::defaultCenter().post(
                std::string(kUpdateUserInterfaceOnAudioQueueStatePlayNotification));
        }).join();
        platform::RunLoop::main().runUntilIdle();
    }
    EXPECT_EQ(player.played, (std::vector<std::string>{songs[0], songs[1], songs[0], songs[1]}));
    at(200);
    EXPECT_EQ(frame->ticks(), 1);
    leave();
    EXPECT_EQ(player.stops, 1);
    EXPECT_FALSE(frame->slideshowRunning());
    platform::NotificationCenter::defaultCenter().post(std::string(kUpdateUserInterfaceOnAudioQueueStatePlayNotification));
    platform::RunLoop::main().runUntilIdle();
    // Long enough for the ticks due at 4500, 9000, 13500 and 18000, none of which may come once
    // the screen has been left.
    at(20000);
    EXPECT_EQ(player.played.size(), 4u) << "a stop after leaving starts nothing";
    EXPECT_EQ(frame->ticks(), 1) << "no picture after leaving";
}

TEST_F(PhotoFrame, MusicOnlyStartsItsLoopWhenAskedAndJoinsMusicAlreadyPlaying) {
    writeFile(music + "/a.mp3", "a");
    writeFile(music + "/b.mp3", "b");
    const auto songs = listing(music);
    struct Row {
        bool setting, alreadyPlaying;
        std::vector<std::string> atLoad, afterStop;
        const char *why;
    } rows[] = {
        {false, false, {}, {}, "setting off: another screen's music is not continued"},
        {true, false, {songs[0]}, {songs[0], songs[1]}, "setting on: entry 0, then entry 1"},
        {true, true, {}, {songs[1]}, "music already playing: the loop joins with entry 1"},
    };
    for (const auto &row : rows) {
        // The setting and the player's state are put in place before show(), because the frame
        // decides at load whether to start a song.
        Settings::shared().setBool(use_playMusicWithPhotoFrameKey, row.setting);
        player.played.clear();
        player.playing = row.alreadyPlaying;
        show();
        EXPECT_EQ(player.played, row.atLoad) << row.why;
        platform::NotificationCenter::defaultCenter().post(
            std::string(kUpdateUserInterfaceOnAudioQueueStatePlayNotification));
        platform::RunLoop::main().runUntilIdle();
        EXPECT_EQ(player.played, row.afterStop) << row.why;
        // The frame of this row has to be gone before the next is shown, or both would answer the
        // same notification and the list of songs would no longer belong to one row.
        leave();
        frame.reset();
    }
}

TEST_F(PhotoFrame, UploadOverlayFollowsNotificationsFromOtherThreads) {
    show();
    auto post = [](std::string name, platform::UserInfo info) {
        // The thread is joined at once, so capturing the arguments by reference is sound, and the
        // post is complete when the helper returns. An overlay still hidden at that point shows
        // that the change waits for the main loop.
        std::thread([&] { platform::NotificationCenter::defaultCenter().post(name, info); }).join();
    };
    post(std::string(kViewImageStatusNotification), {{std::string(kViewImageStatusFileNameKey), std::string("photo.JPG")}});
    EXPECT_TRUE(frame->statusView()->hidden) << "changed only on the main loop";
    platform::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(frame->statusView()->hidden);
    EXPECT_EQ(frame->statusLabel()->text.get(), "Uploading photo.JPG...");
    post(std::string(kHideImageStatusNotification), {});
    platform::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(frame->statusView()->hidden);
    EXPECT_EQ(frame->statusLabel()->text.get(), "");

    // A notification on its way when the screen goes reaches nothing.
    post(std::string(kViewImageStatusNotification), {{std::string(kViewImageStatusFileNameKey), std::string("late.JPG")}});
    leave();
    // The fixture, the application's root and the navigation controller can each keep the screen
    // alive, so all three let go before the last notification is posted.
    frame.reset();
    Application::shared().reset();
    nav.reset();
    platform::RunLoop::main().runUntilIdle();
    post(std::string(kViewImageStatusNotification), {{std::string(kViewImageStatusFileNameKey), std::string("x.JPG")}});
    platform::RunLoop::main().runUntilIdle();
}

TEST_F(PhotoFrame, TouchesToggleTheBars) {
    show();
    EXPECT_TRUE(nav->navigationBar()->hidden);
    // The screen starts with its bars hidden; each touch flips the state, so the second brings
    // back the first condition.
    frame->touchesBegan();
    EXPECT_FALSE(frame->fullscreenFlg());
    EXPECT_FALSE(nav->navigationBar()->hidden);
    EXPECT_FALSE(frame->statusBarHidden());
    frame->touchesBegan();
    EXPECT_TRUE(nav->navigationBar()->hidden);
}

// A finger on the picture or on the upload overlay reaches the frame; with
// the bar hidden the frame covers the whole screen, overlay included.
TEST_F(PhotoFrame, AFingerOnTheFrameBringsBackTheBarAndTheFrameFillsTheScreen) {
    show();
    Driver driver;
    const Rect screen = Application::shared().window()->bounds();
    auto onScreen = [&](View &v) {
        // The view's origin is converted to window coordinates, since its own frame is relative to
        // its parent. Only the vertical extent is checked, the direction in which the navigation
        // bar takes space.
        const Point top = v.convertToWindow({0, 0});
        return top.y >= 0 && top.y + v.frame().height() <= screen.height();
    };
    EXPECT_EQ(frame->view()->frame().y(), 0);
    EXPECT_EQ(frame->view()->frame().height(), screen.height());
    ASSERT_TRUE(frame->statusView());
    EXPECT_TRUE(onScreen(*frame->statusView()));
    // Each pass taps twice, once to show the bar and once to hide it, so the second view starts
    // from the same state as the first.
    for (const char *where : {"imageView1", "imageView2"}) {
        SCOPED_TRACE(where);
        ASSERT_TRUE(driver.tap(where));
        EXPECT_FALSE(nav->navigationBar()->hidden);
        // The frame gives the bar its strip back.
        EXPECT_EQ(frame->view()->frame().y(), 44);
        ASSERT_TRUE(driver.tap(where));
        EXPECT_TRUE(nav->navigationBar()->hidden);
        EXPECT_EQ(frame->view()->frame().y(), 0);
    }
    // The overlay while a picture comes in.
    platform::NotificationCenter::defaultCenter().post(std::string(kViewImageStatusNotification),
                                                       {{std::string(kViewImageStatusFileNameKey), std::string("a.JPG")}});
    platform::RunLoop::main().runUntilIdle();
    ASSERT_TRUE(driver.tap("statusView"));
    EXPECT_FALSE(nav->navigationBar()->hidden);
    // The label lies on the overlay, and a tap on it must reach the frame as well: it hides the
    // bar that the tap on the overlay has just shown.
    EXPECT_TRUE(driver.tap("statusLabel"));
    EXPECT_TRUE(nav->navigationBar()->hidden);
}

TEST_F(PhotoFrame, SettingsSwitchStoresAtOnce) {
    auto pref = PhotoFramePrefViewController::create();
    nav = std::make_shared<NavigationController>(pref);
    Application::shared().setRootViewController(nav);
    platform::RunLoop::main().runUntilIdle();
    Driver driver;
    driver.settle();
    ASSERT_TRUE(pref->playMusicSwitch());
    // The preferences file is new for this test, so the switch shows the value used when nothing
    // has been stored.
    EXPECT_FALSE(pref->playMusicSwitch()->on);
    ASSERT_TRUE(driver.toggle("playMusicSwitch"));
    // Read straight after the toggle, without leaving the screen, so a switch that stored its
    // value only on closing would fail here.
    EXPECT_TRUE(Settings::shared().boolForKey(use_playMusicWithPhotoFrameKey));
    ASSERT_TRUE(driver.toggle("playMusicSwitch"));
    EXPECT_FALSE(Settings::shared().boolForKey(use_playMusicWithPhotoFrameKey));
}

} // namespace
