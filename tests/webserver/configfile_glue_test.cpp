// Condition evaluation against requests: the compared fields, the Host port
// rule, netmasks, regular-expression captures, else-chains, the cache, and
// the per-connection overlay of settings.

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/webserver/config_fixture.h"

namespace {

// What the app writes: global settings, module keys, and blocks on the
// listening socket, the host, the URL (with captures and else-chains) and the
// client address.
const char *const kAppConfig = R"(# generated at server start
server.document-root = "/var/mobile/httpd/public_html"
server.port = 8080
server.upload-dirs = ( "/var/mobile/tmp" )
server.modules = ( "mod_rewrite", "mod_alias", "mod_auth", "mod_webdav", "mod_accesslog" )
server.errorlog = "/var/mobile/httpd/error.log"
server.tag = "twkhttpd"
mimetype.assign = (
  ".html" => "text/html",
  ".htm"  => "text/html",
  ".jpg"  => "image/jpeg",
  ".mp4"  => "video/mp4",
)
var.davroot = "/var/mobile/httpd/davroot"
alias.url = ( "/dav/" => davroot + "/" )
auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = "/var/mobile/httpd/.passwd"

$SERVER["socket"] == ":8081" {
  server.document-root = "/var/mobile/httpd/upload"
}

$HTTP["host"] == "phone.relay.example" {
  server.name = "phone"
  $HTTP["url"] =~ "^/dav/([^/]+)/(.*)$" {
    webdav.activate = "enable"
    webdav.sqlite-db-name = davroot + "/.props.db"
    auth.require = ( "/dav/" => ( "method" => "basic", "realm" => "dav", "require" => "valid-user" ) )
  }
}
else $HTTP["host"] =~ "^([a-z0-9-]+)\.local$" {
  server.name = "bonjour"
}

$HTTP["url"] =~ "^/public/" {
  etag.use-inode = "disable"
  server.range-requests = "disable"
} else $HTTP["url"] == "/login.html" {
  server.max-keep-alive-requests = 0
}

$HTTP["remoteip"] == "10.0.0.0/8" {
  connection.kbytes-per-second = 64
}
$HTTP["useragent"] =~ "iPhone" {
  server.max-read-idle = 30
}
$HTTP["request-method"] == "PROPFIND" {
  server.max-write-idle = 10
}
)";

// Parses the app's whole configuration on construction, so each test starts from a server of its
// own with no condition results left from another test.
struct AppConfig : ConfigServer {
    AppConfig() {
        // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor. A failed parse is therefore recorded, but the test body
        // still runs.
        EXPECT_EQ(read_text(kAppConfig), 0) << messages;
    }
    // Finds a block by its full key: the parent's key, a slash, then field, operator and pattern,
    // as in "global/HTTPhost==phone.relay.example". An unknown key is reported and null is still
    // returned, so a misspelt key shows up here before the caller dereferences it.
    data_config *find(const char *key) {
        data_value *du = array_get_element(srv->config_context, key);
        EXPECT_NE(du, nullptr) << key;
        return static_cast<data_config *>(du);
    }
};

TEST(ConfigAppConfiguration, ParsesIntoContextsAndSettings) {
    AppConfig app;
    // Ten is the global context, the socket block, the phone host with its nested URL block, the
    // .local else branch, the two URL branches, and one block each for client address, user agent
    // and method.
    ASSERT_EQ(app.srv->config_context->used, 10u);
    EXPECT_EQ(app.srv->srvconf.port, 8080);
    EXPECT_EQ(text_of(app.srv->config_storage[0]->document_root), "/var/mobile/httpd/public_html");
    // The list in the text ends with a comma after ".mp4", which must not add a fifth entry.
    EXPECT_EQ(app.srv->config_storage[0]->mimetypes->used, 4u);
    const array *alias = static_cast<data_array *>(app.value("alias.url"))->value;
    // Checks that the sum is worked out while reading: davroot names the variable set as
    // var.davroot, and "/var/mobile/httpd/davroot" + "/" gives the stored text.
    EXPECT_EQ(text_of(static_cast<data_string *>(array_get_element(alias, "/dav/"))->value),
              "/var/mobile/httpd/davroot/");
    data_config *dav = app.find("global/HTTPhost==phone.relay.example/HTTPurl=~^/dav/([^/]+)/(.*)$");
    // The setting is looked up in the nested block itself by its context index, which shows that a
    // variable from the global level can be used two blocks down.
    EXPECT_EQ(app.string_value("webdav.sqlite-db-name", dav->context_ndx), "/var/mobile/httpd/davroot/.props.db");
}

