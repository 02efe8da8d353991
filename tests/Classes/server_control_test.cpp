// Server control: the configuration made from the settings is read by the
// server core's own parser and served by a real server run in this process
// (direct mode on loopback, the relay played by its stand-in): credentials,
// the public port, the password file, the node links, and uploaded product
// archives.

#include "Classes/AccountService.h"
#include "Classes/ClientFile/ZipArchive.h"
#include "Classes/Endpoints.h"
#include "Classes/Media/PhotoUpload.h"
#include "Classes/ServedTree.h"
#include "Classes/Server/HttpdConf.h"
#include "Classes/Server/ServerControl.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Bundle.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "tests/webserver/modules/modules_fixture.h"
#include "tools/qns_loopback/qns_loopback.h"
#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/modules/mod_postfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarn;
namespace stdfs = std::filesystem;
using modules_test::curl;

namespace {

// App copies this directory and edits the copy, so the added texts of a row do not touch the
// source tree. Its destructor opens the bundle on this one again, leaving the shared bundle off
// the test's own directory.
const std::string kResources = TARN_SOURCE_DIR "/resources";
// Used as the relay's node name, as the first segment of the URLs on the main port and as the name
// of both links. The expected cadaver lines further down spell it out, so they must change
// together with it.
const char kNode[] = "node-one";
const char kMail[] = "owner@example.com";
const char kPassword[] = "p&ss:w rd";

// Polls the main loop until cond holds (within the shared ceiling).
bool runUntil(const std::function<bool()> &cond) {
    // The test's thread is also the main loop's thread, so work queued for that loop runs only
    // when the loop is turned here. The loop goes first in each poll, and cond then sees its
    // results.
    return httpd_test::eventually([&] {
        platform::RunLoop::main().runUntilIdle();
        return cond();
    });
}

// One test's surroundings: a home, a bundle, settings, an account, ports and the control under
// test. Settings, paths, bundle and account are shared by the whole process, so two of these must
// not be alive together. The directory is declared first and is therefore destroyed last, after
// the control whose files lie in it.
struct App {
    TempDir dir;
    std::string home;
    ServerControl control;
    std::vector<std::string> alerts;
    HttpdPorts ports;

