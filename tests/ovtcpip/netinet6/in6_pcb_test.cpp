// IPv6 protocol control blocks: bind and its reuse rules, ephemeral ports,
// lookups, connect, disconnect, control-event fan-out and socket addresses.

#include <memory>
#include <set>

#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/sys/mbuf.h"
#include "tests/ovtcpip/netinet/pcb_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

// These lie in 2001:db8::/32, the range reserved for documentation. The peers are in another /64
// than our address.
constexpr const char* kOurs = "2001:db8:1:2::1";
constexpr const char* kOther = "2001:db8:1:2::99";  // on our prefix, not ours
constexpr const char* kPeerA = "2001:db8:9::1";
constexpr const char* kPeerB = "2001:db8:9::2";

// Gives each test a tun0 that holds kOurs and a PCB table of its own. The helpers take ports in
// host order and convert them, and run the stack's calls under the table's locks.
class In6PcbTest : public StackTest {
 protected:
  static void SetUpTestSuite() {
    StackTest::SetUpTestSuite();
    start_tun0();
  }
  void SetUp() override {
    StackTest::SetUp();
    ASSERT_EQ(add_in6(kOurs), 0);
    table_ = std::make_unique<TestTable>();
    // The bounds of the ephemeral range are globals of the stack. They are saved here and put back
    // in TearDown because a test may narrow them.
    saved_first_ = ipport_firstauto;
    saved_last_ = ipport_lastauto;
  }
  void TearDown() override {
    // The table goes first, because its PCBs refer to the sockets; the interface addresses go
    // last.
    table_.reset();
    sockets_.clear();
    remove_all_in6();
    ipport_firstauto = saved_first_;
    ipport_lastauto = saved_last_;
    // A lock that some path of the stack forgot to release shows up here.
    EXPECT_EQ(mtx_held_count(), 0);
    StackTest::TearDown();
  }

  // The new socket is appended, so sockets_.back() belongs to the PCB made last; several tests
  // reach the socket that way. Holding it by unique_ptr keeps its address when the vector grows.
  inpcb* pcb(int type = SOCK_STREAM, int options = 0) {
    sockets_.push_back(std::make_unique<TestSocket>(AF_INET6, type, options));
    return table_->attach(*sockets_.back());
  }
  // A null `s` becomes a null address for in6_pcbbind, which then picks the port and leaves the
  // address unspecified.
  int bind(inpcb* inp, sockaddr_in6* s) {
    return table_->locked(inp, [&](inpcb* p) { return in6_pcbbind(p, s ? sa(s) : nullptr); });
  }
  int bind(inpcb* inp, const char* addr, uint16_t port) {
    sockaddr_in6 s = sin6(addr, port);
    return bind(inp, &s);
  }
  // Takes the address by value, so the stack gets a copy it may write to.
  int connect(inpcb* inp, sockaddr_in6 s) {
    return table_->locked(inp, [&](inpcb* p) { return in6_pcbconnect(p, sa(&s)); });
  }
  // Endpoints set directly, as the SYN cache leaves an accepted connection
  // (bind itself keeps a specific address and the wildcard off one port).
  void place(inpcb* inp, const char* laddr, uint16_t lport, const char* faddr = nullptr,
             uint16_t fport = 0) {
    table_->locked(inp, [&](inpcb* p) {
      p->local_addr = in6(laddr);
      p->local_port = htons(lport);
      // Files the PCB under its local port first. When a peer is given, its endpoint is set
      // afterwards and in_pcbrehash files the PCB again, or a lookup of the full connection would
      // search elsewhere.
      int error = in_pcbinshash(p);
      if (faddr != nullptr) {
        p->foreign_addr = in6(faddr);
        p->foreign_port = htons(fport);
        in_pcbrehash(p);
      }
      return error;
    });
  }
  // Finds the PCB for a segment from `f` to `l`. A nonzero `wild` lets listeners match when no
  // connection does. The table's read lock is dropped before the return, so the result holds good
  // only while the test detaches nothing.
  inpcb* lookup_hash(const char* f, uint16_t fport, const char* l, uint16_t lport, int wild) {
    in6_addr fa = in6(f), la = in6(l);
    INP_INFO_RLOCK(&table_->info);
    inpcb* r = in6_pcblookup_hash(&table_->info, &fa, htons(fport), &la, htons(lport), wild);
    INP_INFO_RUNLOCK(&table_->info);
    return r;
  }
  // Searches by the local end only, as bind does when it looks for a conflict.
  inpcb* lookup_local(const char* l, uint16_t lport, int wild) {
    in6_addr la = in6(l);
    INP_INFO_RLOCK(&table_->info);
    inpcb* r = in6_pcblookup_local(&table_->info, &la, htons(lport), wild);
    INP_INFO_RUNLOCK(&table_->info);
    return r;
  }

