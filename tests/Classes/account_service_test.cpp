// The account service client against the test double of tools/account_service
// (HTTPS under a CA made at run time): the reply parser, the account lookup
// in both endpoint sets and under every scripted fault, the form encoding,
// the device suffix, the push token and the password file.

#include "Classes/AccountService.h"
#include "Classes/Endpoints.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/SecureStore.h"
#include "tests/support/account_service_double.h"
#include "tests/support/json_peer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <sys/stat.h>

#include <memory>

using namespace tarn;
using nlohmann::json;

namespace {

// ---- the reply parser ----

struct ParseCase {
    // Label shown with a failing row. The cases run inside one test, so this text is what tells
    // them apart.
    const char *why;
    std::string text;
    // Expected return code: 0 when the text was read, 1 when it is empty or only white space, 2
    // when a value is too long for its field.
    int rc;
    // Expected values, compared only when rc is 0. The initialisers follow the field order
    // account, relay password, node, broker, proxy, redirect, location, so "N" stands before "US"
    // although the reply text has location first.
    RelayAccountValues want;
};

TEST(AccountReply, ParsesKeyLinesUpToTheLastLineFeed) {
    // The length rows fix the limits from both sides where they can: an egid of 127 characters is
    // taken and one of 128 gives 2. Only known keys are measured, so a note of 1000 characters
    // passes. An unknown key or a line without "=" is skipped and still gives 0.
    const std::vector<ParseCase> cases = {
        {"empty", "", 1, {}},
        {"white space only", " \t\r\n\v\f", 1, {}},
        {"every key",
         "egid=E1\npassword=R1\nlmhost=node01\nbrk=https://b/x\nproxy=p\nlocation=US\nredirect=N\n",
         0,
         {"E1", "R1", "node01", "https://b/x", "p", "N", "US"}},
        {"carriage returns are cut", "egid=E1\r\nlmhost=node01\r\n", 0, {"E1", "", "node01", "", "", "", ""}},
        {"the last line without its line feed is not read", "egid=E1\nlmhost=node01", 0, {"E1", "", "", "", "", "", ""}},
        {"a value keeps its own =", "proxy=a=b=c\n", 0, {"", "", "", "", "a=b=c", "", ""}},
        {"keys are exact and case-sensitive", "EGID=x\negid =y\nother=z\nnothing\n", 0, {}},
        {"a later key wins", "egid=first\negid=second\n", 0, {"second", "", "", "", "", "", ""}},
        {"blank lines fall away", "\n\negid=E1\n\n\nlmhost=node01\n", 0, {"E1", "", "node01", "", "", "", ""}},
        {"an egid of 127 characters fits", "egid=" + std::string(127, 'e') + "\n", 0,
         {std::string(127, 'e'), "", "", "", "", "", ""}},
        {"an egid of 128 characters does not", "egid=" + std::string(128, 'e') + "\n", 2, {}},
        {"a redirect flag of two characters does not", "redirect=YY\n", 2, {}},
        {"a location of 8 characters does not", "location=ABCDEFGH\n", 2, {}},
        {"an unknown key may be long", "note=" + std::string(1000, 'n') + "\n", 0, {}},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.why);
        // A new object for each row, so a value from an earlier row cannot make a later one pass.
        RelayAccountValues got;
        EXPECT_EQ(parse_body(c.text, got), c.rc);
        // After a non-zero code the test makes no demand on what the values hold, so only the code
        // is checked.
        if (c.rc != 0) continue;
        EXPECT_EQ(got.qnAccount, c.want.qnAccount);
        EXPECT_EQ(got.qnPassword, c.want.qnPassword);
        EXPECT_EQ(got.lmHost, c.want.lmHost);
        EXPECT_EQ(got.brokerURL, c.want.brokerURL);
        EXPECT_EQ(got.proxyURL, c.want.proxyURL);
        EXPECT_EQ(got.redirect, c.want.redirect);
        EXPECT_EQ(got.location, c.want.location);
    }
}

