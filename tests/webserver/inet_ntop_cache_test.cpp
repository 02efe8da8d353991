/*
 * Turns socket addresses into text through the cache kept on a server, and groups client addresses
 * into shares that count as one client. Addresses come in two memory layouts, the host's and that
 * of the user-space stack, and both must lead to the same answers. The cache tests each create
 * their own server, so they start with an empty cache, and they read results through lookup; the
 * share functions need no server.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "webserver/base.h"
#include "webserver/inet_ntop_cache.h"

namespace {

// Port and padding stay zero. The text must be a valid IPv4 literal, since the result of inet_pton
// is not looked at.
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

// The caller owns the returned buffer, so the text is copied out before it is freed. The used
// count includes the NUL: an empty text has 1 and gives "", while 0 means nothing was written and
// gives "<no text>".
std::string lookup(server *srv, const sock_addr &a) {
    buffer *b = inet_ntop_cache_get_ip(srv, &a);
    std::string s = b->used ? std::string(b->ptr, b->used - 1) : "<no text>";
    buffer_free(b);
    return s;
}

// An address as the user-space stack lays it out: length byte, family byte
// (2 or 30), port, then the address at byte 4 (IPv4) or 8 (IPv6).
sock_addr stack_layout(unsigned char len, unsigned char family, const char *text) {
    // Written byte by byte because the host's struct has no length byte. On little-endian Linux,
    // bytes 28 and 30 read as one 16-bit family would be 30 * 256 + 28 = 7708, so the code under
    // test has to recognise this layout by itself.
    sock_addr a{};
    unsigned char *raw = reinterpret_cast<unsigned char *>(&a);
    raw[0] = len;
    raw[1] = family;
    raw[2] = 0x1f; // port 8080
    raw[3] = 0x90;
    // Any other family, such as the 31 used below, leaves the address bytes zero.
    if (family == 30) inet_pton(AF_INET6, text, raw + 8);
    if (family == 2) inet_pton(AF_INET, text, raw + 4);
    return a;
}

// Lets unique_ptr release the server with server_free on every way out of a test.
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

// A relay accept hands over the stack's layout; both layouts of one address
// give the same text, and share the cache entry.
TEST(InetNtopCache, TextOfTheStacksOwnLayout) {
    std::unique_ptr<server, ServerDeleter> srv(server_init());
    struct Row {
        sock_addr addr;
        const char *text;
        const char *why;
    } rows[] = {
        {stack_layout(28, 30, "fd00:7461:726e::2"), "fd00:7461:726e::2", "IPv6, the relay's own"},
        {stack_layout(28, 30, "::ffff:10.0.0.1"), "::ffff:10.0.0.1", "IPv6 holding IPv4"},
        {stack_layout(16, 2, "192.0.2.7"), "192.0.2.7", "IPv4"},
        {v6("fd00:7461:726e::2"), "fd00:7461:726e::2", "the host layout of the same address"},
        {stack_layout(8, 30, "fd00::1"), "", "a length too short for an IPv6 address"},
        {stack_layout(28, 31, "fd00::1"), "", "another family"},
    };
    // All rows use one server, so each lookup meets the entry left by earlier ones. The two
    // rejected addresses at the end must give an empty text and not the one still cached.
    for (const Row &r : rows) EXPECT_EQ(r.text, lookup(srv.get(), r.addr)) << r.why;
}

// Looks inside the cache: every miss in this test lands in entry 0, and a hit returns that entry's
// text without formatting the address again.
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
    // Four threads with different addresses compete for the same entry, so one thread's refill can
    // fall between another's check and its copy. Each must still get its own address.
    std::unique_ptr<server, ServerDeleter> srv(server_init());
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the totals are read after the joins, so no lock is
    // needed.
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

// IPv6 clients are compared by their first 64 bits, IPv4 ones by the full address. Mapped
// addresses have to be treated as IPv4 first: their first 64 bits are all zero, which would
// otherwise put every one of them into a single share together with ::1.
TEST(ClientShare, OneIPv4AddressOrOneIPv6Slash64IsOneClient) {
    struct Row {
        const char *why;
        sock_addr a, b;
        bool same;
    } rows[] = {
        {"the same IPv4 address", v4("192.0.2.7"), v4("192.0.2.7"), true},
        {"neighbouring IPv4 addresses", v4("192.0.2.7"), v4("192.0.2.8"), false},
        {"two addresses of one /64", v6("2001:db8:1:2::77"), v6("2001:db8:1:2:ffff:1:2:3"), true},
        {"neighbouring /64s", v6("2001:db8:1:2::77"), v6("2001:db8:1:3::77"), false},
        {"an IPv4-mapped address and its IPv4 address", v6("::ffff:192.0.2.7"), v4("192.0.2.7"), true},
        {"two IPv4-mapped addresses, though both lie in ::/64", v6("::ffff:192.0.2.7"), v6("::ffff:192.0.2.8"),
         false},
        {"an IPv4-mapped address and the loopback of the same /64", v6("::ffff:192.0.2.7"), v6("::1"), false},
        {"the stack's own layout and the host's",
         stack_layout(28, 30, "2001:db8:1:2::9"), v6("2001:db8:1:2::77"), true},
    };
    for (const Row &row : rows) {
        client_share a = client_share_of(&row.a), b = client_share_of(&row.b);
        // Asked in both directions, because the answer must not depend on the order of the
        // arguments.
        EXPECT_EQ(client_share_equal(&a, &b) != 0, row.same) << row.why;
        EXPECT_EQ(client_share_equal(&b, &a) != 0, row.same) << row.why;
    }
    // The family is 0 here. Such a share is not even equal to itself, so unknown addresses are
    // never counted together as one client.
    sock_addr unknown{};
    client_share none = client_share_of(&unknown);
    EXPECT_FALSE(client_share_equal(&none, &none)) << "an address of no known family is no client's";

    struct Text {
        sock_addr a;
        const char *text;
    } texts[] = {
        {v4("192.0.2.7"), "192.0.2.7"},
        {v6("2001:db8:1:2:ffff:1:2:3"), "2001:db8:1:2::/64"},
        {v6("::ffff:192.0.2.7"), "192.0.2.7"},
        {unknown, ""},
    };
    for (const Text &t : texts) {
        client_share s = client_share_of(&t.a);
        // The longest IPv6 text takes 46 bytes with its NUL, and "/64" adds three, so 64 bytes are
        // enough.
        char out[64];
        client_share_text(&s, out, sizeof(out));
        EXPECT_STREQ(out, t.text);
    }
}
