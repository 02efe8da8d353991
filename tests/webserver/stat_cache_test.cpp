#include "webserver/stat_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/webserver/services_fixture.h"
#include "webserver/array.h"
#include "webserver/base.h"
#include "webserver/buffer.h"
#include "webserver/etag.h"

namespace {

array *make_mimetypes(const std::vector<std::pair<const char *, const char *>> &rows) {
    array *a = array_init();
    for (const auto &[suffix, type] : rows) {
        data_string *ds = data_string_init();
        buffer_copy_string(ds->key, suffix);
        buffer_copy_string(ds->value, type);
        array_insert_unique(a, ds);
    }
    return a;
}

class StatCache : public ::testing::Test {
protected:
    TestServer ts;
    connection con{};
    buffer *path = buffer_init();

    void SetUp() override {
        ts.log_to_file();
        ts.srv->stat_cache = stat_cache_init();
        ts.srv->srvconf.stat_cache_engine = STAT_CACHE_ENGINE_SIMPLE;
        con.conf.follow_symlink = 1;
        con.etag_flags = ETAG_USE_INODE | ETAG_USE_MTIME | ETAG_USE_SIZE;
        con.conf.mimetypes = make_mimetypes({{".html", "text/html"}, {".txt", "text/plain"}});
    }

    void TearDown() override {
        release_all();
        stat_cache_free(ts.srv->stat_cache);
        array_free(con.conf.mimetypes);
        buffer_free(path);
    }

    void use_mimetypes(const std::vector<std::pair<const char *, const char *>> &rows) {
        array_free(con.conf.mimetypes);
        con.conf.mimetypes = make_mimetypes(rows);
    }

    // The entry of p, held until release_all (or the end of the test).
    stat_cache_entry *get(const std::string &p) {
        buffer_copy_string(path, p.c_str());
        stat_cache_entry *sce = nullptr;
        EXPECT_EQ(stat_cache_get_entry(ts.srv, &con, path, &sce), HANDLER_GO_ON) << p;
        if (sce != nullptr) held_entries.push_back(sce);
        return sce;
    }

    void release_all() {
        for (stat_cache_entry *sce : held_entries) stat_cache_release_entry(ts.srv, sce);
        held_entries.clear();
    }

    std::vector<stat_cache_entry *> held_entries;