TEST(ConfigAppConfiguration, RequestsGetTheSettingsOfTheirBlocks) {
    AppConfig app;
    // The sockets live outside the loop because the connections keep pointers to them. The relay
    // name ":8080" matches no socket block, while ":8081" selects the upload directory.
    TestSocket relay(":8080", 8080);
    TestSocket direct(":8081", 8081);

    // Each row gives the request fields first and then the settings expected. The values 1, 7, 16,
    // 0, 60 and 360 are what a request gets where no block changes them. Disabling etag.use-inode
    // takes 1 off the flags, hence 7 becomes 6.
    const struct {
        TestSocket *socket;
        const char *host;
        const char *url;
        const char *client;
        const char *user_agent;
        int method;
        const char *document_root;
        const char *server_name;
        int range_requests;
        int etag_flags;
        int max_keep_alive_requests;
        int kbytes_per_second;
        int max_read_idle;
        int max_write_idle;
        const char *reason;
    } rows[] = {
        {&relay, "phone.relay.example", "/index.html", "192.168.1.2", nullptr, HTTP_METHOD_GET,
         "/var/mobile/httpd/public_html", "phone", 1, 7, 16, 0, 60, 360, "host block"},
        {&direct, "phone.relay.example", "/index.html", "192.168.1.2", nullptr, HTTP_METHOD_GET,
         "/var/mobile/httpd/upload", "phone", 1, 7, 16, 0, 60, 360, "socket block"},
        {&relay, "myphone.local", "/public/a.jpg", "192.168.1.2", nullptr, HTTP_METHOD_GET,
         "/var/mobile/httpd/public_html", "bonjour", 0, 6, 16, 0, 60, 360, "else branch and url block"},
        {&relay, "other", "/login.html", "10.1.2.3", "Mozilla (iPhone)", HTTP_METHOD_PROPFIND,
         "/var/mobile/httpd/public_html", "", 1, 7, 0, 64, 30, 10, "url else branch, netmask, agent, method"},
        {&relay, "other", "/public/login.html", "11.0.0.1", "curl", HTTP_METHOD_GET,
         "/var/mobile/httpd/public_html", "", 0, 6, 16, 0, 60, 360, "first branch true: else branch is false"},
    };
    for (const auto &row : rows) {
        // A fresh connection per row keeps cached condition results and overlaid settings of one
        // row from reaching the next. The server is shared, as it would be between real requests.
        TestConnection tc(app.srv);
        tc.con->srv_socket = &row.socket->sock;
        tc.set(tc.con->uri.authority, row.host);
        tc.set(tc.con->uri.path, row.url);
        tc.client_ipv4(row.client);
        // Null stands for a request without the header, so nothing is added in that case.
        if (row.user_agent)
            tc.header("User-Agent", row.user_agent);
        tc.con->request.http_method = row.method;
        // Must follow the assignments above: conditions are evaluated here and their results
        // cached, so a field set later would not be noticed.
        tc.prepare();
        // The block settings are read from the connection, where the matching blocks have been
        // laid over the global ones. For the PROPFIND row four separate blocks contribute:
        // keep-alive 0, rate 64, read idle 30 and write idle 10.
        EXPECT_EQ(text_of(tc.con->conf.document_root), row.document_root) << row.reason;
        EXPECT_EQ(text_of(tc.con->server_name), row.server_name) << row.reason;
        EXPECT_EQ(tc.con->conf.range_requests, row.range_requests) << row.reason;
        EXPECT_EQ(tc.con->etag_flags, row.etag_flags) << row.reason;
        EXPECT_EQ(tc.con->conf.max_keep_alive_requests, row.max_keep_alive_requests) << row.reason;
        EXPECT_EQ(tc.con->conf.kbytes_per_second, row.kbytes_per_second) << row.reason;
        EXPECT_EQ(tc.con->conf.max_read_idle, row.max_read_idle) << row.reason;
        EXPECT_EQ(tc.con->conf.max_write_idle, row.max_write_idle) << row.reason;
    }
}

