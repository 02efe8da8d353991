// Threads meeting the run loop and the notification centre.

#include "platform/core/Defaults.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform;

TEST(NotificationThreads, DeliveredOnThePostingThread) {
    NotificationCenter center;
    std::thread::id seenOn;
    int owner;
    center.addObserver(&owner, "kGetAccessConnectionNotification",
                       [&](const Notification &) { seenOn = std::this_thread::get_id(); });
    std::thread::id poster;
    std::thread t([&] {
        poster = std::this_thread::get_id();
        center.post("kGetAccessConnectionNotification");
    });
    t.join();
    EXPECT_EQ(seenOn, poster);
    EXPECT_NE(seenOn, std::this_thread::get_id());
}

TEST(NotificationThreads, PostsFromManyThreadsWhileObserversChange) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    int owner;
    center.addObserver(&owner, "n", [&](const Notification &) { calls++; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) center.post("n");
        });
    threads.emplace_back([&] {
        int other;
        for (int j = 0; j < 200; ++j) {
            center.addObserver(&other, "n", [](const Notification &) {});
            center.removeObserver(&other);
        }
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(calls.load(), 800);
}

TEST(RunLoopThreads, WorkPostedFromWorkersRunsOnTheLoopThreadInPostOrder) {
    auto clock = std::make_shared<ManualClock>();
    RunLoop loop(clock);
    std::vector<int> order;
    std::vector<std::thread::id> ranOn;
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            loop.post([&, i] {
                order.push_back(i);
                ranOn.push_back(std::this_thread::get_id());
            });
    });
    worker.join();
    loop.runUntilIdle();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(RunLoopThreads, RealLoopStopsWhenAskedFromAnotherThread) {
    RunLoop loop;
    std::atomic<bool> ran{false};
    loop.postAfter(1, [&] { ran = true; });
    std::thread stopper([&] { loop.post([&] { loop.postAfter(5, [&] { loop.stop(); }); }); });
    loop.run();
    stopper.join();
    EXPECT_TRUE(ran.load());
}

// Work handed to the main loop on an object's behalf runs only while the
// object lives: through its token, or through a weak reference.
TEST(HandOffs, WorkForAnObjectThatHasGoneIsDropped) {
    struct Target {
        int hits = 0;
        PostToken token;
    };
    struct Row {
        const char *what;
        bool weak, timer, destroyFirst;
        int expectHits;
    };
    const Row rows[] = {
        {"token, target alive", false, false, false, 1},
        {"token, target gone", false, false, true, 0},
        {"token timer, target gone", false, true, true, 0},
        {"token timer, target alive", false, true, false, 1},
        {"weak, target alive", true, false, false, 1},
        {"weak, target gone", true, false, true, 0},
        {"weak timer, target gone", true, true, true, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        auto clock = std::make_shared<ManualClock>();
        RunLoop loop(clock);
        int observed = 0; // hits seen by the work, outside the target
        auto target = std::make_shared<Target>();
        std::thread worker([&] {
            if (r.weak) {
                auto touch = [&observed](Target &t) { observed = ++t.hits; };
                if (r.timer) loop.postAfter(10, std::weak_ptr<Target>(target), touch);
                else loop.post(std::weak_ptr<Target>(target), touch);
            } else {
                Target *raw = target.get();
                auto touch = [raw, &observed] { observed = ++raw->hits; };
                if (r.timer) loop.postAfter(10, raw->token, touch);
                else loop.post(raw->token, touch);
            }
        });
        worker.join();
        if (r.destroyFirst) target.reset();
        loop.advance(20);
        EXPECT_EQ(observed, r.expectHits);
    }
}

// Destroying a token on another thread waits for its work that is running,
// so the owner's members are never freed under it.
TEST(HandOffs, DestroyingATokenWaitsForItsRunningWork) {
    RunLoop loop(std::make_shared<ManualClock>());
    auto token = std::make_unique<PostToken>();
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    bool finished = false; // plain on purpose: the token must order it
    loop.post(*token, [&] {
        started = true;
        while (!release) std::this_thread::yield();
        finished = true;
    });
    std::thread destroyer([&] {
        while (!started) std::this_thread::yield();
        release = true;
        token.reset();
        EXPECT_TRUE(finished);
    });
    loop.runUntilIdle();
    destroyer.join();
}

// Workers set defaults while the loop writes them: every value reaches the
// file, and the delayed write never races the sets.
TEST(DefaultsThreads, SetsFromWorkersWhileTheLoopWrites) {
    TempDir dir;
    const std::string file = dir.file("prefs.json");
    auto clock = std::make_shared<ManualClock>();
    RunLoop loop(clock);
    {
        Defaults d(file, loop);
        std::atomic<int> done{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w)
            workers.emplace_back([&, w] {
                for (int i = 0; i < 200; ++i) d.setInteger("w" + std::to_string(w) + "." + std::to_string(i), i);
                done++;
            });
        while (done.load() < 4) loop.advance(Defaults::kWriteDelayMs);
        for (auto &t : workers) t.join();
        loop.advance(Defaults::kWriteDelayMs);
        Defaults reread(file, loop);
        EXPECT_EQ(reread.keys().size(), 800u) << "everything set before the last delay is in the file";
    }
    EXPECT_EQ(Defaults(file, loop).integerForKey("w3.199"), 199);
}

// The registry's jobs: each is asked to stop, and cancelAndWait returns only
// once every job has ended, those started by jobs meanwhile included. A job
// waits for none of its own; a handle stops its job alone.
TEST(WorkerRegistry, CancelAndWaitStopsAndWaitsForEveryJob) {
    platform::Workers workers;
    std::atomic<int> ended{0};
    std::atomic<bool> childStarted{false};
    // Jobs that end only when asked (bounded, so that a failing registry
    // fails the test instead of hanging it).
    auto untilStopped = [&ended](std::stop_token stop) {
        for (int i = 0; i < 60000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop.stop_requested()) ++ended;
    };
    for (int i = 0; i < 4; ++i) workers.start(untilStopped);
    workers.start([&](std::stop_token stop) {
        workers.start(untilStopped);
        childStarted = true;
        untilStopped(stop);
    });
    while (!childStarted) std::this_thread::yield();
    EXPECT_EQ(workers.running(), 6u);
    workers.cancelAndWait();
    EXPECT_EQ(ended.load(), 6) << "every job saw the stop and ended before cancelAndWait returned";
    EXPECT_EQ(workers.running(), 0u);

    // A handle: its job alone stops; wait() from the job itself returns.
    std::atomic<int> others{0};
    auto other = workers.start([&others](std::stop_token stop) {
        for (int i = 0; i < 200 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!stop.stop_requested()) ++others;
    });
    platform::Workers::Handle self;
    std::mutex mutex;
    auto one = workers.start([&](std::stop_token stop) {
        platform::Workers::Handle mine;
        {
            std::lock_guard lock(mutex);
            mine = self;
        }
        mine.wait();
        untilStopped(stop);
    });
    {
        std::lock_guard lock(mutex);
        self = one;
    }
    one.requestStop();
    one.wait();
    EXPECT_TRUE(one.ended());
    EXPECT_EQ(ended.load(), 7);
    other.wait();
    EXPECT_EQ(others.load(), 1) << "the other job ran to its end";
    workers.wait();
}