    std::string expected_etag(const std::string &p) {
        struct stat st;
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        buffer *b = buffer_init();
        etag_create(b, &st, con.etag_flags);
        std::string s(b->ptr);
        buffer_free(b);
        return s;
    }
};

std::string text(const buffer *b) { return b->used ? std::string(b->ptr) : std::string(); }

TEST_F(StatCache, EntryCarriesStatusTypeAndETag) {
    std::string f = ts.dir.file("page.html");
    write_file(f, "hello");
    stat_cache_entry *sce = get(f);
    ASSERT_NE(sce, nullptr);
    EXPECT_EQ(text(sce->name), f);
    EXPECT_TRUE(S_ISREG(sce->st.st_mode));
    EXPECT_EQ(sce->st.st_size, 5);
    EXPECT_EQ(sce->stat_ts, ts.srv->cur_ts);
    EXPECT_EQ(text(sce->content_type), "text/html");
    EXPECT_EQ(text(sce->etag), expected_etag(f));
    EXPECT_EQ(sce->is_symlink, 0);
}

TEST_F(StatCache, SameSecondIsAnsweredFromCacheNextSecondLooksAgain) {
    std::string f = ts.dir.file("grow.txt");
    write_file(f, "12345");
    const time_t t0 = ts.srv->cur_ts;
    std::string first_etag = text(get(f)->etag);

    write_file(f, "1234567890");
    EXPECT_EQ(get(f)->st.st_size, 5) << "within the second: the cached status";

    ts.srv->cur_ts = t0 + 1;
    stat_cache_entry *sce = get(f);
    EXPECT_EQ(sce->st.st_size, 10) << "the next second takes the status again";
    EXPECT_EQ(text(sce->etag), expected_etag(f));
    EXPECT_NE(text(sce->etag), first_etag);
}

TEST_F(StatCache, EngineNoneLooksEveryTime) {
    ts.srv->srvconf.stat_cache_engine = STAT_CACHE_ENGINE_NONE;
    std::string f = ts.dir.file("grow.txt");
    write_file(f, "12345");
    get(f);
    write_file(f, "1234567890");
    EXPECT_EQ(get(f)->st.st_size, 10);
}

TEST_F(StatCache, CleanupDropsEntriesOlderThanTwoSeconds) {
    std::string f = ts.dir.file("a.txt");
    write_file(f, "12345");
    const time_t t0 = ts.srv->cur_ts;
    get(f);
    write_file(f, "1234567890");

    // Looking up at t0 again tells a kept entry (old size) from a dropped one.
    release_all();
    ts.srv->cur_ts = t0 + 2;
    stat_cache_trigger_cleanup(ts.srv);
    ts.srv->cur_ts = t0;
    EXPECT_EQ(get(f)->st.st_size, 5) << "two seconds old: kept";

    release_all();
    ts.srv->cur_ts = t0 + 3;
    stat_cache_trigger_cleanup(ts.srv);
    ts.srv->cur_ts = t0;
    EXPECT_EQ(get(f)->st.st_size, 10) << "three seconds old: dropped";
}

TEST_F(StatCache, HandedOutEntrySurvivesCleanup) {
    std::string f = ts.dir.file("keep.html");
    write_file(f, "abc");
    stat_cache_entry *sce = get(f);
    ts.srv->cur_ts += 10;
    stat_cache_trigger_cleanup(ts.srv);
    // Still the caller's to read (the sanitizer build catches a freed entry).
    EXPECT_EQ(text(sce->name), f);
    EXPECT_EQ(text(sce->content_type), "text/html");
    EXPECT_EQ(sce->st.st_size, 3);
}

TEST_F(StatCache, SeveralEntriesHeldByOneThreadStayDistinct) {
    std::vector<std::string> files;
    std::vector<stat_cache_entry *> held;
    for (int i = 0; i < 4; ++i) {
        files.push_back(ts.dir.file("f" + std::to_string(i) + ".txt"));
        write_file(files.back(), std::string(i + 1, 'x'));
        held.push_back(get(files.back()));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(text(held[i]->name), files[i]);
        EXPECT_EQ(held[i]->st.st_size, i + 1);
    }
}

// A module holds a folder's entry while it looks up the folder's children,
// in this second and the next: the held entry must stay the folder's, as it
// was when handed out, until it is released.
TEST_F(StatCache, HeldEntryStaysUnchangedUntilReleased) {
    std::string d = ts.dir.file("folder");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const time_t t0 = ts.srv->cur_ts;
    buffer_copy_string(path, d.c_str());
    stat_cache_entry *folder = nullptr;
    ASSERT_EQ(stat_cache_get_entry(ts.srv, &con, path, &folder), HANDLER_GO_ON);
    const std::string etag_then = text(folder->etag);
    const struct stat st_then = folder->st;

    for (int second = 0; second < 2; ++second) {
        ts.srv->cur_ts = t0 + second;
        for (int i = 0; i < 3 * 16; ++i) {
            std::string child = d + "/c" + std::to_string(second) + "_" + std::to_string(i) + ".txt";
            write_file(child, "x");
            get(child);
        }
        release_all();
        stat_cache_trigger_cleanup(ts.srv);
    }
    // The folder changed (new children) and is looked up again in a new second.
    stat_cache_entry *again = get(d);
    EXPECT_NE(again, folder);
    EXPECT_EQ(again->stat_ts, t0 + 1);
    EXPECT_EQ(text(again->etag), expected_etag(d));
    ts.srv->cur_ts = t0 + 10;
    stat_cache_trigger_cleanup(ts.srv);

    EXPECT_EQ(text(folder->name), d);
    EXPECT_TRUE(S_ISDIR(folder->st.st_mode));
    EXPECT_EQ(folder->st.st_mtime, st_then.st_mtime);
    EXPECT_EQ(folder->st.st_nlink, st_then.st_nlink);
    EXPECT_EQ(folder->stat_ts, t0);
    EXPECT_EQ(text(folder->etag), etag_then);
    EXPECT_EQ(text(folder->content_type), "");
    stat_cache_release_entry(ts.srv, folder); // the sanitizer build checks it is freed once
    stat_cache_release_entry(ts.srv, nullptr);
}

// What the entry's descriptor reads from the start, up to 4 KiB.
std::string kept_bytes(const stat_cache_entry *sce) {
    char buf[4096];
    ssize_t n = pread(sce->fd, buf, sizeof(buf), 0);
    return n < 0 ? std::string("(unreadable)") : std::string(buf, (size_t)n);
}

// A file replaced by another one (written aside, renamed over it): within
// the second, the entry's status and its descriptor are both the old
// file's; the next second's entry has both of the new one. A folder keeps
// no descriptor.
TEST_F(StatCache, AFileEntryKeepsTheFileItsStatusDescribes) {
    std::string f = ts.dir.file("page.txt");
    write_file(f, "old body");
    const time_t t0 = ts.srv->cur_ts;
    stat_cache_entry *old_entry = get(f);
    ASSERT_GE(old_entry->fd, 0);
    EXPECT_EQ(kept_bytes(old_entry), "old body");

    write_file(f + ".new", "a newer, longer body");
    ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
    stat_cache_entry *same_second = get(f);
    EXPECT_EQ(same_second->st.st_size, 8);
    EXPECT_EQ(kept_bytes(same_second), "old body");

    ts.srv->cur_ts = t0 + 1;
    stat_cache_entry *next_second = get(f);
    EXPECT_EQ(next_second->st.st_size, 20);
    EXPECT_EQ(kept_bytes(next_second), "a newer, longer body");
    struct stat st;
    ASSERT_EQ(fstat(next_second->fd, &st), 0);
    EXPECT_EQ(st.st_ino, next_second->st.st_ino);
    EXPECT_EQ(kept_bytes(old_entry), "old body") << "a held entry keeps its file";

    std::string d = ts.dir.file("folder");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    EXPECT_EQ(get(d)->fd, -1);
}

// A path swapped among a file, another file and a pipe while it is looked
// up, a new second each time: every entry describes what was opened. A file
// entry has its file open (never the other file's status, or no descriptor
// and a status no opening matches), and a pipe that took a file's place
// between the status and the opening does not hold up the lookup.
TEST_F(StatCache, APathSwappedWhileLookedUpIsDescribedByTheFileOpened) {
    const std::string p = ts.dir.file("swapped.txt"), other = ts.dir.file("other.txt"),
                      pipe = ts.dir.file("pipe.txt");
    write_file(p, "first");
    write_file(other, "the second file");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Each exchange is atomic: the path always names one of the three.
        while (!stop.load()) {
            renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE);
        }
    });
    const time_t t0 = ts.srv->cur_ts;
    int files = 0;
    for (int i = 0; i < 20000 && !HasFailure(); i++) {
        ts.srv->cur_ts = t0 + i;
        stat_cache_entry *sce = get(p);
        if (sce == nullptr) break;
        if (S_ISREG(sce->st.st_mode)) {
            files++;
            struct stat kept;
            ASSERT_GE(sce->fd, 0) << "a file entry without its file, lookup " << i;
            ASSERT_EQ(fstat(sce->fd, &kept), 0);
            EXPECT_EQ(kept.st_ino, sce->st.st_ino) << "lookup " << i;
            EXPECT_EQ(kept.st_size, sce->st.st_size) << "lookup " << i;
        } else {
            EXPECT_TRUE(S_ISFIFO(sce->st.st_mode));
            EXPECT_EQ(sce->fd, -1) << "lookup " << i;
        }
        release_all();
    }
    stop = true;
    swapper.join();
    EXPECT_GT(files, 0);
}

