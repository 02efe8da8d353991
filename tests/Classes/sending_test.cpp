// Sending a file from the file list and the properties screens: share links
// that never replace someone's real file, names encoded once in every link,
// composer mails read back by Python's email package, and the relay mail
// against tools/http_double on loopback (2xx, 500, refused), its form read by
// Python's urllib.

#include "Classes/AccountService.h"
#include "Classes/ClientFile/FileListSending.h"
#include "Classes/ClientFile/PropertiesScreens.h"
#include "Classes/Endpoints.h"
#include "Classes/ServedPorts.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/SettingsHooks.h"
#include "Classes/SettingsKeys.h"
#include "Classes/Sharing/RelayMail.h"
#include "platform/core/Defaults.h"
#include "platform/net/HttpClient.h"
#include "platform/social/MailComposer.h"
#include "tests/Classes/viewer_fixture.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/json_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace platform::ui;
using namespace tarn;
using json = nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

// The source folder comes from the build as a macro, so the script is found whatever folder the
// tests run in.
const std::string kDouble = std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py";

struct Name {
    const char *name, *encoded, *why;
};
// Encoding twice would turn "%20" into "%2520", so comparing with these forms shows both a missing
// and a repeated encoding. In the second name the "&" and "=" become %26 and %3D; unencoded they
// would start a new query field after "a".
const Name kNames[] = {
    {"photo 1.jpg", "photo%201.jpg", "a blank"},
    {"a&n=x.jpg", "a%26n%3Dx.jpg", "query characters that would split the redirect URL"},
    {"\xe5\x86\x99\xe7\x9c\x9f.jpg", "%E5%86%99%E7%9C%9F.jpg", "Japanese, by its UTF-8 bytes"},
};

// Read as binary, so line endings and zero bytes come through unchanged. A file that cannot be
// opened gives an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent folders are created first, so rows can name nested paths directly. The stream is
// a temporary, closed at the end of its statement, so the data is written before this returns.
void writeFile(const std::string &path, const std::string &data) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Python's own reading of a written mail: subject, plain text, and each
// attachment's decoded name and bytes (hex).
json readMail(const std::string &path) {
    const std::string script =
        "import email,email.policy,json,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
        "body=m.get_body(('plain',))\n"
        "atts=[{'name':a.get_filename(),'type':a.get_content_type(),'hex':a.get_payload(decode=True).hex()}"
        " for a in m.iter_attachments()]\n"
        "print(json.dumps({'subject':str(m['subject']),'to':str(m['to']),"
        "'body':body.get_content() if body else '','attachments':atts}))\n";
    // The script goes into a file next to the mail, which spares quoting it for the shell, and is
    // removed after the run.
    const std::string scriptPath = path + ".py";
    writeFile(scriptPath, script);
    // Both paths stand in single quotes for the shell, so they may contain blanks but no single
    // quote.
    FILE *p = ::popen(("/usr/bin/python3 '" + scriptPath + "' '" + path + "'").c_str(), "r");
    if (!p) return nullptr;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    ::unlink(scriptPath.c_str());
    // Parsing without exceptions gives a discarded value for bad output, so the calling test fails
    // on its own check instead of being thrown out of.
    return json::parse(out, nullptr, false);
}

// Two lower-case digits per byte, the form Python's bytes.hex() prints, so the two texts can be
// compared directly.
std::string hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    // Bytes are taken as unsigned: a byte such as 0x89 in a signed char would be negative and
    // index before the start of the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Gives the tests known hosts, a node name and a sender, so that the expected links and mail texts
// can be written out in full.
struct Sending : ViewerScreen {
    std::string storage, pub, share;

    void SetUp() override {
        ViewerScreen::SetUp();
        registerPropertiesScreens();
        // Installs the sending hooks that several tests replace; those that swap the peer hook
        // save this one and put it back.
        installSharingSendHooks();
        storage = getMyStragePath();
        pub = getPublicHtmlPath();
        share = getSharePath();
        stdfs::create_directories(storage);
        stdfs::create_directories(pub + "/photos");
        // The first argument selects the development set: false gives the production host, true
        // the one used while the development setting is on.
        Endpoints::shared().set(false, "web", "relay.example.net");
        Endpoints::shared().set(true, "web", "dev.example.net");
        Endpoints::shared().set(false, "redirect", "https://go.example.net");
        relayAccount().lmHost = "node-abc";
        Settings::shared().setString(yourname_preferenceKey, "Hana");
        Settings::shared().setString(email_preferenceKey, "hana@example.org");
    }
    // The hook, the node name and the CA file are process-wide and would otherwise reach later
    // tests. The base class is torn down last.
    void TearDown() override {
        sendingHooks().internetConnectionStatus = nullptr;
        relayAccount().lmHost.clear();
        platform::net::HttpClient::shared().setCAFile("");
        ViewerScreen::TearDown();
    }
    // Compares whole texts, so a longer message that merely contains the wanted one does not
    // count.
    bool shows(const std::string &text) const {
        const auto texts = driver.visibleTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    template <class F> bool until(F cond) { return pumpUntil(cond); }
    // Null when no modal screen is up or when it is of another kind, which the tests use to tell
    // that no composer was opened.
    platform::social::MailComposeViewController *composer() const {
        return dynamic_cast<platform::social::MailComposeViewController *>(root->modalViewController());
    }
    std::vector<std::string> outbox() const {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code a missing outbox folder gives an empty list instead of an exception,
        // so "no mail written" needs no folder.
        for (const auto &e : stdfs::directory_iterator(platform::social::MailComposeViewController::outboxFolder(), ec))
            out.push_back(e.path().string());
        return out;
    }
};

} // namespace