TEST(ConfigAppConfiguration, CapturesOfTheLastMatchAreAvailable) {
    AppConfig app;
    TestSocket relay(":8080", 8080);
    data_config *dav = app.find("global/HTTPhost==phone.relay.example/HTTPurl=~^/dav/([^/]+)/(.*)$");
    // The doubled backslash is C++ escaping. The key holds a single one, as the raw string of the
    // configuration does.
    data_config *bonjour = app.find("global/HTTPhost=~^([a-z0-9-]+)\\.local$");

    TestConnection tc(app.srv);
    tc.con->srv_socket = &relay.sock;
    tc.set(tc.con->uri.authority, "phone.relay.example");
    tc.set(tc.con->uri.path, "/dav/alice/docs/a b.txt");
    tc.prepare();
    // The captures below have meaning only for a condition that held, so a failure here ends the
    // test.
    ASSERT_TRUE(config_check_cond(app.srv, tc.con, dav));
    // Number 0 is the whole match and the groups count from 1. In "/dav/alice/docs/a b.txt" the
    // first group stops at the next slash and gives "alice"; the second takes the rest, with its
    // slash and blank.
    EXPECT_EQ(tc.capture(dav, 0), "/dav/alice/docs/a b.txt");
    EXPECT_EQ(tc.capture(dav, 1), "alice");
    EXPECT_EQ(tc.capture(dav, 2), "docs/a b.txt");
    EXPECT_EQ(tc.capture(dav, 3), "<none>") << "no such capture appends nothing";

    // A second connection on the same server shows that matches are kept per connection: the first
    // one still has its dav captures while this one has none.
    TestConnection other(app.srv);
    other.con->srv_socket = &relay.sock;
    other.set(other.con->uri.authority, "kitchen-phone.local");
    other.set(other.con->uri.path, "/");
    other.prepare();
    // The group's character set includes the hyphen, so "kitchen-phone" is captured whole, without
    // the ".local" that stands outside the group.
    EXPECT_EQ(other.capture(bonjour, 1), "kitchen-phone");
    // The nested URL block depends on its enclosing host block, which is false for this host, and
    // "/" would not match its pattern either.
    EXPECT_FALSE(config_check_cond(app.srv, other.con, dav));
    EXPECT_EQ(other.capture(dav, 0), "<none>");
}

TEST(ConfigAppConfiguration, NestedConditionWaitsForItsKind) {
    AppConfig app;
    TestSocket relay(":8080", 8080);
    data_config *dav = app.find("global/HTTPhost==phone.relay.example/HTTPurl=~^/dav/([^/]+)/(.*)$");
    TestConnection tc(app.srv);
    tc.con->srv_socket = &relay.sock;
    tc.set(tc.con->uri.authority, "phone.relay.example");
    tc.set(tc.con->uri.path, "/dav/alice/x");

    // The steps are run one by one here so that the test can look between two kinds. The reset
    // comes first so that nothing is decided, then the setup loads the global settings, then each
    // kind is patched as its field becomes known.
    config_cond_cache_reset(app.srv, tc.con);
    config_setup_connection(app.srv, tc.con);
    config_patch_connection(app.srv, tc.con, COND_SERVER_SOCKET);
    config_patch_connection(app.srv, tc.con, COND_HTTP_HOST);
    // The call answers false both for a condition that failed and for one that cannot be decided
    // yet. The next line reads the cache entry to tell the two apart.
    EXPECT_FALSE(config_check_cond(app.srv, tc.con, dav));
    // If this were stored as COND_FALSE, the cached answer would stand and the block could not
    // come true once the URL is patched.
    EXPECT_EQ(tc.con->cond_cache[dav->context_ndx].result, COND_UNDECIDED) << "the URL is not known yet";

    // The host was settled earlier, so making the URL kind known is enough for the nested block to
    // hold.
    config_patch_connection(app.srv, tc.con, COND_HTTP_URL);
    EXPECT_TRUE(config_check_cond(app.srv, tc.con, dav));
}

