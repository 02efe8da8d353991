// A received-file notification posted from a transfer's thread while file
// lists come and go on the main thread: the rows reload on the main loop, and
// a list that is gone is never touched.

#include "Classes/ClientFile/FileListViewController.h"
#include "Classes/ServedPaths.h"
#include "platform/core/NotificationCenter.h"
#include "platform/fs/FileSystem.h"
#include "tests/Classes/viewer_fixture.h"

#include <atomic>
#include <thread>

using namespace platform::ui;
using namespace tarn;

TEST_F(ViewerScreen, ReceivedFileNotificationsFromAnotherThreadReachOnlyLiveLists) {
    const std::string folder = getMyStragePath() + "/recv";
    ASSERT_EQ(platform::fs::makeFolder(folder, true), 0);
    write_file(folder + "/a.txt", "a");
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    std::thread poster([&] {
        while (!stop && posted < 3000) {
            platform::NotificationCenter::defaultCenter().post(std::string(kSuccessReceivedFileNotification));
            ++posted;
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 100; ++round) {
        auto list = FileListViewController::create();
        list->setDirectory(folder);
        push(list);
        platform::RunLoop::main().runUntilIdle();
        EXPECT_EQ(list->tableView()->numberOfRows(0), 1);
        nav->popViewController(false);
        list.reset(); // gone while the thread may be posting
        platform::RunLoop::main().runUntilIdle();
    }
    stop = true;
    poster.join();
    platform::RunLoop::main().runUntilIdle();
    EXPECT_GT(posted.load(), 0);
}
