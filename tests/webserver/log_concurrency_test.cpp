/*
 * Lets several threads write to one server's error log, then reads the file back once they have
 * all been joined and checks it line by line. The first test keeps the clock still and looks for
 * torn, lost or reordered lines; the second moves the clock during the writing and looks at the
 * time stamps. Both skip the first line, which the server writes itself.
 */
#include "webserver/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/webserver/services_fixture.h"

namespace {

TEST(ErrorLogConcurrency, WritersFromManyThreadsNeverSplitALine) {
    // The expected prefix holds a literal time of day, so the zone is fixed before anything is
    // logged.
    setenv("TZ", "UTC", 1);
    tzset();
    TestServer ts;
    ts.log_to_file();

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // Long lines make a torn write far more likely to show.
    const std::string payload(700, 'p');

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                log_error_write(ts.srv, "w.c", 7, "sdsdS", "thread", t, "line", i, payload.c_str());
            }
        });
    }
    for (std::thread &w : writers) w.join();

    const std::string prefix = "2024-05-01 10:00:00: (w.c.7) thread ";
    std::istringstream lines(ts.log_text());
    std::string line;
    std::getline(lines, line); // "server started"
    // A missing key reads as 0, which is the number of each thread's first line.
    std::map<int, int> next_line;
    int total = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1, n = 0;
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << "torn line: " << line.substr(0, 120);
        // %n stores how many characters were read, which is where the payload begins. It does not
        // add to the return value, hence 2.
        ASSERT_EQ(sscanf(line.c_str() + prefix.size(), "%d line %d %n", &t, &i, &n), 2) << line.substr(0, 120);
        ASSERT_EQ(line.substr(prefix.size() + n), payload) << "torn line: " << line.substr(0, 120);
        // Each thread's lines arrive whole and in its own order.
        EXPECT_EQ(i, next_line[t]) << "thread " << t;
        next_line[t] = i + 1;
        ++total;
    }
    // 8 * 200 = 1600 lines. The order check alone would miss lines lost at the end of a thread's
    // run.
    EXPECT_EQ(total, kThreads * kLines);
}

// The main loop advances the server clock while connection threads log: each
// line carries a whole time stamp of a second the clock has shown, and one
// thread's stamps never go back.
TEST(ErrorLogConcurrency, StampsFollowAClockThatAnotherThreadAdvances) {
    setenv("TZ", "UTC", 1);
    tzset();
    TestServer ts;
    ts.log_to_file();
    // Read before the clock thread starts, so it is the lower bound for every stamp.
    const time_t t0 = ts.srv->cur_ts;
    constexpr int kSeconds = 200;

    std::atomic<bool> stop{false};
    std::thread clock([&] {
        // At most 200 steps of one second, which makes t0 + 200 the upper bound.
        for (int i = 0; i < kSeconds && !stop; ++i) {
            ts.srv->cur_ts += 1;
            std::this_thread::yield();
        }
    });
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) log_error_write(ts.srv, "w.c", 9, "sd", "thread", t);
        });
    }
    for (std::thread &w : writers) w.join();
    // Raised only after the writers are done, so the clock may move during all of their logging.
    // The join comes before ts goes out of scope, as the clock thread uses its server.
    stop = true;
    clock.join();

    std::istringstream lines(ts.log_text());
    std::string line;
    std::getline(lines, line); // "server started"
    std::map<int, time_t> last_stamp;
    while (std::getline(lines, line)) {
        struct tm tm {};
        // On a match strptime returns the position after the pattern, where the thread number
        // starts; on a mismatch it returns null.
        const char *rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S: (w.c.9) thread ", &tm);
        ASSERT_NE(rest, nullptr) << line;
        const time_t stamp = timegm(&tm);
        EXPECT_GE(stamp, t0) << line;
        EXPECT_LE(stamp, t0 + kSeconds) << line;
        const int t = atoi(rest);
        // Stamps are compared within one thread only; a thread's first line has nothing to compare
        // with.
        if (last_stamp.count(t) != 0) {
            EXPECT_GE(stamp, last_stamp[t]) << line;
        }
        last_stamp[t] = stamp;
    }
    // Without this an empty log would pass, since the loop would check nothing.
    EXPECT_EQ(last_stamp.size(), static_cast<size_t>(kThreads));
}

} // namespace
