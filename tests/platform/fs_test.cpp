// Each file operation: what it does, and the error it gives when it cannot.

#include "platform/fs/FileSystem.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sys/stat.h>

using namespace platform;
namespace pfs = platform::fs;

namespace {

// a.txt, sub/b.txt, link -> a.txt, dangling -> nowhere
struct Tree : TempDir {
    // Both links hold relative targets, so they resolve within whatever folder holds them, even in
    // a copy of the tree. Nothing named nowhere is created here, so dangling exists as a link but
    // following it finds nothing.
    Tree() {
        write("a.txt", "alpha");
        ::mkdir(file("sub").c_str(), 0755);
        // The folder is made first so that its file has somewhere to go.
        write("sub/b.txt", "beta");
        ::symlink("a.txt", file("link").c_str());
        ::symlink("nowhere", file("dangling").c_str());
    }
};

} // namespace

// The rows share one tree and run in table order, so an operation that failed but still left
// something behind could change a later row's result. The checks after the loop look for such
// traces.
TEST(FileSystemErrors, EachOperationReportsWhyItFailed) {
    Tree t;
    struct Row {
        const char *what;
        // The call is wrapped so that it runs in the loop, not while the table is being built. The
        // closures capture by reference, so the tree and the output variables must be declared
        // before the table.
        std::function<int()> op;
        // The operations return the errno value itself, with 0 for success.
        int expected;
    };
    // These four only receive output; the table compares return codes and ignores what is stored
    // here.
    std::string target;
    pfs::Attributes attrs;
    std::vector<std::string> names;
    std::string bytes;
    // The error tells where a path went wrong: a.txt as the last component gives EEXIST, a.txt in
    // the middle gives ENOTDIR, and a missing parent gives ENOENT.
    const Row rows[] = {
        {"make folder where a file is", [&] { return pfs::makeFolder(t.file("a.txt"), false); }, EEXIST},
        {"make folder with parents through a file", [&] { return pfs::makeFolder(t.file("a.txt/x/y"), true); }, ENOTDIR},
        {"make folder without parents", [&] { return pfs::makeFolder(t.file("no/such"), false); }, ENOENT},
        {"make folder with parents where a file is", [&] { return pfs::makeFolder(t.file("a.txt"), true); }, EEXIST},
        {"remove nothing", [&] { return pfs::remove(t.file("missing")); }, ENOENT},
        {"copy from nothing", [&] { return pfs::copy(t.file("missing"), t.file("c")); }, ENOENT},
        {"copy onto something", [&] { return pfs::copy(t.file("a.txt"), t.file("sub")); }, EEXIST},
        {"move onto something", [&] { return pfs::moveNoReplace(t.file("a.txt"), t.file("sub/b.txt")); }, EEXIST},
        {"move nothing", [&] { return pfs::moveNoReplace(t.file("missing"), t.file("c")); }, ENOENT},
        {"link over something", [&] { return pfs::makeSymlink("x", t.file("a.txt")); }, EEXIST},
        {"read link of a file", [&] { return pfs::readSymlink(t.file("a.txt"), target); }, EINVAL},
        {"attributes of nothing", [&] { return pfs::attributes(t.file("missing"), pfs::Follow::No, attrs); }, ENOENT},
        {"attributes through a dangling link", [&] { return pfs::attributes(t.file("dangling"), pfs::Follow::Yes, attrs); }, ENOENT},
        {"set time of nothing", [&] { return pfs::setModificationTime(t.file("missing"), timespec{1, 0}); }, ENOENT},
        {"list a file", [&] { return pfs::list(t.file("a.txt"), names); }, ENOTDIR},
        {"list nothing recursively", [&] { return pfs::listRecursive(t.file("missing"), names); }, ENOENT},
        {"write atomically into nothing", [&] { return pfs::writeAtomically(t.file("no/such/f"), "x"); }, ENOENT},
        {"read a folder", [&] { return pfs::readFile(t.file("sub"), bytes); }, EISDIR},
        {"read nothing", [&] { return pfs::readFile(t.file("missing"), bytes); }, ENOENT},
    };
    for (auto &r : rows) EXPECT_EQ(r.op(), r.expected) << r.what;
    // None of the failures changed the tree.
    EXPECT_EQ(read_file(t.file("a.txt")), "alpha");
    EXPECT_EQ(read_file(t.file("sub/b.txt")), "beta");
    // Both the failed copy and the failed move aimed at c. Not following links means even a
    // dangling link left there would count.
    EXPECT_FALSE(pfs::exists(t.file("c"), pfs::Follow::No));
}

// One handle serves throughout: after the failed open it holds no file, so read, write and seek
// each answer EBADF, and it can still be given another path to open.
TEST(FileSystemErrors, FileHandleOnNothingAndClosedHandles) {
    Tree t;
    pfs::FileHandle h;
    std::string out;
    EXPECT_EQ(h.open(t.file("missing"), pfs::FileHandle::Mode::Read), ENOENT);
    EXPECT_EQ(h.read(10, out), EBADF);
    EXPECT_EQ(h.write("x"), EBADF);
    EXPECT_EQ(h.seek(0), EBADF);
    EXPECT_EQ(h.open(t.file("sub"), pfs::FileHandle::Mode::Write), EISDIR);
}