  std::vector<std::unique_ptr<TestSocket>> sockets_;  // outlive the table
  std::unique_ptr<TestTable> table_;
  int saved_first_ = 0, saved_last_ = 0;
};

TEST_F(In6PcbTest, BindBeforeTheTunnelHasAnAddressIsRefused) {
  // Undoes the address that SetUp added. No address, the wildcard and a specific address must then
  // all be refused.
  remove_all_in6();
  inpcb* a = pcb();
  inpcb* b = pcb();
  inpcb* c = pcb();
  EXPECT_EQ(bind(a, nullptr), EADDRNOTAVAIL);
  EXPECT_EQ(bind(b, "::", 80), EADDRNOTAVAIL);
  EXPECT_EQ(bind(c, kOurs, 80), EADDRNOTAVAIL);
}

TEST_F(In6PcbTest, BindChecksItsAddress) {
  // Both addresses are really on tun0, so their rows fail because of the flags and not because the
  // address is missing.
  ASSERT_EQ(add_in6("2001:db8:1:2::5", 64, IN6_IFF_TENTATIVE), 0);
  ASSERT_EQ(add_in6("2001:db8:1:2::6", 64, IN6_IFF_ANYCAST), 0);
  struct Row {
    const char* why;
    const char* addr;
    uint16_t port;
    // 28 is the size of sockaddr_in6; 16 is that of an IPv4 socket address.
    uint8_t len;
    uint8_t family;
    int expect;
  } rows[] = {
      {"wildcard", "::", 80, 28, AF_INET6, 0},
      {"tun0's address", kOurs, 81, 28, AF_INET6, 0},
      {"an address that is not tun0's", kOther, 82, 28, AF_INET6, EADDRNOTAVAIL},
      {"a tentative address", "2001:db8:1:2::5", 83, 28, AF_INET6, EADDRNOTAVAIL},
      {"an anycast address", "2001:db8:1:2::6", 84, 28, AF_INET6, EADDRNOTAVAIL},
      {"wrong length", kOurs, 85, 16, AF_INET6, EINVAL},
      {"wrong family", kOurs, 86, 28, AF_INET, EAFNOSUPPORT},
      {"multicast needs no interface address", "ff02::1", 87, 28, AF_INET6, 0},
  };
  for (const Row& r : rows) {
    // The PCBs stay attached until TearDown, so each row uses a port of its own.
    inpcb* inp = pcb(SOCK_DGRAM);
    sockaddr_in6 s = sin6(r.addr, r.port);
    s.sin6_len = r.len;
    s.sin6_family = r.family;
    s.sin6_flowinfo = htonl(5);  // no part of the address
    EXPECT_EQ(bind(inp, &s), r.expect) << r.why;
    if (r.expect == 0) {
      EXPECT_EQ(ntohs(inp->local_port), r.port) << r.why;
      EXPECT_EQ(text6(inp->local_addr), text6(in6(r.addr))) << r.why;
      // The flag marks a port picked by the stack; a port the caller named must not carry it.
      EXPECT_EQ(inp->flags & INPF_ANONPORT, 0u) << r.why;
    }
  }
  inpcb* inp = pcb();
  ASSERT_EQ(bind(inp, "::", 90), 0);
  // Port 91 is free: the refusal comes from the PCB having a port already.
  EXPECT_EQ(bind(inp, "::", 91), EINVAL) << "already bound";
}

