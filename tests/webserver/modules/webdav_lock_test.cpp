// WebDAV locks through curl: LOCK, refresh and UNLOCK statuses, conflicts,
// the "If" header against locked and unlocked resources, the lock check of
// every writing method, and expiry on the module's clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <functional>

#include "tests/webserver/modules/postfile_support.h"
#include "tests/webserver/modules/webdav_fixture.h"
#include "webserver/modules/mod_webdav.h"

namespace modules_test {
namespace {

// Time in the fixture's tests stands still until a test adds to this value, so a request's real
// duration cannot push a lock over its limit. It is atomic because the module reads it while
// serving a request and the test body writes it between requests.
std::atomic<time_t> fake_now{1000000};
time_t fake_clock(void) { return fake_now.load(); }

// The scope is pasted in as an element name, so "exclusive" becomes <D:exclusive/>, and nothing is
// escaped. The scope element also holds line breaks and blanks around its child. LOCK must accept
// those, while LockStatuses expects a scope with real text in it to be refused.
std::string lockinfo(const std::string &scope) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:lockinfo xmlns:D=\"DAV:\">\n  <D:lockscope>\n    <D:" + scope +
           "/>\n  </D:lockscope>\n  <D:locktype><D:write/></D:locktype>\n"
           "  <D:owner><D:href>someone</D:href></D:owner>\n</D:lockinfo>";
}

// Gives each test its own server with three small files and no locks. Tests that need more files
// add them through httpd->put before they take a lock. Tests that need other server settings
// replace httpd and must then read www again, since that path comes from the server object.
struct WebdavLockTest : ::testing::Test {
    std::unique_ptr<ModulesHttpd> httpd;
    std::string www;
    void SetUp() override {
        // The tests on expiry move the clock forward, so it is put back before each test. Both
        // this and the clock hook are set before the server is built, so a lock cannot be stamped
        // with one clock and checked with another.
        fake_now = 1000000;
        webdav_set_clock(fake_clock);
        httpd = std::make_unique<ModulesHttpd>(
            WEBDAV_CONFIG,
            [](ModulesHttpd &h) {
                h.put("file.txt", "0123456789");
                h.put("other.txt", "other");
                h.put("dir/inner.txt", "inner");
            },
            true);
        ASSERT_TRUE(httpd->started);
        www = httpd->dir.file("www");
    }
    void TearDown() override {
        // The server is destroyed before the hook is taken out, so no request is served after the
        // clock has changed under it. Without the second step the fake clock would stay installed
        // for whatever test runs next in this process, such as the WebdavLockedForms tests, which
        // do not set one.
        httpd.reset();
        webdav_set_clock(nullptr);
    }
    // A new lock's token, "" when refused.
    std::string lock(const std::string &path, const std::string &scope = "exclusive",
                     const std::vector<std::string> &headers = {}) {
        // Status 201 is what tells a new lock from the rest: a LOCK answered with 200, be it a
        // refresh or a body that creates nothing, gives "" here as well. The token comes back
        // without angle brackets, so callers add them when they build an If or Lock-Token header.
        CurlResult r = dav_body(*httpd, "LOCK", path, lockinfo(scope), headers);
        if (r.status != 201) return "";
        return r.header("Lock-Token");
    }
    int put(const std::string &path, const std::vector<std::string> &headers = {}) {
        // A PUT that succeeds really writes "new", so a test that later compares contents must
        // allow for it. Callers use this on files that exist, where success is 200; a PUT that
        // creates a file answers 201, as the rows for the Depth-0 folder show.
        return dav_body(*httpd, "PUT", path, "new", headers).status;
    }
};

TEST_F(WebdavLockTest, LockStatuses) {
    // The rows are independent because none of them may create a lock. An empty body means a
    // refresh, which needs an If header naming a live token. 400 stands for a request that cannot
    // be understood, 412 for a well-formed header whose condition fails, and the two rows with 200
    // are accepted without a lock being made.
    struct Row {
        std::string body;
        std::vector<std::string> headers;
        int status;
        const char *why;
    } rows[] = {
        {lockinfo("exclusive"), {"Depth: 1"}, 400, "depth 1"},
        {"", {}, 400, "a refresh without an If header"},
        {"", {"If: (<x>"}, 400, "a refresh with a malformed If header"},
        {"", {"If: (<opaquelocktoken:unknown>)"}, 412, "a refresh of a token that does not exist"},
        {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:bogus/></D:lockscope></D:lockinfo>", {}, 400, "unknown scope"},
        {"<D:lockinfo xmlns:D=\"DAV:\"><D:locktype><D:read/></D:locktype></D:lockinfo>", {}, 400, "unknown type"},
        {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>text</D:lockscope></D:lockinfo>", {}, 400, "text in a scope"},
        {"<D:other xmlns:D=\"DAV:\"/>", {}, 200, "not a lockinfo: nothing is created"},
        {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope></D:lockinfo>", {}, 200,
         "no type: nothing is created"},
        {"<D:lockinfo", {}, 400, "not well-formed"},
    };
    for (const Row &row : rows) {
        // An empty body goes out through dav, without lock XML, which is what makes the request a
        // refresh instead of a new lock.
        CurlResult r = row.body.empty() ? dav(*httpd, "LOCK", "/file.txt", row.headers)
                                        : dav_body(*httpd, "LOCK", "/file.txt", row.body, row.headers);
        EXPECT_EQ(r.status, row.status) << row.why;
        // Checked for the rows with status 200 too: a client that got a token there would believe
        // it holds a lock.
        EXPECT_EQ(r.header("Lock-Token"), "") << row.why;
    }
    // The status alone would not show a lock created by mistake. This PUT carries no token, so one
    // lock left over from the rows would turn its 200 into 423.
    EXPECT_EQ(put("/file.txt"), 200) << "nothing above left a lock";
}

TEST_F(WebdavLockTest, NewLockAnswerAndConflicts) {
    CurlResult r = dav_body(*httpd, "LOCK", "/file.txt", lockinfo("exclusive"));
    ASSERT_EQ(r.status, 201);
    std::string token = r.header("Lock-Token");
    EXPECT_EQ(token.rfind("opaquelocktoken:", 0), 0u) << token;
    // The prefix "opaquelocktoken:" has 16 characters, and the remaining 36 are the length of a
    // UUID written as text. Only the total of 52 is checked, not the form of the second part.
    EXPECT_EQ(token.size(), 16u + 36u);
    EXPECT_EQ(element(r.body, "D:href"), token);
    EXPECT_NE(r.body.find("<D:lockscope><D:exclusive/></D:lockscope>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<D:locktype><D:write/></D:locktype>"), std::string::npos);
    EXPECT_EQ(element(r.body, "D:depth"), "infinity") << "no Depth header is reported as infinity";
    // This is the time-out that the expiry tests count with; their clock steps have to change if
    // this value does.
    EXPECT_EQ(element(r.body, "D:timeout"), "Second-600");

    r = dav_body(*httpd, "LOCK", "/other.txt", lockinfo("shared"), {"Depth: 0"});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(element(r.body, "D:depth"), "0");

    // The rows build on the two locks taken above, exclusive on /file.txt and shared on
    // /other.txt, so those must not be released before the loop. The granted shared row adds a
    // second lock to /other.txt, and the exclusive request after it is refused against both.
    struct Row {
        std::string path, scope;
        bool granted;
        const char *why;
    } rows[] = {
        {"/file.txt", "exclusive", false, "exclusive on exclusive"},
        {"/file.txt", "shared", false, "shared on exclusive"},
        {"/other.txt", "shared", true, "shared on shared"},
        {"/other.txt", "exclusive", false, "exclusive on shared"},
        {"/dir/inner.txt", "exclusive", true, "another resource"},
    };
    for (const Row &row : rows) EXPECT_EQ(!lock(row.path, row.scope).empty(), row.granted) << row.why;
}

// A path with or without its closing slash names the same resource: a lock
// taken under one spelling holds under the other.
TEST_F(WebdavLockTest, ClosingSlashNamesTheSameLockedResource) {
    // Both locks are taken without the closing slash and the rows then ask with it. Were the two
    // spellings kept as different keys, the lookup would find no lock and the requests would not
    // be answered with 423.
    ASSERT_FALSE(lock("/file.txt").empty());
    ASSERT_FALSE(lock("/dir").empty());
    struct Row {
        std::string method, path;
        int status;
        const char *why;
    } rows[] = {
        {"PUT", "/file.txt/", 423, "a file locked without the slash"},
        {"LOCK", "/dir/", 423, "a second exclusive lock on the folder"},
        {"DELETE", "/dir/", 423, "a folder locked without the slash"},
        {"PROPPATCH", "/dir/", 423, "properties of the folder"},
    };
    for (const Row &row : rows) {
        // Each method needs its own kind of body: plain content for PUT, lock XML for LOCK, a
        // property update for PROPPATCH and none for DELETE. A wrong body could be refused with
        // 400 before the lock is looked at, and the row would then test something else.
        CurlResult r = row.method == "PUT"    ? dav_body(*httpd, "PUT", row.path, "new")
                       : row.method == "LOCK" ? dav_body(*httpd, "LOCK", row.path, lockinfo("exclusive"))
                       : row.method == "PROPPATCH"
                           ? dav_body(*httpd, "PROPPATCH", row.path,
                                      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:x\">1</x>"
                                      "</D:prop></D:set></D:propertyupdate>")
                           : dav(*httpd, row.method, row.path);
        EXPECT_EQ(r.status, row.status) << row.why;
    }
    // Contents are read from disk because a 423 sent after the damage was done would still satisfy
    // the rows. The second file matters for the DELETE of /dir/, which would have taken it along.
    EXPECT_EQ(read_file(www + "/file.txt"), "0123456789");
    EXPECT_EQ(read_file(www + "/dir/inner.txt"), "inner");
}

// A locked file inside a folder is not changed by deleting, moving or
// copying over the folder unless the request names its token.
TEST_F(WebdavLockTest, LockedMembersProtectTheirFolder) {
    // The name matches the locked file's, so that copying /src over /dir has to write to exactly
    // that file. The different content tells afterwards which of the two a folder holds.
    httpd->put("src/inner.txt", "from src");
    std::string token = lock("/dir/inner.txt");
    ASSERT_FALSE(token.empty());
    auto dest = [&](const std::string &p) { return "Destination: " + httpd->url(p); };
    // The token has to be tagged with the file's own URL. An untagged list is evaluated against
    // the request's resource, here /src or /dir, which the lock on the inner file does not cover,
    // so the condition would fail with 412.
    std::string tagged = "If: <" + httpd->url("/dir/inner.txt") + "> (<" + token + ">)";
    // The order counts. /dir3 is copied while the file still says "inner", then /src is copied
    // over it with the token. The DELETE of the root that follows still gets 423, which shows that
    // the lock outlives being written over. The delete that succeeds comes last, as it removes the
    // folder the other rows need.
    struct Row {
        std::string method, path;
        std::vector<std::string> headers;
        int status;
        const char *why;
    } rows[] = {
        {"DELETE", "/dir", {}, 423, "delete of the folder"},
        {"DELETE", "/dir/", {"If: (<opaquelocktoken:other>)"}, 412, "delete naming another token: no list holds"},
        {"DELETE", "/dir/", {"If: (Not <DAV:no-lock>)"}, 423, "the header holds but names no token"},
        {"MOVE", "/dir", {dest("/dir2")}, 423, "move of the folder"},
        {"COPY", "/src", {dest("/dir")}, 423, "copy merged over the locked file"},
        {"COPY", "/dir", {dest("/dir3")}, 201, "a copy changes nothing below the source"},
        {"COPY", "/src", {dest("/dir"), tagged}, 201, "copy naming the token"},
        {"DELETE", "/", {}, 423, "delete of the root"},
        {"DELETE", "/dir", {tagged}, 204, "delete naming the token"},
    };
    for (const Row &row : rows) {
        CurlResult r = dav(*httpd, row.method, row.path, row.headers);
        EXPECT_EQ(r.status, row.status) << row.why;
        // The check runs on the refused rows only, since the last row is meant to remove the file.
        // It catches a delete or move that takes members away one by one and notices the lock too
        // late.
        if (row.status == 423) {
            EXPECT_TRUE(exists(www + "/dir/inner.txt")) << row.why;
        }
    }
    EXPECT_FALSE(exists(www + "/dir2"));
    // The copy was made before the /src row changed the original, so it must still hold the old
    // text and not "from src".
    EXPECT_EQ(read_file(www + "/dir3/inner.txt"), "inner");
}

TEST_F(WebdavLockTest, IfHeaderAgainstLockedAndUnlockedResources) {
    std::string token = lock("/file.txt");
    ASSERT_FALSE(token.empty());
    std::string url = httpd->url("/file.txt"), other = httpd->url("/other.txt");
    // Each header is sent to both files because a PUT passes two gates. First the If header must
    // hold, else 412; then a locked file's token must be among those named, else 423. "(Not
    // <DAV:no-lock>)" shows the difference: it is true for both files, so the unlocked one is
    // written with 200, but it names no token and the locked one answers 423.
    struct Row {
        std::string if_header; // "" for none
        int locked;            // PUT status on the locked file
        int unlocked;          // PUT status on an unlocked file
        const char *why;
    } rows[] = {
        {"", 423, 200, "no If header"},
        {"(<" + token + ">)", 200, 412, "the token, untagged: it covers only the locked file"},
        {"<" + url + "> (<" + token + ">)", 200, 200, "the token, tagged with the locked file: that list holds"},
        {"(Not <" + token + ">)", 412, 200, "the token negated"},
        {"(<opaquelocktoken:someone-else>)", 412, 412, "a token that does not exist: a lost lock"},
        {"<" + other + "> (<" + token + ">)", 412, 412, "the token tagged with another resource"},
        {"(<urn:x>) (<" + token + ">)", 200, 412, "the second list names it"},
        {"([\"some-etag\"])", 412, 412, "an entity tag that matches nothing"},
        {"(Not <DAV:no-lock>)", 423, 200, "holds everywhere, submits no token"},
        {"(<DAV:no-lock>)", 412, 412, "no resource has that state"},
        {"(<" + token + ">", 400, 400, "malformed"},
        {"garbage", 400, 400, "not an If header at all"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> h;
        // An empty string leaves the header out altogether. Sending "If: " with nothing after it
        // would be a different case from having no condition.
        if (!row.if_header.empty()) h.push_back("If: " + row.if_header);
        // PUTs that succeed change the file but not its lock, so the rows do not depend on one
        // another. The lock on /file.txt has to last through the whole table, which it does
        // because the fake clock is not moved here.
        EXPECT_EQ(put("/file.txt", h), row.locked) << "locked: " << row.why;
        EXPECT_EQ(put("/other.txt", h), row.unlocked) << "unlocked: " << row.why;
    }
}

// The lock cases a WebDAV conformance suite runs, as one sequence of real
// requests: a Depth-0 lock on a file and a Depth-infinity lock on a folder,
// the "If" header evaluated on every resource, the folder's lock covering
// every member. In the headers {T} stands for the file's token, {C} for the
// folder's, {U} for the server's URL and {E} for the entity tag the row's
// resource has at that moment.
TEST_F(WebdavLockTest, LitmusStyleLockCases) {
    // Entity tags are compared with the file as it is now; the test reads
    // them with GET, which without the stat cache reports the same.
    httpd.reset();
    // The old server is released first because the assignment alone would build the new one while
    // the old one still existed. The clock hook set in SetUp is not tied to the server object and
    // remains in force.
    httpd = std::make_unique<ModulesHttpd>(
        std::string(WEBDAV_CONFIG) + "server.stat-cache-engine = \"disable\"\n",
        [](ModulesHttpd &h) {
            h.put("file.txt", "0123456789");
            h.put("other.txt", "other");
            h.put("coll/member.txt", "member");
            h.put("coll/sub/deep.txt", "deep");
        },
        true);
    ASSERT_TRUE(httpd->started);
    // The new server has its own directory, so the path taken in SetUp no longer fits and the file
    // checks at the end would look in the wrong place.
    www = httpd->dir.file("www");
    // The two depths are the point of the table: T covers one file, C a folder with everything
    // below it. Both are taken before the rows because the headers refer to them, and the rows up
    // to UNLOCK expect C to be alive.
    std::string T = lock("/file.txt", "exclusive", {"Depth: 0"});
    std::string C = lock("/coll/", "exclusive", {"Depth: infinity"});
    ASSERT_FALSE(T.empty());
    ASSERT_FALSE(C.empty());
    const std::string patch = "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:z\">1</x></D:prop>"
                              "</D:set></D:propertyupdate>";
    const std::string excl = lockinfo("exclusive"), shared = lockinfo("shared");
    // The rows are one sequence and cannot be reordered freely. member.txt is renamed and then
    // deleted under C, UNLOCK ends C, and the locks after that are new ones whose tokens are not
    // kept. In the corrupt-token row the first list fails and the second holds, so the header
    // passes, yet T is not named and the answer is 423 instead of 412.
    struct Row {
        std::string method, path, if_header; // "" for no If header
        std::vector<std::string> headers;
        std::string body;
        int status;
        const char *why;
    } rows[] = {
        {"PUT", "/file.txt", "", {}, "new", 423, "notowner_modify: no token"},
        {"LOCK", "/file.txt", "", {}, excl, 423, "notowner_lock"},
        {"PUT", "/file.txt", "(<{T}>)", {}, "new", 200, "owner_modify"},
        {"PUT", "/file.txt", "<{U}/file.txt> (<{T}> [{E}])", {}, "new", 200, "cond_put: token and entity tag"},
        {"PUT", "/file.txt", "(<{T}> [\"bogus\"])", {}, "new", 412, "fail_cond_put: a wrong entity tag"},
        {"PUT", "/file.txt", "(<{T}>) (Not <DAV:no-lock>)", {}, "new", 200, "cond_put_with_not"},
        {"PUT", "/file.txt", "(<opaquelocktoken:corrupt>) (Not <DAV:no-lock>)", {}, "new", 423,
         "cond_put_corrupt_token: the header holds, the lock's token is not in it"},
        {"PUT", "/file.txt", "(<{T}> [{E}]) (Not <DAV:no-lock> [{E}])", {}, "new", 200, "complex_cond_put"},
        {"PUT", "/file.txt", "(<{T}> [W/\"bogus\"]) (Not <DAV:no-lock> [W/\"bogus\"])", {}, "new", 412,
         "fail_complex_cond_put"},
        {"PUT", "/file.txt", "(<{T}> [W/{E}])", {}, "new", 200, "entity tags compare weakly"},
        {"PUT", "/other.txt", "(<DAV:no-lock>)", {}, "new", 412, "fail_cond_put_unlocked"},
        {"PUT", "/other.txt", "(<opaquelocktoken:gone>)", {}, "new", 412, "a lost lock's token on an unlocked file"},
        {"PUT", "/other.txt", "(<{T}>)", {}, "new", 412, "another resource's token on an unlocked file"},
        {"PUT", "/other.txt", "([\"stale\"])", {}, "new", 412, "a stale entity tag on an unlocked file"},
        {"PUT", "/other.txt", "([{E}])", {}, "newer", 200, "the current entity tag"},
        {"DELETE", "/other.txt", "(<opaquelocktoken:gone>)", {}, "", 412, "every method evaluates the header"},
        {"PROPFIND", "/other.txt", "(<opaquelocktoken:gone>)", {"Depth: 0"}, "", 412, "reading methods too"},
        // The folder's Depth-infinity lock covers every member.
        {"PUT", "/coll/member.txt", "", {}, "new", 423, "a member of the locked tree"},
        {"PUT", "/coll/sub/new.txt", "", {}, "new", 423, "a new member deeper down"},
        {"DELETE", "/coll/member.txt", "", {}, "", 423, "deleting a member"},
        {"DELETE", "/coll/sub/", "", {}, "", 423, "deleting a folder inside"},
        {"MOVE", "/coll/member.txt", "", {"Destination: {U}/moved.txt"}, "", 423, "moving a member out"},
        {"MOVE", "/other.txt", "", {"Destination: {U}/coll/other.txt"}, "", 423, "moving into the tree"},
        {"COPY", "/other.txt", "", {"Destination: {U}/coll/copy.txt"}, "", 423, "copying into the tree"},
        {"MKCOL", "/coll/newdir", "", {}, "", 423, "a new folder in the tree"},
        {"PROPPATCH", "/coll/member.txt", "", {}, patch, 423, "a member's properties"},
        {"LOCK", "/coll/member.txt", "", {"Depth: 0"}, excl, 423, "locking a member apart"},
        {"LOCK", "/coll/sub/deep.txt", "", {"Depth: 0"}, shared, 423, "a shared lock inside an exclusive tree"},
        {"PUT", "/coll/member.txt", "(<opaquelocktoken:gone>)", {}, "new", 412, "a lost token"},
        {"PUT", "/coll/member.txt", "(<{T}>)", {}, "new", 412, "a token whose lock does not cover the member"},
        {"PUT", "/coll/member.txt", "(<{C}>)", {}, "new", 200, "the folder's token, untagged"},
        {"PUT", "/coll/sub/deep.txt", "<{U}/coll/> (<{C}>)", {}, "new", 200, "tagged with the lock's folder"},
        {"PROPPATCH", "/coll/member.txt", "(<{C}>)", {}, patch, 200, "a member's properties with the token"},
        {"LOCK", "/coll/member.txt", "(<{C}>)", {}, "", 200, "indirect refresh through a member"},
        {"LOCK", "/coll/sub/deep.txt", "(<{T}>)", {}, "", 412, "a refresh with a token that does not cover it"},
        {"MOVE", "/coll/member.txt", "(<{C}>)", {"Destination: {U}/coll/renamed.txt"}, "", 201, "a move inside"},
        {"DELETE", "/coll/renamed.txt", "(<{C}>)", {}, "", 204, "a delete inside"},
        {"UNLOCK", "/coll/", "", {"Lock-Token: <{C}>"}, "", 204, "unlock"},
        {"PUT", "/coll/sub/deep.txt", "", {}, "free", 200, "the tree is free again"},
        {"LOCK", "/coll/sub/deep.txt", "", {"Depth: 0"}, excl, 201, "a member locked on its own"},
        {"LOCK", "/coll/", "", {"Depth: infinity"}, excl, 423, "a tree lock over a locked member"},
        {"LOCK", "/coll/", "", {"Depth: 0"}, excl, 201, "a Depth-0 lock on the folder alone"},
        {"PUT", "/coll/other-new.txt", "", {}, "new", 423, "a Depth-0 lock guards the folder's membership"},
    };
    // Works on its own copy of the text, so the row keeps its placeholders. With a row for
    // /coll/member.txt, "Destination: {U}/moved.txt" becomes the server's URL followed by
    // /moved.txt; the path argument matters only for {E}.
    auto expand = [&](std::string text, const std::string &path) {
        // The value is a function and not a string so that it is computed when the key is found.
        // For {E} that means a GET for each occurrence, and none at all for rows that do not
        // mention it.
        auto swap = [&](const std::string &key, const std::function<std::string()> &value) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
                std::string v = value();
                text.replace(at, key.size(), v);
                // The search goes on behind the inserted text. A value that contained its own key
                // would otherwise be expanded again without end.
                at += v.size();
            }
        };
        swap("{T}", [&] { return T; });
        swap("{C}", [&] { return C; });
        swap("{U}", [&] { return httpd->url(""); });
        // Asked for while the row is being prepared, because earlier PUTs change the file and with
        // it the tag. A tag read once before the loop would be stale by the later rows and give
        // 412 where 200 is expected.
        swap("{E}", [&] { return curl({}, httpd->url(path)).header("ETag"); });
        return text;
    };
    // If no ETag came back, "[{E}]" would turn into "[]" and the rows with entity tags would fail
    // for a reason that has nothing to do with locks. Stopping here makes the cause plain.
    ASSERT_FALSE(expand("{E}", "/file.txt").empty()) << "the server sends entity tags";
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path + ": " + row.why);
        std::vector<std::string> h;
        for (const std::string &x : row.headers) h.push_back(expand(x, row.path));
        if (!row.if_header.empty()) h.push_back("If: " + expand(row.if_header, row.path));
        CurlResult r = row.body.empty() ? dav(*httpd, row.method, row.path, h)
                                        : dav_body(*httpd, row.method, row.path, row.body, h);
        EXPECT_EQ(r.status, row.status) << r.body;
        // Picks out the one refresh that succeeds. It was sent to /coll/member.txt, so the answer
        // has to carry the folder's token and depth; a fresh lock on the member, or one reported
        // with the member's own depth, would be wrong.
        if (row.method == "LOCK" && row.body.empty() && row.status == 200) {
            EXPECT_EQ(r.header("Lock-Token"), C) << "the folder's lock is the one refreshed";
            EXPECT_EQ(element(r.body, "D:depth"), "infinity");
        }
    }
    // The last successful PUT to this file came after UNLOCK and wrote "free". The LOCK requests
    // behind it must not have touched the content.
    EXPECT_EQ(read_file(www + "/coll/sub/deep.txt"), "free");
    EXPECT_FALSE(exists(www + "/moved.txt"));
    EXPECT_FALSE(exists(www + "/coll/other.txt"));
    EXPECT_FALSE(exists(www + "/coll/newdir"));
    EXPECT_FALSE(exists(www + "/coll/renamed.txt"));
    // One PUT in the table was allowed to write this text, the one with the current entity tag.
    // The refused PUTs before it would have left "new", and the refused DELETE, MOVE and COPY
    // after it must leave the file in place.
    EXPECT_EQ(read_file(www + "/other.txt"), "newer");
}

