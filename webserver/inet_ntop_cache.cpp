#include "webserver/inet_ntop_cache.h"

#include <arpa/inet.h>
#include <cstring>
#include <mutex>

#include "webserver/base.h"

namespace {

// The accept path and the connection threads share the cache; every
// lookup-or-fill holds this lock and hands out a copy of the text.
std::mutex inet_ntop_cache_lock;

} // namespace

buffer *inet_ntop_cache_get_ip(server *srv, const sock_addr *addr) {
    buffer *out = buffer_init();
    if (!srv || !addr) {
        buffer_copy_string_len(out, "", 0);
        return out;
    }

    int family = addr->plain.sa_family;
    const void *bytes;
    size_t len;
    if (family == AF_INET) {
        bytes = &addr->ipv4.sin_addr;
        len = 4;
    } else if (family == AF_INET6) {
        bytes = &addr->ipv6.sin6_addr;
        len = 16;
    } else {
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