// An existing PCB on port 80; a second stream socket binds the wildcard.
TEST_F(In6PcbTest, PortInUseFollowsReuseOptions) {
  // What already holds port 80: a wildcard listener, an accepted connection, a connection in
  // time-wait, or an IPv4 listener.
  enum Kind { kListener, kConnection, kTimeWait, kIPv4Listener };
  struct Row {
    const char* why;
    Kind first;
    int first_options;
    int first_tw_options;
    int second_options;
    bool second_dual_stack;
    int expect;
  } rows[] = {
      {"second listener with SO_REUSEADDR", kListener, 0, 0, SO_REUSEADDR, false, EADDRINUSE},
      {"both listeners ask SO_REUSEPORT", kListener, SO_REUSEPORT, 0, SO_REUSEPORT, false, 0},
      {"accepted connection, new listener with SO_REUSEADDR", kConnection, 0, 0, SO_REUSEADDR,
       false, 0},
      {"accepted connection, plain new listener", kConnection, 0, 0, 0, false, EADDRINUSE},
      {"time-wait, new listener with SO_REUSEADDR", kTimeWait, 0, 0, SO_REUSEADDR, false, 0},
      {"time-wait, plain new listener", kTimeWait, 0, 0, 0, false, EADDRINUSE},
      {"IPv4 listener, IPv6-only newcomer", kIPv4Listener, 0, 0, 0, false, 0},
      {"IPv4 listener, dual-stack newcomer", kIPv4Listener, 0, 0, 0, true, EADDRINUSE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TimeWaitRecord tw{};
    inpcb* first;
    if (r.first == kIPv4Listener) {
      // pcb() makes IPv6 sockets only, so the IPv4 one is built here. Its port is set directly and
      // filed in the table without a bind.
      sockets_.push_back(std::make_unique<TestSocket>(AF_INET, SOCK_STREAM, r.first_options));
      first = table_->attach(*sockets_.back());
      table_->locked(first, [&](inpcb* p) {
        p->local_port = htons(80);
        return in_pcbinshash(p);
      });
    } else if (r.first == kListener) {
      first = pcb(SOCK_STREAM, r.first_options);
      ASSERT_EQ(bind(first, "::", 80), 0);
    } else {
      first = pcb(SOCK_STREAM, r.first_options);
      place(first, kOurs, 80, kPeerA, 1234);
      if (r.first == kTimeWait) {
        // Each row leaves these options 0, so in the time-wait rows the newcomer's SO_REUSEADDR
        // alone decides.
        tw.tw_so_options = static_cast<uint16_t>(r.first_tw_options);
        // The flag tells the stack that ppcb points to a time-wait record and not to a live TCP
        // control block.
        first->vflag |= INPV_TIMEWAIT;
        first->ppcb = &tw;
      }
    }
    inpcb* second = pcb(SOCK_STREAM, r.second_options);
    if (r.second_dual_stack) {
      // Without the IPv6-only flag, and with the IPv4 bit set, the newcomer's wildcard covers IPv4
      // as well and so meets the IPv4 listener.
      second->flags &= ~INPF_V6ONLY;
      second->vflag |= INPV_IPV4;
    }
    EXPECT_EQ(bind(second, "::", 80), r.expect);
    // `tw` is a local of this loop pass: the PCB must let go of it before it is detached.
    first->ppcb = nullptr;
    // Both go, so that the next row finds port 80 free.
    table_->detach(first);
    table_->detach(second);
  }
}

TEST_F(In6PcbTest, EphemeralPortRanges) {
  struct Row {
    const char* why;
    uint32_t flags;
    int low, high;
  } rows[] = {
      {"default range", 0, 49152, 65535},
      {"high range", INPF_HIGHPORT, 49152, 65535},
      {"low range", INPF_LOWPORT, 600, 1023},
  };
  for (const Row& r : rows) {
    std::set<int> ports;
    // The five PCBs keep their ports while the loop runs, so five different numbers must come out,
    // which the size of the set confirms.
    for (int i = 0; i < 5; i++) {
      inpcb* inp = pcb();
      inp->flags |= r.flags;
      ASSERT_EQ(bind(inp, nullptr), 0) << r.why;
      int port = ntohs(inp->local_port);
      EXPECT_GE(port, r.low) << r.why;
      EXPECT_LE(port, r.high) << r.why;
      EXPECT_NE(inp->flags & INPF_ANONPORT, 0u) << r.why;
      EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&inp->local_addr)) << r.why;
      ports.insert(port);
    }
    EXPECT_EQ(ports.size(), 5u) << r.why;
  }
  inpcb* specific = pcb();
  // Port 0 asks the stack to choose the port for the address given.
  ASSERT_EQ(bind(specific, kOurs, 0), 0);
  EXPECT_EQ(text6(specific->local_addr), text6(in6(kOurs))) << "address kept, port chosen";
  EXPECT_GE(ntohs(specific->local_port), 49152);
}

