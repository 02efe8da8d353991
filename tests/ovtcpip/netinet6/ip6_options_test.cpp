// IPv6 socket options, packet options and received ancillary data, on a
// bare socket and PCB pair (no protocol behind them).

#include <gtest/gtest.h>

#include <memory>

#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "tests/ovtcpip/netinet6/ip6_test_util.h"

namespace {

using namespace ip6_test;

// A socket and IPv6 PCB joined by hand, with set() and get() calling ip6_ctloutput directly and
// returning its error code. The socket keeps a pointer to the proto member, so an Endpoint has to
// stay where it was built; the unique_ptr members and the declared destructor rule out both copy
// and move.
struct Endpoint {
  protosw proto{};
  std::unique_ptr<ovtcpip::socket> so = std::make_unique<ovtcpip::socket>();
  std::unique_ptr<inpcb> inp = std::make_unique<inpcb>();
  explicit Endpoint(int protocol) {
    proto.pr_protocol = static_cast<int16_t>(protocol);
    so->so_proto = &proto;
    so->so_pcb = inp.get();
    inp->socket = so.get();
    // The constructor's -1 values are what the tests read back from an untouched endpoint:
    // IPV6_CHECKSUM on a raw socket gives -1, and -1 is also the value that puts the unicast hops
    // back to default.
    inp->ip6_hops = -1;
    inp->ip6_cksum = -1;
    // The endpoint starts as IPv6 only, in vflag and in flags alike. Tests of a dual socket turn
    // IPv4 on themselves, through IPV6_V6ONLY or by setting INPV_IPV4.
    inp->vflag = INPV_IPV6;
    inp->flags = INPF_V6ONLY;
    mtx_init(&inp->mtx, "inp", nullptr, MTX_DEF);
    // The socket lock: input reads the socket's options under it.
    mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
  }
  // Sticky options are a separate allocation that the inpcb's unique_ptr does not free, so they go
  // first, while the PCB still exists. The members are destroyed only after this body, so both
  // mutexes are still valid memory here.
  ~Endpoint() {
    ip6_freepcbopts(inp->ip6_outputopts);
    mtx_destroy(&so->so_rcv.sb_mtx);
    mtx_destroy(&inp->mtx);
  }

