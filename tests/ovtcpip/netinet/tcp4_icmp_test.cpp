// ICMPv4 errors into TCP connections over IPv4: the peer 192.0.2.2 opens a
// connection to the stack at 192.0.2.1, the stack sends data, and an ICMP
// error quoting one of its segments arrives through IPv4 input. Only a quote
// of unacknowledged data acts; what it does depends on the kind of error.

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <thread>

#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/tcp_hostcache.h"
#include "ovtcpip/netinet/tcp_fsm.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/tunables.h"
#include "tests/ovtcpip/netinet/ip4_test_util.h"

namespace {

using namespace ip4_test;
using ip6_test::get32;

// Runs TCP connections through the stack by feeding crafted datagrams to input() and reading the
// answers from sent4(); view() copies what the stack holds for a connection. tcp4() writes the
// peer's segments and icmp_error() the router's errors, whose quoted ports and sequence number
// decide which connection they reach and whether they count. The fixture keeps a listener on
// kPort, open() completes a handshake on it and returns the sequence number of the first data
// byte, from which rows count. Rows use fresh ports, so earlier connections stay out of the way.
constexpr uint16_t kPort = 80;

// One TCP segment from the peer, inside an IPv4 datagram.
Bytes tcp4(uint16_t sport, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& opts = {},
           const Bytes& data = {}) {
  Bytes t(20);
  put16(t, 0, sport);
  put16(t, 2, kPort);
  for (int i = 0; i < 4; i++) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t.insert(t.end(), opts.begin(), opts.end());
  // The data offset is the header length in 32-bit words, in the upper four bits, so it is taken
  // after the options and before the data. A 4-byte MSS option gives 24 / 4 = 6, stored as 0x60;
  // option lists have to be a multiple of 4 bytes long.
  t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
  t[13] = flags;
  put16(t, 14, 65535);
  t.insert(t.end(), data.begin(), data.end());
  // TCP's checksum also covers a pseudo-header of both addresses, the protocol and the TCP length.
  // Its words are summed first and passed to cksum as the starting value, while the checksum field
  // in t is still zero.
  Bytes pseudo(12);
  std::memcpy(&pseudo[0], &kPeer4.s_addr, 4);
  std::memcpy(&pseudo[4], &kLocal4.s_addr, 4);
  pseudo[9] = IPPROTO_TCP;
  put16(pseudo, 10, static_cast<uint16_t>(t.size()));
  uint32_t sum = 0;
  for (size_t i = 0; i < 12; i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  put16(t, 16, cksum(t, 0, t.size(), sum));
  return dgram({.proto = IPPROTO_TCP, .payload = t});
}

// An ICMP error from a router on the way, quoting the stack's segment
// (IPv4 header of total length quoted_len and the first 8 TCP bytes).
Bytes icmp_error(int type, int code, uint16_t nextmtu, uint16_t local_port, uint16_t peer_port,
                 uint32_t seq, uint16_t quoted_len) {
  Bytes quoted = dgram({.proto = IPPROTO_TCP, .payload = Bytes(8), .src = kLocal4, .dst = kPeer4});
  // Replaces the length of the 28-byte excerpt with that of the whole segment being quoted. For a
  // need-frag error without an MTU, this is the size from which the next plateau is looked up.
  put16(quoted, 2, quoted_len);
  put16(quoted, 20, local_port);
  put16(quoted, 22, peer_port);
  for (int i = 0; i < 4; i++) quoted[24 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  Bytes icmp(8);
  icmp[0] = static_cast<uint8_t>(type);
  icmp[1] = static_cast<uint8_t>(code);
  put16(icmp, 6, nextmtu);
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  put16(icmp, 2, cksum(icmp, 0, icmp.size()));
  return dgram({.proto = IPPROTO_ICMP, .payload = icmp, .src = doc4(254)});
}

// A copy of the fields the tests compare, readable without locks. The defaults stand for a
// connection that is gone or that has no tcpcb to read.
struct View {
  int state = -1;
  uint32_t maxseg = 0;
  int softerror = 0;
  uint32_t snd_una = 0;
};

// What the stack holds for the connection from peer_port (state -1: none).
View view(uint16_t peer_port, uint16_t local_port = kPort) {
  View v;
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp = in_pcblookup_hash(&tcbinfo, kPeer4, htons(peer_port), kLocal4, htons(local_port), 0);
  if (inp != nullptr) {
    INP_LOCK(inp);
    // In time-wait the PCB no longer points to a tcpcb, so its fields are not read and the state
    // stays -1.
    if (!(inp->vflag & INPV_TIMEWAIT) && intotcpcb(inp) != nullptr) {
      tcpcb* tp = intotcpcb(inp);
      v = {tp->t_state, tp->t_maxseg, tp->t_softerror, tp->snd_una};
    }
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  return v;
}

// tcp_delack_enabled, tcp_rexmit_min and tcp_msl are global to the stack, so SetUp saves them and
// TearDown restores them, after the sockets used under the changed values are closed.
class Tcp4Icmp : public Ip4Test {
 protected:
  void SetUp() override {
    Ip4Test::SetUp();
    saved_delack_ = tcp_delack_enabled;
    saved_rexmit_min_ = tcp_rexmit_min;
    saved_msl_ = tcp_msl;
    tcp_delack_enabled = 0;
    tcp_rexmit_min = 60000;  // no retransmission in the middle of a row
    // Lets time-wait entries run out at once, which the drain loop in TearDown counts on.
    tcp_msl = 0;
    int error = 0;
    listen_fd_ = ovtcpip_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &error);
    ASSERT_GE(listen_fd_, 0) << error;
    sockaddr_in a{};
    a.sin_len = sizeof(a);
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ASSERT_EQ(ovtcpip_bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a), &error), 0);
    ASSERT_EQ(ovtcpip_listen(listen_fd_, 8, &error), 0) << error;
    ASSERT_EQ(ovtcpip_set_async(listen_fd_, &error), 0) << error;
  }
  void TearDown() override {
    int error = 0;
    for (int fd : fds_) {
      // Linger on with a time of 0 makes close abort the connection with a reset instead of a FIN
      // exchange.
      linger l{1, 0};
      ovtcpip_setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l), &error);
      ovtcpip_close(fd, &error);
    }
    if (listen_fd_ >= 0) ovtcpip_close(listen_fd_, &error);
    // Expires time-wait entries until the queue is empty, giving up after 200 rounds of 2 ms. The
    // table lock is dropped before the sleep so that others can take it.
    for (int i = 0; i < 200; i++) {
      INP_INFO_WLOCK(&tcbinfo);
      tcp_timer_2msl_tw(0);
      const int left = tcp_timer_twq_length();
      INP_INFO_WUNLOCK(&tcbinfo);
      if (left == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tcp_hc_purge(reinterpret_cast<void*>(1));
    tcp_delack_enabled = saved_delack_;
    tcp_rexmit_min = saved_rexmit_min_;
    tcp_msl = saved_msl_;
    Ip4Test::TearDown();
  }

  // Handshake from sport with MSS 1460 offered (or syn_opts); the stack's
  // first sequence number after its SYN, or 0 on failure.
  uint32_t open(uint16_t sport, const Bytes& syn_opts = {2, 4, 0x05, 0xb4}) {
    sent().clear();
    // The peer's SYN uses sequence number 1000 and takes up one, so its ACK is sent from 1001; for
    // the same reason the stack's data starts at iss + 1.
    input(tcp4(sport, 1000, 0, TH_SYN, syn_opts));
    const std::vector<Bytes> out = sent4();
    EXPECT_EQ(out.size(), 1u) << "one SYN-ACK over IPv4";
    if (out.empty()) return 0;
    const Bytes& synack = out[0];
    const int h = hlen_of(synack);
    EXPECT_EQ(synack[h + 13], TH_SYN | TH_ACK);
    EXPECT_EQ(cksum(synack, 0, static_cast<size_t>(h)), 0) << "header checksum";
    const uint32_t iss = get32(synack, static_cast<size_t>(h + 4));
    input(tcp4(sport, 1001, iss + 1, TH_ACK));
    int error = 0;
    const int fd = ovtcpip_accept(listen_fd_, nullptr, nullptr, &error);
    EXPECT_GE(fd, 0) << error;
    if (fd < 0) return 0;
    fds_.push_back(fd);
    ovtcpip_set_async(fd, &error);
    sent().clear();
    return iss + 1;
  }

  int listen_fd_ = -1;
  std::vector<int> fds_;
  int saved_delack_ = 0;
  int saved_rexmit_min_ = 0;
  int saved_msl_ = 0;
};

// The segment size over IPv4: the peer's offer bounded by 1500 less 40; a
// SYN without the option is taken to accept 536 bytes, no more.
TEST_F(Tcp4Icmp, SegmentSizeFollowsTheOfferOr536WithoutOne) {
  struct Row {
    const char* why;
    Bytes syn_opts;
    uint32_t maxseg;
  };
  // An MSS option is kind 2, length 4 and a 16-bit value: 0x05b4 is 1460, 0x03e8 is 1000. The
  // first equals the limit of 1500 - 40.
  const Row rows[] = {
      {"MSS 1460 offered", {2, 4, 0x05, 0xb4}, 1460},
      {"MSS 1000 offered", {2, 4, 0x03, 0xe8}, 1000},
      {"no MSS option", {}, 536},
  };
  uint16_t sport = 50500;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ++sport;
    ASSERT_NE(open(sport, r.syn_opts), 0u);
    EXPECT_EQ(view(sport).maxseg, r.maxseg);
  }
}

