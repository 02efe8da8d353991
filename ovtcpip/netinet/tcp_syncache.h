// The SYN cache and SYN cookies: passive opens are answered from a compact
// entry, and only the ACK that completes the handshake creates the socket.
// Everything runs under the global TCP lock.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet/tcp_var.h"

namespace ovtcpip {

void syncache_init();
// 0: drop the segment; 1: consumed. Clears *sop.
int syncache_add(in_conninfo* inc, tcpopt* to, tcphdr* th, socket** sop, mbuf* m);
// 0: answer with a reset; 1: *sop holds the new socket (its PCB unlocked), or
// null when the segment was consumed.
int syncache_expand(in_conninfo* inc, tcphdr* th, socket** sop, mbuf* m);
void syncache_chkrst(in_conninfo* inc, tcphdr* th);
void syncache_badack(in_conninfo* inc);
void syncache_unreach(in_conninfo* inc, tcphdr* th);

}  // namespace ovtcpip
