// The SYN cache and SYN cookies. Placeholder until the cache lands: SYNs are
// dropped and ACKs to listeners answered with a reset.

#include "ovtcpip/netinet/tcp_syncache.h"

#include "ovtcpip/sys/mbuf.h"

namespace ovtcpip {

void syncache_init() {}

int syncache_add(in_conninfo* inc, tcpopt* to, tcphdr* th, socket** sop, mbuf* m) {
  (void)inc;
  (void)to;
  (void)th;
  (void)m;
  *sop = nullptr;
  return 0;
}

int syncache_expand(in_conninfo* inc, tcphdr* th, socket** sop, mbuf* m) {
  (void)inc;
  (void)th;
  (void)m;
  *sop = nullptr;
  return 0;
}

void syncache_chkrst(in_conninfo* inc, tcphdr* th) {
  (void)inc;
  (void)th;
}

void syncache_badack(in_conninfo* inc) { (void)inc; }

void syncache_unreach(in_conninfo* inc, tcphdr* th) {
  (void)inc;
  (void)th;
}

}  // namespace ovtcpip
