// Routing headers. The stack is a host that never forwards: a routing header
// with no segment left only records where the packet has been and is stepped
// over, whatever its type; one that still names segments would make this node
// a router for its sender and is answered with a parameter problem. Runs on
// the IPv6 input thread.

#include <cstddef>

#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"

namespace ovtcpip {

int route6_input(mbuf** mp, int* offp, int) {
  mbuf* m = *mp;
  const int off = *offp;
  if (!ip6_first_mbuf_holds(m, off + static_cast<int>(sizeof(ip6_rthdr)))) {
    m_freem(m);
    return IPPROTO_DONE;
  }
  const auto* rh = reinterpret_cast<const ip6_rthdr*>(mtod(m, uint8_t*) + off);
  const int rhlen = (rh->ip6r_len + 1) << 3;
  // This node never forwards, so no routing type is one it can process:
  // with segments left the sender learns that it is the type that failed.
  if (rh->ip6r_segleft != 0) {
    ip6stat_inc(ip6stat.bad_options);
    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER,
                off + static_cast<int>(offsetof(ip6_rthdr, ip6r_type)));
    return IPPROTO_DONE;
  }
  if (m->m_pkthdr.len < off + rhlen) {
    ip6stat_inc(ip6stat.too_short);
    m_freem(m);
    return IPPROTO_DONE;
  }
  *offp = off + rhlen;
  return rh->ip6r_nxt;
}

}  // namespace ovtcpip
