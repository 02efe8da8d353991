// Zip, unzip and download from the file list: archives written beside the
// item with the entries a person expects, an interrupted write that keeps
// the older archive, extraction on a worker under the waiting alert, the
// delete question only after a complete extraction, and downloads from a
// local HTTPS server that replace a file only with a whole 2xx body.

#include "Classes/ClientFile/FileListTransfers.h"
#include "Classes/ClientFile/ZipArchive.h"
#include "Classes/SettingsKeys.h"
#include "platform/net/HttpClient.h"
#include "tests/support/json_peer.h"
#include "tests/Classes/viewer_fixture.h"

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <mutex>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <climits>
#include <map>
#include <optional>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

// While `swap_at` names an archive path, looking at that path first puts a
// link to `swap_to` in the place of the zip's temporary file beside it: what
// another program could do between the archive's writing and its renaming.
std::mutex swap_lock;
// Both are guarded by swap_lock, because lstat can be called from worker threads as well as from
// the test. A match empties swap_at, so one setting gives one swap, and a test can tell that the
// swap took place by finding swap_at empty again.
std::string swap_at, swap_to;

// Being defined in the test program itself, this function is found before the C library's when a
// call to lstat is bound dynamically. With swap_at empty it only passes the call on.
extern "C" int lstat(const char *path, struct stat *st) {
    using lstat_fn = int (*)(const char *, struct stat *);
    // RTLD_NEXT asks for the next definition after this one, which is the real function; a plain
    // call to lstat here would come back to this function without end. The static is set once, on
    // the first call, even with several threads.
    static lstat_fn real = reinterpret_cast<lstat_fn>(dlsym(RTLD_NEXT, "lstat"));
    std::string at, to;
    {
        // The lock covers only the comparison and the taking of the names. Walking the folder may
        // call lstat again, and with the lock still held that call would wait for itself, as
        // std::mutex is not recursive.
        std::lock_guard<std::mutex> g(swap_lock);
        if (!swap_at.empty() && swap_at == path) {
            // at is empty before the swap, so swap_at is left empty, and later looks at the same
            // path go straight through.
            at.swap(swap_at);
            to = swap_to;
        }
    }
    if (!at.empty()) {
        const std::string folder = at.substr(0, at.rfind('/'));
        // For /x/doc.txt.zip the folder is /x and the prefix is ".doc.txt.zip.part". This has to
        // follow the name the zip code gives its temporary file; if that name changes, nothing is
        // swapped.
        const std::string prefix = "." + at.substr(at.rfind('/') + 1) + ".part";
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(folder, ec)) {
            // rfind with position 0 can match only at the start of the name, so this keeps just
            // the names that begin with the prefix.
            if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
            ::unlink(e.path().c_str());
            // With no link in place the test would go on without the condition it is about, and
            // this function has no way to report that to its caller, so the run stops.
            if (::symlink(to.c_str(), e.path().c_str()) != 0) std::abort();
        }
    }
    // The real call comes after the swap and looks at the archive, not at the link, so the caller
    // gets the older archive's true mode while its temporary file has already been exchanged.
    return real(path, st);
}

using namespace platform::ui;
using namespace tarn;
namespace fs = std::filesystem;

namespace {

using Entries = std::map<std::string, std::string>;

// Every entry of the archive with its content; nothing when it does not open.
std::optional<Entries> readArchive(const std::string &path) {
    unzFile z = unzOpen64(path.c_str());
    if (!z) {
        // minizip opens no archive without entries: read its end record.
        const std::string bytes = read_file(path);
        // An archive without entries is just the end record: a 4 byte signature and 18 bytes that
        // are zero when there are no entries and no comment, 22 in all. Other content that minizip
        // refuses counts as unreadable.
        if (bytes.size() == 22 && bytes.compare(0, 4, "PK\5\6") == 0 && bytes.find_first_not_of('\0', 4) == std::string::npos)
            return Entries{};
        return std::nullopt;
    }
    Entries out;
    for (int r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
        // minizip adds the closing NUL only when the name is shorter than the buffer, so entry
        // names in these tests have to stay under 512 bytes.
        char name[512];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        std::string data;
        if (unzOpenCurrentFile(z) == UNZ_OK) {
            char buf[4096];
            int n;
            while ((n = unzReadCurrentFile(z, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
            unzCloseCurrentFile(z);
        }
        // A folder entry such as "sub/" would be stored here as a name with empty content, so
        // comparing the map with the expected one also shows folder entries that should not be
        // there. Of two entries with one name the later stays.
        out[name] = data;
    }
    unzClose(z);
    return out;
}

// method: Z_DEFLATED, or 0 to store the bytes as they are.
void writeArchive(const std::string &path, const Entries &entries, int method = Z_DEFLATED) {
    // An ASSERT in this helper leaves only the helper: the test is marked as failed, but the
    // caller carries on with its next line.
    zipFile z = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr);
    // A std::map is walked in the byte order of its keys, whatever order the caller wrote them in.
    // That order is the order of the entries in the archive: "broken.zip" comes before "z.txt",
    // and "../up.txt" before "/abs.txt".
    for (auto &[name, data] : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                      method ? Z_DEFAULT_COMPRESSION : 0),
                  ZIP_OK);
        // Empty data skips the write but not the entry, which is still opened and closed and so is
        // listed with length zero.
        if (!data.empty()) zipWriteInFileInZip(z, data.data(), static_cast<unsigned>(data.size()));
        zipCloseFileInZip(z);
    }
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

// Names the temporary files still lying in the folder, found by ".part" anywhere in the name. It
// does not look into subfolders, and a test file with ".part" in its own name would be counted
// too.
std::vector<std::string> leftovers(const std::string &folder) {
    std::vector<std::string> out;
    for (auto &e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n.find(".part") != std::string::npos) out.push_back(n);
    }
    return out;
}

// Fixture with a FileListTransfers working on the temporary folder. The tests start work through
// transfers, let driver.settle() run what reaches the main loop, and then look at the alerts, the
// folder and relists, which counts the calls asking for the list to be read again.
struct Transfers : ViewerScreen {
    int relists = 0;
    std::shared_ptr<FileListTransfers> transfers;

