// Threads meeting the run loop and the notification centre.

#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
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
