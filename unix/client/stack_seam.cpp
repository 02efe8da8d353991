// The tunnel's seam to the TCP/IP stack: start-up, the interface address,
// packets in (to the IPv6 input queue) and out (the output hook), and link
// down. Only stack headers here: the host's network headers must not meet
// the stack's own socket-address records in one translation unit.
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/errno.h"  // the stack's error numbers, which the hook answers in
#include "ovtcpip/sys/mbuf.h"
#include "unix/client/client.h"

namespace {

int output_hook(ovtcpip::mbuf* chain) {
  return qn_protocol_enqueue(chain) == QN_OUTPUT_FULL ? EQFULL : 0;
}

// A run of received packets handled by the stack's input thread answers with
// a run of acknowledgements: the writer is woken for them once they fill a
// record or the run ends, as for the reader's own receive pass.
void output_release() { qn_send_list_release_wakeups(qn_send_list()); }

}  // namespace

void qn_stack_start(void) {
  ovtcpip::tcpip_module_init(nullptr);
  ovtcpip::ovtcpip_set_qn_output(output_hook);
  ovtcpip::ovtcpip_set_qn_output_marks(qn_send_list_hold_wakeups, output_release);
}

int qn_stack_set_address(int family, const uint8_t* address) {
  if (family == ovtcpip::AF_INET6) {
    ovtcpip::sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof(sin6);
    sin6.sin6_family = ovtcpip::AF_INET6;
    std::memcpy(sin6.sin6_addr.s6_addr, address, 16);
    return ovtcpip::ovtcpip_set_if_ipaddr(reinterpret_cast<ovtcpip::sockaddr*>(&sin6), sizeof(sin6), 1);
  }
  ovtcpip::sockaddr_in sin{};
  sin.sin_len = sizeof(sin);
  sin.sin_family = 2;
  std::memcpy(&sin.sin_addr, address, 4);
  return ovtcpip::ovtcpip_set_if_ipaddr(reinterpret_cast<ovtcpip::sockaddr*>(&sin), sizeof(sin), 1);
}

void qn_stack_input(const uint8_t* packet, int length) {
  if (length <= 0) return;
  ovtcpip::mbuf* m =
      ovtcpip::m_devget(reinterpret_cast<const char*>(packet), length, 0, ovtcpip::tun0_ifp, nullptr);
  if (m == nullptr) return;  // out of packet buffers: a loss, as on a real link
  ovtcpip::netisr_dispatch(ovtcpip::NETISR_IPV6, m);
}

void qn_stack_input_hold(void) { ovtcpip::netisr_hold_dispatch(); }

void qn_stack_input_release(void) { ovtcpip::netisr_release_dispatch(); }

void qn_stack_output_gathering(int on) { ovtcpip::ovtcpip_set_qn_output_gathering(on); }

void qn_stack_if_down(void) { ovtcpip::ovtcpip_if_down(); }

int qn_stack_copy_chain(void* chain, uint8_t* out, int size) {
  return ovtcpip::ovtcpip_mbuf2buff(static_cast<ovtcpip::mbuf*>(chain), reinterpret_cast<char*>(out), size);
}

int qn_stack_chain_kept(void* chain) {
  return (static_cast<ovtcpip::mbuf*>(chain)->m_flags & ovtcpip::M_SENDERKEEPS) != 0;
}

void qn_stack_output_room(void) { ovtcpip::ovtcpip_qn_output_room(); }
