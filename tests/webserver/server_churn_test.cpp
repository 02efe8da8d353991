// Many short connections while the server is stopped part-way; the next run
// starts from nothing and answers. More clients than connection slots, each
// connecting again and again: records, their event instances and the
// waiting threads that accept serve one client after another. Run under
// ThreadSanitizer as well.

#include <vector>

#include "tests/webserver/httpd_fixture.h"

using namespace httpd_test;

namespace {

TEST(ServerChurn, StopDuringShortConnectionsThenStartAgain) {
    std::atomic<bool> stop_clients{false};
    std::atomic<int> answered{0};
    {
        RunningHttpd httpd;
        std::vector<std::thread> clients;
        for (int t = 0; t < 6; t++) {
            clients.emplace_back([&, t] {
                while (!stop_clients) {
                    Client c(httpd.port, t % 2 == 1, 5);
                    if (!c.ok()) continue;
                    if (!c.send_all(get(t % 3 == 0 ? "/index.txt" : "/hello", "Connection: close\r\n"))) continue;
                    if (c.response().status == 200) answered++;
                }
            });
        }
        for (int i = 0; i < 3000 && answered < 100; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        httpd.stop();
        stop_clients = true;
        for (auto &c : clients) c.join();
    }
    EXPECT_GE(answered, 100);

    RunningHttpd again;
    for (bool relay : {false, true}) {
        Client c(again.port, relay);
        ASSERT_TRUE(c.send_all(get("/hello")));
        EXPECT_EQ(c.response().body, "hello\n");
    }
}

TEST(ServerChurn, MoreClientsThanSlotsConnectingAgainAndAgainAreAllAnsweredExactly) {
    RunningHttpd httpd;
    struct Kind {
        bool relay;
        bool keep_alive; // two pipelined requests on the connection
        const char *why;
    } kinds[] = {
        {false, false, "system socket, one request"},
        {false, true, "system socket, two requests"},
        {true, false, "relay socket, one request"},
    };
    const int clients = MAX_LIVE_CONNECTIONS + 8, rounds = 25;
    std::atomic<int> wrong{0};
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                // A few relay clients among many system ones: the system
                // clients alone take more than every slot.
                const Kind &k = t < 4 ? kinds[2] : kinds[(t + i) % 2];
                Client c(httpd.port, k.relay, 30);
                bool ok = c.ok();
                if (ok && k.keep_alive) {
                    ok = c.send_all(get("/index.txt") + get("/hello", "Connection: close\r\n")) &&
                         c.response().body == "served file\n" && c.response().body == "hello\n";
                } else if (ok) {
                    ok = c.send_all(get("/hello", "Connection: close\r\n")) && c.response().body == "hello\n";
                }
                ok = ok && c.closed_by_server();
                if (!ok) {
                    wrong++;
                    failures[t] = k.why;
                    return;
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    for (const std::string &f : failures) EXPECT_EQ(f, "") << "a client was not answered exactly";
}

} // namespace
