#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "webserver/base.h"

namespace {

sock_addr v4(const char *text) {
    sock_addr a{};
    a.ipv4.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.ipv4.sin_addr);
    return a;
}

sock_addr v6(const char *text) {
    sock_addr a{};
    a.ipv6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.ipv6.sin6_addr);
    return a;
}

std::string lookup(server *srv, const sock_addr &a) {
    buffer *b = inet_ntop_cache_get_ip(srv, &a);
    std::string s = b->used ? std::string(b->ptr, b->used - 1) : "<no text>";
    buffer_free(b);
    return s;
}

struct ServerDeleter {
    void operator()(server *s) const { server_free(s); }
};

} // namespace

TEST(InetNtopCache, TextOfBothFamilies) {
    std::unique_ptr<server, ServerDeleter> srv(server_init());
    EXPECT_EQ("192.168.1.20", lookup(srv.get(), v4("192.168.1.20")));
    EXPECT_EQ("2001:db8::1", lookup(srv.get(), v6("2001:db8::1")));
    EXPECT_EQ("::ffff:10.0.0.1", lookup(srv.get(), v6("::ffff:10.0.0.1")));
    sock_addr un{};
    un.un.sun_family = AF_UNIX;
    EXPECT_EQ("", lookup(srv.get(), un)) << "other families give the empty text";
}

TEST(InetNtopCache, MissRefillsEntryZeroHitIsServedFromCache) {
    std::unique_ptr<server, ServerDeleter> srv(server_init());
    sock_addr a = v4("10.0.0.1"), b = v4("10.0.0.2");

    lookup(srv.get(), a);
    EXPECT_STREQ("10.0.0.1", srv->inet_ntop_cache[0].text);
    lookup(srv.get(), b);
    EXPECT_STREQ("10.0.0.2", srv->inet_ntop_cache[0].text) << "alternating clients refill entry 0";
    lookup(srv.get(), a);
    EXPECT_STREQ("10.0.0.1", srv->inet_ntop_cache[0].text);
    EXPECT_EQ(0, srv->inet_ntop_cache[1].ts) << "other entries are never filled";

    // A hit comes from the entry: poison the text to see it used.
    strcpy(srv->inet_ntop_cache[0].text, "cached");
    EXPECT_EQ("cached", lookup(srv.get(), a));

    // Same bytes, other family: no hit.
    sock_addr six{};
    six.ipv6.sin6_family = AF_INET6;
    memcpy(&six.ipv6.sin6_addr, &a.ipv4.sin_addr, 4);
    EXPECT_NE("cached", lookup(srv.get(), six));
}

TEST(InetNtopCache, ConcurrentLookupsGetTheirOwnText) {
    std::unique_ptr<server, ServerDeleter> srv(server_init());
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            std::string want = "10.1.1." + std::to_string(t);
            sock_addr a = v4(want.c_str());
            for (int i = 0; i < 2000; i++)
                if (lookup(srv.get(), a) != want) wrong[t]++;
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(0, wrong[t]) << t;
}