size_t open_descriptors() {
    return (size_t)std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                 std::filesystem::directory_iterator());
}

// No more than STAT_CACHE_MAX_OPEN entries keep a file open; the rest work
// without. Descriptors go with their entries: when an entry is filled
// again in a new second, when cleanup drops it and when the cache is freed,
// after which entries keep descriptors again.
TEST_F(StatCache, KeptDescriptorsAreBoundedAndGoWithTheirEntries) {
    const size_t before = open_descriptors();
    const int files = STAT_CACHE_MAX_OPEN + 8;
    std::vector<std::string> paths;
    for (int i = 0; i < files; i++) {
        paths.push_back(ts.dir.file("f" + std::to_string(i) + ".txt"));
        write_file(paths.back(), std::to_string(i));
    }
    const time_t t0 = ts.srv->cur_ts;
    for (int second = 0; second < 3; second++) {
        ts.srv->cur_ts = t0 + second;
        int kept = 0;
        for (const std::string &p : paths) {
            stat_cache_entry *sce = get(p);
            ASSERT_NE(sce, nullptr);
            if (sce->fd >= 0) kept++;
        }
        EXPECT_EQ(kept, STAT_CACHE_MAX_OPEN) << "second " << second;
        release_all();
        EXPECT_EQ(open_descriptors(), before + STAT_CACHE_MAX_OPEN) << "second " << second;
    }

    ts.srv->cur_ts = t0 + 10;
    stat_cache_trigger_cleanup(ts.srv);
    EXPECT_EQ(open_descriptors(), before);

    get(paths[0]);
    stat_cache_free(ts.srv->stat_cache);
    held_entries.clear(); // freed with the cache
    ts.srv->stat_cache = stat_cache_init();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_GE(get(paths[1])->fd, 0);

    // An entry replaced in a new second while held keeps its file until its
    // last release.
    ts.srv->cur_ts = t0 + 20;
    stat_cache_entry *held = get(paths[2]);
    ts.srv->cur_ts = t0 + 21;
    stat_cache_entry *fresh = get(paths[2]);
    ASSERT_NE(fresh, held);
    EXPECT_GE(held->fd, 0);
    EXPECT_GE(fresh->fd, 0);
    const size_t both = open_descriptors();
    stat_cache_release_entry(ts.srv, held);
    held_entries.erase(std::find(held_entries.begin(), held_entries.end(), held));
    EXPECT_EQ(open_descriptors(), both - 1);
}