TEST(ConfigConditionCache, ResultsStayUntilReset) {
    ConfigServer cs;
    // The two blocks use different kinds, so that resetting one kind can be told from resetting
    // both. Index 0 is the global context, and the blocks follow in the order written.
    ASSERT_EQ(cs.read_text("$HTTP[\"url\"] =~ \"^/a\" { x = 1 }\n$HTTP[\"host\"] == \"h\" { y = 1 }\n"), 0);
    data_config *url = cs.context(1);
    data_config *host = cs.context(2);
    TestConnection tc(cs.srv);
    tc.set(tc.con->uri.path, "/a/1");
    tc.set(tc.con->uri.authority, "h");
    tc.prepare();
    ASSERT_TRUE(config_check_cond(cs.srv, tc.con, url));
    ASSERT_TRUE(config_check_cond(cs.srv, tc.con, host));

    // Neither condition would hold for the new values: "/b" does not match "^/a" and "g" is not
    // "h". A true answer after this point can come only from the cache.
    tc.set(tc.con->uri.path, "/b");
    tc.set(tc.con->uri.authority, "g");
    EXPECT_TRUE(config_check_cond(cs.srv, tc.con, url)) << "cached";

    // Drops the results of one kind but leaves the kind usable, so the next check compares "/b" at
    // once and gets a real false.
    config_cond_cache_reset_item(cs.srv, tc.con, COND_HTTP_URL);
    EXPECT_FALSE(config_check_cond(cs.srv, tc.con, url)) << "the URL kind was forgotten";
    EXPECT_TRUE(config_check_cond(cs.srv, tc.con, host)) << "other kinds stay cached";

    // A full reset goes further than the one above: it also forgets which kinds have been patched.
    // The host check then answers false without comparing anything.
    config_cond_cache_reset(cs.srv, tc.con);
    EXPECT_FALSE(config_check_cond(cs.srv, tc.con, host)) << "undecided until its kind is patched again";
    EXPECT_EQ(tc.con->cond_cache[host->context_ndx].result, COND_UNDECIDED);
    // The match data goes with the results; capture 0 of the URL condition held "/a" before.
    EXPECT_EQ(tc.capture(url, 0), "<none>");
    // Patching the kinds again lets the host be compared, and "g" against "h" now gives COND_FALSE
    // where the entry was COND_UNDECIDED before.
    tc.prepare();
    EXPECT_FALSE(config_check_cond(cs.srv, tc.con, host));
    EXPECT_EQ(tc.con->cond_cache[host->context_ndx].result, COND_FALSE);
}

// One condition, one field value and the answer expected. The condition is written without a body,
// since check_conditions appends one.
struct CondRow {
    const char *condition; // the condition as written
    const char *value;     // field value; nullptr = none
    bool expected;
    const char *reason;
};