TEST_F(In6PcbTest, FullRangeGivesEAGAINAndLeavesThePcbUnbound) {
  // Both bounds belong to the range, so three ports are left: 60000, 60001 and 60002.
  ipport_firstauto = 60000;
  ipport_lastauto = 60002;
  std::set<int> ports;
  for (int i = 0; i < 3; i++) {
    inpcb* inp = pcb();
    ASSERT_EQ(bind(inp, nullptr), 0);
    ports.insert(ntohs(inp->local_port));
  }
  EXPECT_EQ(ports, (std::set<int>{60000, 60001, 60002}));
  inpcb* extra = pcb();
  // Asks for a specific address so that the checks below can see it taken back: a failed bind must
  // leave neither port nor address behind.
  EXPECT_EQ(bind(extra, kOurs, 0), EAGAIN);
  EXPECT_EQ(extra->local_port, 0);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&extra->local_addr));
}

TEST_F(In6PcbTest, SegmentFindsConnectionThenSpecificThenWildcardListener) {
  inpcb* conn = pcb();
  inpcb* specific = pcb();
  inpcb* wild = pcb();
  // All three PCBs share port 80. Detaching the best match each time uncovers the next one:
  // connection, then listener on our address, then wildcard listener.
  place(conn, kOurs, 80, kPeerB, 1234);
  place(specific, kOurs, 80);
  place(wild, "::", 80);
  EXPECT_EQ(lookup_hash(kPeerB, 1234, kOurs, 80, 1), conn);
  EXPECT_EQ(lookup_hash(kPeerB, 1234, kOurs, 80, 0), conn);
  // Nothing is connected to kPeerA, and wild 0 rules out both listeners.
  EXPECT_EQ(lookup_hash(kPeerA, 1234, kOurs, 80, 0), nullptr) << "no wildcard: no listener";
  table_->detach(conn);
  EXPECT_EQ(lookup_hash(kPeerB, 1234, kOurs, 80, 1), specific);
  table_->detach(specific);
  EXPECT_EQ(lookup_hash(kPeerB, 1234, kOurs, 80, 1), wild);
  EXPECT_EQ(lookup_hash(kPeerB, 1234, kOurs, 81, 1), nullptr) << "other port";
}

// The score counts the ends where only one side is a wildcard, and the lowest score wins. Asked
// for "::" on port 80, the wildcard PCB scores 0 and the one on kOurs 1. On port 81 the connection
// scores 1 for its peer and 1 more for its address when "::" is asked; it is still returned as the
// only candidate.
TEST_F(In6PcbTest, LocalLookupScoresMatches) {
  inpcb* wild = pcb();
  inpcb* exact = pcb();
  inpcb* conn = pcb();
  place(wild, "::", 80);
  place(exact, kOurs, 80);
  place(conn, kOurs, 81, kPeerA, 1);
  struct Row {
    const char* why;
    const char* addr;
    uint16_t port;
    int wild;
    inpcb* expect;
  } rows[] = {
      {"exact address", kOurs, 80, 1, exact},
      {"wildcard asked", "::", 80, 1, wild},
      {"other address falls back to the wildcard", kOther, 80, 1, wild},
      {"without wildcard, exact only", kOther, 80, 0, nullptr},
      {"a connection scores 1", kOurs, 81, 1, conn},
      {"a connection is no local match without wildcard", kOurs, 81, 0, nullptr},
      {"wildcard asked, connection scores 2", "::", 81, 1, conn},
  };
  for (const Row& r : rows) EXPECT_EQ(lookup_local(r.addr, r.port, r.wild), r.expect) << r.why;
}

