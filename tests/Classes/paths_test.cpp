// Served folder paths, the URL of a served file, links, hexadecimal and
// Base64 texts, and the interface address table.

#include "Classes/InterfaceAddresses.h"
#include "Classes/ServedPaths.h"
#include "platform/core/AppPaths.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

using namespace tarn;

namespace {
// Checks the helpers that turn the application's home folder into paths and URLs, the hexadecimal
// and Base64 conversions, and the table of network interfaces. Home points the process-wide home
// path at a temporary folder and clears it when it goes, so a path test must create it before
// calling any helper. The interface test changes real network settings, and does so in a child
// process with its own network namespace, which reports back through its exit status.
struct Home : TempDir {
    Home() {
        platform::AppPaths::setHome(path);
        ::mkdir(file("Documents").c_str(), 0755);
    }
    ~Home() { platform::AppPaths::setHome(""); }
    std::string docs() const { return path + "/Documents"; }
};
} // namespace

TEST(ServedPaths, EveryHelperNamesItsPlaceUnderDocuments) {
    Home h;
    struct Row {
        std::string got;
        std::string rel;
    };
    // The helpers run while this array is being filled, so Home has to exist already for them to
    // see the temporary folder.
    const Row rows[] = {
        {getMyStragePath(), "/httpd/MyStorage"},
        {getPublicHtmlPath(), "/httpd/public_html"},
        {getSharePath(), "/httpd/public_html/Share"},
        {getReceivedDirPath(), "/httpd/MyStorage/Received"},
        {getMusicDirPath(), "/httpd/MyStorage/Music"},
        {getSpecialDirPath("Photos"), "/httpd/MyStorage/Photos"},
        {getDavrootPath(), "/davroot"},
        {getLoginHtmlPath(), "/httpd/MyStorage/login.html"},
        {getTimelineHtmlPath(), "/httpd/MyStorage/timeline.html"},
        {getEditAddressHtmlPath(), "/httpd/MyStorage/edit.html"},
        {getMusicTagArtistCachePath(), "/musicTagArtistCache.plist"},
        {getMusicTagTitleCachePath(), "/musicTagTitleCache.plist"},
    };
    for (auto &r : rows) EXPECT_EQ(r.got, h.docs() + r.rel);
    const std::string temp = getTempHtmlPath();
    // The name is matched by its shape, not by exact text: six digits of which the third and fifth
    // are at most 5, as in /235959.html.
    EXPECT_TRUE(std::regex_match(temp.substr(h.docs().size()), std::regex("/[0-2][0-9][0-5][0-9][0-5][0-9]\\.html")))
        << temp;
}

