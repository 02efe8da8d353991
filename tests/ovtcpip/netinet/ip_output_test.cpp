// IPv4 output (interface choice, broadcast and address rules, fragmentation
// and the options fragments carry), the IPv4 socket options, and the ICMP
// rules on when an error is generated and where replies go.

#include "tests/ovtcpip/netinet/ip4_test_util.h"

namespace {

using namespace ip4_test;

// Builds IPv4 datagrams, hands them to ip_output, icmp_error or ip_input, and checks return codes,
// statistics counters and the datagrams that sent4() then reports. Tests that walk a table and
// look at output clear sent() for a row, so that what is counted belongs to that row alone.
// outgoing() and received() make mbufs with header fields in host order, whereas ip_input gets
// wire-order bytes. Counters are compared with a reading taken just before, since they keep
// growing across rows.
class Ip4Output : public Ip4Test {};

// A datagram as a protocol hands it to ip_output: header in the first mbuf,
// total length and fragment field in host order.
mbuf* outgoing(size_t payload, in_addr dst, uint16_t off = 0, uint8_t proto = 253) {
  mbuf* m = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
  mbuf* head = m;
  // Leaves max_linkhdr bytes free in front of the IP header, where a link header can be prepended
  // without another mbuf.
  m->m_data += max_linkhdr;
  auto* h = mtod(m, ip*);
  std::memset(h, 0, sizeof(*h));
  h->ip_len = static_cast<uint16_t>(20 + payload);
  h->ip_off = off;
  h->ip_ttl = 64;
  h->ip_p = proto;
  h->ip_src = kLocal4;
  h->ip_dst = dst;
  m->m_len = 20;
  const Bytes data = pattern(payload);
  size_t at = 0;
  while (at < payload) {
    int room = M_TRAILINGSPACE(m);
    if (room == 0) {
      mbuf* n = m_getcl(M_DONTWAIT, MT_DATA, 0);
      m->m_next = n;
      m = n;
      room = M_TRAILINGSPACE(m);
    }
    const int take = static_cast<int>(std::min<size_t>(static_cast<size_t>(room), payload - at));
    std::memcpy(mtod(m, char*) + m->m_len, &data[at], static_cast<size_t>(take));
    m->m_len += take;
    at += static_cast<size_t>(take);
  }
  // The packet header's length covers the whole chain and has to agree with ip_len; m_len counts
  // one mbuf's bytes.
  head->m_pkthdr.len = static_cast<int>(20 + payload);
  return head;
}

// Options in the layout ip_output takes: a 4-byte first-hop address, then the option bytes, with
// m_len covering both. The caller frees the mbuf after ip_output returns.
mbuf* options_mbuf(const Bytes& opts) {
  mbuf* m = m_get(M_DONTWAIT, MT_DATA);
  std::memset(mtod(m, char*), 0, 4);  // no first hop
  std::memcpy(mtod(m, char*) + 4, opts.data(), opts.size());
  m->m_len = static_cast<int>(4 + opts.size());
  return m;
}

// The link MTU is 1500, so 1480 payload bytes plus a 20-byte header just fit. With 1481, the first
// fragment carries 1480 bytes and the second is 20 + 1 = 21 long; its fragment field is 1480 / 8 =
// 185, with IP_MF clear because it is the last. A broadcast that would need fragments is refused
// with EMSGSIZE even though IP_DF is not set.
TEST_F(Ip4Output, DatagramsAreFragmentedToTheMtuOrRefused) {
  const in_addr bcast = doc4(255);
  struct Row {
    const char* why;
    size_t payload;
    in_addr dst;
    uint16_t off;
    int flags;
    int error;
    std::vector<size_t> sizes;     // datagrams on the wire
    std::vector<uint16_t> fields;  // their fragment fields
  };
  const Row rows[] = {
      {"exactly the MTU", 1480, kPeer4, 0, 0, 0, {1500}, {0}},
      {"one byte more: two fragments", 1481, kPeer4, 0, 0, 0, {1500, 21}, {IP_MF, 185}},
      {"don't fragment", 1980, kPeer4, IP_DF, 0, EMSGSIZE, {}, {}},
      {"loopback destination on tun0", 10, in_addr{htonl(INADDR_LOOPBACK)}, 0, 0, EADDRNOTAVAIL,
       {}, {}},
      {"broadcast without permission", 10, bcast, 0, 0, EACCES, {}, {}},
      {"broadcast with permission", 10, bcast, 0, IP_ALLOWBROADCAST, 0, {30}, {0}},
      {"broadcast too long to go whole", 1481, bcast, 0, IP_ALLOWBROADCAST, EMSGSIZE, {}, {}},
  };
  for (const Row& r : rows) {
    sent().clear();
    const uint32_t cantfrag = stat_get(ipstat.ips_cantfrag);
    const int error = ip_output(outgoing(r.payload, r.dst, r.off), nullptr, nullptr, r.flags, nullptr);
    EXPECT_EQ(error, r.error) << r.why;
    const std::vector<Bytes> out = sent4();
    ASSERT_EQ(out.size(), r.sizes.size()) << r.why;
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i].size(), r.sizes[i]) << r.why << " #" << i;
      EXPECT_EQ(get16(out[i], 2), r.sizes[i]) << r.why << " #" << i;
      EXPECT_EQ(get16(out[i], 6), r.fields[i]) << r.why << " #" << i;
      // Summing a header together with its stored checksum gives 0 when the checksum is right.
      EXPECT_EQ(cksum(out[i], 0, 20), 0) << r.why << " #" << i;
      if (i > 0) {
        EXPECT_EQ(get16(out[i], 4), get16(out[0], 4)) << "one identification";
      }
    }
    // Refusal because of IP_DF must also show in ips_cantfrag; the oversized broadcast returns the
    // same error, but its counter is not checked here.
    if (r.off & IP_DF) {
      EXPECT_EQ(stat_get(ipstat.ips_cantfrag), cantfrag + 1) << r.why;
    }
  }
}