// Parses one condition and evaluates it against a request whose field is set
// by `apply`.
template <typename Apply>
void check_conditions(const std::vector<CondRow> &rows, Apply apply) {
    // A new server for each row makes the row's condition the first block after the global
    // context, which is why context(1) below finds it.
    for (const auto &row : rows) {
        ConfigServer cs;
        // A fatal assertion leaves only this helper: the remaining rows are skipped, but the
        // calling test carries on with its next statement.
        ASSERT_EQ(cs.read_text(std::string(row.condition) + " { x = 1 }\n"), 0) << row.reason << cs.messages;
        // The port matters to the Host rule, which adds 8080 when the condition names a port and
        // the request does not. Declared before the connection, the socket also outlives it.
        TestSocket sock("127.0.0.1:8080", 8080);
        TestConnection tc(cs.srv);
        tc.con->srv_socket = &sock.sock;
        // The field has to be set before prepare, which evaluates and caches the condition.
        apply(tc, row.value);
        // Malformed netmasks log errors during evaluation. The output is collected and dropped to
        // keep the test log readable; the capture must also be ended in each round, because gtest
        // allows one at a time.
        testing::internal::CaptureStderr();
        tc.prepare();
        bool got = config_check_cond(cs.srv, tc.con, cs.context(1));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, row.expected) << row.reason << " (" << row.condition << ")";
    }
}

// For == and != the Host is brought to the form of the condition: "example:8080" loses its port
// against "example", and "example" gains the socket's 8080 against "example:8080" or
// "example:9090", matching only the first. A regular expression gets no such help.
TEST(ConfigConditions, HostPortRule) {
    check_conditions(
        {
            {"$HTTP[\"host\"] == \"example\"", "example:8080", true, "Host port dropped"},
            {"$HTTP[\"host\"] == \"example:8080\"", "example", true, "socket port added"},
            {"$HTTP[\"host\"] == \"example:8080\"", "example:8080", true, "both with port"},
            {"$HTTP[\"host\"] == \"example:9090\"", "example", false, "different socket port"},
            {"$HTTP[\"host\"] != \"example\"", "example:8080", false, "!= uses the rule too"},
            {"$HTTP[\"host\"] =~ \"^example$\"", "example:8080", false, "regex sees the Host as sent"},
            {"$HTTP[\"host\"] == \"\"", nullptr, true, "no Host compares as the empty text"},
        },
        [](TestConnection &tc, const char *v) { tc.set(tc.con->uri.authority, v); });
}

TEST(ConfigConditions, RemoteAddressAndNetmask) {
    // A colon cannot occur in a dotted IPv4 address, so it is enough to pick the address family.
    auto client = [](TestConnection &tc, const char *v) {
        if (strchr(v, ':'))
            tc.client_ipv6(v);
        else
            tc.client_ipv4(v);
    };
    check_conditions(
        {
            {"$HTTP[\"remoteip\"] == \"10.0.0.0/8\"", "10.1.2.3", true, "inside the network"},
            {"$HTTP[\"remoteip\"] == \"10.0.0.0/8\"", "11.0.0.1", false, "outside"},
            {"$HTTP[\"remoteip\"] != \"10.0.0.0/8\"", "11.0.0.1", true, "!= inverts"},
            {"$HTTP[\"remote-ip\"] == \"192.168.1.0/24\"", "192.168.1.77", true, "alternative field name"},
            {"$HTTP[\"remoteip\"] == \"0.0.0.0/0\"", "8.8.8.8", true, "/0 matches everything"},
            {"$HTTP[\"remoteip\"] == \"10.0.0.0/\"", "10.1.2.3", false, "no number"},
            {"$HTTP[\"remoteip\"] == \"10.0.0.0/8x\"", "10.1.2.3", false, "non-digit"},
            {"$HTTP[\"remoteip\"] == \"10.0.0/8\"", "10.1.2.3", false, "bad address"},
            {"$HTTP[\"remoteip\"] == \"10.1.2.3\"", "10.1.2.3", true, "plain address text"},
            {"$HTTP[\"remoteip\"] == \"::1\"", "::1", true, "IPv6 client compared by text"},
            {"$HTTP[\"remoteip\"] == \"0.0.0.0/0\"", "::1", false, "no netmask for IPv6 clients"},
        },
        client);

    // The same three malformed patterns as above, now for what they log. The message for the
    // non-digit case ends with the leftover text "x", and the one for the bad address shows it
    // without its mask.
    const struct {
        const char *pattern;
        const char *message;
    } errors[] = {
        {"10.0.0.0/", "ERROR: no number after / 10.0.0.0/"},
        {"10.0.0.0/8x", "ERROR: non-digit found in netmask: 10.0.0.0/8x x"},
        {"10.0.0/8", "ERROR: ip addr is invalid: 10.0.0"},
    };
    for (const auto &e : errors) {
        ConfigServer cs;
        // Reading succeeds, so a malformed netmask is not noticed at start-up but when a request
        // is compared with it.
        ASSERT_EQ(cs.read_text(std::string("$HTTP[\"remoteip\"] == \"") + e.pattern + "\" { x = 1 }\n"), 0);
        TestConnection tc(cs.srv);
        tc.client_ipv4("10.1.2.3");
        // Started after the reading, so that the log holds what evaluation writes.
        testing::internal::CaptureStderr();
        tc.prepare();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(e.message), std::string::npos) << log;
    }
}