TEST_F(Tcp4Icmp, ErrorsActOnlyOnUnacknowledgedDataAndByTheirKind) {
  struct Row {
    const char* reason;
    int type, code;
    uint16_t nextmtu;
    int64_t seq_from_una;  // quoted sequence relative to snd_una (3000 bytes are in flight)
    uint32_t maxseg;       // segment size afterwards
    int softerror;
    int state;
  };
  // Segment sizes are the MTU less 40 bytes of headers: 1000 gives 960, and with no MTU the
  // plateau below 1500 is 1492, giving 1452. A quote counts from snd_una up to the last byte sent,
  // so offsets 0 and 1460 act, while -1 is already acknowledged and 3000 is the first byte past
  // the flight. Rows that change nothing expect the initial 1460 and no soft error.
  const Row rows[] = {
      {"need-frag with a next-hop MTU", ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 1000, 0, 960, 0,
       TCPS_ESTABLISHED},
      {"need-frag quoting the middle of the flight", ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 1000,
       1460, 960, 0, TCPS_ESTABLISHED},
      {"need-frag without an MTU: the plateau below 1500", ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 0,
       0, 1452, 0, TCPS_ESTABLISHED},
      {"need-frag with an absurdly small MTU: the default, beyond the link, is not kept",
       ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 100, 0, 1460, 0, TCPS_ESTABLISHED},
      {"need-frag quoting acknowledged data", ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 1000, -1, 1460,
       0, TCPS_ESTABLISHED},
      {"need-frag quoting data never sent", ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 1000, 3000, 1460,
       0, TCPS_ESTABLISHED},
      {"host unreachable leaves an established connection alone", ICMP_UNREACH, ICMP_UNREACH_HOST,
       0, 0, 1460, 0, TCPS_ESTABLISHED},
      {"parameter problem is kept as the soft error", ICMP_PARAMPROB, 0, 0, 0, 1460, ENOPROTOOPT,
       TCPS_ESTABLISHED},
      {"port unreachable only ends connections still in SYN-SENT", ICMP_UNREACH, ICMP_UNREACH_PORT,
       0, 0, 1460, 0, TCPS_ESTABLISHED},
      {"parameter problem quoting acknowledged data", ICMP_PARAMPROB, 0, 0, -1, 1460, 0,
       TCPS_ESTABLISHED},
  };
  uint16_t sport = 42000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    tcp_hc_purge(reinterpret_cast<void*>(1));  // what the last row taught it
    const uint32_t una = open(sport);
    ASSERT_NE(una, 0u);
    ASSERT_EQ(view(sport).maxseg, 1460u) << "the peer's MSS, below 1500 less 40";
    int error = 0;
    const Bytes data = pattern(3000);
    ASSERT_EQ(ovtcpip_send(fds_.back(), data.data(), data.size(), 0, &error), 3000) << error;
    sent().clear();
    // A negative offset becomes a large unsigned one and wraps: adding 0xffffffff gives una - 1.
    // The quoted length of 1500 is a full segment, 1460 + 40.
    input(icmp_error(r.type, r.code, r.nextmtu, kPort, sport,
                     una + static_cast<uint32_t>(r.seq_from_una), 1500));
    const View v = view(sport);
    EXPECT_EQ(v.state, r.state);
    EXPECT_EQ(v.maxseg, r.maxseg);
    EXPECT_EQ(v.softerror, r.softerror);
    if (r.maxseg < 1460) {
      const std::vector<Bytes> out = sent4();
      ASSERT_FALSE(out.empty()) << "the flight is sent again in smaller segments";
      // Sequence number at 20 + 4: resending starts from the oldest unacknowledged byte, wherever
      // in the flight the quote lay.
      EXPECT_EQ(get32(out[0], 24), una);
      EXPECT_LE(out[0].size(), 40u + r.maxseg);
    }
    sport++;
  }
}

