// The music search screen against the scripted HTTP(S) double of
// tools/http_double, started here on loopback: replies that must be refused,
// and downloads that must leave the music folder as it was unless a whole
// 2xx body came under a safe name.

#include "Classes/AppScreens.h"
#include "Classes/Media/MusicSearchViewController.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/json_peer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

using namespace platform::ui;
using namespace tarn;
using nlohmann::json;

namespace {

const std::string kDouble = std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py";

// Text is joined in as it stands, so a name or address holding "&" or "<" would have to be escaped
// by the caller.
std::string reply(const std::vector<std::pair<std::string, std::string>> &songs) {
    std::string r = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><result><count>" + std::to_string(songs.size()) +
                    "</count>";
    for (const auto &[address, name] : songs)
        r += "<url><encode>" + address + "</encode><decode>" + name + "</decode></url>";
    return r + "</result>";
}

// The parameter chooses the transport, so each test runs once over HTTP and once over HTTPS. A
// test calls serve() first, which starts the double and opens the screen, then search() to fill
// the list, then download() or the driver to act on a row.
struct MusicSearch : ::testing::TestWithParam<bool> {
    TempDir home, certs;
    std::unique_ptr<JsonPeer> peer;
    std::shared_ptr<NavigationController> nav;
    std::shared_ptr<MusicSearchViewController> screen;
    Driver driver;
    std::string base;

    void SetUp() override {
        platform::AppPaths::setHome(home.path);
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        registerAppScreens();
        // A real clock, because answers come over sockets from another process and the stall limit
        // has to run out in real time.
        platform::RunLoop::main().setClock(std::make_shared<platform::SteadyClock>());
        platform::RunLoop::main().adoptCurrentThread();
        Application::shared().reset();
        platform::fs::makeFolder(getMusicDirPath(), true);
    }
    // The screens go first and the loop then runs what they left queued, while the double still
    // exists. The HTTP client is shared by the whole process, so its CA file and stall limit are
    // put back here even when a test ends early on a failed assertion.
    void TearDown() override {
        screen.reset();
        nav.reset();
        Application::shared().reset();
        platform::RunLoop::main().runUntilIdle();
        peer.reset();
        platform::net::HttpClient::shared().setCAFile("");
        platform::net::HttpClient::shared().setStallTimeoutMs(30000);
        platform::AppPaths::setHome("");
    }

