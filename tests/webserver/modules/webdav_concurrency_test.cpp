// WebDAV requests of several clients at once against one real SQLite file:
// PROPPATCH, LOCK and COPY from several threads. Also run under
// ThreadSanitizer.

#include <atomic>
#include <thread>

#include "tests/webserver/modules/webdav_fixture.h"

namespace modules_test {
namespace {

// Starts THREADS clients that each run ROUNDS rounds of property, lock and copy requests against
// one server, then checks the combined result from a single thread. The three kinds of request
// differ in what they share: all threads write to one resource, compete for one lock per round,
// and copy files nobody else touches. Threads only add to atomic counters, and the main thread
// compares the totals after joining them.
const int THREADS = 6;
const int ROUNDS = 3;

// Name and value go into the XML without escaping, so callers must pass a valid element name and
// text free of markup. Thread 2 in round 1 sends <Z:p2_1>2</Z:p2_1>.
std::string set_prop(const std::string &name, const std::string &value) {
    return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:" + name +
           ">" + value + "</Z:" + name + "></D:prop></D:set></D:propertyupdate>";
}

const std::string LOCKINFO = "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                             "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";

TEST(WebdavConcurrency, ProppatchLockAndCopyFromSeveralThreads) {
    ModulesHttpd httpd(
        WEBDAV_CONFIG,
        [](ModulesHttpd &h) {
            h.put("shared.txt", "shared");
            // Length and letter both depend on the thread, so a copy mixed up with another
            // thread's file is noticed: thread 2 owns 5002 times 'c'.
            for (int t = 0; t < THREADS; t++) h.put("src" + std::to_string(t) + ".txt", std::string(5000 + t, 'a' + t));
            // Locks are not released during the test, so every round needs a fresh file to compete
            // for.
            for (int r = 0; r < ROUNDS; r++) h.put("lockme" + std::to_string(r) + ".txt", "x");
        },
        true);
    ASSERT_TRUE(httpd.started);
    std::string www = httpd.dir.file("www");

    std::atomic<int> failures{0};
    std::vector<std::atomic<int>> granted(ROUNDS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        // t is captured by value because the loop changes it while the thread is already running;
        // the rest is shared by reference and outlives the join.
        threads.emplace_back([&, t] {
            std::string me = std::to_string(t);
            for (int r = 0; r < ROUNDS; r++) {
                std::string round = std::to_string(r);
                // Everyone sets a property of its own on the same resource.
                if (dav_body(httpd, "PROPPATCH", "/shared.txt", set_prop("p" + me + "_" + round, me)).status != 200)
                    failures++;
                // Everyone asks for the same exclusive lock: one gets it.
                int st = dav_body(httpd, "LOCK", "/lockme" + round + ".txt", LOCKINFO).status;
                // 201 marks the winner and 423 (Locked) is the expected answer for the losers. Any
                // other status counts as a failure.
                if (st == 201) granted[r]++;
                else if (st != 423) failures++;
                // Everyone copies its own file, with its properties.
                std::string src = "/src" + me + ".txt", dst = "/copy" + me + "_" + round + ".txt";
                if (dav_body(httpd, "PROPPATCH", src, set_prop("origin", me)).status != 200) failures++;
                // Comes after the PROPPATCH on the same source, so the property exists when the
                // copy is made. Each target name is used once, hence 201 and never an overwrite.
                if (dav(httpd, "COPY", src, {"Destination: " + httpd.url(dst)}).status != 201) failures++;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int r = 0; r < ROUNDS; r++) EXPECT_EQ(granted[r].load(), 1) << "round " << r;

    CurlResult all = dav_body(httpd, "PROPFIND", "/shared.txt",
                              "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>",
                              {"Depth: 0"});
    // Every thread and round used a different property name, so 6 * 3 = 18 must be listed. A
    // smaller number means that one write undid another.
    EXPECT_EQ(count_of(all.body, "xmlns=\"urn:z\"/>"), (size_t)(THREADS * ROUNDS)) << all.body;
    // Each copy carries its source's property: one Depth 1 answer lists them all.
    CurlResult listing = dav_body(httpd, "PROPFIND", "/",
                                  "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
                                  {"Depth: 1"});
    for (int t = 0; t < THREADS; t++) {
        std::string origin = "<origin xmlns=\"urn:z\">" + std::to_string(t) + "</origin>";
        // The source itself and its three copies carry the value, which makes 4 for each thread.
        EXPECT_EQ(count_of(listing.body, origin), (size_t)(ROUNDS + 1)) << origin;
        for (int r = 0; r < ROUNDS; r++) {
            std::string name = "copy" + std::to_string(t) + "_" + std::to_string(r) + ".txt";
            EXPECT_EQ(read_file(www + "/" + name), std::string(5000 + t, 'a' + t)) << name;
        }
    }
}

} // namespace
} // namespace modules_test
