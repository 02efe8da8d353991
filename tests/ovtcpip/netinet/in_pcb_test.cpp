// IPv4 protocol control blocks: bind and its reuse rules, ephemeral ports
// and the rate guard, local and endpoint lookups, connect, notification,
// socket addresses and freeing.

#include <memory>
#include <set>

#include "ovtcpip/netinet/udp_var.h"
#include "ovtcpip/sys/tunables.h"
#include "ovtcpip/vm/uma.h"

#include "tests/ovtcpip/netinet/pcb_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

const in_addr kOurs = in4(10, 1, 2, 3);
const in_addr kOther = in4(10, 9, 9, 9);  // same network, not ours
const in_addr kPeerA = in4(10, 7, 0, 1);
const in_addr kPeerB = in4(10, 7, 0, 2);

// Each test starts with one IPv4 address, an empty table of its own and the port settings saved,
// because several tests change those global settings.
class InPcbTest : public StackTest {
 protected:
  static void SetUpTestSuite() {
    StackTest::SetUpTestSuite();
    start_tun0();
  }
  void SetUp() override {
    StackTest::SetUp();
    ASSERT_EQ(add_in4(kOurs, in4(255, 0, 0, 0)), 0);
    table_ = std::make_unique<TestTable>();
    saved_stoprandom_ = ipport_stoprandom.load();
    saved_first_ = ipport_firstauto;
    saved_last_ = ipport_lastauto;
  }
  void TearDown() override {
    // The table goes first because its PCBs still refer to their sockets; the addresses are
    // removed once no PCB is left to use them.
    table_.reset();
    sockets_.clear();
    remove_all_in4();
    ipport_stoprandom = saved_stoprandom_;
    ipport_firstauto = saved_first_;
    ipport_lastauto = saved_last_;
    // Catches a test or a stack call that returned with a mutex still held.
    EXPECT_EQ(mtx_held_count(), 0);
    StackTest::TearDown();
  }

  // The fixture keeps the socket, so the PCB stays attached until the test detaches it or TearDown
  // runs. The newest socket is sockets_.back(), which some tests use to reach the socket behind
  // the PCB they just made.
  inpcb* pcb(int type = SOCK_STREAM, int options = 0, int family = AF_INET) {
    sockets_.push_back(std::make_unique<TestSocket>(family, type, options));
    return table_->attach(*sockets_.back());
  }
  // A null address asks the stack to pick both the address and an ephemeral port.
  int bind(inpcb* inp, sockaddr_in* s) {
    return table_->locked(inp, [&](inpcb* p) { return in_pcbbind(p, s ? sa(s) : nullptr); });
  }
  int bind(inpcb* inp, in_addr a, uint16_t port) {
    sockaddr_in s = sin4(a, port);
    return bind(inp, &s);
  }
  // Gives a PCB a local endpoint directly. Bind itself refuses a specific
  // address and the wildcard on one port, so lookups that tell them apart
  // are set up this way.
  void place(inpcb* inp, in_addr a, uint16_t port) {
    table_->locked(inp, [&](inpcb* p) {
      // Address and port must be set before in_pcbinshash, which files the PCB by them.
      inp_set_laddr(p, a);
      p->local_port = htons(port);
      return in_pcbinshash(p);
    });
  }
  int connect(inpcb* inp, sockaddr_in s) {
    return table_->locked(inp, [&](inpcb* p) { return in_pcbconnect(p, sa(&s)); });
  }
  // Takes the port in host order. A nonzero wild also admits PCBs whose address is the wildcard.
  // The result is used after the lock is dropped, which holds here because no other thread works
  // on this table.
  inpcb* lookup_local(in_addr a, uint16_t port, int wild) {
    INP_INFO_RLOCK(&table_->info);
    inpcb* r = in_pcblookup_local(&table_->info, a, htons(port), wild);
    INP_INFO_RUNLOCK(&table_->info);
    return r;
  }
  // The foreign endpoint comes before the local one, both with ports in host order; wild decides
  // whether listeners may answer when no connection matches.
  inpcb* lookup_hash(in_addr f, uint16_t fport, in_addr l, uint16_t lport, int wild) {
    INP_INFO_RLOCK(&table_->info);
    inpcb* r = in_pcblookup_hash(&table_->info, f, htons(fport), l, htons(lport), wild);
    INP_INFO_RUNLOCK(&table_->info);
    return r;
  }

