// Fuzz target: a few packets from the tunnel through IPv6 input, one after
// the other, so that fragments of one input can meet and be reassembled.
//
// Input: records of a 2-byte length (network order) and that many bytes, at
// most eight; a length running past the end takes what is left. The stack is
// started once, tun0 holding fd00:7461:726e::1/64 and fe80::1/64; whatever it
// sends is dropped. Every packet is handled on the fuzzing thread, and the
// reassembly queues are emptied after each input, so an input always starts
// from the same state.

#include "ovtcpip/sys/errno.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ovtcpip/net/if.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet6/frag6.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/proc.h"

namespace {

constexpr int kMaxPackets = 8;

int drop_output(ovtcpip::mbuf*) { return 0; }

ovtcpip::sockaddr_in6 sin6_of(const uint8_t (&a)[16]) {
  ovtcpip::sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = ovtcpip::AF_INET6;
  std::memcpy(s.sin6_addr.s6_addr, a, 16);
  return s;
}

void start_stack() {
  ovtcpip::tcpip_module_init(nullptr);
  ovtcpip::ip6_init();
  ovtcpip::ovtcpip_set_qn_output(drop_output);
  static const uint8_t tunnel[16] = {0xfd, 0x00, 0x74, 0x61, 0x72, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ovtcpip::sockaddr_in6 s = sin6_of(tunnel);
  if (ovtcpip::ovtcpip_set_if_ipaddr(reinterpret_cast<ovtcpip::sockaddr*>(&s), sizeof(s), 1) != 0)
    __builtin_trap();
  static const uint8_t link_local[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ovtcpip::if_laddrreq req;
  std::memset(&req, 0, sizeof(req));
  std::memcpy(req.iflr_name, ovtcpip::tun0_ifp->if_xname, sizeof(req.iflr_name));
  s = sin6_of(link_local);
  std::memcpy(&req.addr, &s, sizeof(s));
  req.prefixlen = 64;
  ovtcpip::call_context td = ovtcpip::call_context_new();
  if (ovtcpip::in6_control(nullptr, ovtcpip::SIOCALIFADDR, &req, ovtcpip::tun0_ifp, &td) != 0)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_stack();
  return 0;
}

volatile unsigned empty_tcp = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int n = 0; n < kMaxPackets && size >= 2; n++) {
    size_t len = static_cast<size_t>(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (len > size) len = size;
    if (len > 0) {
      ovtcpip::mbuf* m = ovtcpip::m_devget(reinterpret_cast<const char*>(data), static_cast<int>(len),
                                           0, ovtcpip::tun0_ifp, nullptr);
      // The input queue's test for what it hands over at once reads the
      // same outside bytes first.
      if (m != nullptr && ovtcpip::tcp_bare_ack(m)) ++empty_tcp;
      if (m != nullptr) ovtcpip::ip6_input(m);
    }
    data += len;
    size -= len;
  }
  ovtcpip::frag6_drain();
  return 0;
}