// Unlike parse_body, readRegionReply also counts a last line that has no line feed, and it goes on
// reading after an "err" line. The broker and the refusal are reported separately, so a reply can
// carry both.
TEST(AccountReply, RegionRepliesAreReadWhole) {
    struct Case {
        const char *why;
        std::string text;
        // Empty when the reply has no brk line, which differs from a brk line with an empty value.
        std::optional<std::string> broker;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a broker and success", "brk=https://b/x\nsuccess\n", "https://b/x", false},
        {"a refusal after the broker", "brk=https://b/x\nerr\n", "https://b/x", true},
        {"a refusal before the broker", "err\nbrk=https://b/x\n", "https://b/x", true},
        {"carriage returns are cut", "brk=https://b/x\r\n", "https://b/x", false},
        {"the last line counts without its line feed", "success\nbrk=https://b/y", "https://b/y", false},
        {"nothing", "proxy=x\nsuccess\n", std::nullopt, false},
    };
    for (const Case &c : cases) {
        const RegionReply r = readRegionReply(c.text);
        EXPECT_EQ(r.broker, c.broker) << c.why;
        EXPECT_EQ(r.refused, c.refused) << c.why;
    }
}

TEST(AccountReply, HttpsAuthorities) {
    struct Case {
        std::string url;
        // No value means the URL is refused: another scheme, a user part, an empty host, an empty
        // or too large port, or a blank anywhere in it.
        std::optional<std::string> authority;
    };
    const std::vector<Case> cases = {
        {"https://Example.COM/x", "example.com:443"},
        {"https://example.com:0443", "example.com:443"},
        {"https://example.com:8443?q", "example.com:8443"},
        {"https://[::1]:8443/x", "[::1]:8443"},
        {"https://[::1]/x", "[::1]:443"},
        {"http://example.com/", std::nullopt},
        {"https://user@example.com/", std::nullopt},
        {"https://example.com:/", std::nullopt},
        {"https://example.com:99999999/", std::nullopt},
        {"https://example.com/a b", std::nullopt},
        {"https:///x", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(httpsAuthority(c.url), c.authority) << c.url;
}

// ---- against the double ----

struct AccountService : ::testing::Test {
    // Holds the preferences and the secure store. The test framework builds a new fixture for each
    // test, so each one begins with its own directory.
    TempDir home;
    // Null until start() runs. A test calls start() first, because the endpoints point at the
    // double only from then on.
    std::unique_ptr<JsonPeer> service;

    // The stores, the device and the HTTP client are shared by the whole process, so they are set
    // to known values before each test.
    void SetUp() override {
        platform::AppPaths::setHome(home.path);
        platform::Defaults::standard().open(home.file("prefs.json"));
        platform::SecureStore::standard().open(home.file("Secure"));
        // The phone is the baseline that makes the suffix "iphone". The tablet test changes it on
        // the shared device, so it has to be set again here.
        platform::Device::current().setIdiom(platform::Idiom::Phone);
        platform::net::HttpClient::shared().setDefaultTimeoutMs(10000);
    }
    void TearDown() override {
        // Puts back the limit that the time-out test lowers to 1000 ms; the client outlives the
        // fixture.
        platform::net::HttpClient::shared().setStallTimeoutMs(30000);
        service.reset();
        // start() overrides the account host in both endpoint sets, so both are cleared. The flag
        // is false for production and true for development.
        Endpoints::shared().set(false, "account", "");
        Endpoints::shared().set(true, "account", "");
        Endpoints::shared().setCAFile("");
        platform::AppPaths::setHome("");
    }

    // Starts the double and points both endpoint sets at it. The faults map a call name to a queue
    // of scripted answers, such as "getegid" to a list of replies; with none given, the double
    // answers from the account below.
    void start(json faults = json::object(), bool trustIt = true) {
        // The one account the double knows. Its empty brk makes a lookup fall back on the broker
        // of the endpoint set in use, and its "US" and "N" end up as country 1 and redirect false
        // in the settings.
        json script = {{"accounts",
                        {{"owner@example.com",
                          {{"password", "pw-123"},
                           {"egid", "egid0001"},
                           {"relay_password", "relay-pw"},
                           {"lmhost", "node01"},
                           {"brk", ""},
                           {"proxy", "px=1"},
                           {"location", "US"},
                           {"redirect", "N"}}}}},
                       {"faults", faults}};
        service = std::make_unique<JsonPeer>(kAccountServiceDouble, accountServiceCertDir(), script);
        // A fatal check leaves start() at once, so the endpoints are not changed when the double
        // is not running.
        ASSERT_TRUE(service->ok()) << "the account service double did not start";
        // The port is known only at run time and is read from the message the double sends when it
        // is ready.
        const std::string base = "https://localhost:" + std::to_string(service->ready()["port"].get<int>());
        // Both sets share one base address, so the "set" the double reports comes from the path of
        // the call and not from the host.
        Endpoints::shared().set(false, "account", base);
        Endpoints::shared().set(true, "account", base);
        // The two default brokers differ, which lets a test see which set a stored default came
        // from.
        Endpoints::shared().set(false, "broker", "https://broker.example/prod");
        Endpoints::shared().set(true, "broker", "https://broker.example/dev");
        // With trustIt false the double's CA is withheld, so the TLS handshake fails before a
        // request is made.
        Endpoints::shared().setCAFile(trustIt ? service->ready()["ca"].get<std::string>() : "");
    }

    // Takes a request as the double saw it: the call, the endpoint set, the content type, the raw
    // body and the decoded fields.
    json nextRequest() { return service->wait("request"); }

    // The settings a lookup may write, as they stand.
    static json settingsNow() {
        Settings &s = Settings::shared();
        return {{"broker", s.stringForKey(broker_preferenceKey).value_or("<none>")},
                {"dev_broker", s.stringForKey(dev_broker_preferenceKey).value_or("<none>")},
                {"redirect", s.boolForKey(use_redirectKey)},
                {"country", s.integerForKey(connection_countryKey)}};
    }
};

TEST_F(AccountService, LookupFillsTheValuesAndStoresTheDefaultBroker) {
    start();
    // Set to true first, so that false afterwards proves the lookup wrote the flag from the
    // account's "N".
    Settings::shared().setBool(use_redirectKey, true);
    RelayAccountValues v;
    ASSERT_EQ(getQNAccount("owner@example.com", "pw-123", v), 0);
    EXPECT_EQ(v.qnAccount, "egid0001");
    EXPECT_EQ(v.qnPassword, "relay-pw");
    EXPECT_EQ(v.lmHost, "node01");
    EXPECT_EQ(v.brokerURL, "") << "the field itself stays empty";
    EXPECT_EQ(v.proxyURL, "px=1");
    // Compares all four settings at once, so a write to the development broker key during a
    // production lookup would fail here too.
    EXPECT_EQ(settingsNow(), json({{"broker", "https://broker.example/prod"},
                                   {"dev_broker", "<none>"},
                                   {"redirect", false},
                                   {"country", 1}}));

    const json r = nextRequest();
    EXPECT_EQ(r["call"], "getegid");
    EXPECT_EQ(r["set"], "production");
    EXPECT_EQ(r["content_type"], "application/x-www-form-urlencoded");
    // The raw body is compared because the decoded fields are a JSON object, which does not keep
    // the order they were sent in. The "@" has to arrive as %40.
    EXPECT_EQ(r["body"], "mail_addr=owner%40example.com&password=pw-123&suffix=iphone") << "fields in order";
}

TEST_F(AccountService, DevelopmentSetUsesItsPathsAndItsBrokerKey) {
    start();
    // This preference alone moves the lookup to the development paths and to the development
    // broker key.
    Settings::shared().setBool(usedevelopment_preferenceKey, true);
    platform::Device::current().setIdiom(platform::Idiom::Tablet);
    RelayAccountValues v;
    ASSERT_EQ(getQNAccount("owner@example.com", "pw-123", v), 0);
    const json r = nextRequest();
    EXPECT_EQ(r["set"], "development");
    EXPECT_EQ(r["fields"]["suffix"], "ipad");
    EXPECT_EQ(settingsNow()["dev_broker"], "https://broker.example/dev");
    EXPECT_EQ(settingsNow()["broker"], "<none>");
    // With the preference still on, the getter must return the development broker; the production
    // key was left unset.
    EXPECT_EQ(getQNBrokerURL(), "https://broker.example/dev");
}

TEST_F(AccountService, EveryFaultFailsTheLookupAndStoresNothing) {
    struct Fault {
        const char *why;
        // Either "reply" with the exact text to send, or "close" to end the connection without an
        // answer.
        json reply; // the double's scripted answer
    };
    // A complete reply whose node, location and redirect differ from the defaults. It is used
    // behind a password line, so only the order of the lines is wrong, and any value stored from
    // it would show in the settings.
    const std::string good = "egid=E9\npassword=R9\nlmhost=node09\nbrk=https://b.example/\nlocation=JP\nredirect=Y\n";
    const std::vector<Fault> faults = {
        {"refused", {{"reply", "err\n"}}},
        {"empty", {{"reply", ""}}},
        {"white space", {{"reply", " \r\n"}}},
        {"an egid line that does not come first", {{"reply", "password=R9\n" + good}}},
        {"an egid longer than its field", {{"reply", "egid=" + std::string(128, 'e') + "\nlmhost=node09\n"}}},
        {"a node name with a blank", {{"reply", "egid=E9\nlmhost=node 09\n"}}},
        {"a node name that could name a path", {{"reply", "egid=E9\nlmhost=../../x\n"}}},
        {"a node name too short", {{"reply", "egid=E9\nlmhost=node9\n"}}},
        {"no node name", {{"reply", "egid=E9\npassword=R9\n"}}},
        {"a broker in clear", {{"reply", "egid=E9\nlmhost=node09\nbrk=http://b.example/\n"}}},
        {"a broker with a blank", {{"reply", "egid=E9\nlmhost=node09\nbrk=https://b.example/a b\n"}}},
        {"closed without an answer", {{"close", true}}},
    };
    // The double hands out the queue in order, one answer for each getegid call. The answers stay
    // matched to the rows of the loop below only while each lookup sends exactly one request.
    json queue = json::array();
    for (const Fault &f : faults) queue.push_back(f.reply);
    start({{"getegid", queue}});
    // Taken before the first lookup and never renewed, so a write by any of the rows shows up.
    const json before = settingsNow();
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.why);
        RelayAccountValues v;
        // A marker in the caller's object: it survives only if the lookup fills the object after
        // all checks have passed.
        v.qnAccount = "kept";
        EXPECT_EQ(getQNAccount("owner@example.com", "pw-123", v), -1);
        EXPECT_EQ(v.qnAccount, "kept") << "the caller's values stay as they were";
        EXPECT_EQ(settingsNow(), before);
    }
}

