// Only stack headers here (see ether_tun_stack.h).
#include "tests/ovtcpip/net/ether_tun_stack.h"

#include <cstring>

#include "ovtcpip/net/ethernet.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/if_ether.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "tools/tun_harness/stack_glue.h"

namespace ether_tun {

// Passes the test's plain byte arrays to the harness glue and the stack, and turns stack state
// back into standard types. start_stack must come first; it runs ip6_init only once the glue has
// started.
int start_stack(const std::array<std::uint8_t, 16>& ours6) {
  if (tun_harness::stack_glue::start(ours6, true) != 0) return -1;
  ovtcpip::ip6_init();
  return 0;
}

int add_ipv4(const std::array<std::uint8_t, 4>& ours4) {
  return tun_harness::stack_glue::add_ipv4(ours4);
}

std::array<std::uint8_t, 6> link_address() {
  std::array<std::uint8_t, 6> a{};
  // Without a link address the result stays six zero bytes.
  if (const std::uint8_t* p = ovtcpip::IF_LLADDR(ovtcpip::tun0_ifp)) std::memcpy(a.data(), p, 6);
  return a;
}

std::uint64_t arp_replies_sent() { return ovtcpip::stat_get(ovtcpip::arpstat.replies_sent); }

}  // namespace ether_tun