// A Depth-0 lock on a folder guards which members it has, not what they
// hold: adding, removing or renaming a member needs its token, writing one
// that is there does not.
TEST_F(WebdavLockTest, DepthZeroFolderLockGuardsMembership) {
    // The files are put in place before the folder is locked. They cover a member to change, a
    // member to delete with the token, and a folder inside whose own members the Depth-0 lock does
    // not reach.
    httpd->put("d0/member.txt", "member");
    httpd->put("d0/gone.txt", "gone");
    httpd->put("d0/sub/x.txt", "x");
    std::string Z = lock("/d0/", "exclusive", {"Depth: 0"});
    ASSERT_FALSE(Z.empty());
    // The lock covers the folder, not the member: the list names the folder.
    const std::string tok = "If: <" + httpd->url("/d0/") + "> (<" + Z + ">)";
    auto dest = [&](const std::string &path) { return "Destination: " + httpd->url(path); };
    // The refused rows come first, so new.txt is still absent when the row with the token creates
    // it and gets 201. Likewise the 200 for member.txt shows that the DELETE and MOVE before it
    // left the file alone, since creating it anew would answer 201.
    struct Row {
        std::string method, path;
        std::vector<std::string> headers;
        const char *body; // null: none
        int status;
        const char *why;
    } rows[] = {
        {"PUT", "/d0/new.txt", {}, "new", 423, "a new member"},
        {"MKCOL", "/d0/newdir", {}, nullptr, 423, "a new folder"},
        {"DELETE", "/d0/member.txt", {}, nullptr, 423, "removing a member"},
        {"DELETE", "/d0/sub/", {}, nullptr, 423, "removing a folder member"},
        {"MOVE", "/d0/member.txt", {dest("/out.txt")}, nullptr, 423, "moving a member out"},
        {"MOVE", "/other.txt", {dest("/d0/other.txt")}, nullptr, 423, "moving a file in"},
        {"COPY", "/other.txt", {dest("/d0/copy.txt")}, nullptr, 423, "copying a file in"},
        {"PUT", "/d0/member.txt", {}, "changed", 200, "a member's content is not guarded"},
        {"PUT", "/d0/sub/y.txt", {}, "y", 201, "nor the members of a member folder"},
        {"PUT", "/d0/new.txt", {tok}, "new", 201, "a new member with the token"},
        {"DELETE", "/d0/gone.txt", {tok}, nullptr, 204, "removing a member with the token"},
    };
    for (const Row &row : rows) {
        // The test is for a null pointer, so an empty string would still count as a body and be
        // sent as one.
        CurlResult r = row.body ? dav_body(*httpd, row.method, row.path, row.body, row.headers)
                                : dav(*httpd, row.method, row.path, row.headers);
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.path << ": " << row.why;
    }
    // Each of these names belongs to a refused row. They are looked up on disk to catch a request
    // that does its work and then reports 423.
    EXPECT_FALSE(exists(www + "/d0/newdir"));
    EXPECT_FALSE(exists(www + "/out.txt"));
    EXPECT_FALSE(exists(www + "/d0/other.txt"));
    EXPECT_FALSE(exists(www + "/d0/copy.txt"));
    EXPECT_EQ(read_file(www + "/d0/member.txt"), "changed");
    EXPECT_EQ(read_file(www + "/d0/sub/x.txt"), "x");
    EXPECT_FALSE(exists(www + "/d0/gone.txt"));
}

