#pragma once
// Text of client addresses, for logs and authentication: a four-entry cache
// shared by the accept path and the connection threads.

#include <cstddef>
#include <ctime>

struct server;
struct buffer;
union sock_addr;

struct inet_ntop_cache_entry {
    int family;              // AF_INET or AF_INET6
    unsigned char addr[16];  // IPv4 in the first 4 bytes
    char text[47];           // INET6_ADDRSTRLEN-sized, NUL-terminated
    time_t ts;               // when filled; 0 = unused
};

enum { INET_NTOP_CACHE_MAX = 4 };

// A new buffer owned by the caller (buffer_free) holding the address text;
// the empty text for a family other than IPv4 and IPv6. The address may be in
// the host's layout or in the stack's own (length byte, family 2 or 30).
buffer *inet_ntop_cache_get_ip(server *srv, const sock_addr *addr);

// Client addresses that count as one client for every per-client share
// (connection slots, places among the held clients, the brake on password
// guessing): one IPv4 address, or one IPv6 /64, since a client may use any
// address of its prefix (an IPv4-mapped IPv6 address counts as its IPv4
// address). Either layout, as for inet_ntop_cache_get_ip.
struct client_share {
    int family;              // AF_INET, AF_INET6, or 0 when unknown
    unsigned char bytes[8];  // the IPv4 address, or the /64 prefix
};
client_share client_share_of(const sock_addr *addr);
int client_share_equal(const client_share *a, const client_share *b);
// The share's text: the IPv4 address, or the prefix as "2001:db8:1:2::/64";
// empty when unknown. NUL-terminated in out (at least 48 bytes).
void client_share_text(const client_share *s, char *out, size_t size);