TEST(ServedPaths, MoviePathMakesItsFolderOnlyWhenNothingIsThere) {
    Home h;
    const std::string movies = getMoviePath();
    struct stat st {};
    ASSERT_EQ(::stat(movies.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ::rmdir(movies.c_str());
    // With a plain file where the folder was, the second call must return the same path and leave
    // the file's content alone.
    write_file(movies, "a file in the way");
    EXPECT_EQ(getMoviePath(), movies);
    EXPECT_EQ(read_file(movies), "a file in the way");
}

TEST(ServedPaths, HttpUrlsAndLinks) {
    Home h;
    struct Row {
        std::string path;
        std::string url;
    };
    // Everything up to and including /httpd is dropped, so the httpd folder itself becomes an
    // empty text and its subfolders start with a slash.
    const Row rows[] = {{h.docs() + "/httpd/public_html/Share/a.jpg", "/public_html/Share/a.jpg"},
                        {h.docs() + "/httpd", ""},
                        {h.docs() + "/httpd/MyStorage", "/MyStorage"}};
    for (auto &r : rows) EXPECT_EQ(changeToHttpURL(r.path), r.url) << r.path;

    h.write("Documents/file", "x");
    ::symlink("file", h.file("Documents/link").c_str());
    ::symlink("nowhere", h.file("Documents/dangling").c_str());
    EXPECT_TRUE(isLink(h.file("Documents/link")));
    // The link itself is examined, not what it points to, so one whose target does not exist still
    // counts as a link.
    EXPECT_TRUE(isLink(h.file("Documents/dangling")));
    EXPECT_FALSE(isLink(h.file("Documents/file")));
    EXPECT_FALSE(isLink(h.file("Documents/missing")));
}

TEST(DataTexts, HexAndBase64) {
    // The length is given so that the bytes are taken as they are. Each byte makes two capital
    // digits with a leading zero kept, so 0x0a becomes 0A.
    EXPECT_EQ(stringWithHexBytes(std::string("\x0a\xff", 2)), "0AFF");
    EXPECT_EQ(stringWithHexBytes(""), "");
    struct Row {
        std::string data;
        std::string base64;
    };
    // The rows cover each remainder of a length divided by 3. For "f", 0x66 splits into 011001
    // (25, Z) and 10 filled up to 100000 (32, g), and two = signs complete the group of four.
    const Row rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
    for (auto &r : rows) {
        EXPECT_EQ(stringEncodedWithBase64(r.data), r.base64);
        EXPECT_EQ(dataWithBase64CString(r.base64), r.data);
    }
    // 57 bytes make exactly 76 characters: no line break at the end; 58 need one.
    EXPECT_EQ(stringEncodedWithBase64(std::string(57, 'a')).find("\r\n"), std::string::npos);
    const std::string two = stringEncodedWithBase64(std::string(58, 'a'));
    // 57 / 3 * 4 = 76 characters fill the first line, so the break sits at index 76 and the 58th
    // byte is encoded after it.
    EXPECT_EQ(two.find("\r\n"), 76u);
    EXPECT_EQ(dataWithBase64CString(two), std::string(58, 'a')) << "line breaks are skipped";
    EXPECT_EQ(dataWithBase64CString("Zm9v=Zm9v"), "foo") << "decoding stops at the first =";
    // A text with characters outside ASCII is refused as a whole and gives no value.
    EXPECT_FALSE(dataWithBase64String("Zm9v\xc3\xa9").has_value());
    // The slash is the last of the 64 characters. The minus sign belongs to the URL-safe alphabet,
    // which is not accepted here.
    EXPECT_EQ(indexOfBase64Char('/'), 63);
    EXPECT_EQ(indexOfBase64Char('-'), -1);
}

// Runs body in a child process inside a fresh network namespace; the child's
// exit status is the test's verdict (77: no namespaces here).
static int inNetworkNamespace(const std::function<int()> &body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) _exit(77);
        // _exit skips the exit handlers and buffered output inherited from the parent, which would
        // otherwise run or be written twice.
        _exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 99 stands for a child ended by a signal. The body never returns it, so a crash cannot be
    // taken for one of its steps.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(InterfaceAddresses, SlotsInSystemOrderSkippingDownInterfacesAndAliases) {
    if (::geteuid() != 0 || ::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and iproute2";
    // Each check returns its own number, so the final message names the step that failed; 77 and
    // 78 are kept for skipping.
    int rc = inNetworkNamespace([] {
        auto sh = [](const char *cmd) { return ::system(cmd) == 0; };
        // Loopback is down in a new namespace and would be skipped like any other interface that
        // is down.
        if (!sh("ip link set lo up")) return 10;
        InitAddresses();
        if (GetIPAddresses().has_value()) return 11; // only loopback: no text
        // Loopback still takes slot 0, although GetIPAddresses gives no text for it.
        if (addressTableSnapshot().nextAddr != 1) return 12;
        if (!sh("for i in 0 1 2; do ip link add tw$i type veth peer name tw${i}p 2>/dev/null || exit 1; done")) return 78;
        if (!sh("ip addr add 10.77.0.1/24 dev tw0 && ip addr add 10.77.0.2/24 dev tw0 label tw0:1")) return 14;
        if (!sh("ip addr add 10.77.1.1/24 dev tw1 && ip addr add 10.77.2.1/24 dev tw2")) return 15;
        if (!sh("ip link set tw0 up && ip link set tw2 up")) return 16; // tw1 stays down
        // Called again without FreeAddresses in between: the table must be filled afresh, not
        // added to, or the count below would be 4 instead of 3.
        InitAddresses();
        auto second = GetIPAddresses();
        auto t = addressTableSnapshot();
        // The text comes from the first slot after loopback, which is tw0's main address and not
        // its alias.
        if (!second || *second != "10.77.0.1") return 20;
        if (t.nextAddr != 3) return 21;
        if (t.if_names[0] != "lo" || t.if_names[1] != "tw0" || t.if_names[2] != "tw2") return 22;
        // The numeric form is in network byte order, hence htonl: 0A is 10, 4D is 77, then 2 and
        // 1, the same address as the text beside it.
        if (t.ip_names[2] != "10.77.2.1" || t.ip_addrs[2] != htonl(0x0A4D0201)) return 23;
        FreeAddresses();
        if (addressTableSnapshot().nextAddr != 0 || !addressTableSnapshot().ip_names[0].empty()) return 24;
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "no network namespaces here";
    if (rc == 78) GTEST_SKIP() << "no virtual Ethernet links here";
    EXPECT_EQ(rc, 0) << "failed step " << rc;
}
