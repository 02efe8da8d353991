// The served folder tree: what a fresh set-up makes, what a second run keeps,
// and what it does with the user's own files where its links belong.

#include "Classes/ServedTree.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/SecureStore.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarn;
namespace stdfs = std::filesystem;

namespace {

// Fixture holding one temporary home, its resources and its settings. Member order matters: the
// paths come from the TempDir base, and settings is built from defaults and secure, so both must
// be declared above it. The usb member is only a path; the constructor doesn't create it, so a
// test that wants a mounted device makes the folder itself.
struct Tree : TempDir {
    std::string docs = file("Documents");
    std::string res = file("resources");
    std::string usb = file("usb");
    platform::Defaults defaults{file("prefs.json")};
    platform::SecureStore secure{file("secure")};
    Settings settings{defaults, secure};
    std::unique_ptr<platform::Bundle> bundle;

    // The folders come first because the files are written into them, and the bundle comes last so
    // that everything it may read is already on disk.
    Tree() {
        stdfs::create_directories(docs);
        stdfs::create_directories(res + "/auth");
        stdfs::create_directories(res + "/MyStorage");
        // The USB folder name is an absolute path inside the temporary directory, so no test
        // depends on a real device on the machine.
        write_file(res + "/en.strings", "\"USBFolder\" = \"" + usb + "\";\n");
        write_file(res + "/crossdomain.xml", "<cross-domain-policy/>\n");
        write_file(res + "/auth/auth.html", "<html>sign in</html>\n");
        write_file(res + "/auth/jsonp.js", "// jsonp\n");
        write_file(res + "/MyStorage/sample.txt", "sample\n");
        write_file(res + "/MyStorage/sample.pdf", "%PDF-1.4\n");
        bundle = std::make_unique<platform::Bundle>(res);
    }
    void run() { setupDefaultFolders(docs, settings, *bundle); }
    std::string at(const std::string &rel) const { return docs + "/" + rel; }
    // Asks about the link itself without following it, so a link whose target is missing still
    // counts as one.
    bool isLink(const std::string &rel) const { return stdfs::is_symlink(stdfs::symlink_status(at(rel))); }
    // Returns the path text stored in the link, unresolved. It throws when the path is not a link,
    // so check isLink first if that is in doubt.
    std::string target(const std::string &rel) const { return stdfs::read_symlink(at(rel)).string(); }
};

// Folders expected after every ordinary run, whatever the switches. The three display-page folders
// are left out because they depend on a setting, and httpd/MyStorage/Inbox because it is a link,
// checked by its target instead.
const char *const kFolders[] = {
    "davroot",           "httpd",
    "httpd/.auth",       "httpd/MyStorage",
    "httpd/MyStorage/Music", "Inbox",
    "httpd/public_html", "httpd/public_html/photos",
    "httpd/public_html/recordings", "httpd/public_html/cameraroll",
    "httpd/public_html/movies", "httpd/public_html/Share",
    "httpd/MyStorage/Samples", "httpd/MyStorage/Received",
    "httpd/MyStorage/Movies", "httpd/MyStorage/Documents",
    "httpd/MyStorage/Pictures", "httpd/MyStorage/Recordings",
};

} // namespace