// Eight option bytes make the first header 28 bytes, leaving 1500 - 28 = 1472 = 184 * 8 for data.
// Of the 3000 payload bytes, 56 remain after two such pieces, hence three fragments. Whether an
// option is repeated in the later ones depends on the copy bit, the top bit of its type: clear in
// IPOPT_RR, set in IPOPT_LSRR, whose 7 bytes and an IPOPT_EOL again give 28.
TEST_F(Ip4Output, FragmentsCarryOnlyTheOptionsMarkedForCopying) {
  struct Row {
    const char* why;
    Bytes options;
    int later_hlen;
  };
  const Row rows[] = {
      {"record route stays in the first fragment", {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_EOL}, 20},
      {"loose source route is copied", {IPOPT_LSRR, 7, 4, 198, 51, 100, 7, IPOPT_EOL}, 28},
  };
  for (const Row& r : rows) {
    sent().clear();
    mbuf* opts = options_mbuf(r.options);
    EXPECT_EQ(ip_output(outgoing(3000, kPeer4), opts, nullptr, 0, nullptr), 0) << r.why;
    m_free(opts);
    const std::vector<Bytes> out = sent4();
    ASSERT_EQ(out.size(), 3u) << r.why;
    EXPECT_EQ(hlen_of(out[0]), 28) << r.why;
    for (size_t i = 1; i < out.size(); i++) {
      EXPECT_EQ(hlen_of(out[i]), r.later_hlen) << r.why << " #" << i;
      EXPECT_EQ(cksum(out[i], 0, static_cast<size_t>(hlen_of(out[i]))), 0) << r.why;
    }
    // The payload of all fragments together is the datagram's.
    size_t total = 0;
    for (const Bytes& p : out) total += p.size() - static_cast<size_t>(hlen_of(p));
    EXPECT_EQ(total, 3000u) << r.why;
  }
}