TEST(ConfigConditions, HeaderQueryMethodAndSchemeFields) {
    // One setter serves rows on different headers by putting the same value into all three; each
    // row's condition then picks the header it reads.
    check_conditions(
        {
            {"$HTTP[\"useragent\"] != \"x\"", nullptr, true, "no User-Agent is the empty text"},
            {"$HTTP[\"user-agent\"] =~ \"Safari\"", "Mozilla Safari", true, "alternative field name"},
            {"$HTTP[\"referer\"] == \"http://a/\"", "http://a/", true, "Referer header"},
            {"$HTTP[\"cookie\"] =~ \"SESSID=\"", "a=1; SESSID=xyz", true, "Cookie header"},
        },
        [](TestConnection &tc, const char *v) {
            // Null adds no header at all, which is the case the first row is about.
            if (v) {
                tc.header("User-Agent", v);
                tc.header("Referer", v);
                tc.header("Cookie", v);
            }
        });
    // The query is the exception among these fields: a request without one is kept apart from a
    // request with an empty one, where a missing Host or User-Agent compares as empty text.
    check_conditions(
        {
            {"$HTTP[\"querystring\"] == \"\"", nullptr, false, "no query differs from the empty text"},
            {"$HTTP[\"querystring\"] == \"\"", "", true, "an empty query"},
            {"$HTTP[\"query-string\"] =~ \"^a=\"", "a=1", true, "alternative field name"},
        },
        [](TestConnection &tc, const char *v) { tc.set(tc.con->uri.query, v); });
    // The value is the method's number written as text: 6 is PUT and 4 is PROPFIND. These literals
    // depend on the enum's order and must follow it if methods are renumbered. The scheme row does
    // not depend on its number.
    check_conditions(
        {
            {"$HTTP[\"request-method\"] == \"PUT\"", "6", true, "method text"},
            {"$HTTP[\"request-method\"] =~ \"^PROP\"", "4", true, "PROPFIND"},
            {"$HTTP[\"scheme\"] == \"http\"", "6", true, "scheme"},
        },
        [](TestConnection &tc, const char *v) { tc.con->request.http_method = atoi(v); });
}

TEST(ConfigConditions, ElseBranchIsFalseOnceAnEarlierBranchHolds) {
    ConfigServer cs;
    // "/a/b" matches the second pattern as well as the first, yet only the first branch may hold.
    // "/z" fails both, which gives the third branch its turn.
    ASSERT_EQ(cs.read_text("$HTTP[\"url\"] =~ \"^/a\" { x = 1 }\n"
                           "else $HTTP[\"url\"] =~ \"^/a/b\" { x = 2 }\n"
                           "else $HTTP[\"url\"] =~ \"\" { x = 3 }\n"),
              0);
    const struct {
        const char *url;
        bool first, second, third;
    } rows[] = {
        {"/a/b", true, false, false},
        {"/z", false, false, true},
    };
    for (const auto &row : rows) {
        TestConnection tc(cs.srv);
        tc.set(tc.con->uri.path, row.url);
        tc.prepare();
        // Asked in reverse order: the chain is decided from its head anyway.
        EXPECT_EQ(config_check_cond(cs.srv, tc.con, cs.context(3)), row.third) << row.url;
        EXPECT_EQ(config_check_cond(cs.srv, tc.con, cs.context(2)), row.second) << row.url;
        EXPECT_EQ(config_check_cond(cs.srv, tc.con, cs.context(1)), row.first) << row.url;
    }
}