TEST(ServedTree, FreshSetUpMakesEveryFolderLinkAndThePasswordFile) {
    Tree t;
    t.settings.setString(email_preferenceKey, "owner@example.com");
    // The colon matters: it is also the separator in a password file line. The password must
    // therefore show up only as a hash, which the prefix check below looks for.
    t.settings.setString(qnpassword_preferenceKey, "pa:ss word");
    stdfs::create_directories(t.usb); // a mounted device
    t.run();
    for (const char *folder : kFolders) EXPECT_TRUE(stdfs::is_directory(t.at(folder))) << folder;
    for (const char *folder : {"httpd/MyStorage/Address", "httpd/MyStorage/Reports", "httpd/MyStorage/Timelines"})
        EXPECT_FALSE(stdfs::exists(t.at(folder))) << folder << ": only in the display-page mode";

    struct Row {
        const char *link;
        std::string target;
    };
    // The first target lies inside the documents folder itself, the second is the device folder,
    // and the rest point into the resources, so samples and sign-in pages are linked while
    // crossdomain.xml is checked as content.
    const Row links[] = {
        {"httpd/MyStorage/Inbox", t.docs + "/Inbox"},
        {"httpd/MyStorage/TarnwickUSB", t.usb},
        {"httpd/.auth/auth.html", t.res + "/auth/auth.html"},
        {"httpd/.auth/jsonp.js", t.res + "/auth/jsonp.js"},
        {"httpd/MyStorage/Samples/sample.txt", t.res + "/MyStorage/sample.txt"},
        {"httpd/MyStorage/Samples/sample.pdf", t.res + "/MyStorage/sample.pdf"},
    };
    for (const Row &row : links) {
        // Stops the test here if the link is missing, since reading its target on the next line
        // would throw.
        ASSERT_TRUE(t.isLink(row.link)) << row.link;
        EXPECT_EQ(t.target(row.link), row.target) << row.link;
    }
    EXPECT_FALSE(stdfs::exists(t.at("httpd/MyStorage/Samples/sample.doc"))) << "not in the bundle";
    EXPECT_EQ(read_file(t.at("davroot/crossdomain.xml")), "<cross-domain-policy/>\n");
    // Nothing in this test stores the switch, so a true value shows that samples count as on
    // unless the user turned them off.
    EXPECT_TRUE(t.settings.boolForKey(use_copySampleFilesKey));

    const std::string htpasswd = read_file(t.at("httpd/.htpasswd"));
    // A result of 0 from rfind with start 0 means "begins with": the address, a colon, then $6$,
    // the crypt marker for SHA-512.
    EXPECT_EQ(htpasswd.rfind("owner@example.com:$6$", 0), 0u) << htpasswd;
    EXPECT_EQ(std::count(htpasswd.begin(), htpasswd.end(), '\n'), 1);
    struct stat st {};
    ASSERT_EQ(::stat(t.at("httpd/.htpasswd").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServedTree, RerunKeepsUserFilesAndOnlyRenewsItsOwnLinks) {
    Tree t;
    t.run();
    struct Row {
        const char *path;
        const char *content;
        const char *reason;
    };
    const Row userFiles[] = {
        {"httpd/MyStorage/Music/song.mp3", "ID3", "a user file in a made folder"},
        {"httpd/public_html/index.html", "<html/>", "a page in the public folder"},
        {"davroot/crossdomain.xml", "<mine/>", "an edited policy stays"},
        {"httpd/MyStorage/Samples/sample.txt", "my own notes", "a user file named like a sample"},
        {"httpd/.auth/auth.html", "my own page", "a user file named like a sign-in file"},
    };
    for (const Row &row : userFiles) {
        // The first run left links at the two sample and sign-in paths. Removing deletes the link
        // itself; writing without this step would go through it and change the file in the
        // resources. For a path that doesn't exist, remove just returns false.
        stdfs::remove(t.at(row.path));
        write_file(t.at(row.path), row.content);
    }
    // A sample link pointing elsewhere is a link of ours: it is renewed.
    stdfs::create_symlink("/nowhere", t.at("httpd/MyStorage/Samples/sample.xls"));
    // Added only after the first run, so that run had no sample.xls to link and the path was free
    // for the stray link above. The second run now has a real target for it.
    write_file(t.res + "/MyStorage/sample.xls", "xls");
    t.run();
    for (const Row &row : userFiles) {
        EXPECT_FALSE(t.isLink(row.path)) << row.reason;
        EXPECT_EQ(read_file(t.at(row.path)), row.content) << row.reason;
    }
    EXPECT_EQ(t.target("httpd/MyStorage/Samples/sample.xls"), t.res + "/MyStorage/sample.xls");
    EXPECT_EQ(t.target("httpd/.auth/jsonp.js"), t.res + "/auth/jsonp.js");
    for (const char *folder : kFolders) EXPECT_TRUE(stdfs::is_directory(t.at(folder))) << folder;
    EXPECT_FALSE(stdfs::exists(t.at("httpd/.htpasswd"))) << "no account stored: no password file";
}

// Each row prepares a tree, runs the set-up once and checks the outcome.
TEST(ServedTree, SwitchesAndOldNamesChangeWhatIsMade) {
    struct Row {
        const char *name;
        std::function<void(Tree &)> before;
        std::function<void(Tree &)> check;
    };
    const Row rows[] = {
        {"old lower-case music folder is renamed with its files",
         [](Tree &t) {
             stdfs::create_directories(t.at("httpd/MyStorage/music"));
             write_file(t.at("httpd/MyStorage/music/a.mp3"), "a");
         },
         [](Tree &t) {
             EXPECT_EQ(read_file(t.at("httpd/MyStorage/Music/a.mp3")), "a");
             // Tells the two spellings apart only on a file system that respects case.
             EXPECT_FALSE(stdfs::exists(t.at("httpd/MyStorage/music")));
         }},
        {"display-page mode makes its three folders",
         [](Tree &t) { t.settings.setBool(use_GlowpaneKey, true); },
         [](Tree &t) {
             for (const char *f : {"Address", "Reports", "Timelines"})
                 EXPECT_TRUE(stdfs::is_directory(t.at(std::string("httpd/MyStorage/") + f))) << f;
         }},
        {"samples switched off: no sample links",
         [](Tree &t) { t.settings.setBool(use_copySampleFilesKey, false); },
         [](Tree &t) {
             // Looks at the link itself, because a plain exists would follow it and also report
             // false for a dangling one.
             EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.at("httpd/MyStorage/Samples/sample.txt"))));
             EXPECT_FALSE(t.settings.boolForKey(use_copySampleFilesKey)) << "a stored NO stays";
         }},
        {"a relative USB folder name is not made anywhere",
         [](Tree &t) {
             write_file(t.res + "/en.strings", "\"USBFolder\" = \"TarnwickUSB\";\n");
             // The fixture's bundle was built with the absolute USB path, so a new one is built
             // over the rewritten strings.
             t.bundle = std::make_unique<platform::Bundle>(t.res);
         },
         [](Tree &t) {
             EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.at("httpd/MyStorage/TarnwickUSB"))));
             // A relative name would resolve against the working directory of the test process, so
             // that place is checked too.
             EXPECT_FALSE(stdfs::exists("TarnwickUSB"));
         }},
        {"a USB folder that is not there is neither made nor linked",
         [](Tree &) {},
         [](Tree &t) {
             EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.usb))) << "nothing is made outside the home";
             EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.at("httpd/MyStorage/TarnwickUSB"))));
         }},
        {"a file where the USB folder belongs is not linked",
         [](Tree &t) { write_file(t.usb, "not a folder"); },
         [](Tree &t) {
             EXPECT_EQ(read_file(t.usb), "not a folder");
             EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.at("httpd/MyStorage/TarnwickUSB"))));
         }},
        {"a password with no address leaves the password file alone",
         [](Tree &t) {
             t.settings.setString(qnpassword_preferenceKey, "secret");
             // The set-up normally makes this folder; here it must exist early to hold the old
             // password file.
             stdfs::create_directories(t.at("httpd"));
             write_file(t.at("httpd/.htpasswd"), "old:line\n");
         },
         [](Tree &t) { EXPECT_EQ(read_file(t.at("httpd/.htpasswd")), "old:line\n"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new tree for each row keeps one row's settings and files from reaching the next.
        Tree t;
        row.before(t);
        t.run();
        row.check(t);
    }
}

TEST(ServedTree, MakeDirectoryExistsMakesOneFolderAndLeavesOtherThingsAlone) {
    TempDir d;
    write_file(d.file("file"), "x");
    struct Row {
        std::string path;
        bool create;
        bool result;
        const char *reason;
    };
    // Row order matters: the first row makes "new", and the second finds it without being asked to
    // create anything. The "a/b" row shows that missing parents are not filled in.
    const Row rows[] = {
        {d.file("new"), true, true, "made"},
        {d.file("new"), false, true, "exists now"},
        {d.file("absent"), false, false, "not asked to make"},
        {d.file("a/b"), true, false, "parent missing"},
        {d.file("file"), true, false, "a file is not a folder"},
    };
    for (const Row &row : rows) EXPECT_EQ(makeDirectoryExists(row.path, row.create), row.result) << row.reason;
    EXPECT_EQ(read_file(d.file("file")), "x");
}

// Under a umask that lets everyone read, a fresh start still keeps the app's
// home to its owner: the home, its folders, the settings, the served tree
// and a page written into it.
TEST(ServedTree, AFreshStartUnderAWideUmaskLeavesNothingForOtherUsers) {
    struct Row {
        const char *why;
        bool homeExists; // made earlier, with the shell's rights
    } rows[] = {{"a fresh home", false}, {"a home made earlier, open to all", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        Tree t;
        const std::string home = t.file("home");
        // Under mask 022 a folder asked for with 0777 comes out as 0755 and a file with 0666 as
        // 0644, so owner-only modes must come from the code under test. The mask belongs to the
        // whole process, hence the saved value.
        const mode_t old = ::umask(022);
        if (row.homeExists) {
            ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        }
        platform::AppPaths::setHome(home);
        ASSERT_EQ(platform::AppPaths::ensure(), 0);
        // These settings live under the new home, unlike the fixture's own, so their files are
        // part of the walk below. They need the home set and its folders ensured first.
        platform::Defaults defaults{platform::AppPaths::preferences() + "/defaults.json"};
        platform::SecureStore secure{platform::AppPaths::secure()};
        Settings settings{defaults, secure};
        settings.setString(email_preferenceKey, "owner@example.com");
        settings.setString(qnpassword_preferenceKey, "secret");
        settings.setBool(use_GlowpaneKey, true);
        defaults.synchronize();
        setupDefaultFolders(platform::AppPaths::documents(), settings, *t.bundle);
        ASSERT_EQ(platform::writeFileAtomically(platform::AppPaths::documents() + "/httpd/public_html/index.html",
                                                "<html/>"),
                  0);
        ::umask(old);
        platform::AppPaths::setHome("");

        struct stat st {};
        // The home is checked separately because the recursive walk yields only what lies beneath
        // it. In the second row it began as 0755, so 0700 means existing rights were tightened.
        ASSERT_EQ(::stat(home.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the home";
        size_t seen = 0;
        for (const auto &entry : stdfs::recursive_directory_iterator(home)) {
            // A link's own mode says nothing about access, and the bundle links lead to resources
            // outside the home.
            if (entry.is_symlink()) continue;
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            // Only group and other bits must be clear, so 0600 and 0700 both pass, while 0640
            // leaves 040 and fails.
            EXPECT_EQ(st.st_mode & 077, 0u) << entry.path() << " has mode " << std::oct << (st.st_mode & 07777);
            ++seen;
        }
        // Guards against passing on an empty walk. The 18 folders of kFolders plus the three
        // display-page ones already give 21.
        EXPECT_GT(seen, 20u) << "the walk saw the tree";
    }
}
