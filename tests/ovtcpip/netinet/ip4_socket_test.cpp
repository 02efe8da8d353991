// UDP sockets of both families and raw IPv4 sockets, driven through the
// socket layer with datagrams handed to IPv4 input and the tunnel output
// captured.

#include "ovtcpip/netinet/in_pcb.h"
#include "tests/ovtcpip/netinet/ip4_test_util.h"

namespace {

using namespace ip4_test;

// Checks which socket an IPv4 datagram reaches, which ones are dropped or answered with ICMP, and
// what the stack puts on the wire for a send. The input tests build a packet as bytes, pass it to
// input() and then poll the sockets without blocking. The output tests send through a Sock and
// parse the packets that sent4() picks out of the capture. That capture is shared and keeps
// growing, so sent().clear() has to come just before the step whose output is counted. Each Sock
// closes at the end of its scope, which frees its port for later blocks.
class Udp4 : public Ip4Test {};
// A separate empty class gives the raw socket tests their own suite, so the inherited
// SetUpTestSuite also runs for them.
class RawIp4 : public Ip4Test {};

// The port is taken in host order and swapped here. Port 0 leaves the choice to the stack when the
// address is bound.
sockaddr_in6 sin6_of(const in6_addr& a, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  s.sin6_addr = a;
  return s;
}

// The destination goes into both the IPv4 header and the UDP pseudo-header. If the two differed,
// the checksum would be wrong and the datagram would be dropped before any port lookup.
Bytes udp_dgram(uint16_t sport, uint16_t dport, const Bytes& data, in_addr dst = kLocal4) {
  Dgram d;
  d.proto = IPPROTO_UDP;
  d.dst = dst;
  d.payload = udp4(sport, dport, data, kPeer4, dst);
  return dgram(d);
}

TEST_F(Udp4, DatagramsReachTheRightSocketOrDrawPortUnreachable) {
  Sock v4(AF_INET, SOCK_DGRAM);
  Sock dual(AF_INET6, SOCK_DGRAM);
  ASSERT_EQ(v4.error, 0);
  ASSERT_EQ(dual.error, 0);
  // An IPv6 socket is IPv6-only by default, so this must be cleared for the wildcard bind below to
  // take IPv4 traffic on port 5002 as well.
  ASSERT_EQ(dual.setint(IPPROTO_IPV6, IPV6_V6ONLY, 0), 0);
  const sockaddr_in a4 = sin4(in_addr{INADDR_ANY}, 5001);
  const sockaddr_in6 a6 = sin6_of(in6addr_any, 5002);
  ASSERT_EQ(v4.bind(&a4), 0);
  ASSERT_EQ(dual.bind(&a6), 0);

  Bytes bad_sum = udp_dgram(4000, 5001, pattern(9));
  // The UDP checksum sits at bytes 26 and 27: a 20-byte IPv4 header plus offset 6 in the UDP
  // header. Flipping one bit makes it wrong and leaves the IPv4 header checksum valid.
  bad_sum[26] ^= 0x01;
  Bytes no_sum = udp_dgram(4000, 5001, pattern(9));
  // A zero checksum field means the sender computed none. udp4() sends a computed zero as 0xffff,
  // so only this explicit clearing produces that case.
  no_sum[26] = no_sum[27] = 0;
  Bytes bad_len = udp_dgram(4000, 5001, pattern(9));
  // The true UDP length is 17, 8 header bytes plus 9 of data, so 40 claims more than the datagram
  // carries.
  put16(bad_len, 24, 40);  // UDP length beyond the datagram

  struct Row {
    const char* why;
    Bytes packet;
    Sock* receiver;         // null: nobody receives
    uint32_t* counter;
    bool unreachable_sent;
  };
  // The last two rows differ only in destination: a closed port draws an ICMP error for a unicast
  // datagram but must stay silent for a broadcast one.
  const Row rows[] = {
      {"to the IPv4 socket", udp_dgram(4000, 5001, pattern(9)), &v4, &udpstat.udps_ipackets, false},
      {"to the dual-stack IPv6 socket", udp_dgram(4000, 5002, pattern(9)), &dual,
       &udpstat.udps_ipackets, false},
      {"a wrong checksum is dropped", bad_sum, nullptr, &udpstat.udps_badsum, false},
      {"no checksum is accepted", no_sum, &v4, &udpstat.udps_nosum, false},
      {"a length beyond the data", bad_len, nullptr, &udpstat.udps_badlen, false},
      {"a closed port", udp_dgram(4000, 5999, pattern(9)), nullptr, &udpstat.udps_noport, true},
      {"a closed port, broadcast", udp_dgram(4000, 5999, pattern(9), doc4(255)), nullptr,
       &udpstat.udps_noportbcast, false},
  };
  for (const Row& r : rows) {
    sent().clear();
    // Counters carry over from row to row and from earlier tests, so only the difference across
    // one input is compared.
    const uint32_t before = stat_get(*r.counter);
    input(r.packet);
    EXPECT_EQ(stat_get(*r.counter), before + 1) << r.why;
    // Both sockets are polled in every row. That proves the other one got nothing, and it leaves
    // both queues empty for the next row.
    for (Sock* s : {&v4, &dual}) {
      Bytes got;
      sockaddr_storage from{};
      const int e = s->recv(&got, &from);
      if (s != r.receiver) {
        EXPECT_EQ(e, EWOULDBLOCK) << r.why << ": the other socket got it";
        continue;
      }
      ASSERT_EQ(e, 0) << r.why;
      EXPECT_EQ(got, pattern(9)) << r.why;
      if (s == &dual) {
        // An IPv6 socket sees the IPv4 sender as a mapped address.
        const sockaddr_in6 expect = sin6_mapped(kPeer4, 4000);
        EXPECT_EQ(from.ss_family, AF_INET6) << r.why;
        EXPECT_EQ(std::memcmp(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, &expect.sin6_addr,
                              16),
                  0)
            << r.why;
      } else {
        EXPECT_EQ(from.ss_family, AF_INET) << r.why;
      }
    }
    const std::vector<Bytes> out = sent4();
    ASSERT_EQ(out.size(), r.unreachable_sent ? 1u : 0u) << r.why;
    if (r.unreachable_sent) {
      // The ICMP message starts after the 20-byte IPv4 header, so byte 20 is its type and byte 21
      // its code.
      EXPECT_EQ(out[0][20], ICMP_UNREACH) << r.why;
      EXPECT_EQ(out[0][21], ICMP_UNREACH_PORT) << r.why;
    }
  }
}

TEST_F(Udp4, SendsCheckSizesAddressesAndConnections) {
  const sockaddr_in peer = sin4(kPeer4, 9);
  {
    Sock s(AF_INET, SOCK_DGRAM);
    ASSERT_EQ(s.error, 0);
    // The IPv4 total length is 16 bits, so the data limit is 65535 - 20 - 8 = 65507 bytes. One
    // more must be refused.
    EXPECT_EQ(s.sendto(Bytes(65508), &peer), EMSGSIZE) << "28 header bytes would not fit";
    sent().clear();
    EXPECT_EQ(s.sendto(Bytes(65507), &peer), 0) << "just fits";
    size_t total = 0;
    // Only the 20-byte IPv4 header is taken off each fragment. The UDP header occurs once, in the
    // first fragment, which is why the sum is 65507 + 8.
    for (const Bytes& p : sent4()) total += p.size() - 20;
    EXPECT_EQ(total, 65507u + 8u) << "every byte left in fragments";
    EXPECT_FALSE(s.connected()) << "sendto does not connect";
    sockaddr_storage name{};
    ASSERT_EQ(s.sockname(&name), 0);
    // The first send gave the unbound socket a local port, which must come from the dynamic range
    // starting at 49152.
    const int port = ntohs(reinterpret_cast<sockaddr_in*>(&name)->sin_port);
    EXPECT_GE(port, 49152);
    EXPECT_LE(port, 65535);
  }
  {
    // The checksum sent is right, with the pseudo-header of the addresses used.
    Sock s(AF_INET, SOCK_DGRAM);
    sent().clear();
    ASSERT_EQ(s.sendto(pattern(33), &peer), 0);
    const std::vector<Bytes> out = sent4();
    ASSERT_EQ(out.size(), 1u);
    const Bytes& p = out[0];
    // The pseudo-header is source and destination address, a zero byte, the protocol and the UDP
    // length. The addresses are copied from the sent packet, so the check covers what really went
    // out.
    Bytes pseudo(12);
    std::memcpy(&pseudo[0], &p[12], 8);
    pseudo[9] = IPPROTO_UDP;
    put16(pseudo, 10, static_cast<uint16_t>(p.size() - 20));
    uint32_t sum = 0;
    for (size_t i = 0; i < 12; i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    // Summing over data that includes its own correct checksum gives 0xffff, and cksum() returns
    // the complement, so 0 means valid.
    EXPECT_EQ(cksum(p, 20, p.size() - 20, sum), 0);
    EXPECT_EQ(std::memcmp(&p[12], &kLocal4.s_addr, 4), 0) << "source filled from tun0";
  }
  {
    Sock s(AF_INET6, SOCK_DGRAM);  // IPv6-only by default
    const sockaddr_in6 mapped = sin6_mapped(kPeer4, 9);
    EXPECT_EQ(s.sendto(pattern(4), &mapped), EINVAL) << "an IPv6-only socket refuses IPv4";
    // Without routes the stack has an IPv6 source only for a bound socket.
    const sockaddr_in6 self = sin6_of(ip6_test::kLocal, 0);
    // Port 0 is enough here, since the bind is needed only to give the socket a source address for
    // the connect below.
    ASSERT_EQ(s.bind(&self), 0);
    const sockaddr_in6 v6peer = sin6_of(ip6_test::kPeer, 9);
    EXPECT_EQ(s.connect(&v6peer), 0);
    EXPECT_EQ(s.connect(&v6peer), EISCONN);
  }
  {
    // A dual-stack socket sends to a mapped address over IPv4.
    Sock s(AF_INET6, SOCK_DGRAM);
    ASSERT_EQ(s.setint(IPPROTO_IPV6, IPV6_V6ONLY, 0), 0);
    const sockaddr_in6 mapped = sin6_mapped(kPeer4, 9);
    sent().clear();
    EXPECT_EQ(s.sendto(pattern(4), &mapped), 0);
    const std::vector<Bytes> out = sent4();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::memcmp(&out[0][16], &kPeer4.s_addr, 4), 0);
    // Bytes 22 and 23 are the UDP destination port, which must be the one from the mapped address.
    EXPECT_EQ(get16(out[0], 22), 9);
  }
  {
    // All-ones broadcast: to 255.255.255.255, with the checksum to match.
    Sock s(AF_INET, SOCK_DGRAM);
    ASSERT_EQ(s.setint(SOL_SOCKET, SO_BROADCAST, 1), 0);
    ASSERT_EQ(s.setint(IPPROTO_IP, IP_ONESBCAST, 1), 0);
    const sockaddr_in bcast = sin4(doc4(255), 9);
    sent().clear();
    EXPECT_EQ(s.sendto(pattern(5), &bcast), 0);
    const std::vector<Bytes> out = sent4();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(get16(out[0], 16), 0xffff);
    EXPECT_EQ(get16(out[0], 18), 0xffff);
    const Bytes& p = out[0];
    Bytes pseudo(12);
    std::memcpy(&pseudo[0], &p[12], 8);
    pseudo[9] = IPPROTO_UDP;
    put16(pseudo, 10, static_cast<uint16_t>(p.size() - 20));
    uint32_t sum = 0;
    for (size_t i = 0; i < 12; i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    EXPECT_EQ(cksum(p, 20, p.size() - 20, sum), 0);
  }
}

TEST_F(Udp4, LargeDatagramsCrossInFragmentsBothWays) {
  Sock s(AF_INET, SOCK_DGRAM);
  const sockaddr_in any = sin4(in_addr{INADDR_ANY}, 5200);
  ASSERT_EQ(s.bind(&any), 0);
  const Bytes data = pattern(3000, 3);
  // In: the datagram in three fragments, the last one first.
  const Bytes whole = udp4(4000, 5200, data);
  // The whole datagram is 3008 bytes, so the pieces are 1480, 1480 and 48 bytes long. Starting
  // with the last one forces reassembly to hold data whose beginning has not arrived yet.
  for (int at : {2960, 0, 1480}) {
    Dgram d;
    d.proto = IPPROTO_UDP;
    // Reassembly matches fragments by id, addresses and protocol, so all three must carry the same
    // id.
    d.id = 77;
    const int len = std::min<int>(1480, static_cast<int>(whole.size()) - at);
    // Offsets count 8-byte units, and all but the last fragment set IP_MF. For at = 1480 this
    // gives 185 with IP_MF; for at = 2960 it gives 370 without it, since 2960 + 48 reaches the
    // end.
    d.off = static_cast<uint16_t>(at / 8 | (at + len < static_cast<int>(whole.size()) ? IP_MF : 0));
    d.payload.assign(whole.begin() + at, whole.begin() + at + len);
    input(dgram(d));
  }
  Bytes got;
  sockaddr_storage from{};
  ASSERT_EQ(s.recv(&got, &from), 0);
  EXPECT_EQ(got, data);
  // Out: the same bytes back, fragmented, with a checksum over all of them.
  sent().clear();
  const sockaddr_in peer = sin4(kPeer4, 4000);
  ASSERT_EQ(s.sendto(data, &peer), 0);
  const std::vector<Bytes> out = sent4();
  ASSERT_EQ(out.size(), 3u);
  Bytes udp;
  // Joining the payloads in sending order rebuilds the datagram only if the fragments leave in
  // offset order, which the comparison with data at the end relies on.
  for (const Bytes& p : out) udp.insert(udp.end(), p.begin() + 20, p.end());
  ASSERT_EQ(udp.size(), 3008u);
  Bytes pseudo(12);
  std::memcpy(&pseudo[0], &out[0][12], 8);
  pseudo[9] = IPPROTO_UDP;
  // The length is that of the whole UDP datagram, not of one fragment, because the checksum was
  // computed before fragmentation.
  put16(pseudo, 10, static_cast<uint16_t>(udp.size()));
  uint32_t sum = 0;
  for (size_t i = 0; i < 12; i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  EXPECT_EQ(cksum(udp, 0, udp.size(), sum), 0);
  EXPECT_EQ(Bytes(udp.begin() + 8, udp.end()), data);
}

TEST_F(Udp4, ReceptionOptionsComeAsControlMessages) {
  Sock s(AF_INET, SOCK_DGRAM);
  const sockaddr_in any = sin4(in_addr{INADDR_ANY}, 5300);
  ASSERT_EQ(s.bind(&any), 0);
  ASSERT_EQ(s.setint(IPPROTO_IP, IP_RECVDSTADDR, 1), 0);
  ASSERT_EQ(s.setint(IPPROTO_IP, IP_RECVTTL, 1), 0);
  Dgram d;
  d.proto = IPPROTO_UDP;
  d.ttl = 17;
  d.payload = udp4(4000, 5300, pattern(3));
  input(dgram(d));

  Bytes data(64);
  iovec iov{data.data(), data.size()};
  uio u{&iov, 1, 0, static_cast<int>(data.size()), UIO_SYSSPACE, UIO_READ};
  int flags = MSG_DONTWAIT;
  mbuf* control = nullptr;
  // Sock::recv() does not ask for control data, so soreceive is called directly here.
  ASSERT_EQ(soreceive(s.so, nullptr, &u, nullptr, &control, &flags), 0);
  struct Seen {
    int level, type;
    Bytes value;
  };
  std::vector<Seen> seen;
  for (mbuf* c = control; c != nullptr; c = c->m_next) {
    int off = 0;
    // One mbuf may hold several control messages and the chain may have several mbufs, so the walk
    // covers both.
    while (off + static_cast<int>(sizeof(cmsghdr)) <= c->m_len) {
      cmsghdr h;
      std::memcpy(&h, mtod(c, char*) + off, sizeof(h));
      // A length shorter than the header would make the value length below wrap around, and a zero
      // length would never advance off.
      if (h.cmsg_len < sizeof(cmsghdr)) break;
      const auto* p = mtod(c, uint8_t*) + off + CMSG_ALIGN(sizeof(cmsghdr));
      seen.push_back({h.cmsg_level, h.cmsg_type, Bytes(p, p + (h.cmsg_len - CMSG_ALIGN(sizeof(cmsghdr))))});
      // Messages start at aligned offsets, so the step is the rounded length. The one-byte TTL
      // value, for instance, is followed by padding.
      off += static_cast<int>(CMSG_ALIGN(h.cmsg_len));
    }
  }
  // The caller owns the control chain. The values were copied into seen, so it can be freed before
  // the assertions, which may return early.
  m_freem(control);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, IPPROTO_IP);
  EXPECT_EQ(seen[0].type, IP_RECVDSTADDR);
  EXPECT_EQ(seen[0].value, Bytes({192, 0, 2, 1}));
  EXPECT_EQ(seen[1].type, IP_RECVTTL);
  EXPECT_EQ(seen[1].value, Bytes({17}));
}

TEST_F(Udp4, BroadcastReachesEverySocketSharingThePort) {
  Sock a(AF_INET, SOCK_DGRAM);
  Sock b(AF_INET, SOCK_DGRAM);
  // Both sockets must set the option before binding, or the second bind to port 5100 would fail.
  ASSERT_EQ(a.setint(SOL_SOCKET, SO_REUSEPORT, 1), 0);
  ASSERT_EQ(b.setint(SOL_SOCKET, SO_REUSEPORT, 1), 0);
  const sockaddr_in any = sin4(in_addr{INADDR_ANY}, 5100);
  ASSERT_EQ(a.bind(&any), 0);
  ASSERT_EQ(b.bind(&any), 0);
  input(udp_dgram(4000, 5100, pattern(6), doc4(255)));
  for (Sock* s : {&a, &b}) {
    Bytes got;
    EXPECT_EQ(s->recv(&got), 0);
    EXPECT_EQ(got, pattern(6));
  }
}

TEST_F(Udp4, PortUnreachableReachesTheConnectedSocket) {
  Sock s(AF_INET, SOCK_DGRAM);
  const sockaddr_in peer = sin4(kPeer4, 9);
  // Connecting also picks the local port, which is read back below because the quoted datagram
  // must carry it to match this socket.
  ASSERT_EQ(s.connect(&peer), 0);
  sockaddr_storage name{};
  ASSERT_EQ(s.sockname(&name), 0);
  const uint16_t lport = ntohs(reinterpret_cast<sockaddr_in*>(&name)->sin_port);
  // The peer quotes our datagram back in a port unreachable.
  Dgram quoted;
  quoted.proto = IPPROTO_UDP;
  quoted.src = kLocal4;
  quoted.dst = kPeer4;
  quoted.payload = udp4(lport, 9, pattern(4), kLocal4, kPeer4);
  Bytes msg(8);
  msg[0] = ICMP_UNREACH;
  msg[1] = ICMP_UNREACH_PORT;
  const Bytes q = dgram(quoted);
  // The error quotes the IPv4 header and the first 8 bytes after it, 28 in all. Those 8 bytes are
  // the UDP header, whose ports identify the connection.
  msg.insert(msg.end(), q.begin(), q.begin() + 28);
  // The checksum field is still zero at this point, as the sum requires.
  put16(msg, 2, cksum(msg, 0, msg.size()));
  Dgram d;
  d.payload = msg;
  input(dgram(d));
  EXPECT_EQ(s.so->so_error, ECONNREFUSED);
}

TEST_F(RawIp4, SocketsTakeTheirProtocolOrEverything) {
  Sock all(AF_INET, SOCK_RAW, 0);  // protocol 0: every protocol
  ASSERT_EQ(all.error, 0);
  // No table entry names protocol 47, so the socket is made on the raw
  // entry and given the protocol it filters on.
  Sock gre(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_EQ(gre.error, 0);
  static_cast<inpcb*>(gre.so->so_pcb)->ip_p = IPPROTO_GRE;
  struct Row {
    const char* why;
    uint8_t proto;
    bool to_all, to_gre;
  };
  const Row rows[] = {
      {"protocol 47", IPPROTO_GRE, true, true},
      {"protocol 253", 253, true, false},
  };
  for (const Row& r : rows) {
    Dgram d;
    d.proto = r.proto;
    d.payload = pattern(12);
    input(dgram(d));
    Bytes got;
    EXPECT_EQ(all.recv(&got), r.to_all ? 0 : EWOULDBLOCK) << r.why;
    if (r.to_all) {
      // 32 is the 20-byte IPv4 header plus the 12 bytes of payload.
      EXPECT_EQ(got.size(), 32u) << r.why << ": the datagram comes with its header";
    }
    EXPECT_EQ(gre.recv(&got), r.to_gre ? 0 : EWOULDBLOCK) << r.why;
  }
}

TEST_F(RawIp4, SendsAndOptionsAreChecked) {
  Sock s(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_EQ(s.error, 0);
  const sockaddr_in peer = sin4(kPeer4, 0);
  // Straight to the protocol: the socket buffer (8192 bytes) would refuse
  // these sizes before the protocol sees them.
  auto send_raw = [&](size_t n) {
    const Bytes data(n, 0x5a);
    // m_devget copies the bytes into an mbuf chain, so data may go out of scope when the lambda
    // returns.
    mbuf* m = m_devget(reinterpret_cast<const char*>(data.data()), static_cast<int>(n), 0, nullptr,
                       nullptr);
    call_context td = call_context_new();
    return s.so->so_proto->pr_usrreqs->pru_send(
        s.so, 0, m, reinterpret_cast<sockaddr*>(const_cast<sockaddr_in*>(&peer)), nullptr, &td);
  };
  // The stack adds the header here, so the limit is 65535 - 20 = 65515 bytes.
  EXPECT_EQ(send_raw(65516), EMSGSIZE) << "a 20-byte header would not fit";
  sent().clear();
  EXPECT_EQ(send_raw(65515), 0) << "just fits";
  size_t total = 0;
  for (const Bytes& p : sent4()) total += p.size() - 20;
  EXPECT_EQ(total, 65515u);
  const sockaddr_in elsewhere = sin4(in_addr{htonl(0xc6336409)}, 0);
  EXPECT_EQ(s.bind(&elsewhere), EADDRNOTAVAIL);
  int one = 1;
  EXPECT_EQ(s.setopt(IPPROTO_IP, 40, &one, sizeof(one)), ENOPROTOOPT) << "no packet filter";
  EXPECT_EQ(s.setopt(IPPROTO_IP, 100, &one, sizeof(one)), EOPNOTSUPP) << "no multicast router";
  // From here on the data passed to sendto must begin with an IPv4 header, so the size checks
  // above had to come first.
  ASSERT_EQ(s.setint(IPPROTO_IP, IP_HDRINCL, 1), 0);
  int v = 0;
  size_t n = sizeof(v);
  ASSERT_EQ(s.getopt(IPPROTO_IP, IP_HDRINCL, &v, &n), 0);
  EXPECT_NE(v, 0);
  // With the caller's header: total length (host order) must fit the data.
  Dgram d;
  d.proto = 253;
  d.src = kLocal4;
  d.dst = kPeer4;
  d.payload = pattern(10);
  Bytes hdr = dgram(d);
  const uint16_t host_len = static_cast<uint16_t>(hdr.size() + 1);
  // dgram() wrote the length in network order, so it is overwritten with raw host-order bytes. The
  // datagram has 30 bytes and the header now claims 31.
  std::memcpy(&hdr[2], &host_len, 2);
  EXPECT_EQ(s.sendto(hdr, &peer), EINVAL);
  const uint16_t exact = static_cast<uint16_t>(hdr.size());
  std::memcpy(&hdr[2], &exact, 2);
  sent().clear();
  EXPECT_EQ(s.sendto(hdr, &peer), 0);
  ASSERT_EQ(sent4().size(), 1u);
  // An unchanged size shows that the stack did not put a second header in front of the caller's.
  EXPECT_EQ(sent4()[0].size(), hdr.size());
}

}  // namespace
