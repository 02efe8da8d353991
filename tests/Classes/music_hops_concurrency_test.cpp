// Play-state notifications posted from other threads reach the music
// screens on the main loop, and never a screen that has gone.

#include "Classes/Audio/PlayMusicViewController.h"
#include "Classes/Audio/iPodPlayListViewController.h"
#include "music_screens_fixture.h"

#include <thread>

using namespace tarn;

namespace {

// The join means the posts have been made by the time this returns, so what is left to do waits on
// the main loop and cannot race the next check. It is also why the lambda may capture the
// arguments by reference.
void postFrom(const std::string &name, int times) {
    std::thread poster([&] {
        for (int i = 0; i < times; ++i) platform::NotificationCenter::defaultCenter().post(name);
    });
    poster.join();
}

} // namespace

TEST_F(MusicScreens, FolderScreenHearsWorkerPostsOnTheMainLoopOnly) {
    addSound(musicDir + "/a.mp3", 1);
    writeEmptyTagCache();
    auto screen = PlayMusicViewController::create();
    push(screen);
    ASSERT_EQ(itemTitles(screen->toolbar())[1], "Play");
    postFrom(std::string(kUpdateUserInterfaceOnAudioQueueStateStopNotification), 1);
    EXPECT_EQ(itemTitles(screen->toolbar())[1], "Play") << "nothing happens off the main loop";
    driver.settle();
    EXPECT_EQ(itemTitles(screen->toolbar())[1], "Pause");

    // Posts racing the screen's end: the ones queued after it do nothing.
    std::thread poster([] {
        for (int i = 0; i < 200; ++i)
            platform::NotificationCenter::defaultCenter().post(
                std::string(kUpdateUserInterfaceOnAudioQueueStatePlayNotification));
    });
    // This runs while the poster may still be going, so some posts can find the screen alive and
    // others come during or after the pop.
    driver.settle();
    nav->popViewController(false);
    // The pop ends the stack's hold and this ends the test's own, so the screen can be destroyed
    // with posts still arriving.
    screen.reset();
    // Joined before the last settle, so that settle covers the whole 200 posts.
    poster.join();
    driver.settle();
    EXPECT_EQ(music->audioPlayer(), nullptr) << "no auto-play from a screen that has gone";
}

TEST_F(MusicScreens, SongScreenHearsWorkerPostsOnTheMainLoopOnly) {
    auto songs = iPodSongListViewController::create();
    songs->setPlayListNameString("none");
    push(songs);
    ASSERT_EQ(itemTitles(songs->toolbar())[1], "Play");
    // Three posts must leave the same title that one would.
    postFrom(std::string(kStatusChangedStopButton), 3);
    EXPECT_EQ(itemTitles(songs->toolbar())[1], "Play");
    driver.settle();
    EXPECT_EQ(itemTitles(songs->toolbar())[1], "Pause");
    // Two names alternate here with no settle before the pop, so posts for both handlers can
    // outlive the screen.
    std::thread poster([] {
        for (int i = 0; i < 200; ++i) {
            platform::NotificationCenter::defaultCenter().post(std::string(kStatusChangedPlayButton));
            platform::NotificationCenter::defaultCenter().post(std::string(kiPodPlayerPlayItemChanged));
        }
    });
    nav->popViewController(false);
    songs.reset();
    poster.join();
    driver.settle();
}
