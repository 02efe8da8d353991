#include "webserver/log.h"

#include <gtest/gtest.h>

#include <map>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/webserver/services_fixture.h"

namespace {

TEST(ErrorLogConcurrency, WritersFromManyThreadsNeverSplitALine) {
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
    std::map<int, int> next_line;
    int total = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1, n = 0;
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << "torn line: " << line.substr(0, 120);
        ASSERT_EQ(sscanf(line.c_str() + prefix.size(), "%d line %d %n", &t, &i, &n), 2) << line.substr(0, 120);
        ASSERT_EQ(line.substr(prefix.size() + n), payload) << "torn line: " << line.substr(0, 120);
        // Each thread's lines arrive whole and in its own order.
        EXPECT_EQ(i, next_line[t]) << "thread " << t;
        next_line[t] = i + 1;
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

} // namespace