TEST(FileSystem, ExistenceAndFolderTestsFollowLinksOnlyWhenAsked) {
    Tree t;
    struct Row {
        const char *name;
        pfs::Follow follow;
        bool exists, folder;
        pfs::FileType type;
    };
    ::symlink("sub", t.file("sublink").c_str());
    // A link and its target are told apart by asking twice. For dangling, No finds a link that
    // exists, while Yes finds neither a file nor a type other than Missing.
    const Row rows[] = {
        {"a.txt", pfs::Follow::Yes, true, false, pfs::FileType::Regular},
        {"sub", pfs::Follow::No, true, true, pfs::FileType::Folder},
        {"link", pfs::Follow::No, true, false, pfs::FileType::Link},
        {"link", pfs::Follow::Yes, true, false, pfs::FileType::Regular},
        {"sublink", pfs::Follow::Yes, true, true, pfs::FileType::Folder},
        {"sublink", pfs::Follow::No, true, false, pfs::FileType::Link},
        {"dangling", pfs::Follow::No, true, false, pfs::FileType::Link},
        {"dangling", pfs::Follow::Yes, false, false, pfs::FileType::Missing},
    };
    for (auto &r : rows) {
        EXPECT_EQ(pfs::exists(t.file(r.name), r.follow), r.exists) << r.name;
        EXPECT_EQ(pfs::isFolder(t.file(r.name), r.follow), r.folder) << r.name;
        // Made anew for each row so that no type carries over from the row before. The return code
        // is not checked because the last row fails by design and only its type matters.
        pfs::Attributes a;
        pfs::attributes(t.file(r.name), r.follow, a);
        EXPECT_EQ(a.type, r.type) << r.name;
    }
}

// The removed folder holds a link to a second temporary folder. A removal that descended through
// links would delete keep.txt there.
TEST(FileSystem, RemoveNeverFollowsALinkOutOfTheTree) {
    Tree t;
    TempDir outside;
    outside.write("keep.txt", "keep");
    ::symlink(outside.path.c_str(), t.file("sub/out").c_str());
    EXPECT_EQ(pfs::remove(t.file("sub")), 0);
    EXPECT_FALSE(pfs::exists(t.file("sub"), pfs::Follow::No));
    EXPECT_EQ(read_file(outside.file("keep.txt")), "keep");
    EXPECT_EQ(pfs::remove(t.file("link")), 0);
    EXPECT_EQ(read_file(t.file("a.txt")), "alpha") << "removing a link leaves its target";
}

TEST(FileSystem, CopyTreeKeepsLinksAsLinksAndMoveDoesNotReplace) {
    Tree t;
    // The copy goes beside the tree, not inside it, so the test removes it itself in its last
    // step.
    ASSERT_EQ(pfs::copy(t.path, t.path + "-copy"), 0);
    TempDir cleanup;
    std::string copy = t.path + "-copy";
    EXPECT_EQ(read_file(copy + "/sub/b.txt"), "beta");
    std::string target;
    EXPECT_EQ(pfs::readSymlink(copy + "/link", target), 0);
    // The link's text is copied as it stands, not resolved to a full path, so the copied link
    // points at the copy's own a.txt.
    EXPECT_EQ(target, "a.txt");
    std::vector<std::string> all;
    ASSERT_EQ(pfs::listRecursive(copy, all), 0);
    // Sorting keeps the test independent of the order in which the folder is read.
    std::sort(all.begin(), all.end());
    // Names are relative to the listed folder, which is not itself an entry, and the dangling link
    // is listed like the rest.
    EXPECT_EQ(all, (std::vector<std::string>{"a.txt", "dangling", "link", "sub", "sub/b.txt"}));
    EXPECT_EQ(pfs::moveNoReplace(copy + "/a.txt", copy + "/moved.txt"), 0);
    EXPECT_EQ(read_file(copy + "/moved.txt"), "alpha");
    EXPECT_EQ(pfs::remove(copy), 0);
}

TEST(FileSystem, ModificationTimeAndHandles) {
    Tree t;
    ASSERT_EQ(pfs::setModificationTime(t.file("a.txt"), timespec{1000000000, 0}), 0);
    pfs::Attributes a;
    ASSERT_EQ(pfs::attributes(t.file("a.txt"), pfs::Follow::Yes, a), 0);
    EXPECT_EQ(a.modified.tv_sec, 1000000000);
    // "alpha" is 5 bytes.
    EXPECT_EQ(a.size, 5);

    pfs::FileHandle h;
    ASSERT_EQ(h.open(t.file("a.txt"), pfs::FileHandle::Mode::Append), 0);
    // Appending makes the file "alpha-more", 10 bytes long.
    EXPECT_EQ(h.write("-more"), 0);
    h.close();
    ASSERT_EQ(h.open(t.file("a.txt"), pfs::FileHandle::Mode::Read), 0);
    std::string out;
    // Offset 6 skips "alpha-" and leaves the 4 bytes of "more". Asking for 100 is no error: the
    // read gives what there is.
    EXPECT_EQ(h.seek(6), 0);
    EXPECT_EQ(h.read(100, out), 0);
    EXPECT_EQ(out, "more");
    // Reading at the end also returns 0, so end of file shows only as empty output. The earlier
    // "more" must be gone, which means a read replaces the string instead of adding to it.
    EXPECT_EQ(h.read(100, out), 0);
    EXPECT_EQ(out, "") << "end of file";

    ASSERT_EQ(pfs::writeAtomically(t.file("new.txt"), "whole", 0600), 0);
    EXPECT_EQ(read_file(t.file("new.txt")), "whole");
    struct stat st {};
    ::stat(t.file("new.txt").c_str(), &st);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
