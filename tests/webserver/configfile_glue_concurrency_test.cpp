// Connections on their own threads evaluate the same condition contexts at
// once: every thread must see its own request's results and captures.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/webserver/config_fixture.h"

namespace {

TEST(ConfigConditionsConcurrency, ThreadsSeeTheirOwnRequest) {
    ConfigServer cs;
    ASSERT_EQ(cs.read_text("$HTTP[\"host\"] == \"phone:8080\" {\n"
                           "  $HTTP[\"url\"] =~ \"^/dav/([^/]+)/(.*)$\" { webdav.activate = \"enable\" }\n"
                           "}\n"
                           "$HTTP[\"remoteip\"] == \"10.0.0.0/8\" { connection.kbytes-per-second = 64 }\n"
                           "$HTTP[\"request-method\"] =~ \"^(PROP|GET)\" { server.max-write-idle = 10 }\n"),
              0)
        << cs.messages;
    data_config *dav = static_cast<data_config *>(
        array_get_element(cs.srv->config_context, "global/HTTPhost==phone:8080/HTTPurl=~^/dav/([^/]+)/(.*)$"));
    ASSERT_NE(dav, nullptr);
    data_config *method = cs.context(4);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            TestSocket sock(":8080", 8080);
            TestConnection tc(cs.srv);
            tc.con->srv_socket = &sock.sock;
            for (int i = 0; i < 300; i++) {
                std::string user = "u" + std::to_string(t) + "-" + std::to_string(i);
                bool inside = (i + t) % 2 == 0;
                tc.set(tc.con->uri.authority, "phone");
                tc.set(tc.con->uri.path, ("/dav/" + user + "/f").c_str());
                tc.client_ipv4(inside ? "10.9.8.7" : "11.9.8.7");
                tc.con->request.http_method = inside ? HTTP_METHOD_PROPFIND : HTTP_METHOD_GET;
                tc.prepare();
                if (!config_check_cond(cs.srv, tc.con, dav) || tc.capture(dav, 1) != user)
                    failures++;
                if (tc.con->conf.kbytes_per_second != (inside ? 64 : 0))
                    failures++;
                if (tc.capture(method, 1) != (inside ? "PROP" : "GET"))
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
