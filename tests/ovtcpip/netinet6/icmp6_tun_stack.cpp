// Only stack headers here (see icmp6_tun_stack.h).
#include "tests/ovtcpip/netinet6/icmp6_tun_stack.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/net/if.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/sysproto.h"
#include "tools/tun_harness/stack_glue.h"

namespace icmp6_tun {

namespace {

// Starts from a zeroed structure, so port, flow info and scope id are 0. A caller with a
// link-local address must set the scope id itself, as raw_echo does from `zone`.
ovtcpip::sockaddr_in6 sin6_of(const std::array<std::uint8_t, 16>& a) {
  ovtcpip::sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = ovtcpip::AF_INET6;
  std::memcpy(s.sin6_addr.s6_addr, a.data(), 16);
  return s;
}

// Closes the stack descriptor when the exchange ends, however it ends.
struct stack_fd {
  // -1 means no descriptor: when opening the socket fails, the destructor has nothing to close.
  int fd = -1;
  ~stack_fd() {
    // The close error goes into this local and is dropped, so it cannot replace the code that
    // raw_echo is already returning.
    int error = 0;
    if (fd >= 0) ovtcpip::ovtcpip_close(fd, &error);
  }
};

}  // namespace

int start_stack(const std::array<std::uint8_t, 16>& ours) {
  // The IPv6 layer (scopes, input queue) must be up before tun0 gets its
  // address; ip6_init does nothing when start-up already ran it.
  ovtcpip::tcpip_module_init(nullptr);
  ovtcpip::ip6_init();
  // Whatever error the glue reports becomes -1, so callers learn only that the start failed.
  return tun_harness::stack_glue::start(ours) == 0 ? 0 : -1;
}

// Opens, filters and binds the socket, sends one request, then polls until the matching reply or
// the deadline. Each early return leaves the closing to `s`.
int raw_echo(const std::array<std::uint8_t, 16>& ours, const std::array<std::uint8_t, 16>& peer,
             std::uint16_t id, std::uint16_t seq, std::size_t datalen, int timeout_ms,
             std::uint32_t zone) {
  int error = 0;
  stack_fd s;
  s.fd = ovtcpip::ovtcpip_socket(ovtcpip::AF_INET6, ovtcpip::SOCK_RAW, ovtcpip::IPPROTO_ICMPV6,
                                 &error);
  if (s.fd < 0) return error;
  // Only the echo replies are of interest.
  ovtcpip::icmp6_filter filt;
  // Block everything first, then let one type through. In the other order the block would shut out
  // the echo reply too.
  ovtcpip::ICMP6_FILTER_SETBLOCKALL(&filt);
  ovtcpip::ICMP6_FILTER_SETPASS(ovtcpip::ICMP6_ECHO_REPLY, &filt);
  if (ovtcpip::ovtcpip_setsockopt(s.fd, ovtcpip::IPPROTO_ICMPV6, ovtcpip::ICMP6_FILTER, &filt,
                                  sizeof(filt), &error) != 0)
    return error;
  // Without routes the stack has a source only for a bound socket.
  ovtcpip::sockaddr_in6 self = sin6_of(ours);
  self.sin6_scope_id = zone;
  if (ovtcpip::ovtcpip_bind(s.fd, reinterpret_cast<const ovtcpip::sockaddr*>(&self), sizeof(self),
                            &error) != 0)
    return error;

  // Eight header bytes, then the data. Code and checksum (bytes 1 to 3) stay zero in this buffer.
  std::vector<std::uint8_t> msg(8 + datalen);
  msg[0] = ovtcpip::ICMP6_ECHO_REQUEST;
  // Identifier and sequence number go out in network byte order: id 0x7461 gives the bytes 0x74,
  // 0x61.
  msg[4] = static_cast<std::uint8_t>(id >> 8);
  msg[5] = static_cast<std::uint8_t>(id);
  msg[6] = static_cast<std::uint8_t>(seq >> 8);
  msg[7] = static_cast<std::uint8_t>(seq);
  // The data counts 0 to 255 and starts over, so a piece of a fragmented echo put back at the
  // wrong place shows in the comparison unless it moved by a multiple of 256.
  for (std::size_t i = 0; i < datalen; i++) msg[8 + i] = static_cast<std::uint8_t>(i);
  ovtcpip::sockaddr_in6 to = sin6_of(peer);
  to.sin6_scope_id = zone;
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::sendto_args a{s.fd, msg.data(), msg.size(), 0, &to, static_cast<int>(sizeof(to))};
  if (int e = ovtcpip::syscall_sendto(&td, &a); e != 0) return e;

  // The clock starts after the send and is read before each receive, so a time-out of 0 returns -1
  // without looking at the socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The 64 spare bytes let an overlong reply show its greater length instead of being cut to the
  // expected size.
  std::vector<std::uint8_t> buf(msg.size() + 64);
  while (std::chrono::steady_clock::now() < deadline) {
    ovtcpip::sockaddr_in6 from{};
    std::uint32_t fromlen = sizeof(from);
    // Must not block, or one receive could wait past the deadline.
    const int n = ovtcpip::ovtcpip_recvfrom(s.fd, buf.data(), buf.size(), ovtcpip::MSG_DONTWAIT,
                                            reinterpret_cast<ovtcpip::sockaddr*>(&from), &fromlen,
                                            &error);
    if (n < 0) {
      // An empty queue means try again in 10 ms; another error ends the exchange and is returned.
      if (error != EWOULDBLOCK) return error;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Compares from byte 4 on: identifier, sequence number and data. The checksum in bytes 2 and 3
    // differs between request and reply, so it is left out. With 56 data bytes the message is 64
    // long and 60 are compared. A message that does not match is dropped and the wait goes on.
    const bool match = static_cast<std::size_t>(n) == msg.size() &&
                       buf[0] == ovtcpip::ICMP6_ECHO_REPLY && buf[1] == 0 &&
                       std::memcmp(buf.data() + 4, msg.data() + 4, msg.size() - 4) == 0 &&
                       std::memcmp(from.sin6_addr.s6_addr, peer.data(), 16) == 0;
    if (match) return 0;
  }
  return -1;
}

int add_address(const std::array<std::uint8_t, 16>& address, int prefixlen) {
  ovtcpip::if_laddrreq req;
  // Cleared as a whole, so that request fields not set below reach in6_control as zero.
  std::memset(&req, 0, sizeof(req));
  std::memcpy(req.iflr_name, ovtcpip::tun0_ifp->if_xname, sizeof(req.iflr_name));
  const ovtcpip::sockaddr_in6 a = sin6_of(address);
  std::memcpy(&req.addr, &a, sizeof(a));
  req.prefixlen = static_cast<unsigned>(prefixlen);
  ovtcpip::call_context td = ovtcpip::call_context_new();
  return ovtcpip::in6_control(nullptr, ovtcpip::SIOCALIFADDR, &req, ovtcpip::tun0_ifp, &td);
}

// Reads through tun0_ifp, so the stack must have been started before.
std::uint32_t tun0_index() { return static_cast<std::uint32_t>(ovtcpip::tun0_ifp->if_index); }

// These counters run on from the start of the stack; a test has to compare two readings.
std::uint64_t echo_replies_sent() { return ovtcpip::icmp6stat.reflects.load(); }
std::uint64_t reassembled() { return ovtcpip::ip6stat_get(ovtcpip::ip6stat.reassembled); }
std::uint64_t fragments_sent() { return ovtcpip::ip6stat_get(ovtcpip::ip6stat.out_fragments); }
// out_hist is indexed by ICMPv6 message type.
std::uint64_t param_problems_sent() {
  return ovtcpip::icmp6stat.out_hist[ovtcpip::ICMP6_PARAM_PROB].load();
}

}  // namespace icmp6_tun
