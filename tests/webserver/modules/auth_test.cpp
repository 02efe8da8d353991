// Authentication through curl: Basic and Digest against htpasswd, htdigest
// and plain user files, the excluded prefix, require rules, nonces, the
// Digest uri field and the SESSID cookie.

#include <crypt.h>
#include <poll.h>
#include <openssl/evp.h>

#include "tests/webserver/modules/modules_fixture.h"
#include "webserver/modules/auth_brake.h"
#include "webserver/modules/mod_auth.h"

namespace modules_test {
namespace {

// Each byte is written high half first in lower case, so the 16 bytes of an MD5 give 32 characters
// and a byte 0x3f becomes "3f". The Digest values are text hashed inside other text, so the case
// of the digits matters: an upper-case digit would change the outer hash.
std::string md5_hex(const std::string &s) {
    // The buffer has room for the largest digest EVP knows; n receives the length really written,
    // 16 for MD5, and the loop below goes by n.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// Three bytes form 24 bits, cut into four 6-bit indexes into the alphabet. One or two bytes left
// over are padded with zero bits and "=": "ab" gives v = 0x616200, indexes 24, 22 and 8, and so
// "YWI=". Empty input gives an empty string.
std::string base64(const std::string &in) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap to a huge number for an input shorter
    // than two bytes. The loop leaves zero, one or two bytes for the branches below.
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep a byte of 0x80 or more from being widened as a negative number, whose
        // sign bits would overwrite the other bytes and push the first index past the alphabet.
        unsigned v = ((unsigned char)in[i] << 16) | ((unsigned char)in[i + 1] << 8) | (unsigned char)in[i + 2];
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (in.size() - i == 1) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        unsigned v = ((unsigned char)in[i] << 16) | ((unsigned char)in[i + 1] << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

// Gathers all the command prints on standard output and drops the newlines at its end, which would
// otherwise break the user file line the hash is put into. A command that cannot be started gives
// an empty string, not an error.
std::string shell_output(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    char buf[256];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    if (f) pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ALIAS/htpasswd has to come out as the file SetUpTestSuite writes with h.dir.file("htpasswd"),
// and so on for the others. The rule "/p" is a bare prefix: it matches /private/ but also
// /public/, so the 200 for /public/a.txt shows auth.exclude at work and not the lack of a rule.
// The blocks for /broken/, /digest/ and /plain/ each set their own user file and their own
// auth.require.
const char CONFIG[] =
    "auth.backend = \"htpasswd\"\n"
    "auth.backend.htpasswd.userfile = \"ALIAS/htpasswd\"\n"
    "auth.exclude = \"/public\"\n"
    "auth.require = ( \"/basic/\" => ( \"method\" => \"basic\", \"realm\" => \"Private\", \"require\" => \"valid-user\" ),\n"
    "                 \"/two/\" => ( \"method\" => \"basic\", \"realm\" => \"Private\", \"require\" => \"user=bob|user=erin\" ),\n"
    "                 \"/p\" => ( \"method\" => \"basic\", \"realm\" => \"Private\", \"require\" => \"valid-user\" ) )\n"
    "$HTTP[\"url\"] =~ \"^/broken/\" { auth.backend.htpasswd.userfile = \"ALIAS/htpasswd-broken\"\n"
    "  auth.require = ( \"/broken/\" => ( \"method\" => \"basic\", \"realm\" => \"Private\", \"require\" => \"valid-user\" ) ) }\n"
    "$HTTP[\"url\"] =~ \"^/digest/\" { auth.backend = \"htdigest\"\n"
    "  auth.backend.htdigest.userfile = \"ALIAS/htdigest\"\n"
    "  auth.require = ( \"/digest/\" => ( \"method\" => \"digest\", \"realm\" => \"Vault\", \"require\" => \"valid-user\" ) ) }\n"
    "$HTTP[\"url\"] =~ \"^/plain/\" { auth.backend = \"plain\"\n"
    "  auth.backend.plain.userfile = \"ALIAS/plain\"\n"
    "  auth.require = ( \"/plain/\" => ( \"method\" => \"digest\", \"realm\" => \"Vault\", \"require\" => \"valid-user\" ) ) }\n";

// One server is started for the whole suite and shared by its tests, so a test that changes a
// setting reaching the server must put it back before it ends.
struct AuthTest : ::testing::Test {
    static ModulesHttpd *httpd;
    static void SetUpTestSuite() {
        httpd = new ModulesHttpd(CONFIG, [](ModulesHttpd &h) {
            // crypt_r needs its work area zeroed before the first call, which the empty braces do.
            struct crypt_data cd {};
            // The two-character salt selects the traditional form, which looks at the first eight
            // characters of a password only: "wonderla" would match this hash as well. A wrong
            // password for alice therefore has to differ early, as "Wonderland" does in the rows.
            std::string alice = crypt_r("wonderland", "ab", &cd); // the app's 13-character form
            // The apr1 form is not one crypt_r makes, so openssl makes it. The salts are fixed,
            // which keeps the user file the same in each run.
            std::string bob = shell_output("openssl passwd -apr1 -salt xyz builder");
            std::string erin = shell_output("openssl passwd -6 -salt pepper sesame");
            write_file(h.dir.file("htpasswd"), "alice:" + alice + "\nbob:" + bob + "\nerin:" + erin + "\n");
            // The bad line stands before a valid line for alice. A reader that merely skipped it
            // would find her and answer 200, so the 401 expected for /broken/ shows that the bad
            // line itself refuses.
            write_file(h.dir.file("htpasswd-broken"), "no colon here\nalice:" + alice + "\n");
            // The stored hash covers user, realm and password, so the realm here, the second field
            // of the line and the realm of the /digest/ rule must all be "Vault".
            write_file(h.dir.file("htdigest"), "carol:Vault:" + md5_hex("carol:Vault:secret") + "\n");
            write_file(h.dir.file("plain"), "dave:plainpw\n");
            // Each path the rows ask for has to exist, or a request that passes the authentication
            // would end in 404 instead of 200.
            for (const char *f : {"basic/a.txt", "two/a.txt", "public/a.txt", "private/a.txt", "broken/a.txt",
                                  "digest/a.txt", "plain/a.txt", "open.txt"})
                h.put(f, "ok\n");
        }, true);
    }
    static void TearDownTestSuite() {
        delete httpd;
        httpd = nullptr;
    }
};
ModulesHttpd *AuthTest::httpd = nullptr;

struct AuthRow {
    std::string path;
    std::vector<std::string> args;
    int status;
    const char *why;
};

TEST_F(AuthTest, BasicAndDigestAgainstEachBackend) {
    ASSERT_TRUE(httpd->started);
    // The cookie carries the same base64 of user:password that a Basic Authorization header does.
    const std::string cookie = "SESSID=" + base64("alice:wonderland");
    // Two of the cookie rows are aimed at a plain text search: "X" + cookie gives XSESSID=..., and
    // "theme=" + cookie gives theme=SESSID=..., both of which hold the text "SESSID=" without
    // being a cookie of that name.
    const AuthRow rows[] = {
        {"/open.txt", {}, 200, "no rule covers it"},
        {"/public/a.txt", {}, 200, "excluded prefix"},
        {"/private/a.txt", {}, 401, "rule /p covers it"},
        {"/basic/a.txt", {}, 401, "no credentials"},
        {"/basic/a.txt", {"-u", "alice:wonderland"}, 200, "traditional crypt hash"},
        {"/basic/a.txt", {"-u", "alice:Wonderland"}, 401, "wrong password"},
        {"/basic/a.txt", {"-u", "bob:builder"}, 200, "apr1 hash"},
        {"/basic/a.txt", {"-u", "bob:builde"}, 401, "apr1 wrong password"},
        {"/basic/a.txt", {"-u", "erin:sesame"}, 200, "sha-512 crypt hash"},
        {"/basic/a.txt", {"-u", "nobody:x"}, 401, "unknown user"},
        {"/basic/a.txt", {"--digest", "-u", "alice:wonderland"}, 401, "Digest for a Basic rule"},
        {"/two/a.txt", {"-u", "bob:builder"}, 200, "named in the require list"},
        {"/two/a.txt", {"-u", "erin:sesame"}, 200, "second name of the list"},
        {"/two/a.txt", {"-u", "alice:wonderland"}, 401, "valid user not in the list"},
        {"/broken/a.txt", {"-u", "alice:wonderland"}, 401, "a user file line without a colon refuses"},
        {"/digest/a.txt", {"--digest", "-u", "carol:secret"}, 200, "htdigest"},
        {"/digest/a.txt", {"--digest", "-u", "carol:wrong"}, 401, "htdigest wrong password"},
        {"/digest/a.txt", {"-u", "carol:secret"}, 401, "Basic for a Digest rule"},
        {"/plain/a.txt", {"--digest", "-u", "dave:plainpw"}, 200, "plain with Digest"},
        {"/plain/a.txt", {"--digest", "-u", "dave:plainp"}, 401, "plain wrong password"},
        {"/basic/a.txt", {"-H", "Cookie: " + cookie}, 200, "SESSID alone"},
        {"/basic/a.txt", {"-H", "Cookie: theme=dark; " + cookie + "; lang=en"}, 200, "SESSID among others"},
        {"/basic/a.txt", {"-H", "Cookie: X" + cookie}, 401, "a longer name is another cookie"},
        {"/basic/a.txt", {"-H", "Cookie: theme=" + cookie}, 401, "SESSID inside another cookie's value"},
        {"/basic/a.txt", {"-H", "Cookie: SESSID=" + base64("alice:nope")}, 401, "SESSID with a wrong password"},
        {"/digest/a.txt", {"-H", "Cookie: SESSID=" + base64("carol:secret")}, 401, "SESSID only counts for Basic"},
    };
    // With --digest curl asks once without credentials, takes the nonce from the 401 and asks
    // again, so the rows that expect 200 rely on r.status being that of the last answer.
    for (const AuthRow &row : rows) {
        CurlResult r = curl(row.args, httpd->url(row.path));
        EXPECT_EQ(r.status, row.status) << row.path << ": " << row.why;
        if (row.status == 200) {
            EXPECT_EQ(r.body, "ok\n") << row.path << ": " << row.why;
        }
    }
    // The whole header value is compared, so a further parameter in the Basic challenge would fail
    // here too.
    CurlResult basic = curl({}, httpd->url("/basic/a.txt"));
    EXPECT_EQ(basic.header("WWW-Authenticate"), "Basic realm=\"Private\"");
}

// A Digest answer built by hand for a given nonce and uri field.
std::string digest_header(const std::string &nonce, const std::string &uri, const std::string &password,
                          bool with_response = true) {
    // This is the same hash the htdigest file stores for carol, made from the password under test;
    // with "wrong" everything but this part stays valid.
    std::string ha1 = md5_hex("carol:Vault:" + password);
    // The method is fixed, so the header fits GET requests only.
    std::string ha2 = md5_hex("GET:" + uri);
    // The count 00000001, the cnonce abcdef and the qop auth are hashed here and sent in the
    // header below. Change one in both places, or the server computes another response and every
    // row expecting 200 fails.
    std::string response = md5_hex(ha1 + ":" + nonce + ":00000001:abcdef:auth:" + ha2);
    std::string h = "Authorization: Digest username=\"carol\", realm=\"Vault\", nonce=\"" + nonce + "\", uri=\"" +
                    uri + "\", qop=auth, nc=00000001, cnonce=\"abcdef\"";
    if (with_response) h += ", response=\"" + response + "\"";
    return h;
}

TEST_F(AuthTest, DigestNonceAndUri) {
    ASSERT_TRUE(httpd->started);
    CurlResult challenge = curl({}, httpd->url("/digest/a.txt"));
    ASSERT_EQ(challenge.status, 401);
    std::string www = challenge.header("WWW-Authenticate");
    // rfind with position 0 tests the beginning only: it returns 0 on a match there and npos
    // otherwise. It is an ASSERT because the nonce is cut out of this text next.
    ASSERT_EQ(www.rfind("Digest realm=\"Vault\", nonce=\"", 0), 0u) << www;
    EXPECT_NE(www.find("qop=\"auth\""), std::string::npos) << www;
    // 7 is the length of the text nonce=" up to and including the quote; the nonce runs from there
    // to the next quote.
    size_t start = www.find("nonce=\"") + 7;
    std::string nonce = www.substr(start, www.find('"', start) - start);

    // Only the last character changes, to a digit that surely differs, so length and shape stay
    // those of an issued nonce. The response is then hashed over the forged nonce and is correct
    // for it, which leaves the check of the nonce itself as the reason to refuse.
    std::string forged = nonce;
    forged.back() = forged.back() == '0' ? '1' : '0';
    const std::string made_up = md5_hex("made up");

    // Apart from the password and missing-response rows, each header is consistent in itself: the
    // one for /digest/other.txt has the right hash for that uri, so its 401 must come from
    // comparing the uri with the path requested. The first two rows send an identical header,
    // count included, and both must pass.
    struct Row {
        std::string path;
        std::string header;
        int status;
        const char *why;
    } rows[] = {
        {"/digest/a.txt", digest_header(nonce, "/digest/a.txt", "secret"), 200, "our nonce, right uri"},
        {"/digest/a.txt", digest_header(nonce, "/digest/a.txt", "secret"), 200, "the nonce again while fresh"},
        {"/digest/a.txt", digest_header(forged, "/digest/a.txt", "secret"), 401, "a nonce whose mark is not ours"},
        {"/digest/a.txt", digest_header(made_up, "/digest/a.txt", "secret"), 401, "a nonce we never issued"},
        {"/digest/a.txt", digest_header(nonce, "/digest/other.txt", "secret"), 401, "uri names another resource"},
        {"/digest/a.txt?x=1", digest_header(nonce, "/digest/a.txt", "secret"), 401, "uri without the query"},
        {"/digest/a.txt", digest_header(nonce, "/digest/a.txt", "wrong"), 401, "wrong password"},
        {"/digest/a.txt", digest_header(nonce, "/digest/a.txt", "secret", false), 400, "no response field"},
    };
    for (const Row &row : rows) {
        CurlResult r = curl({"-H", row.header}, httpd->url(row.path));
        EXPECT_EQ(r.status, row.status) << row.why;
    }
}

// One nonce is fetched at the real time and then judged at shifted times, so nothing has to wait
// five minutes. The offsets keep at least 30 s away from the limit of 300 s, which leaves room for
// the time the test itself takes.
TEST_F(AuthTest, DigestNonceAgesOutWithStaleTrue) {
    ASSERT_TRUE(httpd->started);
    CurlResult challenge = curl({}, httpd->url("/digest/a.txt"));
    std::string www = challenge.header("WWW-Authenticate");
    size_t start = www.find("nonce=\"") + 7;
    const std::string nonce = www.substr(start, www.find('"', start) - start);
    EXPECT_EQ(www.find("stale"), std::string::npos) << "a first challenge is not stale";
    struct Row {
        time_t offset;
        std::string password;
        int status;
        // stale=true tells a client that its password was right and that it may repeat the request
        // with the new nonce without asking the user. That is why the row with a wrong password
        // must not get it, although its nonce is as old.
        bool stale;
        const char *why;
    } rows[] = {
        {240, "secret", 200, false, "four minutes old"},
        {330, "secret", 401, true, "older than five minutes: only the age is wrong"},
        {330, "wrong", 401, false, "old, and a wrong password"},
        {-120, "secret", 401, true, "issued in the future"},
    };
    for (const Row &row : rows) {
        http_auth_set_clock_offset(row.offset);
        CurlResult r = curl({"-H", digest_header(nonce, "/digest/a.txt", row.password)}, httpd->url("/digest/a.txt"));
        EXPECT_EQ(r.status, row.status) << row.why;
        const std::string again = r.header("WWW-Authenticate");
        // A row answered with 200 expects no stale mark either, so the comparison holds for it
        // without a special case.
        EXPECT_EQ(again.find("stale=true") != std::string::npos, row.stale) << row.why << ": " << again;
    }
    // The offset is not part of the fixture's server object and would outlast this test, so it is
    // set back to real time.
    http_auth_set_clock_offset(0);
}

TEST(AuthBrake, RefusalsBeyondFiveInAMinuteAreHeldLongerEachTime) {
    auth_brake brake;
    struct Step {
        const char *address;
        time_t at;
        int delay;
        // Set only on the step where the holding begins, not on the later, longer holds; that is
        // what keeps the log to one line.
        bool engaged;
        const char *why;
    } steps[] = {
        {"10.0.0.1", 0, 0, false, "first refusal"},
        {"10.0.0.1", 1, 0, false, "second"},
        {"10.0.0.1", 2, 0, false, "third"},
        {"10.0.0.1", 3, 0, false, "fourth"},
        {"10.0.0.1", 4, 0, false, "fifth: still at once"},
        {"10.0.0.1", 5, 1, true, "sixth within the minute: held a second, logged"},
        {"10.0.0.2", 5, 0, false, "another address is not held"},
        {"10.0.0.1", 6, 2, false, "doubles"},
        {"10.0.0.1", 8, 4, false, "doubles again"},
        {"10.0.0.1", 12, 8, false, "and again"},
        {"10.0.0.1", 20, 16, false, "and again"},
        {"10.0.0.1", 36, 30, false, "capped at 30 s"},
        {"10.0.0.1", 66, 30, false, "stays at the cap"},
        {"10.0.0.1", 127, 0, false, "a quiet minute: the count starts again"},
        {"10.0.0.3", 0, 0, false, "slow guesses..."},
        {"10.0.0.3", 20, 0, false, "..."},
        {"10.0.0.3", 40, 0, false, "..."},
        {"10.0.0.3", 60, 0, false, "..."},
        {"10.0.0.3", 80, 0, false, "..."},
        {"10.0.0.3", 100, 0, false, "five refusals, but not within one minute"},
    };
    for (const Step &step : steps) {
        // Starts as true so that a row expecting false proves the function writes the value and
        // does not just leave it alone.
        bool engaged = true;
        EXPECT_EQ(auth_brake_refused(&brake, step.address, step.at, &engaged), step.delay) << step.why;
        EXPECT_EQ(engaged, step.engaged) << step.why;
    }
}

TEST(AuthBrake, AFullTableMakesRoomForANewAddress) {
    // A guesser with five refusals, the table filled up by other addresses,
    // then one address more: the table stays within its bound.
    struct Row {
        // First row: the guesser is refused at 61 to 65 and the others at 0, so at 66 the others
        // are over a minute old and two records remain. Second row: the guesser is refused at 0 to
        // 4 and the others at 5, so at 6 nothing has expired and the record last touched at 4
        // makes room.
        time_t others_at, guesser_at, newcomer_at;
        size_t records; // afterwards
        int sixth;      // the delay of the guesser's sixth refusal, right after
        const char *why;
    } rows[] = {
        {0, 61, 66, 2, 1, "the others went quiet a minute ago: they all go, the guesser stays held"},
        {5, 0, 6, AUTH_BRAKE_MAX_ADDRESSES, 0, "all refused within the minute: the oldest record, the guesser's, goes"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        auth_brake brake;
        bool engaged = false;
        for (int i = 0; i < AUTH_BRAKE_FAILURES; i++)
            ASSERT_EQ(auth_brake_refused(&brake, "10.1.0.1", row.guesser_at + i, &engaged), 0);
        // Counts from 1 because the guesser already takes one place; with the others the table is
        // exactly full.
        for (int i = 1; i < AUTH_BRAKE_MAX_ADDRESSES; i++) {
            // The number is split over two parts to keep each address distinct and valid: 300
            // becomes 10.2.1.44.
            const std::string other = "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            ASSERT_EQ(auth_brake_refused(&brake, other, row.others_at, &engaged), 0);
        }
        ASSERT_EQ(brake.by_address.size(), (size_t)AUTH_BRAKE_MAX_ADDRESSES);
        EXPECT_EQ(auth_brake_refused(&brake, "10.3.0.1", row.newcomer_at, &engaged), 0);
        EXPECT_EQ(brake.by_address.size(), row.records);
        // Comes after the size check because in the second row the guesser has no record left, so
        // this call counts as a first refusal and adds one.
        EXPECT_EQ(auth_brake_refused(&brake, "10.1.0.1", row.newcomer_at, &engaged), row.sixth);
    }
}

// The brake's clock in the server run below: still until the test moves it.
std::atomic<time_t> brake_time{1000};
// The time is atomic because the server reads it through this function while the test changes it.
time_t held_clock() { return brake_time.load(); }

// Whether an answer has begun to arrive on fd within ms.
bool answered_within(int fd, int ms) {
    // poll only looks, so the bytes stay in place for a later response(). A connection closed by
    // the server counts as an answer too; a timeout gives 0.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

TEST(AuthBrakeServer, HoldsOnlyTheGuessersFurtherRefusals) {
    ModulesHttpd httpd(
        "auth.backend = \"plain\"\n"
        "auth.backend.plain.userfile = \"ALIAS/users\"\n"
        "auth.require = ( \"/basic/\" => ( \"method\" => \"basic\", \"realm\" => \"Private\", \"require\" => "
        "\"valid-user\" ) )\n",
        [](ModulesHttpd &h) {
            write_file(h.dir.file("users"), "alice:wonderland\n");
            h.put("basic/a.txt", "ok\n");
        },
        true);
    ASSERT_TRUE(httpd.started);
    // Set before the clock is installed, so that the server's first reading is already 1000. All
    // the guesses then fall into the same second.
    brake_time = 1000;
    http_auth_set_brake_clock(held_clock);
    // Ends with its own line break; the further one added in the requests below is the empty line
    // that closes the header.
    const std::string wrong = "Authorization: Basic " + base64("alice:guess") + "\r\n";

    for (int i = 0; i < 5; i++)
        EXPECT_EQ(curl({"-u", "alice:guess"}, httpd.url("/basic/a.txt")).status, 401) << "guess " << i;

    // The sixth guess, and a seventh with a body: neither is answered while
    // the brake's clock stands still.
    Client held(httpd.port, false, 60, "127.0.0.1");
    Client held_post(httpd.port, false, 60, "127.0.0.1");
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held_post.ok());
    const std::string get = "GET /basic/a.txt HTTP/1.1\r\nHost: test\r\n" + wrong + "\r\n";
    // Content-Length matches the four bytes of "body", so the request is complete and the missing
    // answer is due to the hold alone.
    const std::string post = "POST /basic/a.txt HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\n" + wrong + "\r\nbody";
    ASSERT_TRUE(held.send_all(get));
    // Waiting for the log line fixes the order: the GET is counted as the sixth refusal before the
    // POST is sent. Otherwise the POST could be counted first and the two delays would change
    // places.
    ASSERT_TRUE(httpd_test::eventually([&] { return httpd.error_log().find("refused too often") != std::string::npos; }));
    ASSERT_TRUE(held_post.send_all(post));

    // Meanwhile: another address's wrong guess and the right credentials
    // from the guesser's own address are answered as usual.
    EXPECT_EQ(curl({"--interface", "127.0.0.2", "-u", "alice:guess"}, httpd.url("/basic/a.txt")).status, 401);
    // The clock stands still, so if right credentials were held as well this would not get its
    // 200.
    CurlResult right = curl({"-u", "alice:wonderland"}, httpd.url("/basic/a.txt"));
    EXPECT_EQ(right.status, 200);
    EXPECT_EQ(right.body, "ok\n");
    // 1500 ms of real time is longer than the hold of one second, so a hold measured by the real
    // clock would already have ended.
    EXPECT_FALSE(answered_within(held.fd, 1500)) << "the sixth guess is held";
    EXPECT_FALSE(answered_within(held_post.fd, 10)) << "the seventh too";

    // A second later the sixth is answered; the seventh waits two.
    brake_time = 1001;
    EXPECT_EQ(held.response().status, 401);
    // Both holds began at 1000, so at 1001 the first is over and the second has one second left.
    // Real time again passes by more than that without effect.
    EXPECT_FALSE(answered_within(held_post.fd, 1500)) << "the seventh is held twice as long";
    brake_time = 1002;
    EXPECT_EQ(held_post.response().status, 401);

    const std::string log = httpd.error_log();
    size_t first = log.find("credentials refused too often from 127.0.0.1");
    EXPECT_NE(first, std::string::npos) << log;
    // The text "refused too often" begins 12 characters into the line found above, so a search
    // from first + 20 misses that one and finds only a second entry.
    EXPECT_EQ(log.find("refused too often", first + 20), std::string::npos) << "logged once";
    // With held_clock left in place, time would stand at 1002 for later tests in this process, and
    // their refusals would add up to holds that do not end.
    http_auth_set_brake_clock(minute_apart_clock);
}

} // namespace
} // namespace modules_test
