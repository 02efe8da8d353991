#include "webserver/inet_ntop_cache.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "webserver/base.h"

namespace {

// The accept path and the connection threads share the cache; every
// lookup-or-fill holds this lock and hands out a copy of the text.
std::mutex inet_ntop_cache_lock;

// The stack's own socket addresses (what a relay accept hands over) have the
// BSD layout: a length byte, a one-byte family (2 IPv4, 30 IPv6), the port,
// then the address at byte 4 (IPv4) or byte 8 (IPv6, after the flow label).
// The host's family is a 16-bit word whose second byte is 0 for IPv4 and
// IPv6, so the two layouts cannot be taken for each other.
constexpr unsigned char STACK_AF_INET = 2;
constexpr unsigned char STACK_AF_INET6 = 30;

// The host family and address bytes of addr, in either layout; false for
// anything else.
bool address_bytes(const sock_addr *addr, int *family, const void **bytes, size_t *len) {
    if (addr->plain.sa_family == AF_INET) {
        *family = AF_INET;
        *bytes = &addr->ipv4.sin_addr;
        *len = 4;
        return true;
    }
    if (addr->plain.sa_family == AF_INET6) {
        *family = AF_INET6;
        *bytes = &addr->ipv6.sin6_addr;
        *len = 16;
        return true;
    }
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(addr);
    const unsigned char sa_len = raw[0], sa_family = raw[1];
    if (sa_family == STACK_AF_INET && sa_len >= 8) {
        *family = AF_INET;
        *bytes = raw + 4;
        *len = 4;
        return true;
    }
    if (sa_family == STACK_AF_INET6 && sa_len >= 24) {
        *family = AF_INET6;
        *bytes = raw + 8;
        *len = 16;
        return true;
    }
    return false;
}

} // namespace

buffer *inet_ntop_cache_get_ip(server *srv, const sock_addr *addr) {
    buffer *out = buffer_init();
    if (!srv || !addr) {
        buffer_copy_string_len(out, "", 0);
        return out;
    }

    int family;
    const void *bytes;
    size_t len;
    if (!address_bytes(addr, &family, &bytes, &len)) {
        buffer_copy_string_len(out, "", 0);
        return out;
    }

    std::lock_guard<std::mutex> guard(inet_ntop_cache_lock);
    for (int i = 0; i < INET_NTOP_CACHE_MAX; i++) {
        const inet_ntop_cache_entry *e = &srv->inet_ntop_cache[i];
        if (e->ts != 0 && e->family == family && memcmp(e->addr, bytes, len) == 0) {
            buffer_copy_string(out, e->text);
            return out;
        }
    }

    // A miss always refills entry 0.
    inet_ntop_cache_entry *e = &srv->inet_ntop_cache[0];
    if (!inet_ntop(family, bytes, e->text, sizeof(e->text))) {
        e->ts = 0;
        buffer_copy_string_len(out, "", 0);
        return out;
    }
    e->family = family;
    memset(e->addr, 0, sizeof(e->addr));
    memcpy(e->addr, bytes, len);
    e->ts = srv->cur_ts;
    buffer_copy_string(out, e->text);
    return out;
}

client_share client_share_of(const sock_addr *addr) {
    client_share s{};
    int family;
    const void *bytes;
    size_t len;
    if (addr == nullptr || !address_bytes(addr, &family, &bytes, &len)) return s;
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (family == AF_INET6 && memcmp(b, mapped, sizeof(mapped)) == 0) {
        family = AF_INET;
        b += 12;
        len = 4;
    }
    s.family = family;
    memcpy(s.bytes, b, family == AF_INET ? 4 : 8);
    return s;
}

int client_share_equal(const client_share *a, const client_share *b) {
    return a->family != 0 && a->family == b->family && memcmp(a->bytes, b->bytes, sizeof(a->bytes)) == 0;
}

void client_share_text(const client_share *s, char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    char text[INET6_ADDRSTRLEN];
    if (s->family == AF_INET) {
        if (inet_ntop(AF_INET, s->bytes, text, sizeof(text)) != nullptr) snprintf(out, size, "%s", text);
    } else if (s->family == AF_INET6) {
        unsigned char full[16] = {};
        memcpy(full, s->bytes, 8);
        if (inet_ntop(AF_INET6, full, text, sizeof(text)) != nullptr) snprintf(out, size, "%s/64", text);
    }
}