// The browser's upload and delete forms show no lock token: what a WebDAV
// client has locked is neither written nor deleted through them (an upload
// answers 423; a ticked name is skipped, the rest of the answer as usual),
// and a folder locked at Depth 0 neither gains nor loses a member through
// them.
TEST(WebdavLockedForms, UploadAndDeleteFormsRespectLocks) {
    // Builds its own server because the forms need the directory listing and the upload handler
    // switched on besides WebDAV. The fixture is not used, so the fake clock is not installed
    // here.
    ModulesHttpd httpd(std::string(WEBDAV_CONFIG) + "dir-listing.activate = \"enable\"\n"
                                                    "postfile.dir = \"enable\"\n",
                       [](ModulesHttpd &h) {
                           for (const char *f : {"tree/a.txt", "tree/gone.txt", "tree/sub/b.txt", "flock/f.txt",
                                                 "flock/g.txt", "d0/a.txt", "d0/gone.txt", "free/a.txt"})
                               h.put(f, "old");
                       },
                       true);
    ASSERT_TRUE(httpd.started);
    const std::string www = httpd.dir.file("www");
    struct Lock {
        const char *path, *depth;
    } locks[] = {{"/tree/", "infinity"}, {"/flock/f.txt", "0"}, {"/d0/", "0"}};
    // The tokens are dropped on purpose: a form has no field to send one, so the posts below come
    // from somebody who does not hold the lock. The assertion stops the test if a lock was not
    // granted, as the rows would then prove nothing.
    for (const Lock &l : locks)
        ASSERT_EQ(dav_body(httpd, "LOCK", l.path, lockinfo("exclusive"), {std::string("Depth: ") + l.depth}).status, 201)
            << l.path;
    // Sends the head and the body over a plain connection, with the body's real size given in the
    // head. It returns -1 when connecting or sending fails, a value that matches no row, so such a
    // failure shows up as a wrong status.
    auto post = [&](const std::string &folder, const std::string &type, const std::string &body) {
        httpd_test::Client c(httpd.port);
        if (!c.ok() || !c.send_all(postfile_test::post_head(folder, type, body.size()) + body)) return -1;
        return c.response().status;
    };
    // For the delete form the status says nothing about the outcome, because a skipped name is
    // answered with 200 just like a deleted one. What counts there is "after": "old" means the
    // locked file was kept, null means it is gone. Uploads send "new", so "old" and "new" tell a
    // refused upload from a stored one.
    struct Row {
        std::string folder, name;
        bool upload; // else the delete form
        const char *after; // the file's content afterwards; null: absent
        int status;
        const char *why;
    } rows[] = {
        {"/tree/", "a.txt", true, "old", 423, "a member of a locked tree is not overwritten"},
        {"/tree/", "new.txt", true, nullptr, 423, "nor is one added to it"},
        {"/tree/sub/", "b.txt", true, "old", 423, "the tree lock reaches every level"},
        {"/tree/", "gone.txt", false, "old", 200, "nor is a member deleted"},
        {"/flock/", "f.txt", true, "old", 423, "a locked file is not overwritten"},
        {"/flock/", "f.txt", false, "old", 200, "nor deleted"},
        {"/flock/", "new.txt", true, "new", 200, "its folder's other members are free"},
        {"/flock/", "g.txt", false, nullptr, 200, "and may be deleted"},
        {"/d0/", "new.txt", true, nullptr, 423, "a folder locked at Depth 0 gains no member"},
        {"/d0/", "gone.txt", false, "old", 200, "and loses none"},
        {"/d0/", "a.txt", true, "new", 200, "a member's content is not guarded by it"},
        {"/free/", "new.txt", true, "new", 200, "no lock: the upload is stored"},
        {"/free/", "a.txt", false, nullptr, 200, "no lock: the file is deleted"},
    };
    for (const Row &row : rows) {
        // The name goes into the form body without any URL encoding, so a row added for the delete
        // form must use a name that needs none.
        int st = row.upload ? post(row.folder, postfile_test::multipart_type(), postfile_test::upload_body(row.name, "new"))
                            : post(row.folder, "application/x-www-form-urlencoded", "eid=" + row.name);
        EXPECT_EQ(st, row.status) << row.folder << row.name << ": " << row.why;
        std::string path = www + row.folder + row.name;
        if (row.after) EXPECT_EQ(read_file(path), row.after) << row.folder << row.name << ": " << row.why;
        else EXPECT_FALSE(exists(path)) << row.folder << row.name << ": " << row.why;
    }
}