// An active open over IPv4 that a router or the peer's host answers with a
// hard error ends at once with that error, when the quote is our SYN.
TEST_F(Tcp4Icmp, HardErrorsEndAnActiveOpen) {
  struct Row {
    const char* reason;
    int type, code;
    int64_t seq_from_iss;
    int so_error;  // 0: the open goes on (still in SYN-SENT)
  };
  // The SYN occupies sequence number iss, the one number in flight, so a quote of iss is ours and
  // iss + 1000 is not.
  const Row rows[] = {
      {"port unreachable", ICMP_UNREACH, ICMP_UNREACH_PORT, 0, ECONNREFUSED},
      {"administratively prohibited", ICMP_UNREACH, 13, 0, ECONNREFUSED},
      {"time exceeded in transit", ICMP_TIMXCEED, 0, 0, EHOSTUNREACH},
      {"port unreachable quoting another sequence number", ICMP_UNREACH, ICMP_UNREACH_PORT, 1000,
       0},
  };
  uint16_t peer_port = 9000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    int error = 0;
    const int fd = ovtcpip_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &error);
    ASSERT_GE(fd, 0) << error;
    fds_.push_back(fd);
    ASSERT_EQ(ovtcpip_set_async(fd, &error), 0) << error;
    sockaddr_in to{};
    to.sin_len = sizeof(to);
    to.sin_family = AF_INET;
    to.sin_port = htons(peer_port);
    to.sin_addr = kPeer4;
    sent().clear();
    ovtcpip_connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to), &error);
    const std::vector<Bytes> out = sent4();
    ASSERT_EQ(out.size(), 1u) << "the SYN, over IPv4";
    EXPECT_EQ(std::memcmp(&out[0][12], &kLocal4.s_addr, 4), 0) << "from tun0's address";
    const int h = hlen_of(out[0]);
    ASSERT_EQ(out[0][h + 13], TH_SYN);
    // No bind was made, so the stack chose the local port; the SYN is where the test learns it and
    // iss for the quote.
    const uint16_t local_port = get16(out[0], static_cast<size_t>(h));
    const uint32_t iss = get32(out[0], static_cast<size_t>(h + 4));
    ASSERT_EQ(view(peer_port, local_port).state, TCPS_SYN_SENT);
    input(icmp_error(r.type, r.code, 0, local_port, peer_port,
                     iss + static_cast<uint32_t>(r.seq_from_iss), 60));
    const View v = view(peer_port, local_port);
    if (r.so_error == 0) {
      EXPECT_EQ(v.state, TCPS_SYN_SENT);
    } else {
      EXPECT_EQ(v.state, -1) << "the connection is gone";
      char byte;
      EXPECT_EQ(ovtcpip_recvfrom(fd, &byte, 1, 0, nullptr, nullptr, &error), -1);
      EXPECT_EQ(error, r.so_error) << "the socket reports the error";
    }
    peer_port++;
  }
}

}  // namespace

namespace {

// IP-level options set on a TCP socket shape its segments.
TEST_F(Tcp4Icmp, IpLevelOptionsReachTheSegments) {
  int error = 0;
  const int fd = ovtcpip_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &error);
  ASSERT_GE(fd, 0) << error;
  fds_.push_back(fd);
  ASSERT_EQ(ovtcpip_set_async(fd, &error), 0) << error;
  // Both options are set before connecting, so the first segment out, the SYN, already has to
  // carry them.
  const int ttl = 33;
  const int tos = 0x10;
  ASSERT_EQ(ovtcpip_setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl), &error), 0) << error;
  ASSERT_EQ(ovtcpip_setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos), &error), 0) << error;
  sockaddr_in to{};
  to.sin_len = sizeof(to);
  to.sin_family = AF_INET;
  to.sin_port = htons(9100);
  to.sin_addr = kPeer4;
  sent().clear();
  ovtcpip_connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to), &error);
  const std::vector<Bytes> out = sent4();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][8], ttl);
  EXPECT_EQ(out[0][1], tos);
}

}  // namespace
