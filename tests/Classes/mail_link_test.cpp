// Mailing a link through the relay (the form double of tools/form_double over
// HTTPS standing in for it), the share names and links of mailed files, and
// the in-app browser's filled template read back by Python's HTML parser.

#include "Classes/AccountService.h"
#include "Classes/AppScreens.h"
#include "Classes/Endpoints.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/Sharing/AppsWebViewController.h"
#include "Classes/Sharing/RelayMail.h"
#include "Classes/Sharing/SendMailViewController.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/net/HttpClient.h"
#include "platform/net/Reachability.h"
#include "platform/ui/Application.h"
#include "platform/ui/Driver.h"
#include "tests/support/json_peer.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace platform::ui;
using namespace tarn;
using nlohmann::json;

namespace {

// The script that startRelay runs as the relay. TARN_SOURCE_DIR is a macro the build has to
// define, so the script is found in the source tree and not through the working directory.
const std::string kForms = std::string(TARN_SOURCE_DIR) + "/tools/form_double/form_double.py";

// Gives the digest in upper-case hex, the form the share names use. If Python can't be started the
// result is empty, which no expected digest matches, so the caller's check fails instead of
// passing by accident.
std::string sha256Hex(const std::string &s) {
    // Through the helper itself is no check; ask Python.
    TempDir d;
    // The text goes through a file, so quotes, blanks or UTF-8 bytes in it never meet the shell;
    // end='' in the script keeps a newline off the digest.
    write_file(d.file("in"), s);
    std::string cmd = "/usr/bin/python3 -c \"import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read())"
                      ".hexdigest().upper(),end='')\" " + d.file("in");
    std::string out;
    if (FILE *p = ::popen(cmd.c_str(), "r")) {
        // The buffer isn't terminated, so the count has to go to append; a read of zero ends the
        // loop.
        char buf[128];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(RelayMailTexts, RecipientsTable) {
    struct Row {
        std::string to;
        bool ok;
        size_t count;
        const char *why;
    } rows[] = {
        {"a@example.com", true, 1, "one address"},
        {"a@example.com,b@example.org", true, 2, "two, no space"},
        {"a@example.com, b@example.org", false, 0, "a blank"},
        {"a@example.com,", false, 0, "an empty part"},
        {"", false, 0, "empty"},
        {"plain", false, 0, "no @"},
        {"a@@b", false, 0, "two @"},
        {"@b", false, 0, "nothing before @"},
        {"a@", false, 0, "nothing after @"},
        {"a@b\r\nBcc: x@y", false, 0, "a line break"},
        {"a@b\x01", false, 0, "a control character"},
        {"+81 3 1234 5678", false, 0, "a telephone number"},
        {"日本@example.jp", true, 1, "UTF-8 is not a blank"},
    };
    for (const auto &r : rows) {
        auto got = parseRecipients(r.to);
        EXPECT_EQ(got.has_value(), r.ok) << r.why;
        // EXPECT_EQ doesn't stop the test, so a row that was wrongly refused still gets here and
        // must not be dereferenced.
        if (got) {
            EXPECT_EQ(got->size(), r.count) << r.why;
        }
    }
}

TEST(RelayMailTexts, ShareNamesAndFormat) {
    // Only the last suffix counts, dot included: "a.tar.gz" gives ".gz". A name without a suffix
    // still gets a bare dot, so README becomes its digest followed by ".".
    struct Row {
        std::string path, ext;
    } rows[] = {{"/x/photo.jpg", ".jpg"}, {"/x/README", "."}, {"/x/a.tar.gz", ".gz"}, {"/x/写真 1.png", ".png"}};
    for (const auto &r : rows) {
        // Only the file name is hashed, not its directory: in "/x/a.tar.gz" the last slash is at
        // 2, so the name starts at 3. Equal names in different directories therefore get the same
        // share name.
        const std::string name = r.path.substr(r.path.find_last_of('/') + 1);
        EXPECT_EQ(shareNameForPath(r.path), sha256Hex(name) + r.ext) << r.path;
    }
    // The first value holds a "%@" of its own. Were the result scanned again, "b" would land
    // inside it; one pass gives "a%@-b", and "%%" turns into a plain percent sign.
    EXPECT_EQ(formatWithObjects("%@-%@ %%@", {"a%@", "b"}), "a%@-b %@") << "values inserted as they are";
    // Position 3 has no value, so it adds nothing and the blank before it stays at the end of the
    // result.
    EXPECT_EQ(formatWithObjects("%2$@, %1$@ %3$@", {"a", "b"}), "b, a ") << "by position; a missing one is empty";
    // The percent sign of "%41" is itself encoded, giving "%2541", so the receiver reads "%41"
    // again and not "A". A blank becomes "+", and "ü" its two UTF-8 bytes, C3 and BC.
    EXPECT_EQ(relayMailForm({"a@b,c@d", "me@x", "hi & bye\n%41 ü"}),
              "to=a%40b%2Cc%40d&from=me%40x&body=hi+%26+bye%0A%2541+%C3%BC")
        << "each value encoded once, no decoding step";
}

// Sets up the shared account, endpoints, settings and reachability that the mail and browser
// screens read, with one photo to mail. These objects outlive a test, so what SetUp puts in the
// account, the endpoints and the reachability override is undone in TearDown.
struct MailScreens : ScreenFixture {
    // Declared before the relay that is given this directory: members are destroyed in reverse
    // order, so the directory is still there when the relay goes.
    TempDir certs;
    // Null until a test calls startRelay; tests that send nothing run without one.
    std::unique_ptr<JsonPeer> relay;
    std::string file;

    void SetUp() override {
        ScreenFixture::SetUp();
        platform::net::HttpClient::shared().setDefaultTimeoutMs(10000);
        relayAccount() = {};
        // This host name comes back in both mailed links: as the first path segment of the direct
        // one and as "n=" in the redirect.
        relayAccount().lmHost = "node01";
        // The first argument picks the set of endpoints: false is the production set, true the
        // development set that one test below fills in.
        Endpoints::shared().set(false, "web", "relay.example.net");
        Endpoints::shared().set(false, "redirect", "http://rd.example.net");
        // Fixed statuses keep the screens from depending on the network of the machine that runs
        // the tests.
        platform::net::Reachability::shared().setOverride(
            platform::net::ReachabilityStatuses{platform::net::NetworkStatus::ReachableViaCarrierDataNetwork,
                                                platform::net::NetworkStatus::ReachableViaCarrierDataNetwork,
                                                platform::net::NetworkStatus::NotReachable});
        Settings::shared().setString(email_preferenceKey, "me@example.com");
        // The angle brackets show whether the name is escaped on its way into the mail body, which
        // is plain text and has to keep them as typed.
        Settings::shared().setString(yourname_preferenceKey, "Me <b>");
        // The tests write, remove and look up entries in the share directory themselves, so it has
        // to exist before any screen does.
        std::filesystem::create_directories(getSharePath());
        std::filesystem::create_directories(getPublicHtmlPath() + "/photos");
        file = getPublicHtmlPath() + "/photos/photo.jpg";
        write_file(file, "jpeg bytes");
    }
    void TearDown() override {
        // Moves the loop's time on first, so that work still due runs while the screens and the
        // relay exist; they are taken down only after it.
        platform::RunLoop::main().advance(10000);
        Application::shared().reset();
        nav.reset();
        relay.reset();
        platform::net::Reachability::shared().setOverride(std::nullopt);
        relayAccount() = {};
        Endpoints::shared().set(false, "web", "");
        Endpoints::shared().set(false, "redirect", "");
        platform::net::HttpClient::shared().setCAFile("");
        platform::AppPaths::setHome("");
    }
    // Can be called again within a test to get a relay with another status. A failed ASSERT_TRUE
    // leaves only this helper: the test is marked as failed, but its body goes on.
    void startRelay(int status) {
        relay = std::make_unique<JsonPeer>(
            kForms, certs.path,
            json{{"tls", true}, {"routes", {{"/tarnwick/sendmail.php", {{"status", status}, {"body", "ok"}}}}}});
        ASSERT_TRUE(relay->ok());
        // The authority file and the port are known only once the peer has reported ready, so the
        // client and the relay address are set after that check.
        platform::net::HttpClient::shared().setCAFile(relay->ready().value("ca", ""));
        Settings::shared().setString(mail_relay_urlKey,
                                     "https://localhost:" + std::to_string(relay->ready().value("port", 0)));
    }
    std::shared_ptr<SendMailViewController> showMail() {
        auto m = SendMailViewController::create();
        // The path is set before the screen is shown, since the share name and the body text both
        // derive from it.
        m->setFullPath(file);
        show(m);
        return m;
    }
    // Folds title and message into one string, so one comparison covers both, and gives a marker
    // when there is no alert, so callers needn't check for null.
    static std::string lastAlert() {
        AlertView *a = Application::shared().topAlert();
        return a ? a->title + " / " + a->message : "<no alert>";
    }
    std::string linkPath() { return getSharePath() + "/" + shareNameForPath(file); }
    // True only for a symbolic link whose stored target is exactly this path; a regular file or a
    // relative link doesn't count. The error_code overloads turn a missing entry into false
    // instead of an exception.
    bool isLinkToFile() {
        std::error_code ec;
        return std::filesystem::is_symlink(linkPath(), ec) && std::filesystem::read_symlink(linkPath(), ec) == file;
    }
};

TEST_F(MailScreens, TheMessageCarriesTheShareLinks) {
    auto m = showMail();
    // The expected name comes from Python's digest and not from shareNameForPath, so the screen
    // isn't checked against its own helper.
    const std::string name = sha256Hex("photo.jpg") + ".jpg";
    EXPECT_EQ(m->hashedFileName(), name);
    const std::string body = m->bodyTextView().text();
    EXPECT_NE(body.find("Me <b>"), std::string::npos);
    EXPECT_NE(body.find("http://relay.example.net:8888/node01/public_html/Share/" + name), std::string::npos);
    // The redirect link carries the same parts as parameters: the share name in f, the account's
    // host in n, and the web host in ip without scheme or port.
    EXPECT_NE(body.find("http://rd.example.net/ubiquitous/tarnwick/rd.php?f=" + name +
                        "&n=node01&ip=relay.example.net"),
              std::string::npos);
}

TEST_F(MailScreens, TheRedirectHostIsTheOneTheMailBodyUses) {
    // The development set names hosts of its own; only the relay web host
    // follows the setting, the redirect page is the one host.
    Endpoints::shared().set(true, "web", "dev.example.net");
    Endpoints::shared().set(true, "redirect", "http://rd-dev.example.net");
    Settings::shared().setBool(usedevelopment_preferenceKey, true);
    auto m = showMail();
    const std::string body = m->bodyTextView().text();
    // Builds the text a second way, without the screen: the share path is turned into an http
    // address, and that into a body. Both ways have to name the same redirect host.
    const std::string fileListBody = createBodyText(changeToHttpURL(getSharePath() + "/" + m->hashedFileName()));
    // TearDown clears only the production set, so the flag and the development hosts are put back
    // here. Both texts were already made while the flag was on.
    Settings::shared().setBool(usedevelopment_preferenceKey, false);
    Endpoints::shared().set(true, "web", "");
    Endpoints::shared().set(true, "redirect", "");
    const std::string name = m->hashedFileName();
    // Stops at "ip=", so these checks say nothing about the web host that follows it.
    const std::string redirect = "http://rd.example.net/ubiquitous/tarnwick/rd.php?f=" + name + "&n=node01&ip=";
    EXPECT_NE(body.find(redirect), std::string::npos) << body;
    EXPECT_NE(fileListBody.find(redirect), std::string::npos) << fileListBody;
    EXPECT_EQ(body.find("rd-dev.example.net"), std::string::npos) << body;
    EXPECT_NE(body.find("http://relay.example.net:8888/node01/public_html/Share/" + name), std::string::npos)
        << "the production link stays";
}

TEST_F(MailScreens, RelayAnswersDecideWhatFollows) {
    struct Row {
        int status; // 0: refused
        bool linked;
        std::string alert;
        const char *why;
    } rows[] = {
        {200, true, "SentMail / Done", "2xx: sent, then linked"},
        {500, false, "Error / requestFailed", "an error status"},
        {0, false, "Error / requestFailed", "refused"},
    };
    for (const auto &r : rows) {
        // A link left by the row before would make a failed send look as if it had linked.
        std::filesystem::remove(linkPath());
        if (r.status) {
            startRelay(r.status);
        } else {
            // With the relay gone, the address points to port 1 of the local machine, where
            // nothing is expected to listen, so the connection is refused and no status arrives.
            relay.reset();
            Settings::shared().setString(mail_relay_urlKey, "https://127.0.0.1:1");
        }
        auto m = showMail();
        ASSERT_TRUE(driver.type("toTextField", "a@example.com,b@example.org"));
        m->sendMailButton();
        // The button returns before the answer is in: sending() is already true and the waiting
        // alert is up. The outcome can be read only after the loop has run until sending() turns
        // false.
        EXPECT_TRUE(m->sending()) << r.why << ": off the main thread";
        EXPECT_NE(Application::shared().topAlert(), nullptr) << r.why << ": the waiting alert";
        runUntil([&] { return !m->sending(); });
        // Splits the row's text at " / ", which is three characters long: in "SentMail / Done" it
        // is found at 8, so the halves are "SentMail" and the text from 11, "Done". Each half is a
        // key that is localized by itself.
        const auto words = r.alert.substr(0, r.alert.find(" / "));
        const auto message = r.alert.substr(r.alert.find(" / ") + 3);
        EXPECT_EQ(lastAlert(), localized(words) + " / " + localized(message)) << r.why;
        EXPECT_EQ(isLinkToFile(), r.linked) << r.why;
        if (r.status) {
            json req = relay->wait("request");
            EXPECT_EQ(req["method"], "POST");
            // The form double gives each field as a list, so an exact one-element list also shows
            // that the field was sent once. The recipients stay one string with its comma.
            EXPECT_EQ(req["form"]["to"], json::array({"a@example.com,b@example.org"})) << r.why;
            EXPECT_EQ(req["form"]["from"], json::array({"me@example.com"})) << r.why;
            EXPECT_EQ(req["form"]["body"], json::array({m->bodyTextView().text()})) << r.why;
        }
        while (AlertView *a = Application::shared().topAlert()) a->clickButton(0);
    }
}

TEST_F(MailScreens, NothingIsSentForEmptyOrBadRecipientsOrARealFileInShare) {
    // The relay is up and would answer 200, so an empty record at the end means that the screen
    // held back, not that a connection failed.
    startRelay(200);
    auto m = showMail();
    // An empty field is passed over in silence: no sending and no alert, unlike a malformed
    // address, which gets one.
    m->sendMailButton();
    EXPECT_FALSE(m->sending()) << "empty recipients";
    EXPECT_EQ(lastAlert(), "<no alert>");
    ASSERT_TRUE(driver.type("toTextField", "a@example.com\r\nBcc: x@y"));
    m->sendMailButton();
    EXPECT_FALSE(m->sending());
    EXPECT_EQ(lastAlert(), localized("Error") + " / " + localized("InvalidMailAddress"));
    while (AlertView *a = Application::shared().topAlert()) a->clickButton(0);

    // A regular file already has the name the link needs. The send has to stop before the network,
    // because the mailed address would lead to that file and not to the photo.
    write_file(linkPath(), "a real file");
    ASSERT_TRUE(driver.type("toTextField", "a@example.com"));
    m->sendMailButton();
    EXPECT_FALSE(m->sending());
    EXPECT_EQ(lastAlert(), localized("Error") + " / " + localized("requestFailed"));
    EXPECT_EQ(read_file(linkPath()), "a real file") << "the real file stays";
    // Gives a request started by mistake the chance to go out before the relay's record is read.
    for (int i = 0; i < 10; ++i) platform::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(relay->takeAll("request").empty()) << "nothing reached the relay";
}

TEST_F(MailScreens, ASecondSendLinksAgain) {
    startRelay(200);
    auto m = showMail();
    ASSERT_TRUE(driver.type("toTextField", "a@example.com"));
    for (int i = 0; i < 2; ++i) {
        // Removing the link before each send means the second one has to create it again and can't
        // pass on what the first left behind.
        std::filesystem::remove(linkPath());
        m->sendMailButton();
        runUntil([&] { return !m->sending(); });
        EXPECT_TRUE(isLinkToFile()) << "send " << i + 1;
        while (AlertView *a = Application::shared().topAlert()) a->clickButton(0);
    }
}

TEST_F(MailScreens, PickedContactsJoinWithACommaAndNoSpace) {
    auto m = showMail();
    m->addPickedAddress("a@example.com");
    // The telephone number is dropped without leaving an empty part, so the next address follows
    // after a single comma. That is the form parseRecipients accepts; a blank or an empty part
    // would refuse the list.
    m->addPickedAddress("+81 3 1234");
    m->addPickedAddress("b@example.org");
    EXPECT_EQ(m->toTextField().text.get(), "a@example.com,b@example.org");
}

TEST_F(MailScreens, TheBrowserTemplateIsFilledWithEscapedValues) {
    std::filesystem::create_directories(getMusicDirPath());
    // The name holds characters that need different treatment in the two places it appears:
    // percent encoding in the href and HTML escaping in the visible text.
    write_file(getMusicDirPath() + "/a&b <\"x\">.mp3", "m");
    write_file(getMusicDirPath() + "/.hidden.mp3", "m");
    // Known placeholders are replaced, while an unknown one such as %%OTHER stays in the page as
    // it is.
    const std::string page = fillAppsTemplate("<p>%%PHOTO</p><ul>%%MUSICFILE_HREFLIST</ul>%%LATITUDE,%%LONGITUDE %%OTHER");
    EXPECT_NE(page.find("35.664696,139.700165"), std::string::npos) << "no position: the fixed place";
    EXPECT_EQ(page.find(".hidden"), std::string::npos);
    EXPECT_NE(page.find("%%OTHER"), std::string::npos);
    // Read back as a browser would.
    TempDir d;
    write_file(d.file("page.html"), page);
    // HTMLParser resolves character references in attributes and text, so the collected values are
    // what a browser would work with, not the escaped source. The script uses single quotes only,
    // because the shell argument around it is in double quotes.
    const std::string cmd =
        "/usr/bin/python3 -c \"import html.parser,sys,json\n"
        "class P(html.parser.HTMLParser):\n"
        "  def __init__(s):\n    super().__init__(); s.out={'href':[],'text':[]}\n"
        "  def handle_starttag(s,t,a):\n    [s.out['href'].append(v) for k,v in a if k=='href']\n"
        "  def handle_data(s,d):\n    s.out['text'].append(d)\n"
        "p=P(); p.feed(open(sys.argv[1]).read()); print(json.dumps(p.out))\" " + d.file("page.html");
    std::string out;
    if (FILE *p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    // With exceptions off, unreadable output gives a value that isn't an object, and the next
    // check then prints what Python wrote.
    json parsed = json::parse(out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << out;
    // Exactly one entry: the hidden file adds none. "&", the blank, "<", the quote and ">" become
    // %26, %20, %3C, %22 and %3E, while the slashes between directories stay.
    EXPECT_EQ(parsed["href"], json::array({"httpd/MyStorage/Music/a%26b%20%3C%22x%22%3E.mp3"}));
    bool named = false;
    // The parser also reports the other text of the page, such as the coordinates, so it is enough
    // that one piece equals the whole name.
    for (const auto &t : parsed["text"]) named = named || t == "a&b <\"x\">.mp3";
    EXPECT_TRUE(named) << "the name shows as it is";
    EXPECT_NE(page.find("httpd/public_html/photos/photo.jpg"), std::string::npos);
}

TEST_F(MailScreens, TheBrowserShowsAFilledTemplateAndRefusesLinks) {
    TempDir httpDir;
    JsonPeer pages(std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py", httpDir.path,
                   json{{"routes",
                         {{"/t.html", {{"body", "<title>T</title><p>%%LATITUDE</p>"}}},
                          {"/binary.html", {{"body_size", 300}}},
                          {"/gone.html", {{"status", 404}, {"body", "<p>%%LATITUDE</p>"}}}}}});
    ASSERT_TRUE(pages.ok());
    const std::string base = "http://127.0.0.1:" + std::to_string(pages.ready().value("port", 0));
    struct Row {
        std::string path;
        bool shown;
        const char *why;
    } rows[] = {{"/t.html", true, "a UTF-8 template"},
                {"/binary.html", false, "not UTF-8"},
                {"/gone.html", false, "an error status"}};
    for (const auto &r : rows) {
        auto browser = AppsWebViewController::create();
        browser->setUrlString(base + r.path);
        nav = std::make_shared<NavigationController>(browser);
        Application::shared().setRootViewController(nav);
        driver.settle();
        // For the refused rows no scratch page comes, so this wait has to end by its own limit;
        // the result is judged below.
        runUntil([&] { return !browser->scratchPage().empty(); });
        for (int i = 0; i < 20; ++i) platform::RunLoop::main().runUntilIdle();
        EXPECT_EQ(!browser->scratchPage().empty(), r.shown) << r.why;
        if (r.shown) {
            // The view loads the filled copy from disk and not the address the template came from.
            EXPECT_EQ(browser->webView()->url(), "file://" + browser->scratchPage()) << r.why;
            EXPECT_NE(read_file(browser->scratchPage()).find("<p>35.664696</p>"), std::string::npos) << r.why;
            // rfind with position 0 tests for a prefix; the added slash keeps a sibling directory
            // whose name merely begins the same from matching.
            EXPECT_EQ(browser->scratchPage().rfind(platform::AppPaths::documents() + "/", 0), 0u);
        } else {
            EXPECT_EQ(browser->webView()->url(), "") << r.why << ": the view stays as it was";
        }
        // A link a person follows is refused; the address bar adds a scheme.
        EXPECT_FALSE(browser->webView_shouldStartLoadWithURL(*browser->webView(), base + "/other.html"));
        browser->urlField()->text = "javascript:alert(1)";
        browser->goURL();
        EXPECT_NE(browser->webView()->url().rfind("javascript", 0), 0u) << "never loaded";
        browser->urlField()->text = "127.0.0.1:1/x";
        browser->goURL();
        EXPECT_EQ(browser->urlField()->text.get(), "http://127.0.0.1:1/x");
    }
}

// The browser opened by its name takes its address from its settings; its
// toolbar's "FetchAgain" asks in a sheet, whose button fetches and fills the
// template again while Cancel only closes it; a link tapped in the filled
// page is refused and the page stays.
TEST_F(MailScreens, TheBrowserFetchesAgainFromItsSheetAndItsPageKeepsItsLinks) {
    TempDir httpDir;
    JsonPeer pages(std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py", httpDir.path,
                   json{{"routes", {{"/t.html", {{"body", "<title>T</title><p>%%LATITUDE</p><a href=\"b.html\">b</a>"}}}}}});
    ASSERT_TRUE(pages.ok());
    const std::string base = "http://127.0.0.1:" + std::to_string(pages.ready().value("port", 0));
    // Has to be set before the screen is made: nothing here calls setUrlString, so the setting is
    // the only source of the address.
    Settings::shared().setString(apps_web_urlKey, base + "/t.html");
    Settings::shared().setInteger(apps_web_loading_typeKey, 0);
    auto browser = std::dynamic_pointer_cast<AppsWebViewController>(makeScreen("AppsWebViewController"));
    ASSERT_NE(browser, nullptr);
    nav = std::make_shared<NavigationController>(browser);
    Application::shared().setRootViewController(nav);
    driver.settle();
    runUntil([&] { return !browser->scratchPage().empty(); });
    // Takes the request of the first load off the record, so that the Cancel row below can expect
    // the record to be empty.
    ASSERT_FALSE(pages.wait("request").is_null());
    const std::string scratch = browser->scratchPage();
    ASSERT_FALSE(scratch.empty());
    ASSERT_NE(browser->toolbar(), nullptr);

    struct Row {
        std::string button;
        bool fetched;
        const char *why;
    } rows[] = {{localized("Cancel"), false, "Cancel only closes the sheet"},
                {localized("FetchAgain"), true, "the sheet's button fetches the template again"}};
    for (const Row &r : rows) {
        // With the file gone, its return shows that the template was filled again. In the second
        // row it is already missing, which remove accepts without an error.
        std::filesystem::remove(scratch);
        EXPECT_TRUE(driver.tapIndex("toolbar", 2)) << r.why;
        ActionSheet *sheet = browser->fetchAgainSheet();
        ASSERT_NE(sheet, nullptr) << r.why;
        EXPECT_TRUE(sheet->isVisible()) << r.why;
        EXPECT_EQ(sheet->title, localized("FetchAgainQuestion")) << r.why;
        const auto &titles = sheet->buttonTitles();
        // The button is looked up by its title, and its distance from the start is the index to
        // tap, so the test doesn't depend on the order of the buttons.
        const auto at = std::find(titles.begin(), titles.end(), r.button);
        ASSERT_NE(at, titles.end()) << r.why;
        EXPECT_TRUE(driver.alertButton(AppsWebViewController::kFetchAgainTag, static_cast<int>(at - titles.begin())))
            << r.why;
        if (r.fetched) {
            ASSERT_FALSE(pages.wait("request").is_null()) << r.why;
            // The new page may be written under the old path or a new one; either ends the wait.
            runUntil([&] { return std::filesystem::exists(scratch) || browser->scratchPage() != scratch; });
            EXPECT_NE(read_file(browser->scratchPage()).find("<p>35.664696</p>"), std::string::npos) << r.why;
        } else {
            // Cancel has no event to wait for, so the loop gets some passes in which a wrongly
            // started fetch would show up in the record.
            for (int i = 0; i < 20; ++i) platform::RunLoop::main().runUntilIdle();
            EXPECT_TRUE(pages.takeAll("request").empty()) << r.why;
        }
        EXPECT_EQ(browser->fetchAgainSheet(), nullptr) << r.why << ": the sheet is gone";
    }

    // A link of the page: asked, refused, not followed.
    const std::string shown = browser->webView()->url();
    // A relative link resolves beside the document, so the tapped address is the source up to its
    // last slash plus "b.html": "/doc/1/k/p.html" would give "/doc/1/k/b.html".
    const std::string src = browser->webView()->source();
    // Beside the document, under its id and key ("/doc/<id>/<key>/<name>").
    EXPECT_TRUE(driver.tapLink("webView", src.substr(0, src.rfind('/') + 1) + "b.html"));
    EXPECT_EQ(browser->webView()->url(), shown);
    EXPECT_EQ(browser->webView()->source(), src);
}

} // namespace
