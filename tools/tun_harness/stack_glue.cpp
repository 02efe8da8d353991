// Only stack headers here: the host's network headers must not meet the
// stack's own sockaddr and in6_addr records in one translation unit.
#include "tools/tun_harness/stack_glue.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/netisr.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"

namespace tun_harness::stack_glue {

namespace {

// Held shared for the whole of every call of `sink`, and exclusively to
// replace it: once set_output returns, no call of the old sink is running, so
// whatever it captured (a pump, a test's buffers) may go away.
//
// The stack's threads are never stopped and may send while the process exits,
// so what the output hook and the marks reach is never destroyed.
std::shared_mutex& sink_lock = *new std::shared_mutex;
packet_sink& sink = *new packet_sink;
std::atomic<std::uint64_t> too_big{0};
std::atomic<bool> ipv4_input{false};
std::atomic<bool> ethernet_mode{false};

// Output waits here, in the order the stack sent it, while the sending thread
// holds it (the stack marks what one call or one input run sends) or another
// thread is writing. A thread that holds nothing, or releases its last hold,
// writes everything waiting, unless another thread is at it, which then
// writes its packets too: so the sink is called without the stack's locks
// where the stack allows it, packets leave in order, and a writer never waits
// for another.
std::mutex& pending_lock = *new std::mutex;
auto& pending = *new std::vector<std::vector<std::uint8_t>>;  // under pending_lock
std::atomic<bool> writing{false};                             // one thread writes at a time
thread_local int output_held = 0;

bool nothing_pending() {
  std::lock_guard<std::mutex> guard(pending_lock);
  return pending.empty();
}

void write_pending() {
  std::vector<std::vector<std::uint8_t>> batch;
  do {
    if (writing.exchange(true, std::memory_order_acquire)) return;  // that writer writes ours as well
    for (;;) {
      // Taken before the batch, so that set_output cannot come between: a
      // batch goes to the sink it was queued for, or nowhere.
      std::shared_lock<std::shared_mutex> lock(sink_lock);
      {
        std::lock_guard<std::mutex> guard(pending_lock);
        batch.swap(pending);
      }
      if (batch.empty()) break;
      for (const auto& p : batch)
        if (sink) sink(std::span<const std::uint8_t>(p.data(), p.size()));
      batch.clear();
    }
    writing.store(false, std::memory_order_release);
    // A packet queued after the last look, whose sender found us writing.
  } while (!nothing_pending());
}

void hold_output() { output_held++; }

void release_output() {
  if (output_held > 0 && --output_held == 0) write_pending();
}

// tun0's output hook: runs on the sending thread, which may hold stack locks.
int output_hook(ovtcpip::mbuf* chain) {
  int len = 0;
  for (ovtcpip::mbuf* m = chain; m != nullptr; m = m->m_next) len += m->m_len;
  std::vector<std::uint8_t> buf(static_cast<size_t>(len > 0 ? len : 1));
  const int copied =
      ovtcpip::ovtcpip_mbuf2buff(chain, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()));
  if (copied != len) {
    too_big.fetch_add(1);
    return 0;
  }
  buf.resize(static_cast<size_t>(copied));
  {
    std::lock_guard<std::mutex> guard(pending_lock);
    pending.push_back(std::move(buf));
  }
  if (output_held == 0) write_pending();
  return 0;
}

}  // namespace

int start(const std::array<std::uint8_t, 16>& ipv6_address, bool ethernet) {
  // Any non-null mode selects the stack's Ethernet mode.
  static int ethernet_mode_tag = 1;
  ovtcpip::tcpip_module_init(ethernet ? &ethernet_mode_tag : nullptr);
  ethernet_mode.store(ethernet);
  ovtcpip::ovtcpip_set_qn_output(output_hook);
  ovtcpip::ovtcpip_set_qn_output_marks(hold_output, release_output);
  ovtcpip::sockaddr_in6 sin6{};
  sin6.sin6_len = sizeof(sin6);
  sin6.sin6_family = 30;  // AF_INET6 of the stack
  std::memcpy(sin6.sin6_addr.s6_addr, ipv6_address.data(), 16);
  return ovtcpip::ovtcpip_set_if_ipaddr(reinterpret_cast<ovtcpip::sockaddr*>(&sin6), sizeof(sin6), 1);
}

int add_ipv4(const std::array<std::uint8_t, 4>& ipv4_address) {
  ovtcpip::sockaddr_in sin{};
  sin.sin_len = sizeof(sin);
  sin.sin_family = ovtcpip::AF_INET;
  std::memcpy(&sin.sin_addr.s_addr, ipv4_address.data(), 4);
  if (ovtcpip::ovtcpip_set_if_ipaddr(reinterpret_cast<ovtcpip::sockaddr*>(&sin), sizeof(sin), 0) != 0)
    return -1;
  ipv4_input.store(true);
  return 0;
}

void set_output(packet_sink out) {
  std::unique_lock<std::shared_mutex> lock(sink_lock);
  sink = std::move(out);
  // What waits was sent to the old sink, which may be gone.
  std::lock_guard<std::mutex> guard(pending_lock);
  pending.clear();
}

// One Ethernet frame: the header comes off and the type picks the queue, as
// the tunnel does with frames in Ethernet mode.
void input_frame(std::span<const std::uint8_t> frame) {
  constexpr size_t kHdr = 14;
  if (frame.size() <= kHdr || frame.size() - kHdr > 65535) return;
  const int type = frame[12] << 8 | frame[13];
  int queue;
  switch (type) {
    case 0x0806:
      queue = ovtcpip::NETISR_ARP;
      break;
    case 0x0800:
      queue = ovtcpip::NETISR_IP;
      break;
    case 0x86dd:
      queue = ovtcpip::NETISR_IPV6;
      break;
    default:
      return;  // not a type the stack speaks
  }
  ovtcpip::mbuf* m = ovtcpip::m_devget(reinterpret_cast<const char*>(frame.data() + kHdr),
                                       static_cast<int>(frame.size() - kHdr), 0,
                                       ovtcpip::tun0_ifp, nullptr);
  if (m == nullptr) return;
  static const std::uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (std::memcmp(frame.data(), broadcast, 6) == 0)
    m->m_flags |= ovtcpip::M_BCAST;
  else if (frame[0] & 0x01)
    m->m_flags |= ovtcpip::M_MCAST;
  ovtcpip::netisr_dispatch(queue, m);
}

void input(std::span<const std::uint8_t> packet) {
  if (ethernet_mode.load()) {
    input_frame(packet);
    return;
  }
  if (packet.empty() || packet.size() > 65535) return;
  ovtcpip::mbuf* m = ovtcpip::m_devget(reinterpret_cast<const char*>(packet.data()),
                                       static_cast<int>(packet.size()), 0, ovtcpip::tun0_ifp, nullptr);
  if (m == nullptr) return;  // out of packet buffers: a loss, as on a real link
  // The product's tunnel hands every packet to the IPv6 queue, whose input
  // drops IPv4 as the wrong version. Tests that gave the stack an IPv4
  // address hand IPv4 to the otherwise dormant IPv4 queue instead, so that
  // Linux can exercise IPv4, ICMPv4 and UDP over IPv4 as a real peer.
  const bool v4 = (packet[0] >> 4) == 4 && ipv4_input.load();
  ovtcpip::netisr_dispatch(v4 ? ovtcpip::NETISR_IP : ovtcpip::NETISR_IPV6, m);
}

void link_down() { ovtcpip::ovtcpip_if_down(); }

std::uint64_t output_too_big() { return too_big.load(); }

}  // namespace tun_harness::stack_glue