  // Declared before the table: the table's teardown still reaches the sockets.
  std::vector<std::unique_ptr<TestSocket>> sockets_;
  std::unique_ptr<TestTable> table_;
  int saved_stoprandom_ = 0, saved_first_ = 0, saved_last_ = 0;
};

const in_addr kAny{INADDR_ANY};

TEST_F(InPcbTest, BindWithoutAnyIPv4AddressIsRefused) {
  // Undoes the address from SetUp, leaving the stack with no IPv4 address.
  remove_all_in4();
  struct Row {
    in_addr addr;
    uint16_t port;
    bool null_addr;
  } rows[] = {{kAny, 0, true}, {kAny, 80, false}, {kOurs, 80, false}};
  for (const Row& r : rows) {
    inpcb* inp = pcb();
    int error = r.null_addr ? bind(inp, nullptr) : bind(inp, r.addr, r.port);
    EXPECT_EQ(error, EADDRNOTAVAIL);
    // A refused bind must leave the PCB unbound, or a later attempt would be turned down as a
    // second bind.
    EXPECT_EQ(inp->local_port, 0);
  }
}

TEST_F(InPcbTest, BindChecksItsAddress) {
  struct Row {
    const char* why;
    in_addr addr;
    uint16_t port;
    uint8_t len;
    int expect;
  } rows[] = {
      {"wildcard address", kAny, 80, 16, 0},
      {"our address", kOurs, 81, 16, 0},
      {"not an address of ours", kOther, 82, 16, EADDRNOTAVAIL},
      {"short socket address", kOurs, 83, 8, EINVAL},
      {"multicast needs no interface address", in4(224, 0, 0, 9), 84, 16, 0},
  };
  for (const Row& r : rows) {
    inpcb* inp = pcb(SOCK_DGRAM);
    sockaddr_in s = sin4(r.addr, r.port);
    // Overrides the length that sin4 filled in, so the row with 8 is wrong in nothing but its
    // length.
    s.sin_len = r.len;
    EXPECT_EQ(bind(inp, &s), r.expect) << r.why;
    if (r.expect == 0) {
      EXPECT_EQ(inp->local_port, htons(r.port)) << r.why;
      EXPECT_EQ(inp_laddr(inp).s_addr, r.addr.s_addr) << r.why;
      // The flag marks ports chosen by the stack, and here the caller named the port.
      EXPECT_EQ(inp->flags & INPF_ANONPORT, 0u) << r.why;
    }
  }
}

// Once a port is set, both naming another port and asking for an ephemeral one are refused.
TEST_F(InPcbTest, BindTwiceIsInvalid) {
  inpcb* inp = pcb();
  ASSERT_EQ(bind(inp, kAny, 80), 0);
  EXPECT_EQ(bind(inp, kAny, 81), EINVAL);
  EXPECT_EQ(bind(inp, nullptr), EINVAL);
}