// A server with a descriptor limit keeps no more than a sixteenth of it
// open in its entries; the others are served without.
TEST_F(StatCache, AServerWithADescriptorLimitKeepsASixteenthOfItOpen) {
    ts.srv->max_fds = 160;
    int kept = 0;
    for (int i = 0; i < 20; i++) {
        std::string p = ts.dir.file("limited" + std::to_string(i) + ".txt");
        write_file(p, std::to_string(i));
        stat_cache_entry *sce = get(p);
        ASSERT_NE(sce, nullptr);
        if (sce->fd >= 0) kept++;
    }
    EXPECT_EQ(kept, 160 / 16);
}

enum class Kind { File, Folder, Fifo };

void make_kind(const std::string &p, Kind k) {
    switch (k) {
    case Kind::File: write_file(p, "body"); break;
    case Kind::Folder: ASSERT_EQ(mkdir(p.c_str(), 0755), 0); break;
    case Kind::Fifo: ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); break;
    }
}

void remove_kind(const std::string &p, Kind k) {
    ASSERT_EQ(k == Kind::Folder ? rmdir(p.c_str()) : unlink(p.c_str()), 0);
}

// A path that becomes another kind of file: the refilled entry has only what
// the new kind has (content type for files, ETag for files and folders).
TEST_F(StatCache, RefilledEntryDropsThePreviousKindsTypeAndETag) {
    struct Row {
        Kind from, to;
        const char *content_type;
        bool etag;
        const char *why;
    } rows[] = {
        {Kind::File, Kind::Folder, "", true, "a file becomes a folder"},
        {Kind::File, Kind::Fifo, "", false, "a file becomes a pipe"},
        {Kind::Folder, Kind::Fifo, "", false, "a folder becomes a pipe"},
        {Kind::Fifo, Kind::File, "text/html", true, "a pipe becomes a file"},
    };
    int n = 0;
    for (const Row &r : rows) {
        std::string p = ts.dir.file("kind" + std::to_string(n++) + ".html");
        make_kind(p, r.from);
        get(p);
        release_all();
        remove_kind(p, r.from);
        make_kind(p, r.to);
        ts.srv->cur_ts += 1;
        stat_cache_entry *sce = get(p);
        ASSERT_NE(sce, nullptr) << r.why;
        EXPECT_EQ(text(sce->content_type), r.content_type) << r.why;
        EXPECT_EQ(text(sce->etag), r.etag ? expected_etag(p) : "") << r.why;
        release_all();
    }
}

