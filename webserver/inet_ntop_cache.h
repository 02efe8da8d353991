#pragma once
// Text of client addresses, for logs and authentication: a four-entry cache
// shared by the accept path and the connection threads.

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