// An upload refused for a lock a WebDAV client took before it answers 423
// over the folder's page, which says the file is locked and was not stored;
// nothing is stored, not even for a moment. Without a lock the same upload
// is stored under 200 and the page says nothing of it.
TEST(WebdavLockedForms, AnUploadRefusedForALockAnswers423WithANotice) {
    // The upload form is switched on in the listing too, because this test reads the page that
    // comes back and not just the status.
    ModulesHttpd httpd(std::string(WEBDAV_CONFIG) + "dir-listing.activate = \"enable\"\n"
                                                    "dir-listing.show-upload = \"enable\"\n"
                                                    "postfile.dir = \"enable\"\n",
                       [](ModulesHttpd &h) {
                           for (const char *f : {"named/doc.txt", "tree/doc.txt", "free/doc.txt"}) h.put(f, "old");
                       },
                       true);
    ASSERT_TRUE(httpd.started);
    const std::string www = httpd.dir.file("www");
    // The third row takes no lock of its own: it relies on the infinity lock which the second row
    // put on /tree/ and which is not released. Its name holds an ampersand, so "a&b.txt" has to
    // appear as "a&amp;b.txt" in the notice and not as raw text in the page.
    struct Row {
        const char *why;
        const char *lock, *depth; // the lock a WebDAV client takes first; null: none
        std::string folder, name;
        int status;
        bool notice;
        const char *after; // the file afterwards; null: absent
        std::string shown;  // the name as the notice shows it
    } rows[] = {
        {"a lock on the name", "/named/doc.txt", "0", "/named/", "doc.txt", 423, true, "old", "doc.txt"},
        {"a Depth: infinity lock on the folder", "/tree/", "infinity", "/tree/", "doc.txt", 423, true, "old", "doc.txt"},
        {"a new name below that lock", nullptr, nullptr, "/tree/", "a&b.txt", 423, true, nullptr, "a&amp;b.txt"},
        {"no lock", nullptr, nullptr, "/free/", "doc.txt", 200, false, "new", ""},
    };
    // The names are sorted because a directory iterator gives them in no fixed order, and the two
    // lists compared below must differ only if the folder did.
    auto names_in = [&](const std::string &folder) {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(www + folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        if (row.lock != nullptr)
            ASSERT_EQ(
                dav_body(httpd, "LOCK", row.lock, lockinfo("exclusive"), {std::string("Depth: ") + row.depth}).status,
                201);
        EXPECT_EQ(dav_body(httpd, "PUT", row.folder + row.name, "dav").status, row.status == 423 ? 423 : 200)
            << "a WebDAV PUT gets the same decision";
        // In the row without a lock the PUT above has just written "dav" into the file. Setting it
        // back to "old" gives the upload a known start, so that finding "new" afterwards can only
        // come from the form. The leading slash is cut off since httpd.put takes paths such as
        // "free/doc.txt".
        if (row.after) httpd.put(row.folder.substr(1) + row.name, "old");
        // Taken after the PUT and the reset, right before the upload, so that a difference found
        // later is the upload's doing.
        const std::vector<std::string> before = names_in(row.folder);

        std::string body = postfile_test::upload_body(row.name, "new");
        httpd_test::Client c(httpd.port);
        ASSERT_TRUE(c.send_all(postfile_test::post_head(row.folder, postfile_test::multipart_type(), body.size()) + body));
        auto r = c.response();
        EXPECT_EQ(r.status, row.status);
        EXPECT_NE(r.body.find("Parent Directory"), std::string::npos) << "over the folder's page";
        const std::string notice = "<p class=\"notice\">" + row.shown + " is locked and was not stored.</p>";
        if (row.notice) EXPECT_NE(r.body.find(notice), std::string::npos) << r.body;
        else EXPECT_EQ(r.body.find("was not stored"), std::string::npos) << r.body;
        if (row.after) EXPECT_EQ(read_file(www + row.folder + row.name), row.after);
        else EXPECT_FALSE(exists(www + row.folder + row.name));
        // Comparing the whole folder also catches a temporary file left under another name, which
        // the check on the target file alone would miss.
        EXPECT_EQ(names_in(row.folder), before) << "nothing else is left in the folder";
        // The folder is fetched again with a plain GET to show that the notice belongs to the one
        // refused answer and was not kept for later visitors.
        CurlResult again = curl({}, httpd.url(row.folder));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body.find("was not stored"), std::string::npos) << "the notice is that answer's alone";
    }
}