    void SetUp() override {
        ViewerScreen::SetUp();
        transfers = FileListTransfers::create(files.path, [this] { ++relists; });
    }
    void TearDown() override {
        // The callback given to create holds this fixture, so the work is cancelled and the
        // reference dropped before the screen is taken down. transfers is null here when a test
        // has already let go of it.
        if (transfers) transfers->cancel();
        transfers.reset();
        ViewerScreen::TearDown();
    }
    // The worker hands its end to the main loop; this waits for the alert it
    // shows (bounded only so a broken build cannot hang the run).
    bool waitForAlert(int tag) {
        // Sixty thousand rounds of at least a millisecond give the worker a minute or more. The
        // sleep leaves it time to run, and settle has to be called in each round, as the alert
        // cannot appear while the main loop stands still.
        for (int i = 0; i < 60000; ++i) {
            driver.settle();
            if (driver.alert(tag)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Waits for either outcome, so that a test expecting success sees a failure at once instead of
    // waiting out the whole limit. The caller has to check which of the two alerts is up.
    void waitForEnd() {
        for (int i = 0; i < 60000; ++i) {
            driver.settle();
            if (driver.alert(kDeleteZipAlertTag) || driver.alert(kUnzipFailedAlertTag)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the extraction never ended";
    }
    // Taps an archive and answers the question with OK.
    void unzip(const std::string &archive) {
        transfers->unzipFileAlert(archive);
        driver.settle();
        auto *sheet = driver.sheet(kUnzipSheetTag);
        ASSERT_NE(sheet, nullptr);
        // The button is found by its localized title, so the order of the buttons on the sheet
        // does not matter. This returns without waiting for the extraction to end.
        ASSERT_TRUE(driver.alertButton(kUnzipSheetTag, indexOf(sheet->buttonTitles(), localized("OK"))));
    }
};

} // namespace

TEST_F(Transfers, ZipWritesTheArchiveBesideTheItemWithTheEntriesExpected) {
    // Lies beside the photos folder, not in it, so the bytes can get into that archive only
    // through link.txt.
    files.write("outside.txt", "target bytes");
    struct Row {
        const char *why;
        std::function<void(const std::string &root)> make;
        std::string item;    // relative to the folder
        std::string archive; // relative to the folder
        Entries expected;
    };
    // The rows run in one folder that is not emptied between them, so each uses an item name of
    // its own. In the first row the empty folder, the link to a folder and the link to a missing
    // file are left out of the expected entries, and none of them makes the zip fail.
    const Row rows[] = {
        {"a folder: names relative to it, hidden files, a file link as its target, no folder entries",
         [](const std::string &r) {
             fs::create_directories(r + "/photos/sub/deeper");
             fs::create_directories(r + "/photos/empty");
             write_file(r + "/photos/a.jpg", "jpeg");
             write_file(r + "/photos/.hidden", "secret");
             write_file(r + "/photos/sub/b.txt", "bee");
             write_file(r + "/photos/sub/deeper/.dot", "dot");
             fs::create_symlink(r + "/outside.txt", r + "/photos/link.txt");
             fs::create_directory_symlink(r + "/photos/sub", r + "/photos/dirlink");
             fs::create_symlink(r + "/missing", r + "/photos/dangling");
         },
         "photos",
         "photos.zip",
         {{"a.jpg", "jpeg"},
          {".hidden", "secret"},
          {"sub/b.txt", "bee"},
          {"sub/deeper/.dot", "dot"},
          {"link.txt", "target bytes"}}},
        {"an empty folder gives an archive with no entries", [](const std::string &r) { fs::create_directories(r + "/nothing"); },
         "nothing", "nothing.zip", {}},
        {"a file gives one entry under its own name, with zip appended to its name",
         [](const std::string &r) { write_file(r + "/a.txt", "alpha"); }, "a.txt", "a.txt.zip", {{"a.txt", "alpha"}}},
        {"an older archive of that name is replaced",
         [](const std::string &r) {
             write_file(r + "/b.txt", "new");
             // These bytes are no zip, so an archive that opens afterwards and holds just b.txt
             // was written anew and not added to the old file.
             write_file(r + "/b.txt.zip", "old, not even an archive");
         },
         "b.txt", "b.txt.zip", {{"b.txt", "new"}}},
        {"a trailing slash on a folder still puts the archive beside it",
         [](const std::string &r) {
             fs::create_directories(r + "/docs");
             write_file(r + "/docs/x", "x");
         },
         "docs/", "docs.zip", {{"x", "x"}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        row.make(files.path);
        const int before = relists;
        transfers->pushZipButton(files.file(row.item));
        // Checked straight after the call, with no settling between: zipping is done, and the list
        // told to refresh, before pushZipButton returns.
        EXPECT_EQ(relists, before + 1);
        auto entries = readArchive(files.file(row.archive));
        // An archive that does not open has no entries to compare, so the message gives its size,
        // which tells a missing or empty file from a damaged one.
        ASSERT_TRUE(entries.has_value()) << read_file(files.file(row.archive)).size() << " bytes";
        EXPECT_EQ(*entries, row.expected);
        EXPECT_TRUE(leftovers(files.path).empty());
    }
}

TEST_F(Transfers, ZipWithNothingSelectedDoesNothing) {
    transfers->pushZipButton("");
    EXPECT_EQ(relists, 0);
    EXPECT_TRUE(fs::is_empty(files.path));
}

// A write cut short by the file size limit (as a full disk would) leaves the
// archive that was there before untouched and no partial file beside it.
TEST_F(Transfers, AnInterruptedZipKeepsTheOlderArchive) {
    fs::create_directories(files.file("big"));
    // Random bytes hardly compress, so the archive of this 1 MiB file grows far beyond the 64 KiB
    // limit set below; zeros would shrink to about a kilobyte and fit. The fixed seed gives the
    // same bytes in each run.
    std::string noise(1 << 20, '\0');
    std::mt19937 gen(7);
    for (char &c : noise) c = static_cast<char>(gen());
    write_file(files.file("big/noise.bin"), noise);
    writeArchive(files.file("big.zip"), {{"old.txt", "the only copy"}});
    const std::string before = read_file(files.file("big.zip"));

    // The size limit applies to a whole process, and without privileges a lowered hard limit
    // cannot be raised again, so the zip runs in a child and the tests that follow keep their own
    // limits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Soft and hard limit are both 64 KiB. Going over it raises SIGXFSZ, which would end the
        // child; with the signal ignored the write fails with an error instead, as it does on a
        // full disk, and the zip code has to deal with it.
        struct rlimit limit {64 * 1024, 64 * 1024};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // _exit leaves without running the destructors and exit handlers copied from the parent,
        // which would otherwise act on the folder and the test state the parent still uses. Code 3
        // stands for a zip that reported failure, 0 for one that claimed success.
        _exit(zipItemBeside(files.file("big")) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when a signal ended the child, so a crash is not taken for a reported failure.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the cut write was not noticed";
    EXPECT_EQ(read_file(files.file("big.zip")), before);
    EXPECT_TRUE(leftovers(files.path).empty());
}

// The older archive's permissions go to the new archive itself: a link put
// in the place of the temporary file is not followed, and the file it
// points to keeps its own permissions.
TEST_F(Transfers, AZipGivesTheOlderArchivesPermissionsToNoOtherFile) {
    write_file(files.file("doc.txt"), "text");
    writeArchive(files.file("doc.txt.zip"), {{"old.txt", "old"}});
    ASSERT_EQ(::chmod(files.file("doc.txt.zip").c_str(), 0644), 0);
    write_file(files.file("private"), "secret");
    ASSERT_EQ(::chmod(files.file("private").c_str(), 0600), 0);
    {
        // Set only now, after the files are made, because the first lstat of the archive's path
        // uses the swap up. It has to be the one made inside zipItemBeside.
        std::lock_guard<std::mutex> g(swap_lock);
        swap_at = files.file("doc.txt.zip");
        swap_to = files.file("private");
    }
    const bool zipped = zipItemBeside(files.file("doc.txt"));
    {
        std::lock_guard<std::mutex> g(swap_lock);
        // Without this check the test could pass with no swap made at all, for example if the zip
        // code stopped calling lstat on the older archive.
        ASSERT_TRUE(swap_at.empty()) << "the archive's path was never looked at";
    }
    struct stat st {};
    ASSERT_EQ(::stat(files.file("private").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // The older archive has 0644, so a mode set through the link would show here as 0644 instead
    // of 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(zipped) << "the swapped temporary file is not put in place";
    EXPECT_EQ(readArchive(files.file("doc.txt.zip")), (Entries{{"old.txt", "old"}}));
}

// A folder with a file deeper than any path the system takes: the zip cannot
// reach it, so it fails and leaves no archive, rather than one without it.
TEST_F(Transfers, AZipThatCannotReachAFileFailsAndLeavesNoArchive) {
    // Made and removed through descriptors: no call takes the whole path.
    struct DeepChain {
        // Each later descriptor is the folder called name inside the one before it, so fds[i] can
        // be removed through fds[i - 1].
        std::vector<int> fds; // fds[0] is the folder the chain starts in
        const std::string name = std::string(200, 'd');
        ~DeepChain() {
            // A folder can be removed only when it is empty, so the file at the far end goes
            // first. The destructor also clears up when an ASSERT leaves the test halfway down the
            // chain.
            if (fds.size() > 1) ::unlinkat(fds.back(), "far.txt", 0);
            // Counts from the deepest folder up and stops before index 0: with three descriptors i
            // is 2, then 1. The starting folder is closed but not removed here.
            for (size_t i = fds.size(); i-- > 1;) {
                ::close(fds[i]);
                ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
            }
            if (!fds.empty()) ::close(fds[0]);
        }
    } chain;
    fs::create_directories(files.file("deep"));
    write_file(files.file("deep/near.txt"), "near");
    chain.fds.push_back(::open(files.file("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(chain.fds.back(), 0);
    // Each level adds 201 bytes, the name and its slash. With a PATH_MAX of 4096 the loop still
    // runs at depth 20 (4020) and ends at 21 (4221), so 21 folders are made and the path inside
    // deep alone is longer than the limit.
    for (size_t depth = 0; depth * (chain.name.size() + 1) <= PATH_MAX; ++depth) {
        ASSERT_EQ(::mkdirat(chain.fds.back(), chain.name.c_str(), 0755), 0);
        chain.fds.push_back(::openat(chain.fds.back(), chain.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(chain.fds.back(), 0);
    }
    const int far = ::openat(chain.fds.back(), "far.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(far, 0);
    ASSERT_EQ(::write(far, "far", 3), 3);
    ::close(far);

    // near.txt can be read without trouble, so an archive holding only that file would be
    // possible; the result must be a failure all the same.
    EXPECT_FALSE(zipItemBeside(files.file("deep")));
    EXPECT_FALSE(fs::exists(files.file("deep.zip")));
    EXPECT_TRUE(leftovers(files.path).empty());
}

TEST_F(Transfers, UnzipExtractsBesideTheArchiveThenAsksToDeleteIt) {
    struct Row {
        const char *why;
        bool answerOk;     // to the delete question
        bool archiveStays;
    };
    const Row rows[] = {
        {"OK removes the archive", true, false},
        {"Cancel keeps it", false, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove_all(files.file("photos"));
        write_file(files.file("photos/keep.txt"), "old");
        // The entries cover a file that exists already, one in a subfolder and a hidden one
        // directly beside the archive.
        writeArchive(files.file("photos.zip"), {{"photos/keep.txt", "new"}, {"photos/sub/b.txt", "bee"}, {".h", "h"}});
        const int before = relists;
        unzip(files.file("photos.zip"));
        EXPECT_TRUE(transfers->alertNow());
        // The extraction may already be over: then the question is up.
        auto *shown = Application::shared().topAlert();
        ASSERT_NE(shown, nullptr);
        // Only the waiting alert is checked for this title; which of the two alerts is up at this
        // point depends on how fast the worker was.
        if (shown->tag != kDeleteZipAlertTag) {
            EXPECT_EQ(shown->title, "Unzipping photos.zip");
        }
        ASSERT_TRUE(waitForAlert(kDeleteZipAlertTag));
        EXPECT_EQ(driver.alert(kDeleteZipAlertTag)->title, "photos.zip");
        EXPECT_GT(relists, before);
        EXPECT_EQ(read_file(files.file("photos/keep.txt")), "new");
        EXPECT_EQ(read_file(files.file("photos/sub/b.txt")), "bee");
        EXPECT_EQ(read_file(files.file(".h")), "h");
        auto *question = driver.alert(kDeleteZipAlertTag);
        // The question has two buttons, so 1 minus the cancel index is the other one: cancel at 0
        // makes OK 1, and cancel at 1 makes OK 0.
        ASSERT_TRUE(driver.alertButton(kDeleteZipAlertTag,
                                       row.answerOk ? 1 - question->cancelButtonIndex() : question->cancelButtonIndex()));
        EXPECT_EQ(fs::exists(files.file("photos.zip")), row.archiveStays);
        EXPECT_FALSE(transfers->alertNow());
        EXPECT_EQ(Application::shared().alerts().size(), 0u);
    }
}

TEST_F(Transfers, AFailedExtractionShowsAnAlertAndKeepsTheArchive) {
    struct Row {
        const char *why;
        std::function<void(const std::string &archive)> make;
    };
    const Row rows[] = {
        {"not an archive", [](const std::string &a) { write_file(a, "PK\3\4 but nothing after it"); }},
        {"cut in the middle",
         [](const std::string &a) {
             // Noise keeps the archive a little over 8 KiB, so cutting it in half ends inside the
             // data of n.bin and takes away the central directory and the end record, which come
             // last.
             std::string noise(8192, '\0');
             std::mt19937 gen(3);
             for (char &c : noise) c = static_cast<char>(gen());
             writeArchive(a, {{"n.bin", noise}});
             auto bytes = read_file(a);
             write_file(a, bytes.substr(0, bytes.size() / 2));
         }},
        {"an entry whose folder is a file already",
         [](const std::string &a) {
             // A regular file stands where the entry needs a folder, so taken/inside.txt cannot be
             // created.
             write_file(fs::path(a).parent_path().string() + "/taken", "a file");
             writeArchive(a, {{"taken/inside.txt", "x"}});
         }},
        {"the first entry has the archive's own name",
         [](const std::string &a) { writeArchive(a, {{"broken.zip", "would replace the archive"}, {"z.txt", "z"}}); }},
        {"a stored entry whose CRC is wrong",
         [](const std::string &a) {
             // Stored and not deflated, so the data stays readable to the last byte and only the
             // checksum is at odds with it.
             writeArchive(a, {{"crc.txt", "stored as it is"}}, 0);
             auto bytes = read_file(a);
             // The CRC: 14 bytes into the local header, 16 into the central one.
             bytes[bytes.find("PK\3\4") + 14] ^= 1;
             // Both copies are changed in the same bit and still agree with each other. Comparing
             // the headers would find nothing; the damage shows only when the CRC is worked out
             // from the extracted bytes.
             bytes[bytes.find("PK\1\2") + 16] ^= 1;
             write_file(a, bytes);
         }},
        {"every name refused", [](const std::string &a) { writeArchive(a, {{"../up.txt", "up"}, {"/abs.txt", "abs"}}); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        const std::string archive = files.file("broken.zip");
        row.make(archive);
        const std::string bytes = read_file(archive);
        unzip(archive);
        ASSERT_TRUE(waitForAlert(kUnzipFailedAlertTag));
        EXPECT_EQ(driver.alert(kDeleteZipAlertTag), nullptr);
        ASSERT_TRUE(driver.alertButton(kUnzipFailedAlertTag, 0));
        // Compared inside EXPECT_TRUE, so a mismatch prints the size and not pages of binary data.
        EXPECT_TRUE(read_file(archive) == bytes) << "the archive kept is now " << read_file(archive).size() << " bytes";
        EXPECT_TRUE(leftovers(files.path).empty());
        // The wrong CRC is known only after the whole entry has been read, so the file must not be
        // left in the folder under its final name by then.
        EXPECT_FALSE(fs::exists(files.file("crc.txt")));
        EXPECT_FALSE(transfers->alertNow());
        fs::remove(archive);
        // Only one row makes this file; removing a path that does not exist is no error for
        // fs::remove.
        fs::remove(files.file("taken"));
    }
}

TEST_F(Transfers, AnArchiveOfAnEmptyFolderUnzipsToNothingAndAsksToDelete) {
    fs::create_directories(files.file("nothing"));
    transfers->pushZipButton(files.file("nothing"));
    // The folder is taken away so that only the archive is left. That archive has no entries, and
    // minizip does not open such a file, yet the outcome has to be the delete question and not the
    // failure alert.
    fs::remove(files.file("nothing"));
    unzip(files.file("nothing.zip"));
    waitForEnd();
    EXPECT_NE(driver.alert(kDeleteZipAlertTag), nullptr);
    EXPECT_EQ(driver.alert(kUnzipFailedAlertTag), nullptr);
}

TEST_F(Transfers, CancellingTheQuestionExtractsNothing) {
    writeArchive(files.file("a.zip"), {{"a.txt", "a"}});
    transfers->unzipFileAlert(files.file("a.zip"));
    driver.settle();
    auto *sheet = driver.sheet(kUnzipSheetTag);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title, "Unzip a.zip?");
    EXPECT_TRUE(transfers->alertNow());
    ASSERT_TRUE(driver.alertButton(kUnzipSheetTag, sheet->cancelButtonIndex()));
    EXPECT_FALSE(transfers->alertNow());
    // The sheet was answered with its cancel button, so no worker may have started and the entry
    // must not be in the folder.
    EXPECT_FALSE(fs::exists(files.file("a.txt")));
    EXPECT_TRUE(Application::shared().alerts().empty());
}

// The screen goes while the worker runs: the worker finishes its files, and
// what it hands back reaches nobody.
TEST_F(Transfers, AScreenThatGoesMidExtractionHearsNothing) {
    // Two entries of 1 MiB that hardly compress give the worker enough to do that the cancel
    // usually arrives while it is still running.
    std::string noise(1 << 20, '\0');
    std::mt19937 gen(5);
    for (char &c : noise) c = static_cast<char>(gen());
    writeArchive(files.file("slow.zip"), {{"n1.bin", noise}, {"n2.bin", noise}, {"done.txt", "end"}});
    unzip(files.file("slow.zip"));
    transfers->cancel();
    // Checked straight after cancel, without settling: the waiting alert has to be closed by the
    // call itself.
    EXPECT_TRUE(Application::shared().alerts().empty()) << "the waiting alert goes with the screen";
    EXPECT_FALSE(transfers->alertNow());
    // Drops the fixture's reference, as a closing screen would; TearDown allows for the null
    // pointer.
    transfers.reset();
    // No alert will tell of the progress now, so the test watches the folder for the extracted
    // file instead.
    for (int i = 0; i < 60000 && read_file(files.file("done.txt")) != "end"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Fifty more rounds of the main loop, at least 2 ms apart, run what the worker hands over in
    // that time; neither alert may come of it.
    for (int i = 0; i < 50; ++i) {
        driver.settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(driver.alert(kDeleteZipAlertTag), nullptr);
    EXPECT_EQ(driver.alert(kUnzipFailedAlertTag), nullptr);
}

namespace {

const std::string kHttpDouble = std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py";

// The byte at position i is i modulo 256, so 255 is followed by 0 again. It has to match the body
// the test server sends for body_size, since downloaded files are compared with it; a missing or
// shifted piece shows in most places.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 255);
    return s;
}

// Adds a local HTTPS server and a client set up for it. The routes decide how each answer ends:
// whole, without a length, redirected, with an error status, cut off after 5000 bytes, or silent
// after 5000 bytes with the rest still owed.
struct Downloads : Transfers {
    TempDir serverDir;
    std::unique_ptr<JsonPeer> server;

    void SetUp() override {
        Transfers::SetUp();
        server = std::make_unique<JsonPeer>(
            kHttpDouble, serverDir.path,
            nlohmann::json{{"tls", true},
                           {"routes",
                            {{"/song.mp3", {{"body_size", 100000}}},
                             {"/unsized.mp3", {{"body_size", 100000}, {"length", false}}},
                             {"/moved.mp3", {{"redirect", "/song.mp3"}}},
                             {"/tofile.mp3", {{"redirect", "file:///etc/passwd"}}},
                             {"/missing.mp3", {{"status", 404}, {"body", "an error page"}}},
                             {"/cut.mp3", {{"body_size", 100000}, {"cut_after", 5000}}},
                             {"/stops.mp3", {{"body_size", 100000}, {"stall_after", 5000}}},
                             {"/dir", {{"body", "folder"}}},
                             {"/.hidden", {{"body", "dot"}}},
                             {"/..", {{"body", "dots"}}}}}});
        ASSERT_TRUE(server->ok());
        // The server reports its own CA file once it is ready, and the client needs it to accept
        // the certificate. That is why ok() is asserted first.
        platform::net::HttpClient::shared().setCAFile(server->ready().value("ca", ""));
    }
    void TearDown() override {
        // The client is shared by the whole process, so the CA file and the stall time are put
        // back here for the tests that run later.
        platform::net::HttpClient::shared().setCAFile("");
        platform::net::HttpClient::shared().setStallTimeoutMs(30000);
        server.reset();
        Transfers::TearDown();
    }
    std::string url(const std::string &path) const {
        return "https://localhost:" + std::to_string(server->ready().value("port", 0)) + path;
    }
    // Types the address into the prompt and answers OK, then waits for the
    // progress alert to close. A failure's alert is kept in failure (its
    // message) and closed.
    std::optional<std::string> failure;
    void download(const std::string &address) {
        failure.reset();
        transfers->showDownloadDialog();
        driver.settle();
        // The cast gives null both when no alert with this tag is up and when it is not a prompt,
        // so the one check below covers both.
        auto *prompt = dynamic_cast<AlertPrompt *>(driver.alert(kDownloadPromptTag));
        ASSERT_NE(prompt, nullptr);
        prompt->textField()->text = address;
        ASSERT_TRUE(driver.alertButton(kDownloadPromptTag, 1));
        // When nothing was typed no work starts, alertNow is false at once and the loop does not
        // run.
        for (int i = 0; i < 60000 && transfers->alertNow(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            driver.settle();
        }
        ASSERT_FALSE(transfers->alertNow()) << "the download never ended";
        driver.settle();
        // Only an alert titled as a failure is taken and closed. Another one stays up and is
        // caught by the check for no alerts below.
        if (AlertView *a = Application::shared().topAlert(); a && a->title == localized("Failed")) {
            failure = a->message;
            a->clickButton(0);
            driver.settle();
        }
        EXPECT_TRUE(Application::shared().alerts().empty());
    }
};

} // namespace

TEST_F(Downloads, OnlyAWholeSuccessfulAnswerReplacesTheFileNamedByTheAddress) {
    struct Row {
        const char *path;
        const char *name; // what the file in the folder is called
        bool saved;
        const char *why;
    };
    const Row rows[] = {
        {"/song.mp3", "song.mp3", true, "with a length"},
        {"/unsized.mp3", "unsized.mp3", true, "without a length: the body ends with the connection"},
        {"/moved.mp3", "moved.mp3", true, "a redirect is followed; the name is the one typed"},
        {"/song.mp3?x=1", "song.mp3?x=1", true, "a query stays part of the name"},
        {"/tofile.mp3", "tofile.mp3", false, "a redirect to a file URL is refused"},
        {"/missing.mp3", "missing.mp3", false, "an error page never replaces a good file"},
        {"/cut.mp3", "cut.mp3", false, "a cut transfer keeps the old file"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // With an old file under the name beforehand, each row shows whether it was replaced or
        // kept.
        files.write(row.name, "old");
        const int before = relists;
        download(url(row.path));
        EXPECT_EQ(read_file(files.file(row.name)), row.saved ? pattern(100000) : "old");
        EXPECT_EQ(relists, before + (row.saved ? 1 : 0));
        // The failure message is the file's name, so a refused /cut.mp3 has to give exactly
        // "cut.mp3", and a saved file must give no failure at all.
        EXPECT_EQ(failure, row.saved ? std::nullopt : std::optional<std::string>(row.name))
            << "a failure says so, naming the file";
        EXPECT_TRUE(leftovers(files.path).empty());
        // Exactly one item may be in the folder. For /moved.mp3 this also shows that no song.mp3
        // was saved under the name the redirect leads to.
        EXPECT_EQ(std::distance(fs::directory_iterator(files.path), fs::directory_iterator()), 1);
        fs::remove(files.file(row.name));
    }
}

TEST_F(Downloads, AddressesThatNameNoFileOrNoWebResourceWriteNothing) {
    struct Row {
        std::string address;
        const char *why;
    };
    // The server has bodies ready for /.hidden and /.., so a missing page is not what stops those
    // two. The NUL row gives the length 2 explicitly, as a plain literal would end at the NUL and
    // add nothing.
    const Row rows[] = {
        {"file:///etc/passwd", "a file URL could copy any file into a served folder"},
        {"ftp://localhost/x.txt", "only http and https"},
        {url("/.hidden"), "a name starting with a dot"},
        {url("/.."), "the parent folder"},
        {url("/."), "the folder itself"},
        {url("/a") + std::string("\0b", 2), "a NUL in the name"},
        {"", "nothing typed"},
        {url("/nothere.mp3"), "the server has no such file (404)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        download(row.address);
        EXPECT_TRUE(fs::is_empty(files.path));
        EXPECT_EQ(relists, 0);
        // Each address that was typed has to end in a failure alert, while an empty one closes the
        // prompt without any.
        EXPECT_EQ(failure.has_value(), !row.address.empty()) << "only nothing typed starts nothing";
    }
}

TEST_F(Downloads, ThePromptOffersTheLastAddressAndCancelFetchesNothing) {
    download(url("/song.mp3"));
    transfers->showDownloadDialog();
    driver.settle();
    auto *prompt = dynamic_cast<AlertPrompt *>(driver.alert(kDownloadPromptTag));
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->textField()->text.get(), url("/song.mp3"));
    EXPECT_EQ(prompt->textField()->keyboardType, KeyboardType::URL);
    EXPECT_EQ(prompt->title, "Address");
    // Removes what the first download saved, so a fetch started in spite of the cancel would show
    // as a file in the folder.
    fs::remove(files.file("song.mp3"));
    ASSERT_TRUE(driver.alertButton(kDownloadPromptTag, prompt->cancelButtonIndex()));
    driver.settle();
    EXPECT_FALSE(transfers->alertNow());
    EXPECT_TRUE(fs::is_empty(files.path));
}

TEST_F(Downloads, AStalledDownloadSaysSoAndKeepsTheOldFile) {
    // The server sends 5000 of 100000 bytes and then keeps silent, so it is the stall limit that
    // has to end the transfer. TearDown restores the longer time.
    platform::net::HttpClient::shared().setStallTimeoutMs(1000); // the half minute, shortened
    files.write("stops.mp3", "old");
    download(url("/stops.mp3"));
    EXPECT_EQ(failure, std::optional<std::string>("stops.mp3"));
    EXPECT_EQ(read_file(files.file("stops.mp3")), "old");
    EXPECT_TRUE(leftovers(files.path).empty());
}

TEST_F(Downloads, TheSameAddressAgainReplacesTheFile) {
    files.write("song.mp3", "an older song");
    download(url("/song.mp3"));
    // The first download replaces a file written by the test, the second replaces the result of
    // the first.
    download(url("/song.mp3"));
    EXPECT_EQ(read_file(files.file("song.mp3")), pattern(100000));
    EXPECT_TRUE(leftovers(files.path).empty());
}

// What a download, a zip or an unzip puts in place of a file keeps that
// file's permission bits; a file that was not there before is owner-only.
TEST_F(Downloads, AReplacementKeepsTheModeOfTheFileItReplaces) {
    struct Row {
        const char *why;
        std::string name;          // the file made or replaced, in the folder
        mode_t before;             // its mode beforehand; 0: not there
        std::function<void()> act; // what makes or replaces it
        mode_t expected;
    };
    auto download_song = [this] { download(url("/song.mp3")); };
    auto zip_item = [this] {
        files.write("item.txt", "item");
        transfers->pushZipButton(files.file("item.txt"));
    };
    auto unzip_here = [this] {
        writeArchive(files.file("in.zip"), {{"entry.txt", "from the archive"}});
        unzip(files.file("in.zip"));
        ASSERT_TRUE(waitForAlert(kDeleteZipAlertTag));
        // This only has to close the question; the rows look at entry.txt and not at the archive.
        driver.alertButton(kDeleteZipAlertTag, 0);
    };
    // Modes that differ from 0600 show that the bits really come from the replaced file, and the
    // rows starting with 0 show what a new file gets.
    const Row rows[] = {
        {"a download over a shared file", "song.mp3", 0644, download_song, 0644},
        {"a download over a private file", "song.mp3", 0600, download_song, 0600},
        {"a download of a new file", "song.mp3", 0, download_song, 0600},
        {"a zip over an older archive", "item.txt.zip", 0644, zip_item, 0644},
        {"a new zip", "item.txt.zip", 0, zip_item, 0600},
        {"an unzip over a file", "entry.txt", 0640, unzip_here, 0640},
        {"an unzip of a new file", "entry.txt", 0, unzip_here, 0600},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // Several rows use the same name, and a mode of 0 means that the file is not there, so the
        // folder is emptied before each row.
        for (auto &e : fs::directory_iterator(files.path)) fs::remove_all(e.path());
        if (row.before) {
            files.write(row.name, "old");
            // Set explicitly, because the mode a newly written file gets also depends on the umask
            // of the process.
            ASSERT_EQ(::chmod(files.file(row.name).c_str(), row.before), 0);
        }
        row.act();
        // A file left untouched would have the expected mode too, so the content has to show that
        // it was replaced.
        EXPECT_NE(read_file(files.file(row.name)), "old") << "the file was replaced";
        struct stat st {};
        // lstat looks at the item itself, so a link left in its place would not pass with the mode
        // of its target. The call goes through the function at the top, which passes it on because
        // swap_at is empty.
        ASSERT_EQ(::lstat(files.file(row.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.expected);
        EXPECT_TRUE(leftovers(files.path).empty());
    }
}

// A cancel forgets only the work running then: an extraction started after
// it reports as usual.
TEST_F(Transfers, WorkStartedAfterACancelStillReports) {
    writeArchive(files.file("first.zip"), {{"one.txt", "1"}});
    writeArchive(files.file("second.zip"), {{"two.txt", "2"}});
    unzip(files.file("first.zip"));
    // Comes straight after the start, so the first extraction is usually still running; its worker
    // goes on and writes one.txt, which the loop below waits for.
    transfers->cancel();
    for (int i = 0; i < 60000 && read_file(files.file("one.txt")) != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A first extraction that ended before the cancel has asked already:
    // the archive stays.
    driver.settle();
    // Whether this question is up depends on timing. It has to be answered before the next unzip,
    // or waitForAlert would find it and take it for the second extraction's.
    if (auto *early = driver.alert(kDeleteZipAlertTag)) {
        ASSERT_EQ(early->title, "first.zip");
        ASSERT_TRUE(driver.alertButton(kDeleteZipAlertTag, early->cancelButtonIndex()));
        driver.settle();
    }
    unzip(files.file("second.zip"));
    ASSERT_TRUE(waitForAlert(kDeleteZipAlertTag));
    // The title tells whose report this is: a late one from the cancelled extraction would say
    // first.zip.
    EXPECT_EQ(driver.alert(kDeleteZipAlertTag)->title, "second.zip");
    EXPECT_EQ(read_file(files.file("two.txt")), "2");
}
