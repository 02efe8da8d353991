// The tag, zip and text readers refuse a FIFO, a folder or a socket that is
// named like their files, at once: a FIFO with no writer must never hold a
// reader (and the tag rebuild's lock) forever. Each read runs in a child
// process that an alarm ends, so a reader that blocks fails the test instead
// of hanging it.

#include "Classes/Audio/MusicTagCache.h"
#include "Classes/ClientFile/ZipArchive.h"
#include "Classes/id3/id3.h"
#include "platform/core/PropertyList.h"
#include "platform/fs/FileSystem.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarn;

namespace {

enum class Kind { Fifo, Folder, Socket };

const char *kindName(Kind k) {
    switch (k) {
    case Kind::Fifo: return "FIFO";
    case Kind::Folder: return "folder";
    case Kind::Socket: return "socket";
    }
    return "?";
}

// Leaves a thing of that kind at path; a socket stays bound (its descriptor
// is returned) so that it is a live one.
int makeNode(Kind kind, const std::string &path) {
    switch (kind) {
    case Kind::Fifo: return ::mkfifo(path.c_str(), 0644) == 0 ? 0 : -1;
    case Kind::Folder: return ::mkdir(path.c_str(), 0755) == 0 ? 0 : -1;
    case Kind::Socket: {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) return -1;
        return fd;
    }
    }
    return -1;
}

// Runs read in a child; true when it returned and reported a refusal. The
// alarm is only a guard against a reader that blocks, never a measure.
bool refusedInChild(const std::function<bool()> &refuses) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::alarm(60);
        ::_exit(refuses() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) ADD_FAILURE() << "the reader blocked (signal " << WTERMSIG(status) << ")";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(NonBlockingReaders, NonRegularFilesNamedLikeTheirFilesAreRefused) {
    struct Reader {
        const char *name; // what the thing is called
        const char *what;
        std::function<bool(const std::string &path)> refuses;
    };
    const Reader readers[] = {
        {"x.mp3", "ID3 tags", [](const std::string &p) {
             ID3TagInfo info;
             return ParseID3(p.c_str(), &info) != 0 && ID3v2(p.c_str()) == 0;
         }},
        {"x.m4a", "MP4 tags", [](const std::string &p) {
             MP4Tags tags;
             return readMp4Tags(p.c_str(), &tags) != 0;
         }},
        {"x.zip", "zip reader", [](const std::string &p) {
             ZipArchive zip;
             return !zip.UnzipOpenFile(p);
         }},
        {"x.txt", "text file", [](const std::string &p) {
             std::string bytes;
             return platform::fs::readFile(p, bytes) != 0;
         }},
        {"x.txt", "property list", [](const std::string &p) { return !platform::readPropertyList(p).has_value(); }},
    };
    for (Kind kind : {Kind::Fifo, Kind::Folder, Kind::Socket}) {
        for (const Reader &r : readers) {
            SCOPED_TRACE(std::string(r.what) + " given a " + kindName(kind) + " named " + r.name);
            TempDir dir;
            const std::string path = dir.file(r.name);
            const int node = makeNode(kind, path);
            ASSERT_GE(node, 0) << std::strerror(errno);
            EXPECT_TRUE(refusedInChild([&] { return r.refuses(path); }));
            if (node > 0) ::close(node);
        }
    }
}

// The rebuild holds its lock while it reads: a FIFO among the music must not
// hold it, and the real files are still read.
TEST(NonBlockingReaders, TagRebuildPassesOverAFifoAndFinishes) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("Music").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir.file("Music/a.mp3").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(dir.file("Music/b.m4a").c_str(), 0644), 0);
    // A real file with an ID3v1 title.
    std::string v1(128, '\0');
    std::memcpy(v1.data(), "TAG", 3);
    std::memcpy(v1.data() + 3, "Song", 4);
    ASSERT_EQ(platform::fs::writeAtomically(dir.file("Music/c.mp3"), std::string(64, 'x') + v1, 0644), 0);
    const std::string titles = dir.file("titles.plist"), artists = dir.file("artists.plist");
    EXPECT_TRUE(refusedInChild([&] {
        MusicTagCache::rebuild(dir.file("Music"), titles, artists);
        return true;
    }));
    auto read = platform::readPropertyList(titles);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)["a.mp3"], "a.mp3") << "listed by its name, as an mp3 without tags is";
    EXPECT_EQ(read->count("b.m4a"), 0u) << "an m4a that cannot be opened is left out";
    EXPECT_EQ((*read)["c.mp3"], "Song");
}

// Zipping a folder's files: a FIFO among them goes in as an empty entry
// instead of blocking the worker.
TEST(NonBlockingReaders, ZippingAFifoAddsAnEmptyEntry) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0644), 0);
    EXPECT_TRUE(refusedInChild([&] {
        ZipArchive zip;
        return zip.CreateZipFile2(dir.file("out.zip")) && zip.addFileToZip_newname(dir.file("pipe.txt"), "pipe.txt") &&
               zip.CloseZipFile2();
    }));
}
