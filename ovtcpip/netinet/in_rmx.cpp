// The IPv4 routing table's own operations: additions that mark broadcast,
// local and multicast routes, lookups that clear a pending expiry, and the
// close operation that marks unused cloned host routes for expiry. The table
// stays empty in this system, so none of them ever sees an entry.

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/radix.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/sys/callout.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

namespace {

constexpr unsigned long RTPRF_OURS = RTF_PROTO3;  // marked for expiry by in_clsroute
constexpr unsigned long rtq_reallyold = 60 * 60;  // seconds an unused cloned route lives

callout rtq_timer;  // the expiry walk; initialised, never started

// Head locked. Marking broadcast and local host routes here spares output
// and input a broadcast test for the common case.
radix_node* in_addroute(void* v_arg, void* n_arg, radix_node_head* head, radix_node treenodes[]) {
  auto* rt = reinterpret_cast<rtentry*>(treenodes);
  const sockaddr_in* sin = satosin(rt_key(rt));
  if (rt->rt_flags & RTF_HOST) {
    if (in_broadcast(sin->sin_addr, rt->rt_ifp))
      rt->rt_flags |= RTF_BROADCAST;
    else if (rt->rt_ifa != nullptr && satosin(rt->rt_ifa->ifa_addr)->sin_addr.s_addr == sin->sin_addr.s_addr)
      rt->rt_flags |= RTF_LOCAL;
  }
  if (IN_MULTICAST(ntohl(sin->sin_addr.s_addr))) rt->rt_flags |= RTF_MULTICAST;
  if (rt->rt_rmx.rmx_mtu == 0 && rt->rt_ifp != nullptr) rt->rt_rmx.rmx_mtu = rt->rt_ifp->if_mtu;
  return rn_addroute(v_arg, n_arg, head, treenodes);
}

radix_node* in_matroute(void* v_arg, radix_node_head* head) {
  radix_node* rn = rn_match(v_arg, head);
  auto* rt = reinterpret_cast<rtentry*>(rn);
  if (rt != nullptr && rt->rt_refcnt == 0 && (rt->rt_flags & RTPRF_OURS) != 0) {
    // First new reference: the route is in use again.
    rt->rt_flags &= ~RTPRF_OURS;
    rt->rt_rmx.rmx_expire = 0;
  }
  return rn;
}

// Entry locked; its last reference has gone.
void in_clsroute(radix_node* rn, radix_node_head*) {
  auto* rt = reinterpret_cast<rtentry*>(rn);
  if ((rt->rt_flags & RTF_UP) == 0) return;
  if ((rt->rt_flags & (RTF_LLINFO | RTF_HOST)) != RTF_HOST) return;
  if ((rt->rt_flags & (RTF_WASCLONED | RTPRF_OURS)) != RTF_WASCLONED) return;
  timeval now;
  getmicrouptime(&now);
  rt->rt_flags |= RTPRF_OURS;
  rt->rt_rmx.rmx_expire = static_cast<unsigned long>(now.tv_sec) + rtq_reallyold;
}

}  // namespace

int in_inithead(void** head, int off) {
  if (!rn_inithead(head, off)) return 0;
  if (head != reinterpret_cast<void**>(&rt_tables[AF_INET])) return 1;  // only the IPv4 table
  auto* rnh = static_cast<radix_node_head*>(*head);
  rnh->rnh_addaddr = in_addroute;
  rnh->rnh_matchaddr = in_matroute;
  rnh->rnh_close = in_clsroute;
  callout_init(&rtq_timer, 1);
  return 1;
}

}  // namespace ovtcpip