TEST_F(Ip4Output, SocketOptionsAreCheckedAndStored) {
  Sock s(AF_INET, SOCK_DGRAM);
  ASSERT_EQ(s.error, 0);
  struct Row {
    const char* why;
    int level, name;
    Bytes value;
    int error;
  };
  auto int_bytes = [](int v) {
    Bytes b(sizeof(int));
    std::memcpy(b.data(), &v, sizeof(v));
    return b;
  };
  // Values are picked so that one rule fails at a time: 44 bytes are a multiple of 4 but exceed
  // the 40 that a 60-byte header can hold, and a source route needs 3 + 4 = 7 bytes to name a hop.
  // IP_MINTTL accepts 255, its upper bound, and that value stays in the socket for the last check
  // of the test.
  const Row rows[] = {
      {"options not a multiple of 4", IPPROTO_IP, IP_OPTIONS, Bytes(6, IPOPT_NOP), EINVAL},
      {"option longer than the rest", IPPROTO_IP, IP_OPTIONS, {IPOPT_RR, 9, 4, 0}, EINVAL},
      {"source route too short for a hop", IPPROTO_IP, IP_OPTIONS, {IPOPT_LSRR, 3, 4, IPOPT_NOP},
       EINVAL},
      {"more than 40 option bytes", IPPROTO_IP, IP_OPTIONS, Bytes(44, IPOPT_NOP), EINVAL},
      {"minimum TTL 0", IPPROTO_IP, IP_MINTTL, int_bytes(0), EINVAL},
      {"minimum TTL 256", IPPROTO_IP, IP_MINTTL, int_bytes(256), EINVAL},
      {"minimum TTL 255", IPPROTO_IP, IP_MINTTL, int_bytes(255), 0},
      {"port range 3", IPPROTO_IP, IP_PORTRANGE, int_bytes(3), EINVAL},
      {"retained options cannot be set", IPPROTO_IP, IP_RETOPTS, Bytes(4, IPOPT_NOP), ENOPROTOOPT},
      {"unknown option", IPPROTO_IP, 99, int_bytes(1), ENOPROTOOPT},
  };
  for (const Row& r : rows)
    EXPECT_EQ(s.setopt(r.level, r.name, r.value.data(), r.value.size()), r.error) << r.why;

  // A 7-byte loose source route and a no-operation byte: the first hop moves
  // in front, the option shrinks to 3 bytes.
  const Bytes lsrr = {IPOPT_LSRR, 7, 4, 198, 51, 100, 7, IPOPT_NOP};
  ASSERT_EQ(s.setopt(IPPROTO_IP, IP_OPTIONS, lsrr.data(), lsrr.size()), 0);
  Bytes got(64);
  size_t len = got.size();
  ASSERT_EQ(s.getopt(IPPROTO_IP, IP_OPTIONS, got.data(), &len), 0);
  got.resize(len);
  EXPECT_EQ(got, (Bytes{198, 51, 100, 7, IPOPT_LSRR, 3, 4, IPOPT_NOP}));

  // IP_ONESBCAST and the port range are separate flags.
  auto get_int = [&](int name) {
    int v = -1;
    size_t n = sizeof(v);
    EXPECT_EQ(s.getopt(IPPROTO_IP, name, &v, &n), 0);
    return v;
  };
  ASSERT_EQ(s.setint(IPPROTO_IP, IP_ONESBCAST, 1), 0);
  EXPECT_EQ(get_int(IP_ONESBCAST), 1);
  EXPECT_EQ(get_int(IP_PORTRANGE), IP_PORTRANGE_DEFAULT) << "all-ones broadcast is not the high range";
  ASSERT_EQ(s.setint(IPPROTO_IP, IP_PORTRANGE, IP_PORTRANGE_HIGH), 0);
  // Clearing IP_ONESBCAST while the high range is selected shows that it removes no bit of the
  // port range.
  ASSERT_EQ(s.setint(IPPROTO_IP, IP_ONESBCAST, 0), 0);
  EXPECT_EQ(get_int(IP_PORTRANGE), IP_PORTRANGE_HIGH);
  EXPECT_EQ(get_int(IP_MINTTL), 255);
}

// Direction 0 asks for the next plateau below the given size, -1 for the next above, and a size
// that is itself a plateau is stepped past: 1492 gives 1280 or 2002. At the ends, nothing lies
// below 68, so the answer is 0, while 65535 upwards stays 65535.
TEST_F(Ip4Output, NextMtuWalksThePlateaus) {
  struct Row {
    int mtu, dir, expect;
  };
  const Row rows[] = {
      {1500, 0, 1492}, {1500, -1, 2002}, {68, 0, 0},        {65535, -1, 65535},
      {65535, 0, 32000}, {1492, 0, 1280}, {1492, -1, 2002}, {0, -1, 68},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ip_next_mtu(r.mtu, r.dir), r.expect) << r.mtu << " direction " << r.dir;
}

// A received datagram in the state icmp_error sees it: header fields in host
// order.
mbuf* received(const Bytes& b, int flags = 0) {
  mbuf* m = to_mbuf(b);
  auto* h = mtod(m, ip*);
  h->ip_len = ntohs(h->ip_len);
  h->ip_off = ntohs(h->ip_off);
  m->m_flags |= flags;
  return m;
}