TEST(ConfigConditions, DifferentConditionsNeverShareAContext) {
    // Context keys are found without regard to case, and a pattern with a
    // slash can spell a nested block's key; neither may merge two conditions.
    ConfigServer cs;
    // The nested block's key is "global/HTTPurl==/a" plus "/HTTPurl==/b". The pattern
    // "/a/HTTPurl==/b" at the top level spells exactly the same text, so the key alone cannot tell
    // the two blocks apart.
    ASSERT_EQ(cs.read_text("$HTTP[\"url\"] =~ \"^/Photos\" { server.document-root = \"/upper\" }\n"
                           "$HTTP[\"url\"] =~ \"^/photos\" { server.document-root = \"/lower\" }\n"
                           "$HTTP[\"url\"] == \"/a\" {\n"
                           "  $HTTP[\"url\"] == \"/b\" { x = 1 }\n"
                           "}\n"
                           "$HTTP[\"url\"] == \"/a/HTTPurl==/b\" { } else $HTTP[\"url\"] == \"/a\" { }\n"),
              0)
        << cs.messages;
    // Global plus five blocks. The closing else on "/a" repeats the condition of context 3 and
    // reuses that context, so it adds none.
    ASSERT_EQ(cs.srv->config_context->used, 6u);
    for (size_t i = 1; i < 6; i++)
        EXPECT_EQ(cs.context(i)->context_ndx, (int)i);
    // prev links an else branch to the branch before it. Found wrongly by key, the link could have
    // landed on context 4, the "/b" block inside "/a".
    EXPECT_EQ(cs.context(3)->prev, cs.context(5)) << "the else branch is the earlier /a block, not its child";

    // The two photo patterns differ in case alone, so a merge would show here as one directory
    // answering for both URLs.
    const struct {
        const char *url;
        const char *document_root;
    } rows[] = {{"/Photos/1.jpg", "/upper"}, {"/photos/1.jpg", "/lower"}, {"/a", ""}};
    for (const auto &row : rows) {
        TestConnection tc(cs.srv);
        tc.set(tc.con->uri.path, row.url);
        tc.prepare();
        EXPECT_EQ(text_of(tc.con->conf.document_root), row.document_root) << row.url;
    }
}

TEST(ConfigConditions, ConditionTraceIsLoggedWhenAsked) {
    ConfigServer cs;
    // The switch is an ordinary global setting, which the connection picks up when it is prepared.
    ASSERT_EQ(cs.read_text("debug.log-condition-handling = \"enable\"\n$HTTP[\"url\"] == \"/a\" { x = 1 }\n"), 0);
    TestConnection tc(cs.srv);
    tc.set(tc.con->uri.path, "/a");
    testing::internal::CaptureStderr();
    tc.prepare();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("=== start of condition block ==="), std::string::npos) << log;
    // The request's value stands in parentheses and the condition's text comes last. The two
    // blanks before it are part of the logged text.
    EXPECT_NE(log.find("HTTP[\"url\"] ( /a ) compare to  /a"), std::string::npos) << log;
    // "uncached" marks a result that was worked out just now and not taken from the connection's
    // cache.
    EXPECT_NE(log.find("(uncached) result: true"), std::string::npos) << log;
}