TEST_F(AccountService, ValuesTheRelayLoginCannotCarryAreRefusedWithAReason) {
    struct Row {
        const char *why;
        std::string reply;
        const char *named; // what the reason names
    };
    using namespace std::string_literals;
    // The remaining lines are valid, so the account, password or proxy in front of them is the
    // only cause of a refusal.
    const std::string rest = "lmhost=node09\nbrk=https://b.example/\nlocation=JP\nredirect=Y\n";
    // The rows with a NUL use the s suffix, which keeps the full length of the literal. Built from
    // a plain literal, the string would end at the NUL and the forbidden character would never
    // reach the double.
    const std::vector<Row> rows = {
        {"a NUL inside the account", "egid=e\0x\npassword=R9\n"s + rest, "NUL"},
        {"an \"&\" in the relay password", "egid=E9\npassword=a&b\n" + rest, "\"&\""},
        {"an \"=\" in the relay password", "egid=E9\npassword=a=b\n" + rest, "\"=\""},
        {"an \"&\" in the account", "egid=E&9\npassword=R9\n" + rest, "\"&\""},
        {"a NUL inside the relay password", "egid=E9\npassword=R\0\n"s + rest, "NUL"},
        {"a NUL inside the proxy", "egid=E9\npassword=R9\nproxy=p\0q\n"s + rest, "NUL"},
    };
    json queue = json::array();
    for (const Row &r : rows) queue.push_back({{"reply", r.reply}});
    start({{"getegid", queue}});
    const json before = settingsNow();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        RelayAccountValues v;
        v.qnAccount = "kept";
        std::string refusal;
        EXPECT_EQ(getQNAccount("owner@example.com", "pw-123", v, &refusal), -1);
        // Only the name of the forbidden character is looked for, so the rest of the wording may
        // change freely.
        EXPECT_NE(refusal.find(row.named), std::string::npos) << refusal;
        EXPECT_EQ(v.qnAccount, "kept") << "the caller's values stay as they were";
        EXPECT_EQ(settingsNow(), before) << "nothing is stored";
    }
    // A lookup that is merely refused by the service has no such reason.
    std::string refusal = "stale";
    RelayAccountValues v;
    // The six rows have used up the queue, so the double now checks the password itself and
    // refuses "wrong". The lookup must also clear the old text in refusal, or a caller would show
    // a reason left from an earlier call.
    EXPECT_EQ(getQNAccount("owner@example.com", "wrong", v, &refusal), -1);
    EXPECT_EQ(refusal, "");
}