    bool tls() const { return GetParam(); }
    // Can be called again within a test: it then replaces the double, the screen and the
    // navigation stack. The service address and the CA file are set before the screen exists, so
    // no search can start with the old ones.
    void serve(json routes) {
        peer = std::make_unique<JsonPeer>(kDouble, certs.path, json{{"tls", tls()}, {"routes", routes}});
        ASSERT_TRUE(peer->ok());
        base = std::string(tls() ? "https://localhost:" : "http://127.0.0.1:") +
               std::to_string(peer->ready()["port"].get<int>());
        if (tls()) platform::net::HttpClient::shared().setCAFile(peer->ready()["ca"].get<std::string>());
        Settings::shared().setString(music_search_urlKey, base);
        screen = MusicSearchViewController::create();
        nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
        Application::shared().setRootViewController(nav);
        nav->pushViewController(screen, false);
        driver.settle();
    }
    template <class F> bool until(F cond) { return pumpUntil(cond); }
    // The indicator going off marks the end of a search, whether songs came or not, so the list
    // and the alert can be checked as soon as this returns.
    void search(const std::string &title) {
        screen->searchMusic(title);
        ASSERT_TRUE(until([&] { return !screen->networkActivityIndicatorVisible(); }));
    }
    // Taps the row and Download; the saved path or "" when nothing was saved.
    // A failure's alert is kept in failure (its message) and closed.
    std::optional<std::string> failure;
    std::string download(int row) {
        failure.reset();
        // The callback reports a failure as "", so an empty string cannot also mean "not ended
        // yet". "-" stands for that, and it comes back to the caller if the wait runs out, where
        // it matches neither a saved path nor a failure.
        std::string saved = "-";
        screen->downloadDidEnd = [&](const std::string &path) { saved = path; };
        auto *table = driver.findAs<TableView>("songListTable");
        EXPECT_TRUE(table);
        if (!table) return saved;
        table->selectRow({0, row});
        // Selecting the row only raises the question. Button 1 starts the download and button 0
        // cancels it.
        EXPECT_TRUE(driver.alertButton(MusicSearchViewController::kDownloadTag, 1));
        EXPECT_TRUE(until([&] { return saved != "-"; }));
        // Looked for only after the download has ended. Closing the alert clears the way for the
        // next row, and an alert with another title is left alone.
        if (AlertView *a = Application::shared().topAlert(); a && a->title == localized("Failed")) {
            failure = a->message;
            a->clickButton(0);
            driver.settle();
        }
        return saved;
    }
    // Takes a snapshot of names and bytes. Comparing two of them shows a changed file as well as a
    // partial one left under some other name.
    std::map<std::string, std::string> musicFolder() {
        std::map<std::string, std::string> files;
        std::vector<std::string> names;
        platform::fs::list(getMusicDirPath(), names);
        for (const auto &n : names) {
            std::string bytes;
            platform::fs::readFile(getMusicDirPath() + "/" + n, bytes);
            files[n] = bytes;
        }
        return files;
    }
};

TEST_P(MusicSearch, TitleIsEncodedAndSongsAreListedDecoded) {
    serve({{"/x", {{"body", reply({{"http://h/a/x.mp3", "Song%20One.mp3"}, {"http://h/b/y.mp3", "%E6%B5%B7.mp3"}})}}}});
    // One title covers three cases: "&" becomes %26, the blank becomes %20, and the typed escapes
    // are decoded and encoded once, so they arrive as typed.
    search("rock&roll %E6%B5%B7");
    const auto request = peer->wait("request");
    EXPECT_EQ(request["path"], "/x?op=12&count=1&title=rock%26roll%20%E6%B5%B7");
    ASSERT_EQ(screen->xmlArray().size(), 2u);
    // The screen's title keeps the text as typed, while the rows show decoded names.
    EXPECT_EQ(screen->title.get(), "rock&roll %E6%B5%B7");
    EXPECT_FALSE(driver.alert(MusicSearchViewController::kNotFoundTag));
    EXPECT_NE(driver.find("Song One.mp3"), nullptr);
    EXPECT_NE(driver.find("\xE6\xB5\xB7.mp3"), nullptr);
}

TEST_P(MusicSearch, RefusedRepliesEmptyTheListAndSayNoSongs) {
    // Most of these carry something that a looser reader would list. The error page holds a
    // perfectly good reply, so its status 500 alone must refuse it, and the oversize body is twice
    // the 1 MiB limit.
    struct Row {
        const char *name;
        json route;
    } rows[] = {
        {"entities", {{"body", "<!DOCTYPE result [<!ENTITY e \"http://h/a/x.mp3\">]><result><url><a>&e;</a>"
                               "<b>x.mp3</b></url></result>"}}},
        {"external DTD", {{"body", "<!DOCTYPE result SYSTEM \"http://127.0.0.1:9/r.dtd\"><result><url><a>http://h/x"
                                   "</a><b>x.mp3</b></url></result>"}}},
        {"not XML", {{"body", "Service Unavailable"}}},
        {"oversize", {{"body_size", 2 * 1024 * 1024}}},
        {"error page", {{"status", 500}, {"body", reply({{"http://h/a/x.mp3", "x.mp3"}})}}},
    };
    for (const auto &row : rows) {
        serve({{"/x", row.route}});
        search("a");
        EXPECT_TRUE(screen->xmlArray().empty()) << row.name;
        EXPECT_TRUE(driver.alert(MusicSearchViewController::kNotFoundTag)) << row.name;
        EXPECT_EQ(musicFolder().size(), 0u) << row.name;
        // Closed so that the alert found for the next row can only be that row's own.
        driver.alertButton(MusicSearchViewController::kNotFoundTag, 0);
    }
}

TEST_P(MusicSearch, DownloadsSaveOnlyWholeAnswersUnderSafeNames) {
    // The double's body_size pattern: bytes 0..255 over and over.
    std::string song(200000, '\0');
    for (size_t i = 0; i < song.size(); ++i) song[i] = char(i & 255);
    // The order must match the songs in the search reply below, because a row's place here is the
    // list row that gets tapped.
    struct Row {
        const char *row;      // the name the list shows
        const char *saved;    // "" when the folder must stay as it was
        const char *why;
    } rows[] = {
        {"a/b", "b", "a name with a slash keeps its last component"},
        {"keep.mp3", "keep.mp3", "an existing file is replaced"},
        {"..", "", "decodes to .."},
        {"", "", "decodes to nothing"},
        {"missing.mp3", "", "a 404 body is not a song"},
        {"short.mp3", "", "a body cut short"},
        {"moved.mp3", "", "a redirect to file: is not followed"},
    };
    // The songs come from a second double; the search reply names its address.
    TempDir songCerts;
    // Routes are keyed by the encoded path, so "a%2Fb" must be asked for with its escape intact.
    // The short song promises 100000 bytes and stops after 1000. The ".." and empty names have no
    // route.
    JsonPeer songsPeer(kDouble, songCerts.path,
                       json{{"tls", tls()},
                            {"routes",
                             {{"/songs/a%2Fb", {{"body_size", song.size()}}},
                              {"/songs/keep.mp3", {{"body_size", song.size()}}},
                              {"/songs/missing.mp3", {{"status", 404}, {"body", "Not Found"}}},
                              {"/songs/short.mp3", {{"body_size", 100000}, {"cut_after", 1000}}},
                              {"/songs/moved.mp3", {{"redirect", "file:///etc/passwd"}}}}}});
    ASSERT_TRUE(songsPeer.ok());
    const std::string songs = std::string(tls() ? "https://localhost:" : "http://127.0.0.1:") +
                              std::to_string(songsPeer.ready()["port"].get<int>()) + "/songs/";
    // The "o" at the end of each address is a placeholder: the download address swaps it for the
    // song's name, so ".../songs/o" with "keep.mp3" becomes ".../songs/keep.mp3".
    serve({{"/x", {{"body", reply({{songs + "o", "a%2Fb"}, {songs + "o", "keep.mp3"}, {songs + "o", "%2E%2E"},
                                   {songs + "o", ""}, {songs + "o", "missing.mp3"}, {songs + "o", "short.mp3"},
                                   {songs + "o", "moved.mp3"}})}}}});
    // Has to follow serve(), which sets the CA file to its own double's and would undo this. The
    // client is given a single path, so both certificates are joined in one file.
    if (tls()) {
        // Each double makes its own CA: trust both.
        std::string both, one;
        platform::fs::readFile(songsPeer.ready()["ca"].get<std::string>(), both);
        platform::fs::readFile(peer->ready()["ca"].get<std::string>(), one);
        ASSERT_EQ(platform::fs::writeAtomically(home.file("cas.pem"), both + one), 0);
        platform::net::HttpClient::shared().setCAFile(home.file("cas.pem"));
    }
    // Gives the replacing row something to replace, and the failing rows a file that must survive.
    ASSERT_EQ(platform::fs::writeAtomically(getMusicDirPath() + "/keep.mp3", "old"), 0);
    search("a");
    ASSERT_EQ(screen->xmlArray().size(), 7u);
    for (const auto &row : rows) {
        // Taken afresh for each row, because saved songs stay: by the third row the folder holds
        // both "b" and the new "keep.mp3".
        const auto before = musicFolder();
        const std::string saved = download(int(&row - rows));
        auto after = musicFolder();
        if (*row.saved) {
            EXPECT_EQ(saved, getMusicDirPath() + "/" + row.saved) << row.why;
            EXPECT_TRUE(after[row.saved] == song) << row.why;
            // The saved name is taken out of both snapshots and what remains must be equal. For
            // "b" the earlier snapshot has nothing to erase; for "keep.mp3" the old and new
            // contents both go.
            after.erase(row.saved);
            auto rest = before;
            rest.erase(row.saved);
            EXPECT_TRUE(after == rest) << row.why;
            EXPECT_EQ(failure, std::nullopt) << row.why;
        } else {
            EXPECT_EQ(saved, "") << row.why;
            EXPECT_TRUE(failure.has_value()) << row.why << ": a failure says so";
            EXPECT_TRUE(after == before) << row.why;
        }
        // Checked after failures as well, since a download still marked as running would carry
        // over into the next row.
        EXPECT_FALSE(screen->isDownloading());
        EXPECT_FALSE(screen->alerts().progressAlert) << "the progress alert closes: " << row.why;
    }
}

TEST_P(MusicSearch, AStalledDownloadSaysSoAndLeavesTheFolderAlone) {
    TempDir songCerts;
    // 5000 of the 100000 bytes arrive and then the body stops. Unlike the short body above,
    // nothing ends the transfer but the client's own stall limit.
    JsonPeer songsPeer(kDouble, songCerts.path,
                       json{{"tls", tls()}, {"routes", {{"/songs/stops.mp3", {{"body_size", 100000}, {"stall_after", 5000}}}}}});
    ASSERT_TRUE(songsPeer.ok());
    const std::string songs = std::string(tls() ? "https://localhost:" : "http://127.0.0.1:") +
                              std::to_string(songsPeer.ready()["port"].get<int>()) + "/songs/";
    serve({{"/x", {{"body", reply({{songs + "o", "stops.mp3"}})}}}});
    // Joined after serve() for the same reason as in the test above: serve() leaves only the
    // search double's certificate in place.
    if (tls()) {
        std::string both, one;
        platform::fs::readFile(songsPeer.ready()["ca"].get<std::string>(), both);
        platform::fs::readFile(peer->ready()["ca"].get<std::string>(), one);
        ASSERT_EQ(platform::fs::writeAtomically(home.file("cas.pem"), both + one), 0);
        platform::net::HttpClient::shared().setCAFile(home.file("cas.pem"));
    }
    // Must be set before the download starts, so that the limit applies to it.
    platform::net::HttpClient::shared().setStallTimeoutMs(1000); // the half minute, shortened
    search("a");
    ASSERT_EQ(screen->xmlArray().size(), 1u);
    const auto before = musicFolder();
    EXPECT_EQ(download(0), "");
    platform::net::HttpClient::shared().setStallTimeoutMs(30000);
    // The alert's message is the song's name, which tells the user which download failed.
    EXPECT_EQ(failure, std::optional<std::string>("stops.mp3"));
    EXPECT_TRUE(musicFolder() == before);
    EXPECT_FALSE(screen->alerts().progressAlert);
}

TEST_P(MusicSearch, CancelDropsThePendingDownload) {
    // Nothing needs to listen at this address: it is only held while the question is open and then
    // dropped.
    serve({{"/x", {{"body", reply({{"http://127.0.0.1:9/a/x.mp3", "x.mp3"}})}}}});
    search("a");
    ASSERT_TRUE(driver.selectRow("x.mp3"));
    // The tap stores the address before the question is answered, so Cancel has to clear it as
    // well as close the alert.
    EXPECT_FALSE(screen->downloadFileURL().empty());
    ASSERT_TRUE(driver.alertButton(MusicSearchViewController::kDownloadTag, 0));
    EXPECT_TRUE(screen->downloadFileURL().empty()) << "a later alert cannot start it";
    EXPECT_FALSE(screen->isDownloading());
}

// The names make a failing run show its transport: false is "Http" and true is "Https".
INSTANTIATE_TEST_SUITE_P(Transports, MusicSearch, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Https" : "Http"; });

} // namespace