TEST(ConfigPatch, OnlyExactKeysOfMatchingBlocksAreOverlaid) {
    ConfigServer cs;
    ASSERT_EQ(cs.read_text("server.document-root = \"/root\"\n"
                           "server.kbytes-per-second = 5\n"
                           "$HTTP[\"url\"] =~ \"^/x\" {\n"
                           "  Server.Document-Root = \"/spelt-differently\"\n"
                           "  etag.use-inode = \"disable\"\n"
                           "  server.kbytes-per-second = 9\n"
                           "}\n"
                           "$HTTP[\"url\"] =~ \"^/x/y\" {\n"
                           "  server.document-root = \"/later-wins\"\n"
                           "}\n"),
              0)
        << cs.messages;
    // Conversion into the block's own storage ignores case, so the value does arrive there. The
    // overlay onto a connection goes by the exact spelling, which is why the connection below
    // keeps "/root".
    EXPECT_EQ(text_of(cs.srv->config_storage[1]->document_root), "/spelt-differently") << "converted";

    TestConnection tc(cs.srv);
    tc.set(tc.con->uri.path, "/x/1");
    tc.prepare();
    EXPECT_EQ(text_of(tc.con->conf.document_root), "/root") << "never patched";
    EXPECT_EQ(tc.con->etag_flags, 6);
    // server.kbytes-per-second lands in the global_ field; connection.kbytes-per-second, used in
    // the app's configuration, sets kbytes_per_second instead.
    EXPECT_EQ(tc.con->conf.global_kbytes_per_second, 9);
    // The byte counter moves together with its limit. Traffic held to the block's 9 is counted in
    // the block's storage, not against the counter that belongs to the global limit of 5.
    EXPECT_EQ(tc.con->conf.global_bytes_per_second_cnt_ptr, &cs.srv->config_storage[1]->global_bytes_per_second_cnt);

    // "/x/y" matches both URL blocks, and the second one spells the key exactly, so its document
    // root reaches the connection.
    tc.set(tc.con->uri.path, "/x/y");
    tc.prepare();
    EXPECT_EQ(text_of(tc.con->conf.document_root), "/later-wins");

    // The same connection serves a URL outside both blocks. Preparing it has to bring back the
    // global values, including the counter pointer, or settings of the previous request would
    // carry over.
    tc.set(tc.con->uri.path, "/other");
    tc.prepare();
    EXPECT_EQ(tc.con->etag_flags, 7);
    EXPECT_EQ(tc.con->conf.global_bytes_per_second_cnt_ptr, &cs.srv->config_storage[0]->global_bytes_per_second_cnt);
}

} // namespace

TEST(ConfigConditions, CapturesKeepTheirTextWhenTheScratchTextChanges) {
    // The request method is compared in the connection's scratch text, which
    // the request goes on to reuse for other things.
    ConfigServer cs;
    // Against "PROPFIND" the groups give "PROP" and "FIND", two neighbouring pieces of the
    // compared text.
    ASSERT_EQ(cs.read_text("server.document-root = \"/tmp\"\n"
                           "$HTTP[\"request-method\"] =~ \"^(PROP)(.*)$\" {\n  server.max-read-idle = 30\n}\n"),
              0)
        << cs.messages;
    // Found by kind instead of by key, since this is the one block that tests the request method.
    data_config *method = nullptr;
    for (size_t i = 0; i < cs.srv->config_context->used; i++) {
        data_config *dc = static_cast<data_config *>(cs.srv->config_context->data[i]);
        if (dc->kind == COND_HTTP_REQUEST_METHOD) method = dc;
    }
    ASSERT_NE(method, nullptr);

    TestConnection tc(cs.srv);
    tc.con->request.http_method = HTTP_METHOD_PROPFIND;
    tc.prepare();
    ASSERT_TRUE(config_check_cond(cs.srv, tc.con, method));
    // The new text is long enough to cover the old positions. Captures kept as mere offsets into
    // this buffer would now read "some" and "thin" in place of "PROP" and "FIND".
    buffer_copy_string(tc.con->scratch_buf, "something else entirely, and longer");
    EXPECT_EQ(tc.capture(method, 1), "PROP");
    EXPECT_EQ(tc.capture(method, 2), "FIND");
}