TEST_F(AccountService, AnAnswerPastTheTimeOutFails) {
    start({{"getegid", json::array({{{"delay", 60}}})}});
    // Shortens the wait for a silent server to one second. The client is shared, so TearDown sets
    // the limit back.
    platform::net::HttpClient::shared().setStallTimeoutMs(1000);
    RelayAccountValues v;
    EXPECT_EQ(getQNAccount("owner@example.com", "pw-123", v), -1);
    EXPECT_EQ(settingsNow()["broker"], "<none>");
}

TEST_F(AccountService, NothingGoesToAHostThatIsNotVerifiedOrNotHttps) {
    start({}, /*trustIt=*/false);
    RelayAccountValues v;
    EXPECT_EQ(getQNAccount("owner@example.com", "pw-123", v), -1) << "the double's CA is not trusted";

    // The CA is trusted from here on, which leaves the plain http scheme as the only reason for
    // the next lookup to fail.
    Endpoints::shared().setCAFile(service->ready()["ca"].get<std::string>());
    Endpoints::shared().set(false, "account", "http://localhost:" + std::to_string(service->ready()["port"].get<int>()));
    // An account host without https yields no URL at all, so the lookup has nowhere to send the
    // password.
    EXPECT_EQ(accountCallURL(AccountCall::getegid), "");
    EXPECT_EQ(getQNAccount("owner@example.com", "pw-123", v), -1);
    // The untrusted handshake never got as far as a request; the clear one was never sent.
    EXPECT_TRUE(service->takeAll("request").empty());
}

