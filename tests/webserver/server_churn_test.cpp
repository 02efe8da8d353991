// Many short connections while the server is stopped part-way; the next run
// starts from nothing and answers. Run under ThreadSanitizer as well.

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

} // namespace