// A lock taken while an upload's body arrives still keeps the file: the
// upload is checked again before it takes the name, and answers 423.
TEST(WebdavLockedForms, ALockTakenDuringAnUploadKeepsTheFile) {
    ModulesHttpd httpd(std::string(WEBDAV_CONFIG) + "dir-listing.activate = \"enable\"\n"
                                                    "postfile.dir = \"enable\"\n",
                       [](ModulesHttpd &h) { h.put("up/doc.txt", "old"); }, true);
    ASSERT_TRUE(httpd.started);
    const std::string folder = httpd.dir.file("www/up");
    // Counts what lies in the folder besides doc.txt. The comparison yields 0 or 1, so each
    // foreign name adds one, and 0 at the end means the upload removed its own file.
    auto count = [&] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(folder)) n += e.path().filename() != "doc.txt";
        return n;
    };
    // The content is 4000 bytes long so that cutting the body in half falls inside the file's
    // data. The first half then holds the whole part header with the name, and the server has
    // begun to store the file when it has to wait for the rest.
    std::string body = postfile_test::upload_body("doc.txt", std::string(4000, 'n'));
    httpd_test::Client c(httpd.port);
    ASSERT_TRUE(c.send_all(postfile_test::post_head("/up/", postfile_test::multipart_type(), body.size()) +
                           body.substr(0, body.size() / 2)));
    // Progress shows that the upload's lock check has passed and its file
    // is being written.
    bool begun = false;
    // Waits by asking and not by one fixed pause, for up to 2000 rounds with 10 ms between them,
    // which is at least 20 seconds. Locking before the upload has got this far would test the
    // check at its start, which the tests above already cover.
    for (int i = 0; i < 2000 && !begun; i++) {
        CurlResult p = curl({}, httpd.url("/up/doc.txt.progb"));
        // A number between 0 and 100, both ends excluded, means that the upload is under way and
        // not finished. An answer other than 200, or text that is not a number and reads as 0,
        // sends the loop round again.
        begun = p.status == 200 && std::atoi(p.body.c_str()) > 0 && std::atoi(p.body.c_str()) < 100;
        if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(begun);
    CurlResult locked = dav_body(httpd, "LOCK", "/up/doc.txt", lockinfo("exclusive"));
    ASSERT_EQ(locked.status, 201);
    // Writes a third text with the lock's token. At the end "theirs" proves that the upload did
    // not replace the file, while a row of n's would mean it did and "old" that this PUT was lost.
    ASSERT_EQ(dav_body(httpd, "PUT", "/up/doc.txt", "theirs", {"If: (<" + locked.header("Lock-Token") + ">)"}).status,
              200);
    // The other half completes the body on the same connection. The lock is in place by now, so
    // the upload meets it at the moment it wants to take over the name.
    ASSERT_TRUE(c.send_all(body.substr(body.size() / 2)));
    auto r = c.response();
    EXPECT_EQ(r.status, 423);
    EXPECT_NE(r.body.find("doc.txt is locked and was not stored."), std::string::npos);
    EXPECT_EQ(read_file(folder + "/doc.txt"), "theirs");
    EXPECT_EQ(count(), 0u) << "no temporary file is left";
}