TEST_F(AccountService, FormReservedCharactersRoundTrip) {
    start();
    // Each of these characters has a meaning in a form body: a bare "&" would start a new field, a
    // bare "+" would be read as a blank, and a bare "%" would begin an escape.
    const std::string mail = "a+b&c=d@example.com";
    const std::string password = "p&=+ %w";
    // The reply is ignored; the test is about what arrives at the other end.
    sendAccountForm(accountCallURL(AccountCall::chpass),
                    {{"mail_addr", mail}, {"cur_pass", password}, {"new_pass", "n=1&2"}, {"suffix", deviceSuffix()}});
    const json r = nextRequest();
    EXPECT_EQ(r["call"], "chpass");
    // The double has decoded the fields, so equality shows that encoding and decoding cancel out
    // exactly.
    EXPECT_EQ(r["fields"]["mail_addr"], mail);
    EXPECT_EQ(r["fields"]["cur_pass"], password);
    EXPECT_EQ(r["fields"]["new_pass"], "n=1&2");
}

TEST_F(AccountService, PushTokenGoesAsSixtyFourLowerCaseDigits) {
    start();
    std::array<uint8_t, 32> token{};
    // Gives bytes that test the formatting: index 0 is 0x0a and needs its leading zero, index 30
    // is 0xfa and needs lower-case letters, and index 31 is 258, which the cast wraps to 0x02.
    for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i * 8 + 0xA);
    setToken("owner@example.com", "pw-123", token, true);
    const json r = nextRequest();
    EXPECT_EQ(r["call"], "settoken");
    EXPECT_EQ(r["fields"]["dt"], "0a121a222a323a424a525a626a727a828a929aa2aab2bac2cad2dae2eaf2fa02");
    // The last argument of setToken travels as the field "web", with true sent as "1".
    EXPECT_EQ(r["fields"]["web"], "1");
}

