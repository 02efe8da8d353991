// Destination options headers: their options are processed as a hop-by-hop
// header's are (unknown options act by the two high bits of their type), then
// the header is stepped over. Runs on the IPv6 input thread.

#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"

namespace ovtcpip {

int dest6_input(mbuf** mp, int* offp, int) {
  mbuf* m = *mp;
  const int off = *offp;
  if (!ip6_first_mbuf_holds(m, off + static_cast<int>(sizeof(ip6_dest)))) {
    m_freem(m);
    return IPPROTO_DONE;
  }
  const int dstoptlen = (mtod(m, uint8_t*)[off + 1] + 1) << 3;
  if (!ip6_first_mbuf_holds(m, off + dstoptlen)) {
    m_freem(m);
    return IPPROTO_DONE;
  }
  uint8_t* dstopts = mtod(m, uint8_t*) + off;
  const int nxt = dstopts[0];
  const int first_opt = static_cast<int>(sizeof(ip6_dest));
  if (ip6_process_options(m, dstopts + first_opt, dstoptlen - first_opt, off + first_opt, nullptr,
                          nullptr) != 0)
    return IPPROTO_DONE;  // consumed
  *offp = off + dstoptlen;
  return nxt;
}

}  // namespace ovtcpip