TEST_F(In6PcbTest, ConnectNeedsABoundSourceAddress) {
  // The counter belongs to the whole stack, so only its growth says anything.
  uint64_t before = ip6stat_get(ip6stat.no_route);
  inpcb* unbound = pcb();
  EXPECT_EQ(connect(unbound, sin6(kPeerA, 80)), EHOSTUNREACH) << "no route, no source";
  EXPECT_GT(ip6stat_get(ip6stat.no_route), before);
  // The failed connect must not leave an ephemeral port behind.
  EXPECT_EQ(unbound->local_port, 0);

  struct Row {
    const char* why;
    uint8_t len;
    uint8_t family;
    uint16_t port;
    int expect;
  } rows[] = {
      {"port 0", 28, AF_INET6, 0, EADDRNOTAVAIL},
      {"wrong length", 16, AF_INET6, 80, EINVAL},
      {"wrong family", 28, AF_INET, 80, EAFNOSUPPORT},
  };
  // These PCBs are unbound too, yet the errors differ from EHOSTUNREACH: the address is checked
  // before a source is looked for.
  for (const Row& r : rows) {
    inpcb* inp = pcb();
    sockaddr_in6 d = sin6(kPeerA, r.port);
    d.sin6_len = r.len;
    d.sin6_family = r.family;
    EXPECT_EQ(connect(inp, d), r.expect) << r.why;
  }

  inpcb* bound = pcb();
  ASSERT_EQ(bind(bound, kOurs, 0), 0);
  ASSERT_EQ(connect(bound, sin6(kPeerA, 80)), 0);
  EXPECT_EQ(text6(bound->foreign_addr), text6(in6(kPeerA)));
  EXPECT_EQ(bound->foreign_port, htons(80));
  // Masks out the label bits, which may have any value; version and traffic class must be zero.
  EXPECT_EQ(bound->flow & ~htonl(IPV6_FLOWLABEL_MASK), 0u) << "only the flow label is set";
  // Found without the wildcard, so connect has filed the PCB under its full endpoints.
  EXPECT_EQ(lookup_hash(kPeerA, 80, kOurs, ntohs(bound->local_port), 0), bound);

  // The twin shares the local address and port with `bound`, so connecting it to the same peer
  // would make two PCBs that no segment could tell apart.
  inpcb* twin = pcb(SOCK_STREAM, SO_REUSEPORT);
  bound->socket->so_options |= SO_REUSEPORT;
  place(twin, kOurs, ntohs(bound->local_port));
  EXPECT_EQ(connect(twin, sin6(kPeerA, 80)), EADDRINUSE) << "the same four endpoints";
}

TEST_F(In6PcbTest, DisconnectClearsThePeerAndDetachesWithoutDescriptor) {
  inpcb* inp = pcb();
  ASSERT_EQ(bind(inp, kOurs, 0), 0);
  ASSERT_EQ(connect(inp, sin6(kPeerA, 80)), 0);
  // Makes sure the label is nonzero, so that the check below proves the disconnect cleared it.
  inp->flow |= htonl(0x00054321);
  table_->locked(inp, [](inpcb* p) {
    in6_pcbdisconnect(p);
    return 0;
  });
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&inp->foreign_addr));
  EXPECT_EQ(inp->foreign_port, 0);
  EXPECT_EQ(inp->flow & htonl(IPV6_FLOWLABEL_MASK), 0u);

  TestSocket& s = *sockets_.back();
  // Marks the socket as having no descriptor left; disconnecting then frees the PCB as well.
  s.so.so_state |= SS_NOFDREF;
  ASSERT_EQ(connect(inp, sin6(kPeerA, 81)), 0);
  // Locked by hand, since the PCB's own lock disappears in the call and only the table's lock is
  // left to release.
  INP_INFO_WLOCK(&table_->info);
  INP_LOCK(inp);
  in6_pcbdisconnect(inp);  // detaches: the PCB and its lock are gone
  INP_INFO_WUNLOCK(&table_->info);
  EXPECT_EQ(s.so.so_pcb, nullptr);
  EXPECT_EQ(table_->info.count, 0u);
}