    // The order matters: the home must be set before the folders are ensured, and the mail and
    // password before setupDefaultFolders, which writes the password file. The strings are extra
    // lines for the localized table, in the form of a .strings file.
    explicit App(const std::string &homeName = "home", const std::string &strings = "") {
        platform::RunLoop::main().adoptCurrentThread();
        home = dir.file(homeName);
        platform::AppPaths::setHome(home);
        EXPECT_EQ(platform::AppPaths::ensure(), 0);
        // The bundle: the app's resources, with the row's localized texts.
        const std::string res = dir.file("resources");
        // A copy per App, because the next lines append to the table and two rows must not see
        // each other's texts.
        stdfs::copy(kResources, res, stdfs::copy_options::recursive);
        if (!strings.empty()) {
            std::string table = read_file(res + "/en.strings");
            write_file(res + "/en.strings", table + "\n" + strings);
        }
        // Opened after the appended texts have been written, so that the bundle reads the finished
        // table.
        platform::Bundle::main().open(res);
        dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
        Endpoints::shared().setCAFile(dir.file("ca.pem"));
        auto &s = Settings::shared();
        // Settings outlive an App, so a switch turned on by an earlier row would still be on here.
        // A test that wants one on sets it after construction and before the start.
        for (auto key : {use_publicaccessKey, usedevelopment_preferenceKey, use_BonjourKey, use_GlowpaneKey})
            s.setBool(key, false);
        s.setString(email_preferenceKey, kMail);
        s.setString(qnpassword_preferenceKey, kPassword);
        relayAccount().qnAccount = "account";
        relayAccount().qnPassword = "password";
        relayAccount().lmHost = kNode;
        setupDefaultFolders();
        // Looked up anew for each App, so that a run does not depend on fixed numbers, and handed
        // to the control before anything can start. Tests read them back from this member to build
        // URLs and to occupy a port.
        ports = {httpd_test::free_port(), httpd_test::free_port(), httpd_test::free_port()};
        control.setPorts(ports);
        // Keeps the message and drops the first argument. The lambda holds this, so an App must
        // stay where it was constructed.
        control.setAlertHandler([this](const std::string &, const std::string &m) { alerts.push_back(m); });
        ServerControl::registerCallbacks();
        control.registerObservers();
        // A short pause between attempts lets the failed-login row see a further login before the
        // runUntil ceiling.
        httpd_retry_seconds = 1;
    }
    // The server goes first, because its thread still works with the home directory and the
    // bundle. Turning the loop once more then runs what the stop left queued, so that it does not
    // run later against another App's paths.
    ~App() {
        stop();
        platform::RunLoop::main().runUntilIdle();
        platform::AppPaths::setHome("");
        platform::Bundle::main().open(kResources);
    }
    // Takes a path without a leading slash: "httpd" gives home/Documents/httpd, and an empty one
    // gives the folder itself with no slash at the end.
    std::string docs(const std::string &rel = "") const { return home + "/Documents" + (rel.empty() ? "" : "/" + rel); }
    // Waits for serverFlag and not for serverRunning: the latter is already true while logins are
    // still failing. Returns false when the ceiling passes first, and the reason may then be found
    // in alerts.
    bool start() {
        control.pushStartButton();
        return runUntil([&] { return control.serverFlag(); });
    }
    // Does nothing when no server runs, so a test may call it and the destructor may call it
    // again. The main loop is kept turning until the control reports the end, and the blocking
    // wait comes only after that.
    void stop() {
        if (!control.serverRunning()) return;
        control.pushStopButton();
        EXPECT_TRUE(runUntil([&] { return !control.serverRunning(); }));
        control.waitUntilStopped();
    }
    std::string url(int port, const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string conf() const { return read_file(httpdConfPath(platform::AppPaths::caches())); }
};

// The form curl's -u option takes. It splits at the first colon, so the user is the mail address
// and the password keeps its own colon and blank: "p&ss:w rd".
const std::string kOwner = std::string(kMail) + ":" + kPassword;

// The configuration text read by the core's parser: 0 when it parses.
int parseWithCore(const std::string &path) {
    // A server object of its own, apart from the one that may be serving at the time. It is freed
    // whether or not the file parsed, and the result is read before that.
    server *srv = server_init();
    int rc = config_read(srv, path.c_str());
    server_free(srv);
    return rc;
}

} // namespace

// Each row starts a fresh App and asks the main port, where the node's folder needs the owner's
// credentials, and then the public port, which must serve the public folder alone or not exist at
// all.
TEST(ServerControl, GeneratedConfigurationParsesAndServesAsTheSettingsSay) {
    struct Row {
        const char *name;
        bool publicAccess;
        bool development;
        const char *homeName;
        const char *strings;
    };
    // The rows vary what goes into the configuration: the two switches, a quote inside paths, and
    // texts holding markup, format specifiers, a template marker and non-ASCII letters.
    const Row rows[] = {
        {"plain", false, false, "home", ""},
        {"public access", true, false, "home", ""},
        {"development set", true, true, "home", ""},
        {"a home path with a quote", true, false, "ho\"me's", ""},
        {"hostile localized texts", false, false, "home",
         "\"MyStorage_DeleteFile\" = \"</script><script>alert(1)</script>\";\n"
         "\"MyStorage_ReloadFile\" = \"100% %s %@ %%NODE\";\n"
         "\"MyStorage_UploadFile\" = \"削除 & <b>\";\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        App app(row.homeName, row.strings);
        // Set between construction, which turns both off, and the start, which makes the
        // configuration from them.
        Settings::shared().setBool(use_publicaccessKey, row.publicAccess);
        Settings::shared().setBool(usedevelopment_preferenceKey, row.development);
        write_file(app.docs("httpd/public_html/index.html"), "public page\n");
        write_file(app.docs("httpd/MyStorage/private.txt"), "private\n");

        ASSERT_TRUE(app.start()) << (app.alerts.empty() ? "" : app.alerts.front());
        EXPECT_TRUE(app.alerts.empty());
        // Reads the same file the running server was started with. A failure prints the whole
        // text, since the row's values end up inside it.
        EXPECT_EQ(parseWithCore(httpdConfPath(platform::AppPaths::caches())), 0) << app.conf();
        const int main = app.ports.main;
        // The node's name appears once or twice in main-port paths. "/node-one" follows the link
        // in davroot to httpd, and "/node-one/node-one" follows the second link, inside httpd, to
        // public_html.
        const std::string node = std::string("/") + kNode;

        EXPECT_EQ(curl({}, app.url(main, node + "/MyStorage/private.txt")).status, 401);
        EXPECT_EQ(curl({"-u", kOwner}, app.url(main, node + "/MyStorage/private.txt")).body, "private\n");
        EXPECT_EQ(curl({"-u", std::string(kMail) + ":wrong"}, app.url(main, node + "/MyStorage/")).status, 401);
        // With valid credentials the answer is 403 and not 401: signing in does not open the
        // password file, not even for its owner.
        EXPECT_EQ(curl({"-u", kOwner}, app.url(main, node + "/.htpasswd")).status, 403);
        EXPECT_EQ(curl({"-u", kOwner}, app.url(main, node + "/" + kNode + "/")).body, "public page\n");
        EXPECT_EQ(curl({}, app.url(main, node + "/" + kNode + "/")).status, 401) << "public only on its port";
        // A WebDAV method gets the same demand for credentials as a plain GET.
        EXPECT_EQ(curl({"-X", "PROPFIND", "-H", "Depth: 1"}, app.url(main, node + "/")).status, 401);

        auto page = curl({"-u", kOwner}, app.url(main, node + "/MyStorage/"));
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=UTF-8");
        // A text that reached the page unescaped would end the script it stands in and begin one
        // of its own. The rows without such a text pass this trivially.
        EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos) << "texts are escaped in the page";
        // Holds for the row with hostile texts alone. Its text contains the marker %%NODE, which
        // must arrive as written: were filled-in text searched again, the node's name would stand
        // there instead.
        if (std::string(row.strings).find("%%NODE") != std::string::npos) {
            EXPECT_NE(page.body.find("100% %s %@ %%NODE"), std::string::npos) << "a filled value is not filled again";
        }

        const int pub = app.ports.publicPort;
        if (row.publicAccess) {
            // On this port "/node-one/" leads straight to public_html, without credentials; the
            // main port needs the doubled name and a sign-in for the same page.
            EXPECT_EQ(curl({}, app.url(pub, node + "/")).body, "public page\n");
            EXPECT_EQ(curl({"-I"}, app.url(pub, node + "/index.html")).status, 200);
            struct Refused {
                std::vector<std::string> args;
                std::string path;
                const char *reason;
            };
            // These paths and methods would reach the private storage, the links' targets or the
            // files on disk if the public port shared the main port's rules.
            const Refused refused[] = {
                {{}, "/MyStorage/private.txt", "private storage beside the node link"},
                {{}, "/.htpasswd", "the password file"},
                {{}, "/MyStorage/access.log", "the access log"},
                {{}, node + "/../MyStorage/private.txt", "dot segments stay outside"},
                {{}, node + "/" + kNode + "/index.html", "the node link below the web root"},
                {{"-u", kOwner}, "/MyStorage/private.txt", "not even with credentials"},
                {{"-X", "PUT", "--data-binary", "x"}, node + "/new.txt", "no writing"},
                {{"-X", "DELETE"}, node + "/index.html", "no deleting"},
                {{"-X", "PROPFIND"}, node + "/", "no WebDAV"},
            };
            for (const Refused &r : refused) {
                auto got = curl(r.args, app.url(pub, r.path));
                // A status of 0, for no answer at all, does not pass, so a server that has gone
                // away is not taken for a refusal.
                EXPECT_TRUE(got.status >= 400) << r.reason << ": " << got.status;
                // The private file's content is the word looked for, so a body that leaks it fails
                // even under an error status.
                EXPECT_EQ(got.body.find("private"), std::string::npos) << r.reason;
            }
            // The disk is checked too: a refusing status would not show that the PUT and the
            // DELETE had no effect.
            EXPECT_FALSE(stdfs::exists(app.docs("httpd/public_html/new.txt")));
            EXPECT_TRUE(stdfs::exists(app.docs("httpd/public_html/index.html")));
        } else {
            // Status 0 means that no HTTP answer came. The configuration must not mention the port
            // either, so the port is not merely refusing requests.
            EXPECT_EQ(curl({}, app.url(pub, node + "/")).status, 0) << "no public port without public access";
            EXPECT_EQ(app.conf().find(":" + std::to_string(pub)), std::string::npos);
        }
        app.stop();
    }
}

namespace {

// A TCP connection to the port on the loopback address, or -1.
int connectTo(int port) {
    // Close-on-exec keeps the socket out of the programs the tests run; an inherited copy would
    // hold the connection open after close here.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On success the caller owns the descriptor and must close it. On failure it is closed here,
    // so -1 leaves nothing behind.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Tells whether something listens on the port, not whether it handles requests: the connection is
// closed again without a byte sent.
bool answers(int port) {
    const int fd = connectTo(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Another program's listener on the port, for as long as it lives.
struct PortHolder {
    int fd = -1;
    // Must be made after App has chosen its ports and before the start button is pushed. It binds
    // every IPv4 address, so a server wanting the port on loopback or on all addresses finds it
    // taken.
    explicit PortHolder(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd, 4), 0);
    }
    ~PortHolder() { close(fd); }
};

} // namespace

// The start control offers Stop exactly while the server thread runs and
// Start once it has ended; a start that cannot serve says why.
TEST(ServerControl, TheStartControlFollowsWhatTheServerDoes) {
    struct Row {
        const char *name;
        // A walk gets a fresh App. A failed ASSERT returns from the walk alone, so the App is
        // still torn down and the next rows still run.
        std::function<void(App &)> walk;
    };
    const Row rows[] = {
        {"the page port is held by another program: an alert names it and nothing starts",
         [](App &app) {
             PortHolder holder(app.ports.main);
             app.control.pushStartButton();
             // Runs whatever the push may have queued, so that the checks below would also catch a
             // second alert or a late start.
             platform::RunLoop::main().runUntilIdle();
             ASSERT_EQ(app.alerts.size(), 1u);
             EXPECT_NE(app.alerts[0].find("port " + std::to_string(app.ports.main)), std::string::npos)
                 << app.alerts[0];
             EXPECT_FALSE(app.control.serverRunning());
             EXPECT_FALSE(app.control.serverFlag());
         }},
        {"the upload port likewise",
         [](App &app) {
             PortHolder holder(app.ports.upload);
             app.control.pushStartButton();
             // Checked without turning the main loop, so the alert has to be raised within
             // pushStartButton itself.
             ASSERT_EQ(app.alerts.size(), 1u);
             EXPECT_NE(app.alerts[0].find("port " + std::to_string(app.ports.upload)), std::string::npos);
             EXPECT_FALSE(app.control.serverRunning());
         }},
        {"a failed login leaves the server trying again, and the control stops it",
         [](App &app) {
             // The result belongs to the whole process. It is set back to success further down, or
             // later tests could not start a server.
             qns_loopback_set_login_result(0);
             const int logins = qns_loopback_login_count();
             app.control.pushStartButton();
             EXPECT_TRUE(app.control.serverRunning()) << "Stop is offered at once";
             // More than logins + 1 means at least two new attempts: from a count of 5 it waits
             // for 7, the first try and one repeat.
             ASSERT_TRUE(runUntil([&] { return qns_loopback_login_count() > logins + 1; })) << "it tries again";
             EXPECT_TRUE(app.control.serverRunning()) << "still offering Stop while it tries again";
             EXPECT_FALSE(app.control.serverFlag());
             app.control.pushStartButton(); // the second tap stops it
             EXPECT_TRUE(runUntil([&] { return !app.control.serverRunning(); }));
             // Success is restored before the last check, so a leftover attempt would now connect
             // and be counted.
             qns_loopback_set_login_result(1);
             const int after = qns_loopback_login_count();
             platform::RunLoop::main().runUntilIdle();
             EXPECT_EQ(qns_loopback_login_count(), after) << "no later login connects unasked";
             EXPECT_TRUE(app.alerts.empty());
         }},
        {"Start reads again only once nothing is served; Start after Stop starts again",
         [](App &app) {
             bool servedAtStart = false;
             int loginButtons = 0;
             auto &center = platform::NotificationCenter::defaultCenter();
             // The address of a local serves as the observer's identity. The callback refers to
             // locals of this walk, so the observer has to be removed before they go.
             center.addObserver(&servedAtStart, std::string(kChangeToLoginButtonNotification),
                                [&](const platform::Notification &) {
                                    ++loginButtons;
                                    // Asked inside the notification, at the moment the control
                                    // turns back to Start. Once true it stays true, so one early
                                    // notification in either round is enough to fail.
                                    servedAtStart = servedAtStart || answers(app.ports.main);
                                });
             // The second round uses the same control again, which shows that a stopped server
             // leaves the port and the control ready for another start.
             for (int round = 0; round < 2; ++round) {
                 ASSERT_TRUE(app.start()) << "round " << round;
                 EXPECT_TRUE(answers(app.ports.main));
                 // A client in the middle of its request keeps the run's end
                 // waiting for its connection thread.
                 const int client = connectTo(app.ports.main);
                 ASSERT_GE(client, 0);
                 // The blank line that ends the headers is left out, so the server is still
                 // waiting for the rest of this request when Stop is pushed.
                 const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
                 ASSERT_EQ(write(client, head.data(), head.size()), static_cast<ssize_t>(head.size()));
                 app.control.pushStopButton();
                 // Checked straight after the push, with the client still connected: the request
                 // to stop must not already count as the end.
                 EXPECT_TRUE(app.control.serverRunning()) << "Stop until the server has ended";
                 // Round 0 waits for the first notification and round 1 for the second, so one
                 // left from the earlier round does not satisfy the later wait.
                 ASSERT_TRUE(runUntil([&] { return loginButtons > round; })) << "round " << round;
                 EXPECT_FALSE(servedAtStart) << "round " << round << ": Start read while the server still answered";
                 EXPECT_FALSE(app.control.serverRunning());
                 close(client);
             }
             center.removeObserver(&servedAtStart);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        App app;
        row.walk(app);
    }
}

// A localized text that cannot be written as a configuration string must stop the start before the
// links or the configuration file are made, with one alert and no server.
TEST(ServerControl, AValueTheConfigurationCannotCarryStopsTheStart) {
    struct Row {
        const char *name;
        const char *strings;
    };
    // The first row puts a real tab into the table. In the second, the C++ literal leaves two
    // backslashes in the file, which the table's reader turns into one at the end of the text.
    const Row rows[] = {
        {"a control character", "\"MyStorage_UploadFile\" = \"up\tload\";\n"},
        {"a closing backslash", "\"MyStorage_UploadFile\" = \"upload\\\\\";\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        App app("home", row.strings);
        const std::string text = platform::Bundle::main().localizedString("MyStorage_UploadFile");
        // Checks the row itself: if the bundle lost the tab or the backslash, the start would have
        // no reason to fail and the checks below would mislead.
        ASSERT_TRUE(text.find('\t') != std::string::npos || (!text.empty() && text.back() == '\\')) << text;
        app.control.pushStartButton();
        platform::RunLoop::main().runUntilIdle();
        EXPECT_FALSE(app.control.serverFlag());
        ASSERT_EQ(app.alerts.size(), 1u);
        // symlink_status looks at the link and not at its target. Plain exists would report a link
        // that leads nowhere as absent.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(app.docs(std::string("davroot/") + kNode))));
        EXPECT_FALSE(stdfs::exists(httpdConfPath(platform::AppPaths::caches())));
    }
}

// A link with the node's name may be replaced, but a real file or folder may not. The latter makes
// setParamHttpdConf return -1 with one alert and leave both links and the log as they were.
TEST(ServerControl, NodeLinksAreRenewedOnlyWhereALinkStands) {
    struct Row {
        const char *name;
        std::string node;
        // Runs after App has made the default folders and the node name is set, but before the
        // configuration is made, so it can place things where the links would go.
        std::function<void(App &)> before;
        bool starts;
        std::function<void(App &)> check;
    };
    const Row rows[] = {
        {"fresh: both links made", kNode, [](App &) {}, true,
         [](App &a) {
             EXPECT_EQ(stdfs::read_symlink(a.docs(std::string("davroot/") + kNode)), a.docs("httpd"));
             EXPECT_EQ(stdfs::read_symlink(a.docs(std::string("httpd/") + kNode)), a.docs("httpd/public_html"));
         }},
        {"old links pointing elsewhere are renewed", kNode,
         [](App &a) {
             stdfs::create_symlink("/nowhere", a.docs(std::string("davroot/") + kNode));
             stdfs::create_symlink("/nowhere", a.docs(std::string("httpd/") + kNode));
         },
         true,
         [](App &a) { EXPECT_EQ(stdfs::read_symlink(a.docs(std::string("httpd/") + kNode)), a.docs("httpd/public_html")); }},
        {"node \"MyStorage\": the private storage stays", "MyStorage", [](App &) {}, false,
         [](App &a) {
             // With this node name the second link would have to stand where the private folder
             // is. The first one, in davroot, would have had room, but it must not be made when
             // its partner cannot be.
             EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(a.docs("httpd/MyStorage"))));
             EXPECT_EQ(read_file(a.docs("httpd/MyStorage/keep.txt")), "keep");
             EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(a.docs("davroot/MyStorage"))))
                 << "nothing of the pair is made or removed";
         }},
        {"a user's file with the node's name stays", kNode,
         [](App &a) { write_file(a.docs(std::string("davroot/") + kNode), "mine"); }, false,
         [](App &a) { EXPECT_EQ(read_file(a.docs(std::string("davroot/") + kNode)), "mine"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        App app;
        // Replaces the name App gave the account, before setParamHttpdConf reads it.
        relayAccount().lmHost = row.node;
        write_file(app.docs("httpd/MyStorage/keep.txt"), "keep");
        write_file(app.docs("httpd/MyStorage/access.log"), "last run\n");
        row.before(app);
        // Called directly and not through the start button, so the links and the log are checked
        // with no server thread and no login involved.
        EXPECT_EQ(app.control.setParamHttpdConf(), row.starts ? 0 : -1);
        EXPECT_EQ(app.alerts.size(), row.starts ? 0u : 1u);
        row.check(app);
        if (row.starts) {
            // A successful call moves the last run's log aside under the name access-old.log,
            // leaving access.log free for the next run.
            EXPECT_EQ(read_file(app.docs("httpd/MyStorage/access-old.log")), "last run\n");
            EXPECT_FALSE(stdfs::exists(app.docs("httpd/MyStorage/access.log")));
        } else {
            EXPECT_EQ(read_file(app.docs("httpd/MyStorage/access.log")), "last run\n") << "no rotation either";
        }
    }
}

// An upload whose name begins with Tarnwick_ and ends in .zip, in either case of the ending, is
// unpacked into its folder and then removed. The prefix itself is case-sensitive, which the second
// archive shows.
TEST(ServerControl, UploadedProductArchiveIsUnpackedAndRemoved) {
    App app;
    ASSERT_TRUE(app.start());
    write_file(app.dir.file("inside.txt"), "unpacked\n");
    // The ASSERTs need a lambda returning void, and a failure leaves the lambda only; the upload
    // below would then fail for want of the file.
    auto makeZip = [&](const std::string &name, const std::string &entry) {
        ZipArchive zip;
        ASSERT_TRUE(zip.CreateZipFile2(app.dir.file(name)));
        ASSERT_TRUE(zip.addFileToZip_newname(app.dir.file("inside.txt"), entry));
        ASSERT_TRUE(zip.CloseZipFile2());
    };
    makeZip("Tarnwick_a.ZIP", "from_product.txt");
    makeZip("tarnwick_a.zip", "from_other.txt");
    const std::string folder = std::string("/") + kNode + "/MyStorage/Received/";
    for (const char *name : {"Tarnwick_a.ZIP", "tarnwick_a.zip"}) {
        auto r = curl({"-u", kOwner, "-F", std::string("file=@") + app.dir.file(name)}, app.url(app.ports.main, folder));
        EXPECT_LT(r.status, 400) << name;
    }
    const std::string received = app.docs("httpd/MyStorage/Received/");
    // The unpacking is waited for separately from the upload's answer. Both conditions are needed:
    // the entry shows that unpacking ran, and the missing archive shows that it was finished with.
    EXPECT_TRUE(httpd_test::eventually([&] {
        return stdfs::exists(received + "from_product.txt") && !stdfs::exists(received + "Tarnwick_a.ZIP");
    }));
    EXPECT_EQ(read_file(received + "from_product.txt"), "unpacked\n");
    EXPECT_TRUE(stdfs::exists(received + "tarnwick_a.zip")) << "the prefix is compared as written";
    EXPECT_FALSE(stdfs::exists(received + "from_other.txt"));
}

// Tries the ways in which a signed-in owner can write: browser upload, delete form, archives and
// WebDAV. After each one the password file must have the same bytes and the owner must still be
// able to sign in.
TEST(ServerControl, NoRouteWritesOrRemovesThePasswordFile) {
    App app;
    ASSERT_TRUE(app.start());
    const std::string password = app.docs("httpd/.htpasswd");
    const std::string kept = read_file(password);
    // Were the file empty or absent, the later comparisons with kept could pass without showing
    // anything.
    ASSERT_FALSE(kept.empty());
    const std::string base = app.url(app.ports.main, std::string("/") + kNode);
    // An entry for a different user: stored over the password file, it would change the bytes
    // compared with kept and shut the owner out.
    const std::string attacker = "mallory:$6$salt$forged\n";
    write_file(app.dir.file(".htpasswd"), attacker);
    write_file(app.dir.file("plain.txt"), "plain\n");
    // Each archive ends in a harmless entry, whose arrival shows that the
    // unpacking has run.
    auto makeZip = [&](const std::string &name, const std::string &entry) {
        ZipArchive zip;
        EXPECT_TRUE(zip.CreateZipFile2(app.dir.file(name)));
        EXPECT_TRUE(zip.addFileToZip_newname(app.dir.file(".htpasswd"), entry));
        // The archive's own name goes into the entry, so the arrivals can be told apart:
        // Tarnwick_top.zip leaves done-Tarnwick_top.zip.txt.
        EXPECT_TRUE(zip.addFileToZip_newname(app.dir.file("plain.txt"), "done-" + name + ".txt"));
        EXPECT_TRUE(zip.CloseZipFile2());
    };
    makeZip("Tarnwick_top.zip", ".htpasswd");
    makeZip("Tarnwick_deep.zip", "MyStorage/.htpasswd");
    makeZip("Tarnwick_auth.zip", ".auth/new.html");
    // The source for the MOVE and COPY rows, and the page fetched after each row. If the refused
    // MOVE took it away, that fetch would no longer give 200.
    write_file(app.docs("httpd/MyStorage/x.txt"), "x\n");

    struct Row {
        std::vector<std::string> args;
        std::string path;
        std::string created; // a guarded name the route must not make ("" none)
        const char *reason;
    };
    const Row rows[] = {
        {{"-F", "file=@" + app.dir.file(".htpasswd")}, "/", "", "browser upload of .htpasswd to the node's folder"},
        {{"-F", "file=@" + app.dir.file(".htpasswd")}, "/MyStorage/", "httpd/MyStorage/.htpasswd",
         "browser upload of .htpasswd to a subfolder"},
        {{"--data", "eid=.htpasswd"}, "/", "", "the delete form"},
        {{"--data", "eid=..%2F.htpasswd"}, "/MyStorage/", "", "the delete form from a subfolder"},
        {{"-F", "file=@" + app.dir.file("Tarnwick_top.zip")}, "/", "", "an archive unpacked beside the password file"},
        {{"-F", "file=@" + app.dir.file("Tarnwick_deep.zip")}, "/", "httpd/MyStorage/.htpasswd",
         "an archive making a .htpasswd below"},
        {{"-F", "file=@" + app.dir.file("Tarnwick_auth.zip")}, "/", "httpd/.auth/new.html",
         "an archive writing into the sign-in folder"},
        {{"-T", app.dir.file(".htpasswd")}, "/.htpasswd", "", "WebDAV PUT"},
        {{"-X", "DELETE"}, "/.htpasswd", "", "WebDAV DELETE"},
        {{"-X", "MOVE", "-H", "Destination: " + base + "/.htpasswd"}, "/MyStorage/x.txt", "", "WebDAV MOVE onto it"},
        {{"-X", "COPY", "-H", "Destination: " + base + "/.htpasswd"}, "/MyStorage/x.txt", "", "WebDAV COPY onto it"},
        {{"-X", "MOVE", "-H", "Destination: " + base + "/MyStorage/stolen"}, "/.htpasswd", "", "WebDAV MOVE away"},
        {{"-X", "COPY", "-H", "Destination: " + base + "/MyStorage/"}, "/.htpasswd", "", "WebDAV COPY into a folder"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {"-u", kOwner};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // The status is not looked at, because the routes refuse in different ways. What counts is
        // the state of the disk afterwards.
        curl(args, base + row.path);
        // An unpacking runs on a worker: wait for its last entry.
        const size_t at = row.args.size() > 1 ? row.args[1].find("Tarnwick_") : std::string::npos;
        // For the argument "file=@.../Tarnwick_top.zip" the name is cut from the prefix to the
        // end, giving Tarnwick_top.zip. Rows without such an upload have nothing to wait for.
        if (at != std::string::npos) {
            const std::string name = row.args[1].substr(at);
            EXPECT_TRUE(httpd_test::eventually([&] { return stdfs::exists(app.docs("httpd/done-" + name + ".txt")); }))
                << row.reason;
            // One entry was refused, so the archive counts as not fully unpacked and stays,
            // although its harmless entry was written.
            EXPECT_TRUE(stdfs::exists(app.docs("httpd/" + name))) << row.reason << ": the archive is kept";
        }
        EXPECT_EQ(read_file(password), kept) << row.reason;
        if (!row.created.empty()) {
            EXPECT_FALSE(stdfs::exists(app.docs(row.created))) << row.reason;
        }
        EXPECT_EQ(curl({"-u", kOwner}, base + "/MyStorage/x.txt").status, 200) << row.reason << ": the owner still signs in";
        // The kept archives are cleared so that each row begins without them. The done- files
        // begin differently and stay.
        for (const auto &e : stdfs::directory_iterator(app.docs("httpd")))
            if (e.path().filename().string().rfind("Tarnwick_", 0) == 0) stdfs::remove(e.path());
    }
    EXPECT_FALSE(stdfs::exists(app.docs("httpd/MyStorage/stolen")));
    EXPECT_FALSE(stdfs::exists(app.docs("httpd/MyStorage/.htpasswd")));
}

// Calls the unpacking directly, with no server. The archive may be deleted only when every entry
// has been written; otherwise it stays and the failure list names the entry.
TEST(ServerControl, AnArchiveNotFullyUnpackedIsKept) {
    TempDir dir;
    write_file(dir.file("a.txt"), "first\n");
    write_file(dir.file("b.txt"), "second\n");
    const std::string folder = dir.file("up");
    // This folder makes the entry "clash" fail, since a file cannot be written over a directory.
    // It stays for all the rows.
    stdfs::create_directories(folder + "/clash");
    struct Row {
        std::vector<std::pair<std::string, std::string>> entries; // entry name, source file
        bool removed;
        std::string failed; // text the failure list names
        const char *reason;
    };
    // The failing entry stands last in one row and first in another: its place must change neither
    // the single failure nor the keeping of the archive.
    const Row rows[] = {
        {{{"one.txt", "a.txt"}, {"two.txt", "b.txt"}}, true, "", "every entry written"},
        {{{"one.txt", "a.txt"}, {"clash", "b.txt"}}, false, "clash", "a file named like an existing folder"},
        {{{"clash", "b.txt"}, {"one.txt", "a.txt"}}, false, "clash", "the failing entry first"},
        {{{"../escape.txt", "a.txt"}}, false, "../escape.txt", "an entry leaving the folder is not written"},
    };
    for (const Row &row : rows) {
        const std::string archive = folder + "/Tarnwick_x.zip";
        {
            // The inner braces end this object's life before unpackProductArchive opens the same
            // path.
            ZipArchive zip;
            ASSERT_TRUE(zip.CreateZipFile2(archive));
            for (const auto &[name, source] : row.entries)
                ASSERT_TRUE(zip.addFileToZip_newname(dir.file(source), name));
            ASSERT_TRUE(zip.CloseZipFile2());
        }
        std::vector<std::string> failures;
        // True means that the archive was unpacked completely and removed, which is why the same
        // flag is compared with the file's absence below.
        EXPECT_EQ(ServerControl::unpackProductArchive(archive, &failures), row.removed) << row.reason;
        EXPECT_EQ(stdfs::exists(archive), !row.removed) << row.reason;
        if (row.failed.empty()) {
            EXPECT_TRUE(failures.empty()) << row.reason;
        } else {
            ASSERT_EQ(failures.size(), 1u) << row.reason;
            EXPECT_NE(failures[0].find(row.failed), std::string::npos) << row.reason << ": " << failures[0];
        }
        // Leftovers would blur the next row. Removing a file that was not written is no error, so
        // one list serves all the rows.
        for (const char *f : {"one.txt", "two.txt"}) stdfs::remove(folder + "/" + f);
        stdfs::remove(archive);
        // The entry "../escape.txt" would land here, one level above the folder of the archive.
        EXPECT_FALSE(stdfs::exists(dir.file("escape.txt"))) << row.reason;
    }
}

// Calls the two callbacks without a server and compares which notifications they post, in which
// order and with which file name.
TEST(ServerControl, CallbacksPostTheirNotificationsOnly) {
    struct Seen {
        std::vector<std::string> names;
        std::vector<std::string> values;
    } seen;
    auto &center = platform::NotificationCenter::defaultCenter();
    for (auto name : {kCloseCallbackNotification, kHideImageStatusNotification, kViewImageStatusNotification})
        center.addObserver(&seen, std::string(name), [&seen](const platform::Notification &n) {
            seen.names.push_back(n.name);
            // The notifications spell the key in two ways, and joining both values lets one list
            // serve for either. One that carries neither adds an empty string.
            seen.values.push_back(n.stringValue("filename") + n.stringValue("fileName"));
        });
    struct Row {
        const char *path;
        bool create; // the file-create callback, else the close callback
        std::vector<std::string> names;
        std::vector<std::string> values;
        bool stored = true; // the close callback's upload was put in place
    };
    // A stored product archive is announced before the hiding of the image status; other closed
    // uploads post only the hiding. A created picture posts its bare name without the folder, and
    // a created text file posts nothing.
    const Row rows[] = {
        {"/up/Tarnwick_a.ZIP", false, {"kCloseCallbackNotification", "kHideImageStatusNotification"}, {"/up/Tarnwick_a.ZIP", ""}},
        {"/up/tarnwick_a.zip", false, {"kHideImageStatusNotification"}, {""}},
        {"/up/Tarnwick_a.zip.txt", false, {"kHideImageStatusNotification"}, {""}},
        {"/up/Photo.JPG", true, {"kViewImageStatusNotification"}, {"Photo.JPG"}},
        {"/up/notes.txt", true, {}, {}},
        // A failed upload leaves the old archive under its name: no unpack.
        {"/up/Tarnwick_a.zip", false, {"kHideImageStatusNotification"}, {""}, false},
    };
    for (const Row &row : rows) {
        // Emptied and not replaced: the observers hold a reference to this object.
        seen = {};
        // Zeroed first and then filled with at most one byte less than the buffer holds, so the
        // path stays terminated.
        upload_ctx record{};
        std::strncpy(record.path, row.path, sizeof(record.path) - 1);
        record.stored = row.stored ? 1 : 0;
        if (row.create) ServerControl::createFileCallback(row.path);
        else ServerControl::closeCallback(&record);
        // Compared without turning the main loop, so the notifications have to be delivered during
        // the callback itself.
        EXPECT_EQ(seen.names, row.names) << row.path;
        EXPECT_EQ(seen.values, row.values) << row.path;
    }
    center.removeObserver(&seen);
}

// Works through the WebDAV methods on the node's path and looks at the files they leave, then
// checks that the places readable without credentials accept no writing.
TEST(ServerControl, WebDAVThroughTheNodePathCopiesAndMovesWithinTheAlias) {
    App app;
    ASSERT_TRUE(app.start());
    const std::string base = app.url(app.ports.main, std::string("/") + kNode);
    const std::string received = app.docs("httpd/MyStorage/Received/");
    struct Row {
        std::vector<std::string> args;
        std::string path;
        int status;
        const char *reason;
    };
    // The order matters, as the rows build on one another: a.txt is put, copied to dir/b.txt once
    // dir exists, and moved to c.txt, which the last row then tries to copy out of the alias.
    const Row rows[] = {
        {{"-T", "-"}, "/MyStorage/Received/a.txt", 201, "PUT through the node path"},
        {{"-X", "PROPFIND", "-H", "Depth: 1"}, "/MyStorage/Received/", 207, "PROPFIND"},
        {{"-X", "MKCOL"}, "/MyStorage/Received/dir/", 201, "MKCOL"},
        {{"-X", "COPY", "-H", "Destination: " + base + "/MyStorage/Received/dir/b.txt"}, "/MyStorage/Received/a.txt",
         201, "COPY resolves the Destination through the alias"},
        {{"-X", "MOVE", "-H", "Destination: " + base + "/MyStorage/Received/c.txt"}, "/MyStorage/Received/a.txt", 201,
         "MOVE the same"},
        {{"-X", "COPY", "-H", "Destination: " + base + "/../crossdomain.xml"}, "/MyStorage/Received/c.txt", 403,
         "a Destination outside the alias is not written"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {"-u", kOwner};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // The "-" in the PUT row only holds the place; the path of a file written here goes in its
        // stead.
        if (row.args.front() == "-T") {
            write_file(app.dir.file("a.txt"), "dav\n");
            args.back() = app.dir.file("a.txt");
        }
        EXPECT_EQ(curl(args, base + row.path).status, row.status) << row.reason;
    }
    EXPECT_EQ(read_file(received + "dir/b.txt"), "dav\n");
    EXPECT_EQ(read_file(received + "c.txt"), "dav\n");
    EXPECT_FALSE(stdfs::exists(received + "a.txt"));
    // "/node-one/../crossdomain.xml" comes down to /crossdomain.xml, which lies in davroot. The
    // file must not have taken over the "dav" content of c.txt.
    EXPECT_EQ(read_file(app.docs("davroot/crossdomain.xml")).find("dav"), std::string::npos);

    // What needs no credentials cannot be written without them either.
    write_file(app.docs("httpd/.auth/auth.html"), "sign in\n");
    struct Open {
        std::vector<std::string> args;
        std::string url;
        const char *reason;
    };
    const Open open[] = {
        {{"-X", "PUT", "--data-binary", "x"}, base + "/.auth/new.html", "sign-in folder"},
        {{"-X", "PUT", "--data-binary", "x"}, app.url(app.ports.main, "/crossdomain.xml"), "cross-domain policy"},
        {{"-X", "DELETE"}, base + "/.auth/auth.html", "sign-in page"},
    };
    // Sent without credentials; whether the server answers 401 or refuses outright is left open.
    for (const Open &o : open) EXPECT_GE(curl(o.args, o.url).status, 400) << o.reason;
    // The sign-in folder takes no uploads: its page offers no form, and an
    // upload there is refused with a notice that the file was not stored.
    const auto page = curl({}, base + "/.auth/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("name=\"upform\""), std::string::npos) << "no upload form where uploads are off";
    EXPECT_NE(curl({"-u", kOwner}, base + "/MyStorage/Received/").body.find("name=\"upform\""), std::string::npos)
        << "the node's folder offers it";
    const auto refused = curl({"-F", "file=@" + app.dir.file("a.txt")}, base + "/.auth/");
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("the file was not stored"), std::string::npos) << refused.body;
    EXPECT_EQ(curl({}, base + "/.auth/auth.html").body, "sign in\n") << "readable without credentials";
    // Neither the PUT nor the refused upload may have left a file behind.
    EXPECT_FALSE(stdfs::exists(app.docs("httpd/.auth/new.html")));
    EXPECT_FALSE(stdfs::exists(app.docs("httpd/.auth/a.txt")));
}

// Checks which values can stand between quotes in the configuration and which are rejected, and
// that the core's parser gives back the accepted ones unchanged.
TEST(ServerControl, ConfigurationStringsCarryOnlyWhatTheParserReadsBack) {
    struct Row {
        // A std::string and not a pointer, because one row holds a NUL inside; its length of 5 is
        // given, or the text would end at the NUL.
        std::string value;
        std::optional<std::string> escaped;
        const char *reason;
    };
    // A backslash is added before a quote and nowhere else. The value a\"b becomes a\\"b: the
    // parser drops only the backslash directly before the quote, so the value's own one survives.
    const Row rows[] = {
        {"/home/a b", "/home/a b", "plain"},
        {"ho\"me", "ho\\\"me", "a quote is escaped"},
        {"a\\\"b", "a\\\\\"b", "a backslash before a quote in the value is kept"},
        {"a\\b", "a\\b", "any other backslash stays"},
        {"end\\", std::nullopt, "a closing backslash would hide the closing quote"},
        {"tab\there", std::nullopt, "control character"},
        {"line\nbreak", std::nullopt, "line feed"},
        {std::string("nul\0x", 5), std::nullopt, "NUL"},
        {"del\x7f", std::nullopt, "DEL"},
        {"削除 %s %@ %%NODE", "削除 %s %@ %%NODE", "not a format"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(configStringValue(row.value), row.escaped) << row.reason;
        if (!row.escaped) continue;
        // What the core's parser reads back is the value itself.
        TempDir d;
        d.write("c.conf", "server.tag = \"" + *row.escaped + "\"\n");
        server *srv = server_init();
        ASSERT_EQ(config_read(srv, d.file("c.conf").c_str()), 0) << row.reason;
        // Entry 0 holds the values set outside any condition, where this line stands. The text
        // belongs to the server object, so it is copied before server_free.
        EXPECT_EQ(std::string(srv->config_storage[0]->server_tag->ptr), row.value) << row.reason;
        server_free(srv);
    }
    // Names are matched whole and filled once. %%A gives "%%AB", which is not filled again; %%AB
    // gives x and not the value of A followed by B; %%ABC and %%B have no value and stay as they
    // are.
    EXPECT_EQ(fillTemplate("%%A-%%AB-%%ABC-%%B", {{"A", "%%AB"}, {"AB", "x"}}), "%%AB-x-%%ABC-%%B");
}

namespace {

// The status stays -1 when the command could not be started or did not exit by itself, so it
// cannot be mistaken for success.
struct Ran {
    int status = -1;
    std::string output;
};

// Runs a shell command line; its output and errors together.
Ran run(const std::string &command) {
    Ran r;
    // The redirection is added at the end of the line and so binds to its last command: after "cd
    // dir && cadaver ..." it covers cadaver, not the cd.
    FILE *f = popen((command + " 2>&1").c_str(), "r");
    if (!f) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
    const int status = pclose(f);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// "command -v" belongs to the shell and succeeds when the name can be run, so the program itself
// is not started.
bool installed(const std::string &program) { return run("command -v " + modules_test::shell_quote(program)).status == 0; }

// The owner's password for the clients' own credential files: "&" and ":"
// as the service allows them, no blank (a .netrc splits at blanks).
const char kClientPassword[] = "p&ss:w0rd";

// Call it after constructing App, which sets the other password, and before the start. Changing
// the setting alone would leave the old password in the file.
void useClientPassword() {
    Settings::shared().setString(qnpassword_preferenceKey, kClientPassword);
    setupDefaultFolders(); // writes the password file anew
}

} // namespace

// Runs the same script twice, first without credentials and then with them. The first run must
// leave nothing, which also keeps its mkcol from getting in the way of the second.
TEST(ServerControl, CadaverWorksThroughTheNodePathWithTheOwnersCredentials) {
    if (!installed("cadaver")) GTEST_SKIP() << "cadaver is not installed (scripts/deps installs it)";
    App app;
    useClientPassword();
    ASSERT_TRUE(app.start());
    const std::string storage = app.docs("httpd/MyStorage/");
    const std::string url = app.url(app.ports.main, std::string("/") + kNode + "/");
    write_file(app.dir.file("local.txt"), "first line\nsecond line\n");
    write_file(app.dir.file("script"), "cd MyStorage\n"
                                       "mkcol dir\n"
                                       "put local.txt dir/a.txt\n"
                                       "get dir/a.txt back.txt\n"
                                       "copy dir/a.txt dir/b.txt\n"
                                       "move dir/b.txt dir/c.txt\n"
                                       "copy dir/a.txt kept.txt\n"
                                       "quit\n");
    // Relative names in the script and on the command line are resolved in this directory, and
    // HOME=. makes the client look for its .netrc here and not in the user's home.
    const std::string cd = "cd " + modules_test::shell_quote(app.dir.file("")) + " && ";

    // Without credentials (an empty .netrc and no terminal to ask on) it
    // gets nothing done.
    write_file(app.dir.file(".netrc"), "");
    Ran refused = run(cd + "HOME=. cadaver " + modules_test::shell_quote(url) + " <script");
    EXPECT_FALSE(stdfs::exists(storage + "dir")) << refused.output;
    // The first letter is left out so that the word matches with either a capital or a small one.
    EXPECT_NE(refused.output.find("uthentication"), std::string::npos) << refused.output;

    write_file(app.dir.file(".netrc"), std::string("machine 127.0.0.1 login ") + kMail + " password " +
                                           kClientPassword + "\n");
    stdfs::permissions(app.dir.file(".netrc"), stdfs::perms::owner_read | stdfs::perms::owner_write);
    Ran ran = run(cd + "HOME=. cadaver " + modules_test::shell_quote(url) + " <script");
    struct Step {
        const char *line;
        const char *method;
    };
    // These are cadaver's own messages, with the node's name written into the paths. The last
    // copy, to kept.txt, has no step here and is checked on disk.
    const Step steps[] = {
        {"Creating `dir'", "MKCOL"},
        {"Uploading local.txt to `/node-one/MyStorage/dir/a.txt'", "PUT"},
        {"Downloading `/node-one/MyStorage/dir/a.txt' to back.txt", "GET"},
        {"Copying `/node-one/MyStorage/dir/a.txt' to `/node-one/MyStorage/dir/b.txt'", "COPY"},
        {"Moving `/node-one/MyStorage/dir/b.txt' to `/node-one/MyStorage/dir/c.txt'", "MOVE"},
    };
    for (const Step &step : steps) {
        const size_t at = ran.output.find(step.line);
        ASSERT_NE(at, std::string::npos) << step.method << "\n" << ran.output;
        // Cut from the message to the end of its line, so that another step's "succeeded" cannot
        // count for this one.
        const std::string line = ran.output.substr(at, ran.output.find('\n', at) - at);
        EXPECT_NE(line.find("succeeded"), std::string::npos) << step.method << ": " << line;
    }
    // Looks through the whole output, so it also covers commands that the table does not list.
    EXPECT_EQ(ran.output.find("failed"), std::string::npos) << ran.output;
    EXPECT_EQ(read_file(app.dir.file("back.txt")), "first line\nsecond line\n");
    EXPECT_EQ(read_file(storage + "dir/a.txt"), "first line\nsecond line\n");
    EXPECT_EQ(read_file(storage + "dir/c.txt"), "first line\nsecond line\n");
    EXPECT_FALSE(stdfs::exists(storage + "dir/b.txt")) << "moved away";
    EXPECT_EQ(read_file(storage + "kept.txt"), "first line\nsecond line\n") << "a copy into another folder";
}

// Copies a small tree up and down again and compares it, then has rclone copy and move on the
// server. The later steps work on what the earlier ones left there.
TEST(ServerControl, RcloneCopiesAndMovesThroughTheNodePathWithTheOwnersCredentials) {
    if (!installed("rclone")) GTEST_SKIP() << "rclone is not installed (scripts/deps installs it)";
    App app;
    useClientPassword();
    ASSERT_TRUE(app.start());
    const std::string storage = app.docs("httpd/MyStorage/");
    // A small tree: blanks and non-ASCII letters in names, an empty file, a
    // file of a few hundred KiB.
    const std::string src = app.dir.file("src");
    stdfs::create_directories(src + "/with blank");
    stdfs::create_directories(src + "/sub");
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/with blank/é.txt", "accent\n");
    write_file(src + "/empty", "");
    std::string big;
    // Numbered lines, so that a lost, repeated or swapped piece would show in the comparison. It
    // stops at the first line that brings the size to 300000 bytes or more.
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\n";
    write_file(src + "/sub/big.txt", big);

    // rclone expects the password in its configuration in its own obscured form, so the program is
    // asked for that form first.
    const Ran obscured = run("rclone obscure " + modules_test::shell_quote(kClientPassword));
    ASSERT_EQ(obscured.status, 0) << obscured.output;
    // Writes the configuration anew; the next rclone call uses it. The password must already be
    // obscured, without the line end that the command prints.
    auto config = [&](const std::string &user, const std::string &pass) {
        write_file(app.dir.file("rclone.conf"), "[dav]\ntype = webdav\nvendor = other\nurl = " +
                                                    app.url(app.ports.main, std::string("/") + kNode + "/") +
                                                    "\nuser = " + user + "\npass = " + pass + "\n");
    };
    // One attempt only, so that a failure is reported and not covered by a retry. The -v makes
    // rclone name its server-side operations, which are looked for below.
    auto rclone = [&](const std::string &args) {
        return run("rclone --config " + modules_test::shell_quote(app.dir.file("rclone.conf")) +
                   " --low-level-retries 1 --retries 1 -v " + args);
    };
    const std::string pass = obscured.output.substr(0, obscured.output.find('\n'));
    const std::string q = modules_test::shell_quote(src);

    // The wrong password is obscured as well, so that the refusal comes from the server and not
    // from rclone failing to read its configuration.
    const std::string wrong = run("rclone obscure wrong").output;
    config(kMail, wrong.substr(0, wrong.find('\n')));
    const Ran refused = rclone("copy " + q + " dav:MyStorage/refused");
    EXPECT_NE(refused.status, 0) << "a wrong password is refused";
    EXPECT_NE(refused.output.find("401"), std::string::npos) << refused.output;
    EXPECT_FALSE(stdfs::exists(storage + "refused"));

    config(kMail, pass);
    Ran up = rclone("copy " + q + " dav:MyStorage/tree");
    ASSERT_EQ(up.status, 0) << "PUT and MKCOL\n" << up.output;
    // diff -r exits with 0 only when both trees have the same names and contents, so the blank,
    // the accent and the empty file are covered too.
    EXPECT_EQ(run("diff -r " + q + " " + modules_test::shell_quote(storage + "tree")).status, 0);
    Ran down = rclone("copy dav:MyStorage/tree " + modules_test::shell_quote(app.dir.file("back")));
    ASSERT_EQ(down.status, 0) << "PROPFIND and GET\n" << down.output;
    EXPECT_EQ(run("diff -r " + q + " " + modules_test::shell_quote(app.dir.file("back"))).status, 0);

    // Within one remote rclone copies and moves on the server (COPY and
    // MOVE), and says so.
    Ran copied = rclone("copyto dav:MyStorage/tree/a.txt 'dav:MyStorage/tree/with blank/copied.txt'");
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_NE(copied.output.find("server-side copy"), std::string::npos) << copied.output;
    EXPECT_EQ(read_file(storage + "tree/with blank/copied.txt"), "alpha\n");
    Ran moved = rclone("moveto dav:MyStorage/tree/sub/big.txt dav:MyStorage/moved.txt");
    ASSERT_EQ(moved.status, 0) << moved.output;
    EXPECT_NE(moved.output.find("server-side"), std::string::npos) << moved.output;
    // Compared with the text in memory, since the file has left the tree.
    EXPECT_EQ(read_file(storage + "moved.txt"), big);
    EXPECT_FALSE(stdfs::exists(storage + "tree/sub/big.txt"));
    // The folder also holds copied.txt from the server-side copy above, so both files must arrive
    // under the new name.
    Ran movedDir = rclone("moveto 'dav:MyStorage/tree/with blank' dav:MyStorage/folder");
    ASSERT_EQ(movedDir.status, 0) << "MOVE of a folder\n" << movedDir.output;
    EXPECT_EQ(read_file(storage + "folder/é.txt"), "accent\n");
    EXPECT_EQ(read_file(storage + "folder/copied.txt"), "alpha\n");
    EXPECT_FALSE(stdfs::exists(storage + "tree/with blank"));
}

// Another device's camera sends its picture to this app: through the node
// path to the folder the sender's settings name, with this app's own
// credentials, stored by its browser-upload module.
TEST(ServerControl, APictureSentFromAnotherDeviceIsStoredInTheChosenFolder) {
    App app;
    ASSERT_TRUE(app.start());
    // A fixed time, because the stored file's name is made from it and the test works out the same
    // name.
    constexpr std::time_t when = 1767357296;
    // 50006 bytes, 4 + 50000 + 2. The ff bytes cannot occur in UTF-8 text, so a conversion on the
    // way would change the content.
    const std::string picture = std::string("\xff\xd8\xff\xe0", 4) + std::string(50000, 'p') + "\xff\xd9";
    struct Row {
        const char *folder;
        const char *password;
        bool stored;
        const char *reason;
    } rows[] = {
        {"MyStorage/Received", kPassword, true, "a folder inside a folder, the owner's credentials"},
        {"MyStorage/Received", "wrong", false, "a wrong password stores nothing"},
    };
    for (const Row &row : rows) {
        PhotoUpload upload;
        upload.port = app.ports.main;
        upload.wallClock = [] { return when; };
        bool ended = false, uploaded = false;
        // Refers to locals of this loop pass, so the wait below must see the end before they go
        // out of scope.
        upload.didEnd = [&](bool ok, const std::string &) {
            ended = true;
            uploaded = ok;
        };
        // The picture is captured by value, so the source does not depend on when it is called.
        upload.sendPictureToTarnwick([picture] { return std::optional<std::string>(picture); },
                                     {"127.0.0.1", kNode, row.folder, kMail, row.password});
        // Waits with runUntil, so that an end reported through the main loop is delivered while
        // waiting.
        ASSERT_TRUE(runUntil([&] { return ended; })) << row.reason;
        EXPECT_EQ(uploaded, row.stored) << row.reason;
        const std::string stored = app.docs("httpd/" + std::string(row.folder) + "/" + photoUploadFileName(when));
        // For a refused upload the expected content is empty, which is what reading an absent file
        // gives here.
        EXPECT_EQ(read_file(stored), row.stored ? picture : "") << row.reason;
        // Both rows use the same folder and time and so the same name; without this the second row
        // would find the first one's picture.
        stdfs::remove(stored);
    }
}