TEST_F(AccountService, AsynchronousReplyReachesTheMainLoop) {
    start({{"chloc", json::array({{{"reply", "brk=https://jp.example/\nsuccess\n"}}})}});
    std::optional<std::string> got;
    // Kept apart from got, because the callback may also be given an empty optional and that still
    // counts as a call.
    bool called = false;
    sendAccountFormAsync(accountCallURL(AccountCall::chloc),
                         {{"mail_addr", "owner@example.com"}, {"password", "pw-123"}, {"suffix", "iphone"},
                          {"location", "JP"}, {"redirect", "Y"}},
                         [&](std::optional<std::string> reply) {
                             called = true;
                             got = std::move(reply);
                         });
    // The callback is delivered through the main run loop, which nothing else drives in a test, so
    // it is run by hand. The wait ends after about 10 seconds: 2000 rounds of 5 ms.
    for (int i = 0; i < 2000 && !called; ++i) {
        platform::RunLoop::main().runUntilIdle();
        ::usleep(5000);
    }
    ASSERT_TRUE(called);
    EXPECT_EQ(got.value_or("<none>"), "brk=https://jp.example/\nsuccess\n");
}

// ---- the password file ----

TEST(PasswordFile, LinesHashWithARandomSaltAndRefuseWhatTheFileCannotCarry) {
    const std::string user = "owner@example.com";
    const auto a = htpasswd(user, "secret");
    const auto b = htpasswd(user, "secret");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "a new salt each time";
    // "$6$" is the crypt prefix for SHA-512, and the user name stands in front of it, closed by a
    // colon.
    ASSERT_EQ(a->rfind(user + ":$6$", 0), 0u) << *a;
    ASSERT_EQ(a->back(), '\n');
    // Cuts out the hash between the colon and the line feed. The user has 17 characters, so the
    // hash starts at 18 and is 19 shorter than the line: the user, the colon and the line feed.
    const std::string hash = a->substr(user.size() + 1, a->size() - user.size() - 2);
    // crypt_r needs its work area zeroed before the first call.
    crypt_data data{};
    // crypt_r takes the method and the salt from the front of the stored hash, so the right
    // password gives back the same string.
    EXPECT_EQ(std::string(::crypt_r("secret", hash.c_str(), &data)), hash) << "the hash verifies";
    EXPECT_NE(std::string(::crypt_r("Secret", hash.c_str(), &data)), hash);

    EXPECT_TRUE(htpasswd("x", "pw")) << "a one-character user";
    const std::string longUser(200, 'u');
    ASSERT_TRUE(htpasswd(longUser, "pw"));
    // Finding the whole name with its colon at position 0 shows that 200 characters come through
    // uncut.
    EXPECT_EQ(htpasswd(longUser, "pw")->find(longUser + ":"), 0u) << "never cut";
    // A colon would end the user field early, and a line break would split the entry in two. The
    // NUL case gives its length, 3, because the string would otherwise stop after "a".
    for (const std::string &bad : {std::string("a:b"), std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        // The JSON dump makes control characters visible in the failure message.
        EXPECT_FALSE(htpasswd(bad, "pw")) << "user " << json(bad).dump();
    }
}

TEST(PasswordFile, IsWrittenWholeForTheOwnerOnly) {
    TempDir home;
    platform::AppPaths::setHome(home.path);
    // The folders are made here, parent first, so that the old file can be written into them.
    ASSERT_EQ(::mkdir(home.file("Documents").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.file("Documents/httpd").c_str(), 0755), 0);
    const std::string path = home.file("Documents/httpd/.htpasswd");
    // Two old entries, so the read below can tell a replaced file from one that was appended to or
    // only partly overwritten.
    write_file(path, "old:line\nsecond:line\n");
    const auto line = htpasswd("owner@example.com", "secret");
    ASSERT_TRUE(line);
    ASSERT_EQ(saveHtpasswd(*line), 0);
    EXPECT_EQ(read_file(path), *line) << "exactly one line";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode; 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This test has no fixture to clean up, so it takes back the home path itself before the
    // directory goes.
    platform::AppPaths::setHome("");
}

} // namespace