namespace notify_log {
// Filled by record() and cleared before each row.
std::vector<std::pair<inpcb*, int>> calls;
// Handing the PCB back tells in6_pcbnotify that it still exists; the lock count checked after each
// row shows that its lock was released.
inpcb* record(inpcb* inp, int error) {
  calls.emplace_back(inp, error);
  return inp;
}
}  // namespace notify_log

TEST_F(In6PcbTest, ControlEventsReachTheAffectedConnections) {
  inpcb* c1 = pcb();
  inpcb* c2 = pcb();
  inpcb* c3 = pcb();
  // c1 and c2 share a peer, so an event for the host reaches both and one with ports only one of
  // them. c3 has another peer and a flow label.
  place(c1, kOurs, 5000, kPeerA, 80);
  place(c2, kOurs, 5001, kPeerA, 80);
  place(c3, kOurs, 5002, kPeerB, 80);
  c3->flow = htonl(0x00012345);

  struct Row {
    const char* why;
    int cmd;
    const char* dst;
    uint8_t dst_family;
    // Ports are in host order and converted at the call; src_flow is in network order already.
    uint16_t fport, lport;
    uint32_t src_flow;
    std::vector<inpcb*> expect;
    int error;
  } rows[] = {
      {"port unreachable for one connection", PRC_UNREACH_PORT, kPeerA, AF_INET6, 80, 5000, 0,
       {c1}, ECONNREFUSED},
      {"host dead ignores the ports", PRC_HOSTDEAD, kPeerA, AF_INET6, 80, 5000, 0, {c1, c2},
       EHOSTDOWN},
      {"message size", PRC_MSGSIZE, kPeerB, AF_INET6, 80, 5002, 0, {c3}, EMSGSIZE},
      {"redirects go to the route hook only", PRC_REDIRECT_HOST, kPeerA, AF_INET6, 0, 0, 0,
       {}, 0},
      {"unknown command", PRC_NCMDS, kPeerA, AF_INET6, 80, 5000, 0, {}, 0},
      {"IPv4 destination", PRC_UNREACH_PORT, kPeerA, AF_INET, 80, 5000, 0, {}, 0},
      {"unspecified destination", PRC_UNREACH_PORT, "::", AF_INET6, 80, 5000, 0, {}, 0},
      {"by flow label, whatever the destination", PRC_UNREACH_HOST, "2001:db8:7::7", AF_INET6,
       0, 0, htonl(0x00012345), {c3}, EHOSTUNREACH},
  };
  for (const Row& r : rows) {
    notify_log::calls.clear();
    sockaddr_in6 dst = sin6(r.dst, 0);
    dst.sin6_family = r.dst_family;
    sockaddr_in6 src = sin6(kOurs, 0);
    src.sin6_flowinfo = r.src_flow;
    // The destination is the peer the failed packet was sent to, the source our own end.
    in6_pcbnotify(&table_->info, sa(&dst), htons(r.fport), sa(&src), htons(r.lport), r.cmd,
                  nullptr, notify_log::record);
    // Compared as sets, because the order in which the table is walked does not matter.
    std::set<inpcb*> got, want(r.expect.begin(), r.expect.end());
    for (auto& [inp, error] : notify_log::calls) {
      got.insert(inp);
      EXPECT_EQ(error, r.error) << r.why;
    }
    EXPECT_EQ(got, want) << r.why;
    EXPECT_EQ(mtx_held_count(), 0) << r.why;
  }
}