// A refresh through a member restarts the folder's lock: it outlives the
// time-out counted from its creation.
TEST_F(WebdavLockTest, IndirectRefreshRestartsTheFolderLock) {
    httpd->put("coll/member.txt", "member");
    std::string C = lock("/coll/", "exclusive", {"Depth: infinity"});
    ASSERT_FALSE(C.empty());
    // With a time-out of 600 s the lock would end at 600. The refresh at 500 moves that to 1100,
    // so the PUT at 1000 is refused and the one at exactly 1100 succeeds. Without the restart the
    // check at 1000 would already find the file free.
    fake_now += 500;
    ASSERT_EQ(dav(*httpd, "LOCK", "/coll/member.txt", {"If: (<" + C + ">)"}).status, 200);
    fake_now += 500;
    EXPECT_EQ(put("/coll/member.txt"), 423) << "still locked 1000 s after creation, 500 s after the refresh";
    fake_now += 100;
    EXPECT_EQ(put("/coll/member.txt"), 200) << "expired 600 s after the refresh";
}

TEST_F(WebdavLockTest, EveryWritingMethodChecksTheLock) {
    std::string token = lock("/file.txt");
    std::string dir_token = lock("/dir/inner.txt");
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(dir_token.empty());
    auto dest = [&](const std::string &p) { return "Destination: " + httpd->url(p); };
    std::string patch = "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:z\">1</x></D:prop></D:set>"
                        "</D:propertyupdate>";
    // No row names a token, so 423 is expected throughout, whether the lock lies on the source or
    // on the destination. Since nothing may change, the rows do not affect one another and the
    // contents can be compared once after the loop.
    struct Row {
        std::string method, path;
        std::vector<std::string> headers;
        bool with_body;
        const char *why;
    } rows[] = {
        {"PUT", "/file.txt", {}, true, "PUT"},
        {"DELETE", "/file.txt", {}, false, "DELETE"},
        {"PROPPATCH", "/file.txt", {}, true, "PROPPATCH"},
        {"MOVE", "/file.txt", {dest("/moved.txt")}, false, "MOVE of a locked source"},
        {"COPY", "/other.txt", {dest("/file.txt")}, false, "COPY onto a locked destination"},
        {"MOVE", "/other.txt", {dest("/dir/inner.txt")}, false, "MOVE onto a locked destination"},
    };
    for (const Row &row : rows) {
        CurlResult r = row.with_body ? dav_body(*httpd, row.method, row.path, row.method == "PUT" ? "x" : patch, row.headers)
                                     : dav(*httpd, row.method, row.path, row.headers);
        EXPECT_EQ(r.status, 423) << row.why;
    }
    // The first two files are locked. The third is not, but it is the source of the refused COPY
    // and MOVE, and a move that removed its source before checking the destination would show
    // here.
    EXPECT_EQ(read_file(www + "/file.txt"), "0123456789");
    EXPECT_EQ(read_file(www + "/dir/inner.txt"), "inner");
    EXPECT_EQ(read_file(www + "/other.txt"), "other");

    // An untagged list applies to the request's own resource, which the
    // destination's token does not cover.
    CurlResult r = dav(*httpd, "COPY", "/other.txt", {dest("/file.txt"), "If: (<" + token + ">)"});
    EXPECT_EQ(r.status, 412);
    EXPECT_EQ(read_file(www + "/file.txt"), "0123456789");
    // With the destination's token named for the destination, the copy goes
    // through.
    r = dav(*httpd, "COPY", "/other.txt", {dest("/file.txt"), "If: <" + httpd->url("/file.txt") + "> (<" + token + ">)"});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(read_file(www + "/file.txt"), "other");
}