namespace {

// ---- the endpoints file's CA ----

// The posting service, the mail relay and the other services go through the
// shared client without setting a CA before each call: a loaded endpoints
// file's CA must hold for them from the start, not only once an account call
// has run.
TEST(EndpointsFile, ItsCAIsTrustedByTheSharedClientFromTheLoadOn) {
    TempDir dir;
    // A second kind of double that serves plain routes over TLS, with its CA reported in the ready
    // message.
    JsonPeer relay(std::string(TARN_SOURCE_DIR) + "/tools/http_double/http_double.py", dir.path,
                   {{"tls", true}, {"routes", {{"/tarnwick/sendmail.php", {{"status", 200}, {"body", "ok"}}}}}});
    ASSERT_TRUE(relay.ok());
    const std::string url =
        "https://127.0.0.1:" + std::to_string(relay.ready()["port"].get<int>()) + "/tarnwick/sendmail.php";
    auto &client = platform::net::HttpClient::shared();
    // Starts without a CA file, since the client is shared and an earlier test may have set one.
    client.setCAFile("");
    platform::net::HttpRequest request;
    request.url = url;
    // The failure is shown first, so the later success can only come from loading the endpoints
    // file.
    EXPECT_FALSE(client.send(request).completed()) << "the system's CAs do not know the run's CA";

    dir.write("endpoints.json", json{{"production", {{"web", "relay.example.net"}}},
                                     {"caFile", relay.ready()["ca"].get<std::string>()}}
                                    .dump());
    // No account call takes place between the load and the request, so load() itself must hand the
    // CA to the client.
    ASSERT_EQ(Endpoints::shared().load(dir.file("endpoints.json")), 0);
    const auto answer = client.send(request);
    EXPECT_TRUE(answer.completed()) << answer.error;
    EXPECT_EQ(answer.status, 200);

    // A valid file that names no CA must also take away the one from the previous load.
    dir.write("endpoints.json", R"({"production": {}})");
    ASSERT_EQ(Endpoints::shared().load(dir.file("endpoints.json")), 0);
    EXPECT_FALSE(client.send(request).completed()) << "a file without a CA leaves the system's";

    dir.write("endpoints.json", R"({"caFile": 7})");
    // Only a marker: no request follows, so the file need not exist. A number for caFile makes
    // load() return EINVAL, and the client must still hold this name.
    client.setCAFile("kept.pem");
    EXPECT_EQ(Endpoints::shared().load(dir.file("endpoints.json")), EINVAL);
    EXPECT_EQ(client.caFile(), "kept.pem") << "a file that is not read changes nothing";
    // Clears the CA in both the client and the endpoints, because both are shared with the tests
    // that run later.
    client.setCAFile("");
    Endpoints::shared().setCAFile("");
}

} // namespace