struct MimeRow {
    std::vector<std::pair<const char *, const char *>> table;
    const char *file;
    const char *expected;
    const char *why;
};

TEST_F(StatCache, ContentTypeIsTheFirstMatchingSuffixInWrittenOrder) {
    const MimeRow rows[] = {
        {{{".gz", "application/x-gzip"}, {".tar.gz", "application/x-tgz"}}, "a.tar.gz", "application/x-gzip",
         ".gz written first wins"},
        {{{".tar.gz", "application/x-tgz"}, {".gz", "application/x-gzip"}}, "b.tar.gz", "application/x-tgz",
         ".tar.gz written first wins"},
        {{{".html", "text/html"}}, "A.HTML", "text/html", "suffix match ignores case"},
        {{{".html", "text/html"}}, "c.htm", "", "no suffix matches: empty"},
        {{{"", "x/empty"}, {".txt", "text/plain"}}, "d.txt", "text/plain", "an empty suffix never matches"},
        {{{"-very-long-suffix-longer-than-the-whole-path-and-more.txt", "x/long"}, {".txt", "text/plain"}},
         "e.txt", "text/plain", "a suffix longer than the path is skipped"},
    };
    for (const MimeRow &row : rows) {
        use_mimetypes(row.table);
        std::string f = ts.dir.file(row.file);
        write_file(f, "x");
        stat_cache_entry *sce = get(f);
        ASSERT_NE(sce, nullptr) << row.why;
        EXPECT_EQ(text(sce->content_type), row.expected) << row.why;
    }
}

TEST_F(StatCache, DirectoryGetsETagButNoContentType) {
    std::string d = ts.dir.file("folder.html");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    stat_cache_entry *sce = get(d);
    EXPECT_TRUE(S_ISDIR(sce->st.st_mode));
    EXPECT_EQ(text(sce->content_type), "");
    EXPECT_EQ(text(sce->etag), expected_etag(d));
}

struct LinkRow {
    const char *path; // under the temp folder
    unsigned short follow_symlink;
    int expected;
    const char *why;
};