// An existing PCB holds port 80; a second stream socket binds it.
TEST_F(InPcbTest, PortInUseFollowsReuseOptions) {
  struct Row {
    const char* why;
    in_addr first_addr;
    int first_options;
    bool first_connected;
    bool first_timewait;
    // Options kept in the time-wait record. In the last row the first socket has none itself, so
    // success there can only come from this saved value.
    int first_tw_options;
    in_addr second_addr;
    int second_options;
    int expect;
  } rows[] = {
      {"two wildcard listeners", kAny, 0, false, false, 0, kAny, 0, EADDRINUSE},
      {"both ask SO_REUSEPORT", kAny, SO_REUSEPORT, false, false, 0, kAny, SO_REUSEPORT, 0},
      {"SO_REUSEADDR alone does not share a wildcard listener", kAny, SO_REUSEADDR, false,
       false, 0, kAny, SO_REUSEADDR, EADDRINUSE},
      {"specific address under a wildcard listener", kAny, SO_REUSEPORT, false, false, 0,
       kOurs, SO_REUSEPORT, EADDRINUSE},
      {"only the newcomer asks SO_REUSEPORT", kAny, 0, false, false, 0, kAny, SO_REUSEPORT,
       EADDRINUSE},
      {"a connection on the port blocks a plain listener", kAny, 0, true, false, 0, kAny, 0,
       EADDRINUSE},
      {"a connection on the port leaves room with SO_REUSEADDR", kAny, 0, true, false, 0,
       kAny, SO_REUSEADDR, 0},
      {"time-wait without reuse", kAny, 0, true, true, 0, kAny, 0, EADDRINUSE},
      {"time-wait, newcomer asks SO_REUSEADDR", kAny, 0, true, true, 0, kAny, SO_REUSEADDR,
       0},
      {"time-wait saved SO_REUSEPORT meets the newcomer's", kAny, 0, true, true,
       SO_REUSEPORT, kAny, SO_REUSEPORT, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // Lives for one row on the stack, so the PCB's pointer to it has to be cleared before the row
    // ends.
    TimeWaitRecord tw{};
    inpcb* first = pcb(SOCK_STREAM, r.first_options);
    ASSERT_EQ(bind(first, r.first_addr, 80), 0);
    if (r.first_connected) {
      // Connecting also replaces the wildcard local address with ours, so the newcomer no longer
      // meets a wildcard listener but a PCB bound to 10.1.2.3.
      ASSERT_EQ(connect(first, sin4(kPeerA, 4000)), 0);
    }
    if (r.first_timewait) {
      tw.tw_so_options = static_cast<uint16_t>(r.first_tw_options);
      // The flag and the pointer belong together: the flag tells bind to read ppcb as a time-wait
      // record and take the reuse options from there.
      first->vflag |= INPV_TIMEWAIT;
      first->ppcb = &tw;
    }
    inpcb* second = pcb(SOCK_STREAM, r.second_options);
    EXPECT_EQ(bind(second, r.second_addr, 80), r.expect);
    // Drops the local record first, so that detaching never touches it.
    first->ppcb = nullptr;
    // Both PCBs must go, because the next row needs port 80 free.
    table_->detach(first);
    table_->detach(second);
  }
}

TEST_F(InPcbTest, EphemeralPortsComeFromTheDefaultRangeAndDiffer) {
  std::set<int> ports;
  for (int i = 0; i < 8; i++) {
    // The PCBs stay attached through the loop, so each new bind has to avoid all the ports handed
    // out before it.
    inpcb* inp = pcb();
    ASSERT_EQ(bind(inp, nullptr), 0);
    int port = ntohs(inp->local_port);
    EXPECT_GE(port, 49152);
    EXPECT_LE(port, 65535);
    EXPECT_NE(inp->flags & INPF_ANONPORT, 0u);
    ports.insert(port);
  }
  EXPECT_EQ(ports.size(), 8u);
}

TEST_F(InPcbTest, PausedRandomisationWalksUpFromTheCursor) {
  // Any value above zero pauses random starts, and the search goes on from the table's cursor.
  ipport_stoprandom = 30;
  // The cursor is in host order and is advanced before a port is tried, so 50000 yields 50001
  // first.
  table_->info.lastport = 50000;
  for (int expect : {50001, 50002, 50003}) {
    inpcb* inp = pcb();
    ASSERT_EQ(bind(inp, nullptr), 0);
    EXPECT_EQ(ntohs(inp->local_port), expect);
  }
}

// INPF_LOWPORT searches from 1023 down to 600. The cursor is lowered first: 700 gives 699, while
// 600 gives 599, which is out of range and restarts at 1023.
TEST_F(InPcbTest, LowRangeWalksDownAndWraps) {
  ipport_stoprandom = 30;
  struct Row {
    uint16_t cursor;
    int expect;
    const char* why;
  } rows[] = {
      {700, 699, "downwards from the cursor"},
      {600, 1023, "below 600 wraps to 1023"},
      {0, 1023, "a fresh cursor starts at the top"},
  };
  for (const Row& r : rows) {
    table_->info.lastlow = r.cursor;
    inpcb* inp = pcb();
    inp->flags |= INPF_LOWPORT;
    ASSERT_EQ(bind(inp, nullptr), 0) << r.why;
    EXPECT_EQ(ntohs(inp->local_port), r.expect) << r.why;
    // Frees the port again; the last two rows both expect 1023.
    table_->detach(inp);
  }
}

TEST_F(InPcbTest, FullRangeTriesEveryPortOnceThenFails) {
  ipport_stoprandom = 30;
  // Shrinks the range to three ports so that it can be used up; TearDown restores the limits.
  ipport_firstauto = 60000;
  ipport_lastauto = 60002;
  std::set<int> ports;
  for (int i = 0; i < 3; i++) {
    inpcb* inp = pcb();
    ASSERT_EQ(bind(inp, nullptr), 0);
    ports.insert(ntohs(inp->local_port));
  }
  // A set is compared because only the ports matter here, not the order in which they were given.
  EXPECT_EQ(ports, (std::set<int>{60000, 60001, 60002}));
  uint16_t before = table_->info.lastport;
  inpcb* extra = pcb();
  // All three ports are held, so the search has to end after one full round instead of looping.
  EXPECT_EQ(bind(extra, nullptr), EADDRNOTAVAIL);
  EXPECT_EQ(extra->local_port, 0);
  // Three steps of a three-port ring bring the cursor back where it began.
  EXPECT_EQ(table_->info.lastport, before);
}

// The test calls ipport_tick by hand in place of the one-second timer. Each call compares the
// allocation count with the one it saw last time.
TEST_F(InPcbTest, RateGuardPausesRandomisation) {
  ipport_stoprandom = 0;
  ipport_tick(nullptr);  // settle the last count
  // Eleven is one more than the limit of ten, the smallest burst that sets the pause to 45.
  for (int i = 0; i < 11; i++) ASSERT_EQ(bind(pcb(), nullptr), 0);
  ipport_tick(nullptr);
  EXPECT_EQ(ipport_stoprandom.load(), 45) << "eleven allocations in one second";
  ipport_tick(nullptr);
  EXPECT_EQ(ipport_stoprandom.load(), 44) << "a quiet second counts down";
  // Exactly ten must not start the pause afresh: it goes on counting down, from 44 to 43.
  for (int i = 0; i < 10; i++) ASSERT_EQ(bind(pcb(), nullptr), 0);
  ipport_tick(nullptr);
  EXPECT_EQ(ipport_stoprandom.load(), 43) << "ten allocations are within the limit";
}

TEST_F(InPcbTest, UdpKeepsRandomisingAndIsNotCounted) {
  udp_init();  // the UDP table, as start-up made it (a later call does nothing)
  ipport_stoprandom = 30;  // a pause that holds for the other tables only
  udbinfo.lastport = 50000;
  int before = ipport_tcpallocs.load();
  std::vector<int> ports;
  // This test works on the global UDP table and not on table_, so it takes the locks itself and
  // holds the table lock until the table is empty again.
  INP_INFO_WLOCK(&udbinfo);
  for (int i = 0; i < 4; i++) {
    sockets_.push_back(std::make_unique<TestSocket>(AF_INET, SOCK_DGRAM));
    ASSERT_EQ(in_pcballoc(&sockets_.back()->so, &udbinfo), 0);
    inpcb* inp = sockets_.back()->pcb();
    // The fixture's attach is not used here, so the address family flag is set by hand.
    inp->vflag |= INPV_IPV4;
    INP_LOCK(inp);
    EXPECT_EQ(in_pcbbind(inp, nullptr), 0);
    ports.push_back(ntohs(inp->local_port));
    INP_UNLOCK(inp);
  }
  EXPECT_EQ(ipport_tcpallocs.load(), before);
  // A walk from the cursor would give 50001..50004; a random start almost
  // never does.
  EXPECT_NE(ports, (std::vector<int>{50001, 50002, 50003, 50004}));
  // Each detach unlinks the head of the list, so the loop ends when none is left. There is no
  // INP_UNLOCK because the lock goes with the PCB. The table outlives the test and must be left
  // empty.
  while (inpcb* inp = LIST_FIRST(&udb)) {
    INP_LOCK(inp);
    in_pcbdetach(inp);
  }
  INP_INFO_WUNLOCK(&udbinfo);
}

TEST_F(InPcbTest, WildcardLocalLookupPrefersTheBestMatch) {
  inpcb* wild4 = pcb();
  inpcb* exact = pcb();
  place(wild4, kAny, 80);
  place(exact, kOurs, 80);
  // A dual-stack IPv6 PCB and an IPv4 one on the wildcard address of port 82.
  inpcb* wild6 = pcb(SOCK_STREAM, SO_REUSEPORT, AF_INET6);
  // With the IPv4 flag added, this IPv6 PCB also answers IPv4 lookups.
  wild6->vflag |= INPV_IPV4;
  table_->locked(wild6, [&](inpcb* p) {
    // Only the port is set; the address stays the wildcard.
    p->local_port = htons(82);
    return in_pcbinshash(p);
  });
  inpcb* wild4b = pcb(SOCK_STREAM, SO_REUSEPORT);
  ASSERT_EQ(bind(wild4b, kAny, 82), 0);

  struct Row {
    const char* why;
    in_addr addr;
    uint16_t port;
    int wild;
    inpcb* expect;
  } rows[] = {
      {"exact address scores 0", kOurs, 80, 1, exact},
      {"wildcard asked: the wildcard PCB scores 0", kAny, 80, 1, wild4},
      {"other address falls back to the wildcard PCB", kOther, 80, 1, wild4},
      {"no wildcard: only the exact PCB", kOther, 80, 0, nullptr},
      {"no wildcard, exact", kOurs, 80, 0, exact},
      {"IPv4 PCB beats dual-stack one on the wildcard", kAny, 82, 1, wild4b},
      {"unused port", kAny, 83, 1, nullptr},
  };
  for (const Row& r : rows) EXPECT_EQ(lookup_local(r.addr, r.port, r.wild), r.expect) << r.why;

  // With its rival gone, the dual-stack PCB is the best match left, which shows it had only been
  // outranked before.
  table_->detach(wild4b);
  EXPECT_EQ(lookup_local(kAny, 82, 1), wild6) << "a dual-stack PCB still matches alone";
}

TEST_F(InPcbTest, EndpointLookupFindsConnectionThenListeners) {
  inpcb* wild = pcb();
  inpcb* specific = pcb();
  inpcb* conn = pcb();
  place(wild, kAny, 80);
  place(specific, kOurs, 80);
  place(conn, kOurs, 80);
  // Until now conn and specific have the same local endpoint; connecting files conn under all four
  // endpoints and leaves specific as the listener.
  ASSERT_EQ(connect(conn, sin4(kPeerA, 1234)), 0);

  struct Row {
    const char* why;
    in_addr faddr;
    uint16_t fport;
    in_addr laddr;
    int wild;
    inpcb* expect;
  } rows[] = {
      {"the connection", kPeerA, 1234, kOurs, 1, conn},
      {"other peer: listener on our address", kPeerB, 1234, kOurs, 1, specific},
      {"other local address: wildcard listener", kPeerB, 1234, kOther, 1, wild},
      {"no wildcard: connections only", kPeerB, 1234, kOurs, 0, nullptr},
  };
  for (const Row& r : rows)
    EXPECT_EQ(lookup_hash(r.faddr, r.fport, r.laddr, 80, r.wild), r.expect) << r.why;
}

TEST_F(InPcbTest, EndpointLookupPrefersIPv4ListenerOverMapped) {
  // Looked up alone first, to show that the mapped listener does match and later loses only to a
  // better one.
  inpcb* mapped = pcb(SOCK_STREAM, SO_REUSEPORT, AF_INET6);
  mapped->vflag |= INPV_IPV4;
  table_->locked(mapped, [&](inpcb* p) {
    p->local_port = htons(80);
    return in_pcbinshash(p);
  });
  EXPECT_EQ(lookup_hash(kPeerA, 1, kOurs, 80, 1), mapped) << "only the mapped listener";
  inpcb* v4 = pcb(SOCK_STREAM, SO_REUSEPORT);
  ASSERT_EQ(bind(v4, kAny, 80), 0);
  EXPECT_EQ(lookup_hash(kPeerA, 1, kOurs, 80, 1), v4) << "the IPv4 listener wins";
}

// Each failing row has a single fault, so the expected error does not depend on the order in which
// the checks run.
TEST_F(InPcbTest, ConnectChecksTheDestination) {
  struct Row {
    const char* why;
    uint8_t len;
    uint8_t family;
    uint16_t port;
    int expect;
  } rows[] = {
      {"port 0", 16, AF_INET, 0, EADDRNOTAVAIL},
      {"IPv6 family", 16, AF_INET6, 80, EAFNOSUPPORT},
      {"short address", 8, AF_INET, 80, EINVAL},
      {"fine", 16, AF_INET, 80, 0},
  };
  for (const Row& r : rows) {
    inpcb* inp = pcb();
    sockaddr_in s = sin4(kPeerA, r.port);
    s.sin_len = r.len;
    s.sin_family = r.family;
    EXPECT_EQ(connect(inp, s), r.expect) << r.why;
  }
}

TEST_F(InPcbTest, ConnectChoosesTunnelAddressAndEphemeralPort) {
  inpcb* inp = pcb();
  // The PCB was never bound, so connect has to supply both the local address and the port.
  ASSERT_EQ(connect(inp, sin4(kPeerA, 80)), 0);
  EXPECT_EQ(inp_laddr(inp).s_addr, kOurs.s_addr);
  int port = ntohs(inp->local_port);
  EXPECT_GE(port, 49152);
  EXPECT_NE(inp->flags & INPF_ANONPORT, 0u);
  EXPECT_EQ(inp_faddr(inp).s_addr, kPeerA.s_addr);
  EXPECT_EQ(lookup_hash(kPeerA, 80, kOurs, static_cast<uint16_t>(port), 0), inp)
      << "rehashed under its endpoints";

  // The same four endpoints from a second PCB sharing the port.
  inpcb* twin = pcb(SOCK_STREAM, SO_REUSEPORT);
  // Sharing a port needs the option on both sockets, and the first was created without it.
  inp->socket->so_options |= SO_REUSEPORT;
  ASSERT_EQ(bind(twin, kOurs, static_cast<uint16_t>(port)), 0);
  // The bind was allowed, but a connection is identified by its four endpoints, and inp already
  // holds these.
  EXPECT_EQ(connect(twin, sin4(kPeerA, 80)), EADDRINUSE);
  inpcb* found = nullptr;
  table_->locked(twin, [&](inpcb* p) {
    // l and lp pass the PCB's present local endpoint in, while f and fp are filled by the call.
    // in_pcbconnect_setup works out the connection without changing the PCB, so it can be asked
    // for the conflicting one.
    in_addr_t l = inp_laddr(p).s_addr, f;
    uint16_t lp = p->local_port, fp;
    sockaddr_in d = sin4(kPeerA, 80);
    return in_pcbconnect_setup(p, sa(&d), &l, &lp, &f, &fp, &found);
  });
  EXPECT_EQ(found, inp) << "the conflicting PCB is handed back";
}

TEST_F(InPcbTest, DisconnectClearsThePeerAndDetachesWithoutDescriptor) {
  inpcb* inp = pcb();
  ASSERT_EQ(connect(inp, sin4(kPeerA, 80)), 0);
  // The socket still has its descriptor, so this disconnect only clears the peer and the PCB stays
  // usable, as the second connect below shows.
  table_->locked(inp, [&](inpcb* p) {
    in_pcbdisconnect(p);
    return 0;
  });
  EXPECT_EQ(inp_faddr(inp).s_addr, INADDR_ANY);
  EXPECT_EQ(inp->foreign_port, 0);

  TestSocket& s = *sockets_.back();
  // Marks the socket as having no descriptor left, which turns the next disconnect into a detach.
  s.so.so_state |= SS_NOFDREF;
  ASSERT_EQ(connect(inp, sin4(kPeerA, 81)), 0);
  // Locked by hand because inp no longer exists when the call returns, so only the table lock
  // remains to be released.
  INP_INFO_WLOCK(&table_->info);
  INP_LOCK(inp);
  in_pcbdisconnect(inp);  // frees the PCB and its lock
  INP_INFO_WUNLOCK(&table_->info);
  EXPECT_EQ(s.so.so_pcb, nullptr);
  EXPECT_EQ(table_->info.count, 0u);
}

TEST_F(InPcbTest, DetachingTheLastPcbOfAPortFreesItsGroup) {
  inpcb* a = pcb(SOCK_STREAM, SO_REUSEPORT);
  inpcb* b = pcb(SOCK_STREAM, SO_REUSEPORT);
  ASSERT_EQ(bind(a, kAny, 80), 0);
  ASSERT_EQ(bind(b, kAny, 80), 0);
  // The port's group must survive while b still uses it, and go only with the second detach.
  table_->detach(a);
  EXPECT_EQ(lookup_local(kAny, 80, 1), b);
  table_->detach(b);
  EXPECT_EQ(lookup_local(kAny, 80, 1), nullptr);
  EXPECT_EQ(table_->info.count, 0u);
  // A group left behind would show as a leak at exit.
}

namespace notify_log {
// Filled by both callbacks, so a test clears it before each round. After detach has run, the
// stored pointers refer to freed PCBs and only their number may be used.
std::vector<std::pair<inpcb*, int>> calls;
inpcb* record(inpcb* inp, int error) {
  calls.emplace_back(inp, error);
  // Handing the PCB back tells the caller that it still exists and that its lock must be released.
  return inp;
}
// Frees the PCB itself, as TCP's drop does, and says so with null.
inpcb* detach(inpcb* inp, int error) {
  calls.emplace_back(inp, error);
  in_pcbdetach(inp);
  return nullptr;
}
}  // namespace notify_log

TEST_F(InPcbTest, NotifyAllReachesEveryConnectionToThePeer) {
  inpcb* toA1 = pcb();
  inpcb* toA2 = pcb();
  inpcb* toB = pcb();
  // The two connections to peer A differ in port, because notification goes by address alone; the
  // one to peer B must be left out.
  ASSERT_EQ(connect(toA1, sin4(kPeerA, 80)), 0);
  ASSERT_EQ(connect(toA2, sin4(kPeerA, 81)), 0);
  ASSERT_EQ(connect(toB, sin4(kPeerB, 80)), 0);
  notify_log::calls.clear();
  in_pcbnotifyall(&table_->info, kPeerA, EHOSTUNREACH, notify_log::record);
  ASSERT_EQ(notify_log::calls.size(), 2u);
  // Accepts the calls in either order, since the order of the walk is not part of the contract.
  for (auto& [inp, error] : notify_log::calls) {
    EXPECT_TRUE(inp == toA1 || inp == toA2);
    EXPECT_EQ(error, EHOSTUNREACH);
  }
  notify_log::calls.clear();
  // Each call frees the PCB being visited, so the walk must not read its links afterwards. Only
  // the connection to peer B is left.
  in_pcbnotifyall(&table_->info, kPeerA, ECONNREFUSED, notify_log::detach);
  EXPECT_EQ(notify_log::calls.size(), 2u);
  EXPECT_EQ(table_->info.count, 1u) << "both PCBs to A freed by the routine";
  EXPECT_EQ(mtx_held_count(), 0);
}

TEST_F(InPcbTest, SocketAddressesCarryTheEndpoints) {
  inpcb* inp = pcb();
  ASSERT_EQ(connect(inp, sin4(kPeerA, 8080)), 0);
  TestSocket& s = *sockets_.back();
  sockaddr* local = nullptr;
  sockaddr* peer = nullptr;
  // Both calls allocate the address they return, and the caller releases it with free.
  ASSERT_EQ(in_setsockaddr(&s.so, &local, &table_->info), 0);
  ASSERT_EQ(in_setpeeraddr(&s.so, &peer, &table_->info), 0);
  auto* l = reinterpret_cast<sockaddr_in*>(local);
  auto* p = reinterpret_cast<sockaddr_in*>(peer);
  EXPECT_EQ(l->sin_len, 16);
  EXPECT_EQ(l->sin_family, AF_INET);
  EXPECT_EQ(l->sin_addr.s_addr, kOurs.s_addr);
  EXPECT_EQ(l->sin_port, inp->local_port);
  EXPECT_EQ(p->sin_addr.s_addr, kPeerA.s_addr);
  EXPECT_EQ(p->sin_port, htons(8080));
  std::free(local);
  std::free(peer);

  // Never attached to a table, so it has no PCB to take an address from; the call fails and
  // allocates nothing.
  TestSocket bare(AF_INET, SOCK_STREAM);
  sockaddr* none = nullptr;
  EXPECT_EQ(in_setsockaddr(&bare.so, &none, &table_->info), ECONNRESET);
  EXPECT_EQ(none, nullptr);
}

TEST_F(InPcbTest, RawTableNeedsNoHashes) {
  ripcbinfo_init();
  ripcbinfo_init();  // a second start-up path finds it ready
  ASSERT_NE(ripcbinfo.zone, nullptr);
  EXPECT_EQ(ripcbinfo.listhead, &ripcb);
  // The zone's limit caps raw PCBs at the system's socket limit.
  EXPECT_EQ(uma_zone_get_max(ripcbinfo.zone), maxsockets);
  TestSocket s(AF_INET6, SOCK_RAW);
  INP_INFO_WLOCK(&ripcbinfo);
  ASSERT_EQ(in_pcballoc(&s.so, &ripcbinfo), 0);
  inpcb* inp = s.pcb();
  // New PCBs are put at the front of the list.
  EXPECT_EQ(LIST_FIRST(&ripcb), inp);
  INP_LOCK(inp);
  in_pcbdetach(inp);  // never hashed: only the list
  INP_INFO_WUNLOCK(&ripcbinfo);
  // The raw table is global, so it has to be empty again for whoever uses it next.
  EXPECT_EQ(ripcbinfo.count, 0u);
}

}  // namespace
}  // namespace ovtcpip_test