  // sockopt has one non-const value pointer for both directions, hence the const_cast. The length
  // is passed apart from the value so that a test can claim a size that does not match it.
  int set(int name, const void* val, size_t len, int level = IPPROTO_IPV6) {
    sockopt s{SOPT_SET, level, name, const_cast<void*>(val), len, nullptr};
    return ip6_ctloutput(so.get(), &s);
  }
  int set_int(int name, int32_t v) { return set(name, &v, sizeof(v)); }
  // Value length -1 on error.
  int get(int name, void* buf, size_t* len) {
    // *len carries the buffer's capacity in and the value's length out, so a caller that reads
    // twice has to set it again in between.
    sockopt s{SOPT_GET, IPPROTO_IPV6, name, buf, *len, nullptr};
    int error = ip6_ctloutput(so.get(), &s);
    *len = s.sopt_valsize;
    return error;
  }
  int get_int(int name, int32_t* v) {
    size_t len = sizeof(*v);
    return get(name, v, &len);
  }
  // The only way here into ip6_raw_ctloutput, fixed to IPV6_CHECKSUM. One int serves both
  // directions, and a smaller len lets a test offer a value of the wrong size.
  int raw(sopt_dir dir, int32_t* v, size_t len = sizeof(int32_t)) {
    sockopt s{dir, IPPROTO_IPV6, IPV6_CHECKSUM, v, len, nullptr};
    return ip6_raw_ctloutput(so.get(), &s);
  }
};

class Ip6Options : public Ip6Test {};

// Every row gets a fresh Endpoint, so no option set by one row can change the result of another.
TEST_F(Ip6Options, SetAndReadBack) {
  struct Row {
    const char* name;
    int proto;
    int option;
    int32_t value;
    int set_error;
    // Success does not mean that the value was stored: on TCP, IPV6_RECVPATHMTU and IPV6_DONTFRAG
    // accept 1 and still read back 0. In rows with a set_error this field is only filler.
    int32_t read_back;  // read only when set succeeds
  };
  const Row rows[] = {
      {"unicast hops", IPPROTO_UDP, IPV6_UNICAST_HOPS, 17, 0, 17},
      {"unicast hops back to default", IPPROTO_UDP, IPV6_UNICAST_HOPS, -1, 0, -1},
      {"unicast hops above 255", IPPROTO_UDP, IPV6_UNICAST_HOPS, 256, EINVAL, 0},
      {"v6only off", IPPROTO_UDP, IPV6_V6ONLY, 0, 0, 0},
      {"v6only on", IPPROTO_UDP, IPV6_V6ONLY, 1, 0, 1},
      {"high port range", IPPROTO_UDP, IPV6_PORTRANGE, IPV6_PORTRANGE_HIGH, 0, 1},
      {"low port range", IPPROTO_UDP, IPV6_PORTRANGE, IPV6_PORTRANGE_LOW, 0, 2},
      {"unknown port range", IPPROTO_UDP, IPV6_PORTRANGE, 3, EINVAL, 0},
      {"receive packet info", IPPROTO_UDP, IPV6_RECVPKTINFO, 1, 0, 1},
      {"receive traffic class", IPPROTO_UDP, IPV6_RECVTCLASS, 1, 0, 1},
      {"receive hop-by-hop needs privilege", IPPROTO_UDP, IPV6_RECVHOPOPTS, 1, EPERM, 0},
      {"receive path MTU", IPPROTO_UDP, IPV6_RECVPATHMTU, 1, 0, 1},
      {"receive path MTU ignored on TCP", IPPROTO_TCP, IPV6_RECVPATHMTU, 1, 0, 0},
      {"traffic class", IPPROTO_UDP, IPV6_TCLASS, 0x2e, 0, 0x2e},
      {"traffic class above 255", IPPROTO_UDP, IPV6_TCLASS, 256, EINVAL, 0},
      {"minimum MTU always", IPPROTO_UDP, IPV6_USE_MIN_MTU, 1, 0, 1},
      {"minimum MTU 2", IPPROTO_UDP, IPV6_USE_MIN_MTU, 2, EINVAL, 0},
      {"don't fragment on UDP", IPPROTO_UDP, IPV6_DONTFRAG, 1, 0, 1},
      {"don't fragment ignored on TCP", IPPROTO_TCP, IPV6_DONTFRAG, 1, 0, 0},
      {"prefer temporary", IPPROTO_UDP, IPV6_PREFER_TEMPADDR, 0, 0, 0},
      {"sticky hop limit", IPPROTO_UDP, IPV6_HOPLIMIT, 5, ENOPROTOOPT, 0},
      {"path MTU cannot be set", IPPROTO_UDP, IPV6_PATHMTU, 1, ENOPROTOOPT, 0},
      {"old next hop number", IPPROTO_UDP, IPV6_2292NEXTHOP, 1, ENOPROTOOPT, 0},
      {"old destination options need privilege", IPPROTO_UDP, IPV6_2292DSTOPTS, 1, EPERM, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Endpoint ep(r.proto);
    ASSERT_EQ(ep.set_int(r.option, r.value), r.set_error);
    if (r.set_error != 0) continue;
    // No row expects -99, so a get that returned 0 without writing its value would show up.
    int32_t v = -99;
    ASSERT_EQ(ep.get_int(r.option, &v), 0);
    EXPECT_EQ(v, r.read_back);
  }
}

// Reads options that were never set, then makes requests that must fail for a reason other than
// the value itself. Here -1 means that no choice was made, while an unset traffic class reads as
// 0.
TEST_F(Ip6Options, DefaultsAndRefusedRequests) {
  Endpoint ep(IPPROTO_UDP);
  int32_t v = 0;
  EXPECT_EQ(ep.get_int(IPV6_USE_MIN_MTU, &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(ep.get_int(IPV6_PREFER_TEMPADDR, &v), 0);
  EXPECT_EQ(v, -1);
  // v still holds -1 from the read before, so the 0 checked next must have been written by this
  // call.
  EXPECT_EQ(ep.get_int(IPV6_TCLASS, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(ep.get_int(IPV6_HOPLIMIT, &v), ENOPROTOOPT);
  EXPECT_EQ(ep.get_int(IPV6_PATHMTU, &v), ENOTCONN);
  // Setting the flag by hand takes the read past the connection check. The PCB still has no peer,
  // so the error changes from ENOTCONN to EHOSTUNREACH instead of going away.
  ep.so->so_state |= SS_ISCONNECTED;
  EXPECT_EQ(ep.get_int(IPV6_PATHMTU, &v), EHOSTUNREACH);
  uint8_t buf[64];
  size_t len = sizeof(buf);
  // Success with an empty value: len goes in as 64 and comes back as 0.
  EXPECT_EQ(ep.get(IPV6_2292PKTOPTIONS, buf, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(ep.set_int(IPV6_RECVRTHDRDSTOPTS, 1), EPERM);
  const int32_t one = 1;
  // The option name and value are valid, and only the level is wrong.
  EXPECT_EQ(ep.set(IPV6_UNICAST_HOPS, &one, sizeof(one), IPPROTO_IP), EINVAL);
  const uint16_t two_bytes = 1;
  // The value 1 would be in range; it is the two-byte length that gets refused.
  EXPECT_EQ(ep.set(IPV6_UNICAST_HOPS, &two_bytes, sizeof(two_bytes)), EINVAL);
}

TEST_F(Ip6Options, V6OnlyIsFixedOnceBound) {
  Endpoint ep(IPPROTO_UDP);
  ASSERT_EQ(ep.set_int(IPV6_V6ONLY, 0), 0);
  EXPECT_TRUE(ep.inp->vflag & INPV_IPV4);
  // A nonzero local port is what counts as bound here, so no bind call is needed. The check of
  // vflag after the refusal shows that the failed set left the socket dual.
  ep.inp->local_port = htons(8080);
  EXPECT_EQ(ep.set_int(IPV6_V6ONLY, 1), EINVAL);
  EXPECT_TRUE(ep.inp->vflag & INPV_IPV4);
}

TEST_F(Ip6Options, UnicastHopsAlsoSetTheIpv4TtlOfADualSocket) {
  Endpoint ep(IPPROTO_UDP);
  ep.inp->vflag |= INPV_IPV4;
  ASSERT_EQ(ep.set_int(IPV6_UNICAST_HOPS, 33), 0);
  EXPECT_EQ(ep.inp->ip6_hops, 33);
  EXPECT_EQ(ep.inp->ip_ttl, 33);
}

// The old and new names share state: setting IPV6_2292PKTINFO makes IPV6_RECVPKTINFO read as 1.
// From then on the socket is in the old mode, and the new receive options and the new sticky
// packet info get EINVAL.
TEST_F(Ip6Options, OldAndNewReceiveOptionsDoNotMix) {
  Endpoint ep(IPPROTO_UDP);
  ASSERT_EQ(ep.set_int(IPV6_2292PKTINFO, 1), 0);
  int32_t v = 0;
  ASSERT_EQ(ep.get_int(IPV6_RECVPKTINFO, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ep.set_int(IPV6_RECVHOPLIMIT, 1), EINVAL);
  EXPECT_EQ(ep.set_int(IPV6_TCLASS, 1), 0);  // not a receive option
  in6_pktinfo pi{};
  // A zeroed in6_pktinfo is accepted on a fresh UDP socket, as PacketInfoRules shows, so this
  // EINVAL comes from the mix and not from the value.
  EXPECT_EQ(ep.set(IPV6_PKTINFO, &pi, sizeof(pi)), EINVAL);
}

TEST_F(Ip6Options, PacketInfoRules) {
  struct Row {
    const char* name;
    int proto;
    in6_addr addr;
    unsigned ifindex;
    // The length is given per row because one row passes a full structure but declares it one byte
    // short.
    size_t len;
    int expected;
  };
  const Row rows[] = {
      {"address and no interface", IPPROTO_UDP, kLocal, 0, sizeof(in6_pktinfo), 0},
      {"tun0 by index", IPPROTO_UDP, in6addr_any, tun0_ifp->if_index, sizeof(in6_pktinfo), 0},
      {"no such interface", IPPROTO_UDP, in6addr_any, 200, sizeof(in6_pktinfo), ENXIO},
      {"short value", IPPROTO_UDP, kLocal, 0, sizeof(in6_pktinfo) - 1, EINVAL},
      {"TCP may not name a source", IPPROTO_TCP, kLocal, 0, sizeof(in6_pktinfo), EINVAL},
      {"TCP with interface only", IPPROTO_TCP, in6addr_any, tun0_ifp->if_index,
       sizeof(in6_pktinfo), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Endpoint ep(r.proto);
    in6_pktinfo pi{r.addr, r.ifindex};
    ASSERT_EQ(ep.set(IPV6_PKTINFO, &pi, r.len), r.expected);
    if (r.expected != 0) continue;
    in6_pktinfo back{};
    size_t len = sizeof(back);
    ASSERT_EQ(ep.get(IPV6_PKTINFO, &back, &len), 0);
    EXPECT_EQ(len, sizeof(back));
    EXPECT_EQ(0, std::memcmp(&back, &pi, sizeof(pi)));
    // An all-zero value clears it: reading gives 20 zero bytes.
    in6_pktinfo zero{};
    ASSERT_EQ(ep.set(IPV6_PKTINFO, &zero, sizeof(zero)), 0);
    // Clearing drops only the packet info. The options structure stays allocated, which is why it
    // can be dereferenced here.
    EXPECT_EQ(ep.inp->ip6_outputopts->pktinfo, nullptr);
    // The earlier get overwrote len, so the capacity is set again. back still holds the old packet
    // info, so the zeros compared below must come from this read.
    len = sizeof(back);
    ASSERT_EQ(ep.get(IPV6_PKTINFO, &back, &len), 0);
    EXPECT_EQ(len, sizeof(back));
    EXPECT_EQ(0, std::memcmp(&back, &zero, sizeof(zero)));
  }
}

TEST_F(Ip6Options, RoutingHeadersAreRefused) {
  struct Row {
    const char* name;
    Bytes value;
    int expected;
  };
  // Builds a header whose size agrees with its length byte, which counts 8-byte units after the
  // first 8 bytes. rthdr(2, 0, 1) is (2 + 1) * 8 = 24 bytes: 8 fixed and one 16-byte address,
  // matching one segment left. rthdr(3, 0, 1) is 32 bytes, which leaves half an address over.
  // Refusals of these rows therefore never come from a size mismatch.
  auto rthdr = [](uint8_t len, uint8_t type, uint8_t segleft) {
    Bytes b(static_cast<size_t>(len + 1) * 8, 0);
    b[1] = len;
    b[2] = type;
    b[3] = segleft;
    return b;
  };
  const Row rows[] = {
      {"empty value clears", {}, 0},
      {"shorter than 4 bytes", Bytes{0, 0, 0}, EINVAL},
      {"length byte disagrees with the value", Bytes(16, 0), EINVAL},
      {"odd length byte", rthdr(3, 0, 1), EINVAL},
      {"segments left not half the length", rthdr(2, 0, 2), EINVAL},
      {"well-formed type 0", rthdr(2, 0, 1), EINVAL},
      {"unknown type", rthdr(2, 2, 1), EINVAL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Endpoint ep(IPPROTO_UDP);
    EXPECT_EQ(ep.set(IPV6_RTHDR, r.value.data(), r.value.size()), r.expected);
    uint8_t buf[64];
    size_t len = sizeof(buf);
    // Reading works after a refusal too and gives length 0, so no part of a refused header was
    // kept.
    ASSERT_EQ(ep.get(IPV6_RTHDR, buf, &len), 0);
    EXPECT_EQ(len, 0u);
  }
}

TEST_F(Ip6Options, PrivilegedHeadersNeedPrivilege) {
  Endpoint ep(IPPROTO_UDP);
  const Bytes h(8, 0);
  // The same 8 zero bytes go to all four options, and the expected error is about privilege, not
  // about the contents.
  for (int opt : {IPV6_HOPOPTS, IPV6_DSTOPTS, IPV6_RTHDRDSTOPTS, IPV6_NEXTHOP}) {
    SCOPED_TRACE(opt);
    EXPECT_EQ(ep.set(opt, h.data(), h.size()), EPERM);
  }
}

// Builds one control message. The buffer has CMSG_SPACE bytes, padding included, so that messages
// joined by concat start where the parser looks for the next header; cmsg_len holds CMSG_LEN,
// which leaves the trailing padding out.
Bytes cmsg(int level, int type, const Bytes& data) {
  Bytes b(CMSG_SPACE(static_cast<uint32_t>(data.size())), 0);
  cmsghdr h{CMSG_LEN(static_cast<uint32_t>(data.size())), level, type};
  std::memcpy(b.data(), &h, sizeof(h));
  std::copy(data.begin(), data.end(), b.begin() + CMSG_LEN(0));
  return b;
}
// Host byte order, since these options carry plain ints.
Bytes int_bytes(int32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST_F(Ip6Options, PacketOptionsFromControlData) {
  struct Row {
    const char* name;
    Bytes control;
    int expected;
    // tclass and hlim are compared only when the row expects success; the -1 values in failing
    // rows are not checked. In the first row a SOL_SOCKET message sits between the two IPv6 ones,
    // so the hop limit of 9 is found only if the foreign message is stepped over.
    int32_t tclass;
    int32_t hlim;
  };
  const Row rows[] = {
      {"traffic class and hop limit",
       concat({cmsg(IPPROTO_IPV6, IPV6_TCLASS, int_bytes(7)),
               cmsg(SOL_SOCKET, SCM_TIMESTAMP, Bytes(8, 1)),
               cmsg(IPPROTO_IPV6, IPV6_HOPLIMIT, int_bytes(9))}),
       0, 7, 9},
      {"hop limit above 255", cmsg(IPPROTO_IPV6, IPV6_HOPLIMIT, int_bytes(300)), EINVAL, -1, -1},
      {"message header cut short", Bytes(8, 0), EINVAL, -1, -1},
      {"message longer than the data", [] {
         Bytes b = cmsg(IPPROTO_IPV6, IPV6_TCLASS, int_bytes(7));
         // On a little-endian host this is the low byte of cmsg_len, so the message claims 200
         // bytes, far more than the buffer holds.
         b[0] = 200;
         return b;
       }(),
       EINVAL, -1, -1},
      {"unknown option", cmsg(IPPROTO_IPV6, 99, int_bytes(1)), ENOPROTOOPT, -1, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    mbuf* control = m_get(M_DONTWAIT, MT_CONTROL);
    // The whole row goes into a single mbuf and nothing checks the size, so the control data of a
    // new row has to fit one mbuf's data area.
    std::memcpy(mtod(control, void*), r.control.data(), r.control.size());
    control->m_len = static_cast<int>(r.control.size());
    ip6_pktopts opts;
    EXPECT_EQ(ip6_setpktopts(control, &opts, nullptr, 0, IPPROTO_UDP), r.expected);
    if (r.expected == 0) {
      EXPECT_EQ(opts.tclass, r.tclass);
      EXPECT_EQ(opts.hlim, r.hlim);
    }
    // This runs after refusals as well, so ip6_setpktopts has to leave opts fit for clearing
    // whichever way it returns.
    ip6_clearpktopts(&opts, -1);
    m_free(control);
  }
}

TEST_F(Ip6Options, StickyOptionsFromControlDataAndTheirCopy) {
  Endpoint ep(IPPROTO_UDP);
  const Bytes control = concat({cmsg(IPPROTO_IPV6, IPV6_TCLASS, int_bytes(12)),
                                cmsg(IPPROTO_IPV6, IPV6_HOPLIMIT, int_bytes(3))});
  // One call sets several sticky options from control data. They land where the single options
  // live, so IPV6_TCLASS reads back 12 below.
  ASSERT_EQ(ep.set(IPV6_2292PKTOPTIONS, control.data(), control.size()), 0);
  int32_t v = 0;
  ASSERT_EQ(ep.get_int(IPV6_TCLASS, &v), 0);
  EXPECT_EQ(v, 12);
  // Set to 1 so that the -1 found in the copy shows that the choice was left behind.
  ASSERT_EQ(ep.set_int(IPV6_USE_MIN_MTU, 1), 0);

  // A copy for an accepted connection keeps the headers and values but not
  // the minimum MTU and temporary address choices.
  ip6_pktopts* copy = ip6_copypktopts(ep.inp->ip6_outputopts, M_NOWAIT);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->tclass, 12);
  EXPECT_EQ(copy->hlim, 3);
  EXPECT_EQ(copy->minmtu, -1);
  EXPECT_EQ(copy->prefer_tempaddr, -1);
  // The copy is an allocation of its own: the test frees it here, and the endpoint's options
  // remain in place.
  ip6_freepcbopts(copy);

  // An empty value leaves the socket without sticky options.
  ASSERT_EQ(ep.set(IPV6_2292PKTOPTIONS, nullptr, 0), 0);
  EXPECT_EQ(ep.inp->ip6_outputopts, nullptr);
  // A bad one is refused and leaves none either.
  const Bytes bad = cmsg(IPPROTO_IPV6, IPV6_TCLASS, int_bytes(999));
  EXPECT_EQ(ep.set(IPV6_2292PKTOPTIONS, bad.data(), bad.size()), EINVAL);
  EXPECT_EQ(ep.inp->ip6_outputopts, nullptr);
}

TEST_F(Ip6Options, RawChecksumOffset) {
  struct Row {
    const char* name;
    int proto;
    int32_t value;
    int expected;
    // What a get returns after the set, refused or not. A refused offset on a raw socket leaves
    // the initial -1. ICMPv6 reads 2 even after its set of 4 was refused, although the endpoint's
    // field started at -1.
    int32_t read_back;
  };
  const Row rows[] = {
      {"even offset", IPPROTO_RAW, 4, 0, 4},
      {"odd offset", IPPROTO_RAW, 3, EINVAL, -1},
      {"minus one is odd", IPPROTO_RAW, -1, EINVAL, -1},
      {"ICMPv6 accepts only 2", IPPROTO_ICMPV6, 2, 0, 2},
      {"ICMPv6 refuses 4", IPPROTO_ICMPV6, 4, EINVAL, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Endpoint ep(r.proto);
    int32_t v = r.value;
    EXPECT_EQ(ep.raw(SOPT_SET, &v), r.expected);
    v = -99;
    EXPECT_EQ(ep.raw(SOPT_GET, &v), 0);
    EXPECT_EQ(v, r.read_back);
  }
  Endpoint ep(IPPROTO_RAW);
  int32_t v = 2;
  // 2 is an acceptable even offset, so only the two-byte length can cause this refusal.
  EXPECT_EQ(ep.raw(SOPT_SET, &v, 2), EINVAL);
  sockopt other{SOPT_SET, IPPROTO_IPV6, IPV6_TCLASS, &v, sizeof(v), nullptr};
  // ip6_ctloutput accepts IPV6_TCLASS, but the raw handler knows it as no option of its own.
  EXPECT_EQ(ip6_raw_ctloutput(ep.so.get(), &other), ENOPROTOOPT);
}

struct Cmsg {
  int level;
  int type;
  Bytes data;
};
// Unpacks a control chain that holds one message per mbuf. The header is copied out, so its
// alignment in the mbuf does not matter, and the data length is cmsg_len less the header: a hop
// limit gives 4 bytes. A null chain gives an empty list, as the row that asks for nothing needs.
std::vector<Cmsg> control_messages(mbuf* m) {
  std::vector<Cmsg> out;
  for (; m != nullptr; m = m->m_next) {
    cmsghdr h;
    std::memcpy(&h, mtod(m, void*), sizeof(h));
    const auto* d = mtod(m, const uint8_t*) + CMSG_LEN(0);
    out.push_back({h.cmsg_level, h.cmsg_type, Bytes(d, d + (h.cmsg_len - CMSG_LEN(0)))});
  }
  return out;
}

// Each row turns on receive flags in the PCB, passes the same packet to ip6_savecontrol and
// compares the messages by position, so their order is part of what is checked. After the 40-byte
// IPv6 header, the destination options take bytes 40 to 47 and the routing header bytes 48 to 55.
TEST_F(Ip6Options, ReceivedAncillaryDataInOrder) {
  struct Row {
    const char* name;
    uint32_t flags;
    std::vector<int> types;
  };
  const Row rows[] = {
      {"new numbering", INPF_PKTINFO | INPF_HOPLIMIT | INPF_TCLASS,
       {IPV6_PKTINFO, IPV6_HOPLIMIT, IPV6_TCLASS}},
      {"old numbering", INPF_RFC2292 | INPF_PKTINFO | INPF_HOPLIMIT,
       {IPV6_2292PKTINFO, IPV6_2292HOPLIMIT}},
      {"destination options and routing header", INPF_DSTOPTS | INPF_RTHDR,
       {IPV6_DSTOPTS, IPV6_RTHDR}},
      {"nothing asked", 0, {}},
  };
  // destination options (8) -> routing header (8) -> UDP
  Bytes pkt = packet(IPPROTO_DSTOPTS, concat({Bytes{IPPROTO_ROUTING, 0, 1, 4, 0, 0, 0, 0},
                                               Bytes{IPPROTO_UDP, 0, 5, 0, 0, 0, 0, 0},
                                               pattern(8)}),
                     kPeer, kLocal, 42);
  // The traffic class straddles two bytes. The low half of 0x6a gives its high digit, a, next to
  // version 6; the high half of 0x30 gives its low digit, 3.
  pkt[0] = 0x6a;  // traffic class 0xa3
  pkt[1] = 0x30;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Endpoint ep(IPPROTO_UDP);
    ep.inp->flags = r.flags;
    mbuf* m = to_mbuf(pkt);
    mbuf* control = nullptr;
    ip6_savecontrol(ep.inp.get(), m, &control);
    const auto msgs = control_messages(control);
    // This has to be an ASSERT: the loop below indexes r.types by message number, and a surplus
    // message would read past its end.
    ASSERT_EQ(msgs.size(), r.types.size());
    for (size_t i = 0; i < msgs.size(); i++) {
      EXPECT_EQ(msgs[i].level, IPPROTO_IPV6);
      EXPECT_EQ(msgs[i].type, r.types[i]);
      switch (msgs[i].type) {
        case IPV6_PKTINFO:
        case IPV6_2292PKTINFO: {
          in6_pktinfo pi;
          ASSERT_EQ(msgs[i].data.size(), sizeof(pi));
          std::memcpy(&pi, msgs[i].data.data(), sizeof(pi));
          // Packet info reports the packet's destination address, kLocal, and the interface it
          // came in on.
          EXPECT_EQ(0, std::memcmp(&pi.ipi6_addr, &kLocal, 16));
          EXPECT_EQ(pi.ipi6_ifindex, tun0_ifp->if_index);
          break;
        }
        case IPV6_HOPLIMIT:
        case IPV6_2292HOPLIMIT:
          // The one-byte hop limit of the packet is delivered as a full int, and the traffic class
          // below likewise.
          EXPECT_EQ(msgs[i].data, int_bytes(42));
          break;
        case IPV6_TCLASS:
          EXPECT_EQ(msgs[i].data, int_bytes(0xa3));
          break;
        case IPV6_DSTOPTS:
          // The extension header arrives whole, with its next-header and length bytes, not just
          // its options.
          EXPECT_EQ(msgs[i].data, Bytes(pkt.begin() + 40, pkt.begin() + 48));
          break;
        case IPV6_RTHDR:
          EXPECT_EQ(msgs[i].data, Bytes(pkt.begin() + 48, pkt.begin() + 56));
          break;
      }
    }
    // The control messages are a chain of their own, so both have to be freed. control is still
    // null in the row that asks for nothing, which m_freem accepts.
    m_freem(control);
    m_freem(m);
  }
}

// Uses a socket from soalloc instead of an Endpoint, because the notice is appended to the receive
// buffer and needs the space that soreserve sets aside.
TEST_F(Ip6Options, PathMtuNoticeIsQueuedToTheSocket) {
  ovtcpip::socket* so = soalloc(M_WAITOK);
  ASSERT_NE(so, nullptr);
  ASSERT_EQ(soreserve(so, 8192, 8192), 0);
  inpcb inp{};
  inp.socket = so;
  sockaddr_in6 dst{};
  dst.sin6_len = sizeof(dst);
  dst.sin6_family = AF_INET6;
  dst.sin6_addr = kPeer;
  ip6_notify_pmtu(&inp, &dst, nullptr);  // no MTU: nothing
  EXPECT_EQ(so->so_rcv.sb_mb, nullptr);
  uint32_t mtu = 1400;
  ip6_notify_pmtu(&inp, &dst, &mtu);
  ASSERT_NE(so->so_rcv.sb_mb, nullptr);
  mbuf* control = nullptr;
  // The notice is a chain of several mbufs, so the control part is found by its type and not by
  // its position.
  for (mbuf* m = so->so_rcv.sb_mb; m != nullptr; m = m->m_next)
    if (m->m_type == MT_CONTROL) control = m;
  ASSERT_NE(control, nullptr);
  cmsghdr h;
  std::memcpy(&h, mtod(control, void*), sizeof(h));
  EXPECT_EQ(h.cmsg_level, IPPROTO_IPV6);
  EXPECT_EQ(h.cmsg_type, IPV6_PATHMTU);
  // The length is asserted before the copy below, which reads a whole ip6_mtuinfo from behind the
  // header.
  ASSERT_EQ(h.cmsg_len, CMSG_LEN(sizeof(ip6_mtuinfo)));
  ip6_mtuinfo info;
  std::memcpy(&info, mtod(control, uint8_t*) + CMSG_LEN(0), sizeof(info));
  EXPECT_EQ(info.ip6m_mtu, 1400u);
  EXPECT_EQ(0, std::memcmp(&info.ip6m_addr.sin6_addr, &kPeer, 16));
  // The queued notice is freed first, then the reserved space of both buffers is given back, and
  // only then does the socket itself go. The PCB is a local that merely points at the socket, so
  // there is nothing to detach.
  sbflush(&so->so_rcv);
  sbrelease(&so->so_rcv, so);
  sbrelease(&so->so_snd, so);
  sodealloc(so);
}

}  // namespace