TEST_F(StatCache, SymlinkFlagOnlyWhenLinksAreNotFollowed) {
    ASSERT_EQ(mkdir(ts.dir.file("real").c_str(), 0755), 0);
    write_file(ts.dir.file("real/file.txt"), "x");
    ASSERT_EQ(symlink("real", ts.dir.file("linked").c_str()), 0);
    ASSERT_EQ(symlink("real/file.txt", ts.dir.file("direct.txt").c_str()), 0);

    const LinkRow rows[] = {
        {"real/file.txt", 0, 0, "no link on the path"},
        {"linked/file.txt", 0, 1, "a linked parent directory"},
        {"direct.txt", 0, 1, "the path itself is a link"},
        {"linked/file.txt", 1, 0, "links followed: never flagged"},
        {"direct.txt", 1, 0, "links followed: never flagged"},
        {"linked/file.txt", 0, 1, "the unfollowed entry is kept apart from the followed one"},
    };
    for (const LinkRow &row : rows) {
        con.conf.follow_symlink = row.follow_symlink;
        stat_cache_entry *sce = get(ts.dir.file(row.path));
        ASSERT_NE(sce, nullptr) << row.why;
        EXPECT_EQ(sce->is_symlink, row.expected) << row.path << ": " << row.why;
        EXPECT_EQ(sce->st.st_size, 1) << row.why;
    }
}

// The cache's key: djb2 over the path and the follow-symlink digit, top bit cleared.
int cache_key(const std::string &path, int follow) {
    std::string s = path + std::to_string(follow);
    uint32_t h = 5381;
    for (char c : s) h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return static_cast<int>(h & 0x7FFFFFFF);
}

TEST_F(StatCache, PathsWithCollidingKeysKeepTheirOwnEntries) {
    // "ac" and "bB" hash alike: 'a'*33 + 'c' == 'b'*33 + 'B'.
    std::string first = ts.dir.file("ac.html");
    std::string second = ts.dir.file("bB.html");
    ASSERT_EQ(cache_key(first, 1), cache_key(second, 1));
    use_mimetypes({{"ac.html", "text/html"}, {"bB.html", "application/x-other"}});
    write_file(first, "short");
    write_file(second, "a much longer body");

    for (int round = 0; round < 2; ++round) { // second round: answered from the cache
        stat_cache_entry *a = get(first);
        EXPECT_EQ(text(a->name), first);
        EXPECT_EQ(a->st.st_size, 5);
        EXPECT_EQ(text(a->content_type), "text/html");
        EXPECT_EQ(text(a->etag), expected_etag(first));

        stat_cache_entry *b = get(second);
        EXPECT_EQ(text(b->name), second);
        EXPECT_EQ(b->st.st_size, 18);
        EXPECT_EQ(text(b->content_type), "application/x-other");
        EXPECT_EQ(text(b->etag), expected_etag(second));
    }

    // Cleanup of colliding entries: both go, and both come back right.
    release_all();
    ts.srv->cur_ts += 3;
    stat_cache_trigger_cleanup(ts.srv);
    EXPECT_EQ(get(second)->st.st_size, 18);
    EXPECT_EQ(get(first)->st.st_size, 5);
}

struct ErrorRow {
    std::string path;
    int expected_errno;
    const char *why;
};

TEST_F(StatCache, FailedChecksReportErrorAndErrno) {
    std::string file = ts.dir.file("plain.txt");
    write_file(file, "x");
    std::string unreadable = ts.dir.file("secret.txt");
    write_file(unreadable, "x");
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);

    std::vector<ErrorRow> rows = {
        {ts.dir.file("missing.txt"), ENOENT, "no such file"},
        {file + "/below", ENOTDIR, "a path through a regular file"},
    };
    // The superuser opens anything, so readability can only be refused to others.
    if (geteuid() != 0) rows.push_back({unreadable, EACCES, "a file that cannot be opened for reading"});

    for (const ErrorRow &row : rows) {
        buffer_copy_string(path, row.path.c_str());
        stat_cache_entry *sce = reinterpret_cast<stat_cache_entry *>(0x1);
        errno = 0;
        EXPECT_EQ(stat_cache_get_entry(ts.srv, &con, path, &sce), HANDLER_ERROR) << row.why;
        EXPECT_EQ(errno, row.expected_errno) << row.why;
        EXPECT_EQ(sce, nullptr) << row.why;
    }
}

} // namespace