TEST_F(WebdavLockTest, RefreshAndUnlock) {
    std::string token = lock("/other.txt", "shared", {"Depth: 0"});
    ASSERT_FALSE(token.empty());
    // No body is sent, which makes this a refresh, so the answer is 200 with the same token and
    // not 201 with a new one. The scope in the answer can only come from the stored lock, as the
    // request does not state one.
    CurlResult r = dav(*httpd, "LOCK", "/other.txt", {"If: (<" + token + ">)"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Lock-Token"), token);
    EXPECT_NE(r.body.find("<D:shared/>"), std::string::npos) << "a refresh reports the lock as it is: " << r.body;
    EXPECT_EQ(dav(*httpd, "LOCK", "/file.txt", {"If: (<" + token + ">)"}).status, 412)
        << "the token belongs to another resource";

    // The order matters: the same token is sent twice, and it gets 204 the first time and 401 the
    // second, just like a token that was not issued at all. The requests refused before must leave
    // the lock alone, or the 204 would not come.
    struct Row {
        std::vector<std::string> headers;
        int status;
        const char *why;
    } rows[] = {
        {{}, 400, "no Lock-Token"},
        {{"Lock-Token: <>"}, 400, "too short"},
        {{"Lock-Token: <opaquelocktoken:unknown>"}, 401, "unknown token"},
        {{"Lock-Token: <" + token + ">"}, 204, "the token"},
        {{"Lock-Token: <" + token + ">"}, 401, "already removed"},
    };
    for (const Row &row : rows) EXPECT_EQ(dav(*httpd, "UNLOCK", "/other.txt", row.headers).status, row.status) << row.why;
    EXPECT_EQ(put("/other.txt"), 200);
}

TEST_F(WebdavLockTest, LocksExpireAfterTheirTimeoutUnlessRefreshed) {
    std::string a = lock("/file.txt");
    std::string b = lock("/other.txt");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Both locks start at 0 s on a clock that stands still between steps, and the advances add up
    // to 599, 599, 600, 1197 and 1199 s. Lock a ends at 600. Lock b is refreshed at 599 and so
    // ends at 1199, still being held two seconds before. Both limits are hit exactly, which fixes
    // that a lock is over once its full time-out has passed.
    struct Step {
        int advance; // seconds added before the step
        bool refresh_b;
        int put_file, put_other;
        const char *why;
    } steps[] = {
        {599, false, 423, 423, "both live one second before the end"},
        {0, true, 423, 423, "b refreshed at 599 s"},
        {1, false, 200, 423, "a expired at 600 s"},
        {597, false, 200, 423, "b lives 600 s from its refresh"},
        {2, false, 200, 200, "b expired"},
    };
    for (const Step &s : steps) {
        fake_now += s.advance;
        if (s.refresh_b) {
            // The refresh comes before the two PUTs of the same step, so that they already see the
            // renewed lock.
            EXPECT_EQ(dav(*httpd, "LOCK", "/other.txt", {"If: (<" + b + ">)"}).status, 200) << s.why;
        }
        EXPECT_EQ(put("/file.txt"), s.put_file) << s.why;
        EXPECT_EQ(put("/other.txt"), s.put_other) << s.why;
    }
    // An expired lock's token is answered like an unknown one. The PUTs in between succeeded
    // without a token, so this checks that the lock's entry itself no longer counts, not only that
    // writing is allowed.
    EXPECT_EQ(dav(*httpd, "UNLOCK", "/file.txt", {"Lock-Token: <" + a + ">"}).status, 401) << "an expired lock is gone";
    EXPECT_FALSE(lock("/file.txt").empty()) << "and the resource can be locked again";
}

} // namespace
} // namespace modules_test