TEST_F(Ip4Output, ErrorsAreGeneratedOnlyAboutEligibleDatagrams) {
  Dgram echo;
  echo.payload = echo_request(1, 1, pattern(8));
  Dgram second_fragment;
  second_fragment.proto = IPPROTO_UDP;
  second_fragment.off = 3;
  second_fragment.payload = pattern(16);
  Dgram icmp_err;
  icmp_err.payload = Bytes(36, 0);
  icmp_err.payload[0] = ICMP_UNREACH;
  Dgram udp;
  udp.proto = IPPROTO_UDP;
  udp.payload = pattern(40);
  Dgram bad_source = udp;
  bad_source.src = in_addr{htonl(0x00010203)};  // 0.1.2.3
  struct Row {
    const char* why;
    Bytes packet;
    int flags;
    bool sent;
  };
  const Row rows[] = {
      {"about an echo request", dgram(echo), 0, true},
      {"about a UDP datagram", dgram(udp), 0, true},
      {"not about a second fragment", dgram(second_fragment), 0, false},
      {"not about a link-level broadcast", dgram(udp), M_BCAST, false},
      {"not about an ICMP error", dgram(icmp_err), 0, false},
      {"not back to net 0", dgram(bad_source), 0, false},
  };
  for (const Row& r : rows) {
    sent().clear();
    icmp_error(received(r.packet, r.flags), ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
    const std::vector<Bytes> out = sent4();
    ASSERT_EQ(out.size(), r.sent ? 1u : 0u) << r.why;
    if (!r.sent) continue;
    const Bytes& e = out[0];
    EXPECT_EQ(e[20], ICMP_UNREACH) << r.why;
    EXPECT_EQ(e[21], ICMP_UNREACH_PORT) << r.why;
    EXPECT_EQ(e.size(), 20u + 8u + 20u + 8u) << r.why << ": header and 8 bytes quoted";
    EXPECT_EQ(std::memcmp(&e[16], &kPeer4.s_addr, 4), 0) << r.why << ": back to the sender";
    EXPECT_EQ(std::memcmp(&e[12], &kLocal4.s_addr, 4), 0) << r.why << ": from our address";
    EXPECT_EQ(cksum(e, 20, e.size() - 20), 0) << r.why;
  }
}

TEST_F(Ip4Output, EchoRequestsAreAnsweredUnlessUnfit) {
  Dgram good;
  good.payload = echo_request(3, 4, pattern(20));
  Dgram bad_sum = good;
  // Bytes 2 and 3 hold the ICMP checksum; one flipped bit there leaves the rest of the request
  // valid.
  bad_sum.payload[2] ^= 0x10;
  Dgram redirect;
  redirect.payload = Bytes(36, 0);
  redirect.payload[0] = ICMP_REDIRECT;
  // A correct checksum, computed while its field is still zero, gets the redirect past
  // verification, so it is counted by type and then dropped.
  put16(redirect.payload, 2, cksum(redirect.payload, 0, 36));
  struct Row {
    const char* why;
    Bytes packet;
    int flags;
    bool answered;
    // Counter expected to rise by one; it tells why a datagram went unanswered, which silence
    // alone would not.
    uint32_t* counter;
  };
  const Row rows[] = {
      {"a plain request", dgram(good), 0, true, &icmpstat.icps_reflect},
      {"a bad checksum", dgram(bad_sum), 0, false, &icmpstat.icps_checksum},
      {"a link-level broadcast", dgram(good), M_BCAST, false, &icmpstat.icps_bmcastecho},
      {"a redirect is ignored", dgram(redirect), 0, false, &icmpstat.icps_inhist[ICMP_REDIRECT]},
  };
  for (const Row& r : rows) {
    sent().clear();
    const uint32_t before = stat_get(*r.counter);
    mbuf* m = to_mbuf(r.packet);
    m->m_flags |= r.flags;
    ip_input(m);
    EXPECT_EQ(stat_get(*r.counter), before + 1) << r.why;
    EXPECT_EQ(sent4().size(), r.answered ? 1u : 0u) << r.why;
  }
}

// A timestamp message is 20 bytes: 8 of header, then originate, receive and transmit times of 4
// bytes each. The 16-byte one has a valid checksum, so its length is the reason it is refused and
// counted in icps_badlen.
TEST_F(Ip4Output, TimestampRequestsAreAnsweredWithTheTimeOfDay) {
  Dgram d;
  d.payload = Bytes(20, 0);
  d.payload[0] = ICMP_TSTAMP;
  put16(d.payload, 4, 0x1234);
  put16(d.payload, 2, cksum(d.payload, 0, d.payload.size()));
  Dgram too_short = d;
  too_short.payload.resize(16);
  put16(too_short.payload, 2, 0);
  put16(too_short.payload, 2, cksum(too_short.payload, 0, too_short.payload.size()));

  const uint32_t badlen = stat_get(icmpstat.icps_badlen);
  input(dgram(too_short));
  EXPECT_EQ(stat_get(icmpstat.icps_badlen), badlen + 1);
  EXPECT_TRUE(sent4().empty());

  input(dgram(d));
  const std::vector<Bytes> out = sent4();
  ASSERT_EQ(out.size(), 1u);
  const Bytes& r = out[0];
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(r[20], ICMP_TSTAMPREPLY);
  EXPECT_EQ(get16(r, 24), 0x1234);
  // Behind the 20-byte IP header, the receive time is at 20 + 12 and the transmit time at 20 + 16.
  // Both have to lie below 86,400,000.
  const uint32_t rtime = ip6_test::get32(r, 32);
  const uint32_t ttime = ip6_test::get32(r, 36);
  EXPECT_EQ(rtime, ttime);
  EXPECT_LT(rtime, 24u * 60 * 60 * 1000) << "milliseconds since midnight";
  EXPECT_EQ(cksum(r, 20, 20), 0);
}

}  // namespace