TEST_F(In6PcbTest, SocketAddressesCarryTheEndpoints) {
  inpcb* inp = pcb();
  place(inp, kOurs, 443, kPeerA, 5555);
  TestSocket& s = *sockets_.back();
  sockaddr* local = nullptr;
  sockaddr* peer = nullptr;
  // The call allocates the address it returns, and the caller frees it.
  ASSERT_EQ(in6_setsockaddr(&s.so, &local), 0);
  ASSERT_EQ(in6_setpeeraddr(&s.so, &peer), 0);
  auto* l = reinterpret_cast<sockaddr_in6*>(local);
  auto* p = reinterpret_cast<sockaddr_in6*>(peer);
  EXPECT_EQ(l->sin6_len, 28);
  EXPECT_EQ(l->sin6_family, AF_INET6);
  EXPECT_EQ(l->sin6_port, htons(443));
  EXPECT_EQ(text6(l->sin6_addr), text6(in6(kOurs)));
  EXPECT_EQ(p->sin6_port, htons(5555));
  EXPECT_EQ(text6(p->sin6_addr), text6(in6(kPeerA)));
  std::free(local);
  std::free(peer);
  // The mapped form answers in IPv6 form for an IPv6 PCB.
  ASSERT_EQ(in6_mapped_sockaddr(&s.so, &local), 0);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(local)->sin6_family, AF_INET6);
  std::free(local);

  // No PCB was attached to this socket, so there are no endpoints to report.
  TestSocket bare(AF_INET6, SOCK_STREAM);
  sockaddr* none = nullptr;
  EXPECT_EQ(in6_setsockaddr(&bare.so, &none), EINVAL);
  EXPECT_EQ(in6_mapped_peeraddr(&bare.so, &none), EINVAL);
}

TEST_F(In6PcbTest, IPv4OnlyPcbAnswersWithMappedAddresses) {
  inpcb* inp = pcb();
  // Assigned, not added: the IPv6 bit goes, leaving an IPv4 endpoint on a socket of the IPv6
  // protocol.
  inp->vflag = INPV_IPV4 | INPV_IPV6PROTO;
  table_->locked(inp, [](inpcb* p) {
    inp_set_laddr(p, in4(10, 1, 2, 3));
    p->local_port = htons(8080);
    return in_pcbinshash(p);
  });
  TestSocket& s = *sockets_.back();
  sockaddr* local = nullptr;
  ASSERT_EQ(in6_mapped_sockaddr(&s.so, &local), 0);
  auto* l = reinterpret_cast<sockaddr_in6*>(local);
  EXPECT_EQ(l->sin6_len, 28);
  EXPECT_EQ(l->sin6_family, AF_INET6);
  EXPECT_EQ(l->sin6_port, htons(8080));
  EXPECT_EQ(text6(l->sin6_addr), text6(in6("::ffff:a01:203")));
  std::free(local);

  in_addr v4 = in4(192, 0, 2, 1);
  sockaddr* m = in6_v4mapsin6_sockaddr(htons(7), &v4);
  EXPECT_EQ(text6(reinterpret_cast<sockaddr_in6*>(m)->sin6_addr), text6(in6("::ffff:c000:201")));
  std::free(m);
}

TEST_F(In6PcbTest, InitSin6TakesThePacketSource) {
  mbuf* m = m_gethdr(M_NOWAIT, MT_DATA);
  ASSERT_NE(m, nullptr);
  // A bare 40-byte IPv6 header; only the source address at offset 8 gets a value.
  std::memset(mtod(m, char*), 0, 40);
  in6_addr src = in6(kPeerB);
  std::memcpy(mtod(m, char*) + 8, &src, sizeof(src));
  m->m_len = m->m_pkthdr.len = 40;
  sockaddr_in6 s;
  // Filled with 0xaa so that a field init_sin6 fails to write cannot pass for zero.
  std::memset(&s, 0xaa, sizeof(s));
  init_sin6(&s, m);
  EXPECT_EQ(s.sin6_len, 28);
  EXPECT_EQ(s.sin6_family, AF_INET6);
  EXPECT_EQ(s.sin6_port, 0);
  EXPECT_EQ(s.sin6_scope_id, 0u);
  EXPECT_EQ(text6(s.sin6_addr), text6(src));

  // A link-local sender carries tun0's zone inside the stack: it comes out
  // as the scope id, the address as the peer knows it.
  in6_addr ll{};
  ll.s6_addr[0] = 0xfe;
  ll.s6_addr[1] = 0x80;
  ll.s6_addr[3] = 1;  // zone 1, embedded
  ll.s6_addr[15] = 2;
  std::memcpy(mtod(m, char*) + 8, &ll, sizeof(ll));
  init_sin6(&s, m);
  EXPECT_EQ(s.sin6_scope_id, 1u);
  // The expected address has the zone taken out: fe80::2.
  ll.s6_addr[3] = 0;
  EXPECT_EQ(text6(s.sin6_addr), text6(ll));
  m_freem(m);
}

}  // namespace
}  // namespace ovtcpip_test