// Share holds links made by the app next to real files of the user. The rows show that a link may
// be replaced, while a real file or folder of that name makes the call return EEXIST and stays
// untouched.
TEST_F(Sending, ShareLinksReplaceOnlyASymbolicLink) {
    struct Row {
        const char *why;
        // Runs just before its row is checked, not when the table is built. The rows share one
        // storage folder, and the file names differ from row to row so that they do not meet.
        std::function<std::string()> setUp; // returns the item
        ShareTarget target;
        // Zero for success, otherwise an errno value.
        int rc;
        std::function<void(const std::string &item)> check;
    };
    const Row rows[] = {
        {"a plain file gets a link to itself",
         [&] {
             writeFile(storage + "/one.txt", "1");
             return storage + "/one.txt";
         },
         ShareTarget::ResolvedItem, 0,
         [&](const std::string &item) { EXPECT_EQ(stdfs::read_symlink(share + "/one.txt"), item); }},
        {"an older link of the same name is replaced",
         [&] {
             writeFile(storage + "/A/two.txt", "old");
             writeFile(storage + "/B/two.txt", "new");
             EXPECT_EQ(makeShareLink(storage + "/A/two.txt", ShareTarget::Item, nullptr), 0);
             return storage + "/B/two.txt";
         },
         ShareTarget::Item, 0,
         [&](const std::string &item) { EXPECT_EQ(stdfs::read_symlink(share + "/two.txt"), item); }},
        {"a real file in Share stays as it was",
         [&] {
             writeFile(share + "/three.txt", "mine");
             writeFile(storage + "/three.txt", "other");
             return storage + "/three.txt";
         },
         ShareTarget::Item, EEXIST,
         [&](const std::string &) {
             EXPECT_FALSE(stdfs::is_symlink(share + "/three.txt"));
             EXPECT_EQ(readFile(share + "/three.txt"), "mine");
         }},
        {"a real folder in Share stays as it was",
         [&] {
             writeFile(share + "/four/inside.txt", "kept");
             writeFile(storage + "/four", "file");
             return storage + "/four";
         },
         ShareTarget::Item, EEXIST,
         [&](const std::string &) { EXPECT_EQ(readFile(share + "/four/inside.txt"), "kept"); }},
        {"an item in Share is its own link",
         [&] {
             writeFile(share + "/five.txt", "here");
             return share + "/five.txt";
         },
         ShareTarget::ResolvedItem, 0,
         [&](const std::string &) {
             EXPECT_FALSE(stdfs::is_symlink(share + "/five.txt"));
             EXPECT_EQ(readFile(share + "/five.txt"), "here");
         }},
        {"a link item is followed for the composer mails",
         [&] {
             writeFile(storage + "/real/six.txt", "6");
             stdfs::create_symlink(storage + "/real/six.txt", storage + "/six.txt");
             return storage + "/six.txt";
         },
         ShareTarget::ResolvedItem, 0,
         [&](const std::string &) { EXPECT_EQ(stdfs::read_symlink(share + "/six.txt"), storage + "/real/six.txt"); }},
        {"a link item is kept as given for the relay mail and proximity",
         [&] {
             writeFile(storage + "/real/seven.txt", "7");
             stdfs::create_symlink(storage + "/real/seven.txt", storage + "/seven.txt");
             return storage + "/seven.txt";
         },
         ShareTarget::Item, 0,
         [&](const std::string &item) { EXPECT_EQ(stdfs::read_symlink(share + "/seven.txt"), item); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        const std::string item = row.setUp();
        std::string link;
        EXPECT_EQ(makeShareLink(item, row.target, &link), row.rc);
        // The checks look at the Share folder itself, so a row needs both the right return value
        // and the right state on disk.
        row.check(item);
    }
}

TEST_F(Sending, NamesAreEncodedOnceInEveryLink) {
    // Status 1 is the carrier connection, for which the link host is the relay web host that the
    // expected links contain.
    sendingHooks().internetConnectionStatus = [] { return 1; };
    for (const auto &n : kNames) {
        SCOPED_TRACE(n.why);
        const std::string name = n.name, enc = n.encoded;
        const std::string body = createBodyText(changeToHttpURL(share + "/" + name));
        EXPECT_NE(body.find("Hana"), std::string::npos) << body;
        // The line break belongs to the searched text, so the link must end right after the
        // encoded name.
        EXPECT_NE(body.find("http://relay.example.net:8888/node-abc/public_html/Share/" + enc + "\n"), std::string::npos)
            << body;
        // The encoded name is followed directly by "&n=", so a raw "&" or "=" from the file name
        // would break the match.
        EXPECT_NE(body.find("https://go.example.net/ubiquitous/tarnwick/rd.php?f=" + enc +
                            "&n=node-abc&ip=relay.example.net\n"),
                  std::string::npos)
            << body;

        const std::string relay = relayMailText(storage + "/" + name, relayMailLinkHost());
        EXPECT_NE(relay.find("rd.php?f=" + enc + "&n=node-abc&ip=relay.example.net"), std::string::npos) << relay;
        EXPECT_TRUE(relay.ends_with("http://relay.example.net:8888/node-abc/public_html/Share/" + enc)) << relay;

        // A posted link leaves out both the port and the public_html part: public_html/photos/x
        // becomes /node-abc/photos/x.
        EXPECT_EQ(tweetText(pub + "/photos/" + name), "http://relay.example.net/node-abc/photos/" + enc);
        // For an item in MyStorage the proximity link names its place there, not the Share folder.
        EXPECT_EQ(bumpURL(storage + "/" + name), "http://relay.example.net:8888/node-abc/MyStorage/" + enc);
    }
}

// A share link is for whoever gets it: it names the relay web host's share
// port, which serves the Share folder without the owner's password, however
// the server's own ports are moved. The redirect URL always names a host.
TEST_F(Sending, ShareLinksNameTheSharePortWhateverPortsTheServerUses) {
    struct Row {
        int pagePort;
        std::string redirectHost;
        std::string redirectURL;
        const char *why;
    };
    // One expected link for all rows: the page port differs between them, the 8888 does not.
    const std::string link = "http://relay.example.net:8888/node-abc/public_html/Share/x.jpg";
    const Row rows[] = {
        {8080, "https://go.example.net",
         "https://go.example.net/ubiquitous/tarnwick/rd.php?f=x.jpg&n=node-abc&ip=relay.example.net",
         "the usual ports"},
        {20480, "https://go.example.net",
         "https://go.example.net/ubiquitous/tarnwick/rd.php?f=x.jpg&n=node-abc&ip=relay.example.net",
         "a moved page port stays out of the link"},
        {8080, "go.example.net",
         "http://go.example.net/ubiquitous/tarnwick/rd.php?f=x.jpg&n=node-abc&ip=relay.example.net",
         "a redirect host given as a host name"},
        {8080, "", "", "no redirect page: no redirect URL"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Moves the page port and the two after it, so a link built from the server's own ports
        // would show 20480 or one of its neighbours.
        setServedPorts({row.pagePort, row.pagePort + 1, row.pagePort + 2});
        const ShareLinks links = shareLinks("x.jpg", "relay.example.net", row.redirectHost);
        // The link host given here is also the production host, so the two links come out the
        // same.
        EXPECT_EQ(links.hostLink, link);
        EXPECT_EQ(links.productionLink, link);
        EXPECT_EQ(links.redirectURL, row.redirectURL);
        EXPECT_EQ(bumpURL(share + "/x.jpg"), link);
    }
    // The ports are process-wide, so the defaults are put back for later tests.
    setServedPorts({});
}

// Every distinct link appears in the mail once, in the order redirect page,
// production host, link host.
TEST_F(Sending, TheMailBodyCarriesEachDistinctLinkOnce) {
    const std::string share8888 = "/node-abc/public_html/Share/x.jpg";
    const std::string prod = "http://relay.example.net:8888" + share8888;
    const std::string wifi = "http://192.0.2.7:8888" + share8888;
    // Ends after "ip=", so that each row with a redirect page adds its own link host.
    const std::string rd = "https://go.example.net/ubiquitous/tarnwick/rd.php?f=x.jpg&n=node-abc&ip=";
    struct Row {
        std::string linkHost, redirectHost;
        std::vector<std::string> links;
        const char *why;
    };
    const Row rows[] = {
        {"192.0.2.7", "https://go.example.net", {rd + "192.0.2.7", prod, wifi}, "three distinct links"},
        {"relay.example.net", "https://go.example.net", {rd + "relay.example.net", prod},
         "the link host is the production host"},
        {"192.0.2.7", "", {prod, wifi}, "no redirect page"},
        {"relay.example.net", "", {prod}, "no redirect page and the production host: one link"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        const std::string body = mailBodyText(shareLinks("x.jpg", row.linkHost, row.redirectHost));
        EXPECT_TRUE(body.starts_with("Hana ")) << body;
        size_t at = 0;
        for (const std::string &link : row.links) {
            // The search goes on from the end of the previous link, so links in the wrong order
            // are not found. The line break keeps a longer address from passing for the wanted
            // one.
            const size_t found = body.find(link + "\n", at);
            ASSERT_NE(found, std::string::npos) << link << " in order in " << body;
            at = found + link.size();
        }
        size_t count = 0;
        // An address starting with "https" also contains "http" once, so this counts addresses of
        // both kinds and catches one that the row does not list.
        for (size_t p = body.find("http"); p != std::string::npos; p = body.find("http", p + 1)) ++count;
        EXPECT_EQ(count, row.links.size()) << body;
    }
}

// The relay mail ends with the link; its redirect URL comes first only when
// there is a redirect page.
TEST_F(Sending, TheRelayMailNamesTheLinkOnceWithoutARedirectPage) {
    sendingHooks().internetConnectionStatus = [] { return 1; };
    const std::string link = "http://relay.example.net:8888/node-abc/public_html/Share/x.jpg";
    // An empty redirect host stands for having no redirect page. The two texts are built with the
    // same item and link host, so this setting is what makes them differ.
    Endpoints::shared().set(false, "redirect", "");
    const std::string direct = relayMailText(storage + "/x.jpg", relayMailLinkHost());
    Endpoints::shared().set(false, "redirect", "https://go.example.net");
    const std::string viaPage = relayMailText(storage + "/x.jpg", relayMailLinkHost());
    EXPECT_TRUE(direct.starts_with("Hana ")) << direct;
    EXPECT_TRUE(direct.ends_with(link)) << direct;
    // First and last match being at the same place means the text holds a single address.
    EXPECT_EQ(direct.find("http"), direct.rfind("http")) << direct;
    EXPECT_TRUE(viaPage.ends_with(link)) << viaPage;
    EXPECT_NE(viaPage.find("https://go.example.net/ubiquitous/tarnwick/rd.php?f=x.jpg"), std::string::npos) << viaPage;
}

TEST_F(Sending, TheDevelopmentHostGoesOnlyIntoTheHostLink) {
    // The setting is on just while the text is built and is switched off before the checks, so a
    // failing check cannot leave it on.
    Settings::shared().setBool(usedevelopment_preferenceKey, true);
    // The path is handed over in the form that starts at /public_html, without the storage folder
    // in front.
    const std::string body = createBodyText("/public_html/Share/x.jpg");
    Settings::shared().setBool(usedevelopment_preferenceKey, false);
    EXPECT_NE(body.find("http://dev.example.net:8888/node-abc/public_html/Share/x.jpg"), std::string::npos) << body;
    EXPECT_NE(body.find("http://relay.example.net:8888/node-abc/public_html/Share/x.jpg"), std::string::npos) << body;
    // The redirect URL passes on the link host, so its "ip" field names the development host as
    // well.
    EXPECT_NE(body.find("&ip=dev.example.net"), std::string::npos) << body;
}

// The host is worked out from the connection status at the time of the call. A status the code
// does not know is treated like having no network.
TEST_F(Sending, TheRelayLinkHostFollowsTheConnection) {
    struct Row {
        int status;
        bool empty;
        const char *why;
    };
    const Row rows[] = {
        {1, false, "carrier: the relay web host"},
        {0, true, "no network: no host"},
        {7, true, "an unknown status: no host"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // The status is copied into the hook, which is stored outside this loop and must not refer
        // to the row.
        sendingHooks().internetConnectionStatus = [s = row.status] { return s; };
        const std::string host = relayMailLinkHost();
        EXPECT_EQ(host.empty(), row.empty);
        if (!row.empty) {
            EXPECT_EQ(host, "relay.example.net");
        }
        EXPECT_NE(relayMailText(storage + "/a.jpg", host).find("http://" + host + ":8888/"), std::string::npos);
    }
}

// The function returns no value for an item that may not be posted. The second half checks that
// the properties screen turns this into a message instead of opening anything.
TEST_F(Sending, OnlyItemsBelowPublicHtmlArePosted) {
    struct Row {
        std::string item;
        bool posted;
        const char *why;
    };
    // The sibling "public_html2" begins with the same characters, so comparing the start of the
    // path is not enough; the match has to end at a folder boundary.
    const Row rows[] = {
        {pub + "/photos/p.jpg", true, "below public_html"},
        {storage + "/p.jpg", false, "MyStorage"},
        {pub + "2/p.jpg", false, "a sibling whose name begins the same"},
        {pub, false, "public_html itself"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(tweetText(row.item).has_value(), row.posted);
    }
    writeFile(storage + "/note.txt", "n");
    auto screen = makeFilePropertiesScreen(storage + "/note.txt", {}, 0);
    ASSERT_NE(screen, nullptr);
    push(screen);
    // The cast to a reference throws when the screen is of another class, so a wrong screen cannot
    // pass unnoticed.
    dynamic_cast<FilePropertiesViewController &>(*screen).tweetFile();
    driver.settle();
    EXPECT_TRUE(shows("This file is not in public_html"));
    // The properties screen is still on top: nothing was pushed over it.
    EXPECT_EQ(nav->topViewController(), screen.get());
}

// Covers both composer mails for each of the three names: one with links in its text, one with the
// file attached. The written file is read by Python, which decodes the attachment name as a
// receiving mail program would.
TEST_F(Sending, ComposerMailsAreReadBackByPythonsEmailPackage) {
    for (const auto &n : kNames) {
        SCOPED_TRACE(n.why);
        const std::string item = storage + "/" + n.name;
        // The content has a byte above 127, both kinds of line ending and a final zero byte, which
        // handling it as text would damage.
        std::string bytes = "\x89PNG\r\n\x1a\n";
        bytes += n.name;
        // Added as a character, because appending the literal "\0" would stop at the zero and add
        // nothing.
        bytes.push_back('\0');
        writeFile(item, bytes);

        // With links.
        pushEmailURLButton(*root, item);
        driver.settle();
        ASSERT_NE(composer(), nullptr);
        composer()->setToRecipients({"friend@example.com"});
        composer()->send();
        driver.settle();
        EXPECT_TRUE(shows("The mail has been sent.")) << "the file list's result alert";
        EXPECT_EQ(composer(), nullptr) << "dismissed";
        auto mail = outbox();
        // Exactly one mail is expected because the previous one is deleted after it has been read.
        ASSERT_EQ(mail.size(), 1u);
        json read = readMail(mail[0]);
        ASSERT_TRUE(read.is_object());
        EXPECT_EQ(read["subject"], "From Tarnwick");
        const std::string body = read["body"];
        EXPECT_NE(body.find("/public_html/Share/" + std::string(n.encoded)), std::string::npos) << body;
        // The "&" after the encoded name shows where the field ends.
        EXPECT_NE(body.find("f=" + std::string(n.encoded) + "&"), std::string::npos) << body;
        EXPECT_TRUE(read["attachments"].empty());
        stdfs::remove(mail[0]);
        Application::shared().reset();
        // The reset is followed by setting the navigation controller as root again, so the second
        // mail starts with no alert left from the first.
        Application::shared().setRootViewController(nav);

        // With the file attached.
        pushEmailButton(*root, item);
        driver.settle();
        ASSERT_NE(composer(), nullptr);
        composer()->setToRecipients({"friend@example.com"});
        composer()->send();
        driver.settle();
        mail = outbox();
        ASSERT_EQ(mail.size(), 1u);
        read = readMail(mail[0]);
        ASSERT_TRUE(read.is_object());
        EXPECT_EQ(read["subject"], "From Tarnwick");
        ASSERT_EQ(read["attachments"].size(), 1u);
        EXPECT_EQ(read["attachments"][0]["name"], n.name);
        // The type follows the .jpg in the file name, although the content does not begin like a
        // JPEG.
        EXPECT_EQ(read["attachments"][0]["type"], "image/jpeg");
        // Comparing in hex covers the zero byte and the line endings, which a comparison of text
        // could miss.
        EXPECT_EQ(read["attachments"][0]["hex"], hex(bytes));
        EXPECT_TRUE(stdfs::is_symlink(share + "/" + n.name)) << "the attachment mail shares the file too";
        stdfs::remove(mail[0]);
        Application::shared().reset();
        Application::shared().setRootViewController(nav);
    }
}

// Failures before the composer opens, such as a taken name in Share or an unreadable attachment,
// show "Error" and no composer. A recipient refused on sending shows another message. The outbox
// stays empty in both cases.
TEST_F(Sending, AComposerMailThatCannotGoShowsErrorAndWritesNothing) {
    writeFile(share + "/taken.txt", "someone's");
    writeFile(storage + "/taken.txt", "mine");
    // The target of this link is not created, so the item exists as a name but has no content to
    // attach.
    stdfs::create_symlink(storage + "/gone.txt", storage + "/dangling.txt");
    writeFile(storage + "/ok.txt", "ok");
    struct Row {
        std::function<void()> send;
        const char *why;
    };
    const Row rows[] = {
        {[&] { pushEmailURLButton(*root, storage + "/taken.txt"); }, "a real file of that name in Share"},
        {[&] { pushEmailButton(*root, storage + "/taken.txt"); }, "the same for the attachment mail"},
        {[&] { pushEmailButton(*root, storage + "/dangling.txt"); }, "an attachment that cannot be read"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        row.send();
        driver.settle();
        EXPECT_EQ(composer(), nullptr);
        EXPECT_TRUE(shows("Error"));
        EXPECT_TRUE(outbox().empty());
        Application::shared().reset();
        Application::shared().setRootViewController(nav);
    }
    // Two of the rows tried to share over this file, and it still has its own content.
    EXPECT_EQ(readFile(share + "/taken.txt"), "someone's");

    // A recipient carrying a header of its own is refused by the composer.
    pushEmailURLButton(*root, storage + "/ok.txt");
    driver.settle();
    ASSERT_NE(composer(), nullptr);
    // The line break inside the address would end the To line and let the rest stand as a header
    // of its own in the written mail.
    composer()->setToRecipients({"friend@example.com\r\nBcc: other@example.com"});
    composer()->send();
    driver.settle();
    EXPECT_TRUE(shows("The request failed."));
    EXPECT_TRUE(outbox().empty());
}

namespace {

// One way the relay can answer, and whether the app may then report the mail as sent.
struct Relay {
    const char *why;
    int status;      // the double's answer; 0: nothing listens
    bool sent;
};

// Joins the sending fixture with the parameter, so the same setup serves each answer of the relay.
class RelayMailing : public Sending, public ::testing::WithParamInterface<Relay> {};

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket. Nothing listens there afterwards, so a connection to it on loopback is refused at once.
int closedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

} // namespace

// Follows one mail from choosing a contact to the alert. With a status the double answers over
// TLS; with 0 there is no peer and the address leads to a closed port, so the request fails before
// any reply.
TEST_P(RelayMailing, OnlyA2xxReplyShowsTheSentAlert) {
    const Relay relay = GetParam();
    // Declared before the peer so that it is destroyed after it, as the peer is given this folder
    // for its certificates.
    TempDir certs;
    std::unique_ptr<JsonPeer> peer;
    if (relay.status) {
        peer = std::make_unique<JsonPeer>(
            kDouble, certs.path,
            json{{"tls", true}, {"routes", {{"/tarnwick/sendmail.php", {{"status", relay.status}, {"body", "ok"}}}}}});
        ASSERT_TRUE(peer->ok());
        // The double reports its own CA file once it is ready, and the client needs it to verify
        // the certificate. The fixture's TearDown clears it again.
        platform::net::HttpClient::shared().setCAFile(peer->ready()["ca"].get<std::string>());
        Settings::shared().setString(mail_relay_urlKey,
                                     "https://localhost:" + std::to_string(peer->ready()["port"].get<int>()));
    } else {
        Settings::shared().setString(mail_relay_urlKey, "https://127.0.0.1:" + std::to_string(closedPort()));
    }
    sendingHooks().internetConnectionStatus = [] { return 1; };

    const std::string name = "a&n=x.jpg";
    const std::string item = storage + "/" + name;
    writeFile(item, "picture");
    auto screen = std::dynamic_pointer_cast<PropertiesViewController>(makePropertiesScreen(item));
    ASSERT_NE(screen, nullptr);
    push(screen);

    // False tells the contact picker to stop there. The call returns while the request is still
    // running, which is why the waiting alert can be checked right after it.
    EXPECT_FALSE(screen->peoplePickerNavigationController_shouldContinueAfterSelectingEmail("friend@example.com"));
    EXPECT_NE(screen->alerts().progressAlert, nullptr) << "the waiting alert while the request runs";
    // The share link is there before the relay has answered, so it does not depend on the outcome.
    EXPECT_TRUE(stdfs::is_symlink(share + "/" + name));
    // The wait runs the main loop, where the reply is handled and the alert is put up.
    ASSERT_TRUE(until([&] { return shows(relay.sent ? "Done" : "Error"); }));
    EXPECT_EQ(shows("The mail has been sent."), relay.sent);
    // Together with the line above, this makes sure that one of the two messages is shown and not
    // both.
    EXPECT_EQ(shows("The request failed."), !relay.sent);
    EXPECT_EQ(screen->alerts().progressAlert, nullptr);

    if (peer) {
        const json request = peer->wait("request");
        ASSERT_TRUE(request.is_object());
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["path"], "/tarnwick/sendmail.php");
        const json form = request["form"];
        ASSERT_TRUE(form.is_object()) << request.dump();
        // Each field arrives as a list, because a form may repeat a name. Comparing with a list of
        // one shows that it was sent once.
        EXPECT_EQ(form["to"], json::array({"friend@example.com"}));
        EXPECT_EQ(form["from"], json::array({"hana@example.org"}));
        ASSERT_EQ(form["body"].size(), 1u);
        // Read back once, the text is what the app built: each name part
        // still encoded exactly once inside it.
        EXPECT_EQ(form["body"][0], relayMailText(item, "relay.example.net"));
        const std::string body = form["body"][0];
        EXPECT_NE(body.find("f=a%26n%3Dx.jpg&n=node-abc"), std::string::npos) << body;
        EXPECT_TRUE(body.ends_with("/public_html/Share/a%26n%3Dx.jpg")) << body;
    }
}

// The label becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores, hence "serverError" in one word.
INSTANTIATE_TEST_SUITE_P(Answers, RelayMailing,
                         ::testing::Values(Relay{"ok", 200, true}, Relay{"serverError", 500, false},
                                           Relay{"refused", 0, false}),
                         [](const auto &info) { return std::string(info.param.why); });

TEST_F(Sending, AContactValueThatIsNotAnAddressSendsNothing) {
    // The relay address is a closed port, so a request that was made after all would end in the
    // "Error" alert the loop checks for.
    Settings::shared().setString(mail_relay_urlKey, "https://127.0.0.1:" + std::to_string(closedPort()));
    writeFile(storage + "/x.jpg", "x");
    auto screen = std::dynamic_pointer_cast<PropertiesViewController>(makePropertiesScreen(storage + "/x.jpg"));
    ASSERT_NE(screen, nullptr);
    push(screen);
    // A phone number, a text with blanks, and an address with a line break that would add a header
    // to the mail.
    for (const char *value : {"+81 3 1234 5678", "friend at example.com", "a@b.c\r\nBcc: d@e.f"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(screen->peoplePickerNavigationController_shouldContinueAfterSelectingEmail(value));
        driver.settle();
        EXPECT_EQ(screen->alerts().progressAlert, nullptr);
        EXPECT_FALSE(shows("Error"));
        // The value is rejected before the file is shared, so no link is left in Share either.
        EXPECT_FALSE(stdfs::exists(share + "/x.jpg"));
    }
}

// Opens the menu anew for each of its four buttons and checks what that button leads to. The peer
// hook is replaced by one that records the path.
TEST_F(Sending, TheTabletSendMenuRunsEachWayOfSending) {
    writeFile(storage + "/menu.jpg", "m");
    std::vector<std::string> peerSends;
    const auto installed = sendingHooks().sendToPeer;
    // Holds a reference to the local list, so the former hook has to be back in place before the
    // test ends.
    sendingHooks().sendToPeer = [&](const std::string &path) {
        peerSends.push_back(path);
        return true;
    };
    struct Row {
        // Position in the list of titles checked below, counted from 0.
        int button;
        std::function<void()> check;
        const char *why;
    };
    const Row rows[] = {
        {0, [&] { ASSERT_NE(composer(), nullptr); EXPECT_EQ(composer()->message().attachments.size(), 1u); },
         "mail with the file attached"},
        {1, [&] {
             ASSERT_NE(composer(), nullptr);
             EXPECT_TRUE(composer()->message().attachments.empty());
             EXPECT_NE(composer()->message().body.find("/public_html/Share/menu.jpg"), std::string::npos);
         },
         "mail with links"},
        {2, [&] { EXPECT_EQ(peerSends, std::vector<std::string>{storage + "/menu.jpg"}); }, "to the paired peer"},
        {3, [&] { EXPECT_TRUE(shows("This file is not in public_html")); }, "a posted link, refused outside public_html"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        pushSendButton(*root, storage + "/menu.jpg");
        driver.settle();
        auto *sheet = driver.sheet(kSendMenuSheetTag);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->buttonTitles(),
                  (std::vector<std::string>{"Mail the file", "Mail a link", "Send to a nearby device", "Tweet"}));
        // The value -1 says that the sheet has no cancel button.
        EXPECT_EQ(sheet->cancelButtonIndex(), -1);
        EXPECT_TRUE(driver.alertButton(kSendMenuSheetTag, row.button));
        driver.settle();
        row.check();
        // The two mail buttons leave a composer open. It is dismissed so that the next row does
        // not take it for its own.
        if (composer()) root->dismissModalViewController(false);
        Application::shared().reset();
        Application::shared().setRootViewController(nav);
    }
    sendingHooks().sendToPeer = installed;
}

// Sending by proximity does two things: it puts a link into Share and passes on an address. When
// the link cannot be made because a real file has the name, no address is passed on.
TEST_F(Sending, AProximitySendSharesTheItemAndCarriesItsLink) {
    std::vector<std::pair<std::string, std::string>> bumps;
    // The two hooks stand in for the paired phone, the second recording what it is given.
    sendingHooks().hasBumpSession = [] { return true; };
    sendingHooks().sendBump = [&](const std::string &message, const std::string &url) { bumps.emplace_back(message, url); };
    writeFile(storage + "/photo 1.jpg", "p");
    writeFile(share + "/taken.jpg", "someone's");
    writeFile(storage + "/taken.jpg", "mine");

    EXPECT_TRUE(hasBumpSession());
    sendBumpFile(storage + "/photo 1.jpg");
    ASSERT_EQ(bumps.size(), 1u);
    EXPECT_EQ(bumps[0].first, "Bump phones to send.");
    // The blank in the name is encoded in the address, while the link in Share keeps the name as
    // it is.
    EXPECT_EQ(bumps[0].second, "http://relay.example.net:8888/node-abc/MyStorage/photo%201.jpg");
    EXPECT_EQ(stdfs::read_symlink(share + "/photo 1.jpg"), storage + "/photo 1.jpg");

    sendBumpFile(storage + "/taken.jpg");
    driver.settle();
    // Still the one entry from the first send.
    EXPECT_EQ(bumps.size(), 1u) << "a real file in Share: nothing is sent";
    EXPECT_TRUE(shows("Error"));
    EXPECT_EQ(readFile(share + "/taken.jpg"), "someone's");
    // The recording hook refers to a local list, so both hooks are cleared before it goes out of
    // scope.
    sendingHooks().hasBumpSession = nullptr;
    sendingHooks().sendBump = nullptr;
}

// The two kinds of properties screen send through the same base call but differ once the pairing
// alert is closed. Each is tried without a session, then with one.
TEST_F(Sending, PeerSendsFromThePropertiesScreens) {
    writeFile(storage + "/real/song.mp3", "s");
    stdfs::create_symlink(storage + "/real/song.mp3", storage + "/song.mp3");
    const std::string item = storage + "/song.mp3";
    std::vector<std::string> peerSends;
    int pairings = 0;
    // Read by both the peer hook and the Bluetooth hook, so changing it switches the whole test
    // between unpaired and paired.
    bool session = false;
    const auto installed = sendingHooks().sendToPeer;
    // Without a session this shows the pairing alert and reports failure; with one it records the
    // path and reports success.
    sendingHooks().sendToPeer = [&](const std::string &path) {
        if (!session) showOKAlert(localized("ErrorPairingiPhone"), "");
        else peerSends.push_back(path);
        return session;
    };
    settingsHooks().hasBluetoothSession = [&] { return session; };
    settingsHooks().initBluetooth = [&] { ++pairings; };

    // Both screens get the symbolic link as their item, not the file behind it.
    auto list = std::dynamic_pointer_cast<PropertiesViewController>(makePropertiesScreen(item));
    auto viewer = std::dynamic_pointer_cast<FilePropertiesViewController>(makeFilePropertiesScreen(item, {}, 0));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(viewer, nullptr);
    struct Row {
        PropertiesScreenBase *screen;
        int pairings; // after the alert's button
        const char *why;
    };
    const Row rows[] = {
        {list.get(), 0, "the file list's screen: the alert alone"},
        {viewer.get(), 1, "the viewers' screen: the alert's button starts pairing"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // The count starts again at zero, so the second row does not inherit the first one's
        // result.
        pairings = 0;
        session = false;
        row.screen->sendFile();
        driver.settle();
        AlertView *alert = Application::shared().topAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title, localized("ErrorPairingiPhone"));
        EXPECT_EQ(alert->message, "");
        // The alert has to be closed before pairing is checked, since it is the button that starts
        // it on the viewers' screen.
        alert->clickButton(0);
        driver.settle();
        EXPECT_EQ(pairings, row.pairings);
        EXPECT_TRUE(peerSends.empty());

        session = true;
        row.screen->sendFile();
        driver.settle();
        // The path recorded is that of the link, so the screens leave it unresolved.
        EXPECT_EQ(peerSends, std::vector<std::string>{item}) << "a link is sent as it is";
        peerSends.clear();
        Application::shared().reset();
        Application::shared().setRootViewController(nav);
    }
    // The hooks refer to locals of this test and must not outlive it: the former peer hook is put
    // back and the Bluetooth hooks are cleared.
    sendingHooks().sendToPeer = installed;
    settingsHooks().hasBluetoothSession = nullptr;
    settingsHooks().initBluetooth = nullptr;
}
