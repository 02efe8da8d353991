// Protocol domains and the protocol switch: lookups, default user requests,
// control-event fan-out, the protocol timers and the accept-filter option.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "ovtcpip/sys/accf.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "tests/ovtcpip/kern/syscall_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

// Adds only a suite name to SyscallTest. The tests look at the live domain list and switch tables
// that the suite set-up filled, so a test that patches an entry has to restore it before it ends.
class DomainTest : public SyscallTest {};

TEST_F(DomainTest, DomainListIsIpv6ThenIpv4AfterStartUp) {
  ASSERT_NE(domains, nullptr);
  EXPECT_EQ(domains, &inet6domain);
  // The list is checked link by link: IPv6 is the head, IPv4 follows, and the null after it shows
  // that no third domain was added.
  EXPECT_EQ(domains->dom_next, &inetdomain);
  EXPECT_EQ(inetdomain.dom_next, nullptr);
  EXPECT_EQ(domain_init_status, 2);
  EXPECT_EQ(max_linkhdr, 16);
  EXPECT_EQ(max_hdr, max_linkhdr + max_protohdr);
  // 208 bytes is the data area of a packet-header mbuf (MHLEN), so max_datalen is what remains for
  // data in such an mbuf once the largest headers are in it.
  EXPECT_EQ(max_datalen, 208 - max_hdr);
}

TEST_F(DomainTest, LookupsFindEntriesByFamilyTypeAndProtocol) {
  struct Row {
    const char* what;
    bool by_type;
    int family, type, protocol;
    protosw* expected;
  };
  const Row rows[] = {
      {"IPv6 TCP by protocol", false, AF_INET6, SOCK_STREAM, 6, &inet6sw[2]},
      {"IPv6 stream by type", true, AF_INET6, SOCK_STREAM, 0, &inet6sw[2]},
      {"IPv6 datagram by type", true, AF_INET6, SOCK_DGRAM, 0, &inet6sw[1]},
      {"IPv6 raw by type: the first raw entry", true, AF_INET6, SOCK_RAW, 0, &inet6sw[3]},
      {"ICMPv6 raw", false, AF_INET6, SOCK_RAW, 58, &inet6sw[4]},
      {"IPv4 TCP", false, AF_INET, SOCK_STREAM, 6, &inetsw[2]},
      {"IPv4 ICMP raw", false, AF_INET, SOCK_RAW, 1, &inetsw[4]},
      {"UDP is not raw: no fallback entry", false, AF_INET, SOCK_RAW, 17, nullptr},
      {"TCP is not a datagram protocol", false, AF_INET6, SOCK_DGRAM, 6, nullptr},
      {"family 0 finds nothing", false, 0, SOCK_STREAM, 6, nullptr},
      {"unknown family", false, 99, SOCK_STREAM, 6, nullptr},
      {"unknown family by type", true, 99, SOCK_STREAM, 0, nullptr},
      {"type 0 never matches by type", true, AF_INET6, 0, 0, nullptr},
  };
  for (const Row& r : rows) {
    // pffindproto takes the protocol before the type, the reverse of the order in Row. The
    // protocol column is not used for rows looked up by type.
    protosw* pr = r.by_type ? pffindtype(r.family, r.type) : pffindproto(r.family, r.protocol, r.type);
    EXPECT_EQ(pr, r.expected) << r.what;
  }
}

TEST_F(DomainTest, SocketCreationThroughTheSwitch) {
  struct Row {
    const char* what;
    int family, type, protocol;
    int error;
  };
  const Row rows[] = {
      {"IPv6 stream, protocol 6", AF_INET6, SOCK_STREAM, 6, 0},
      {"IPv6 stream, protocol 0", AF_INET6, SOCK_STREAM, 0, 0},
      {"raw IPv6 protocol 255 has no user requests", AF_INET6, SOCK_RAW, 255, EPROTONOSUPPORT},
      {"raw IPv4 UDP finds nothing", AF_INET, SOCK_RAW, 17, EPROTONOSUPPORT},
      {"datagram TCP finds nothing", AF_INET6, SOCK_DGRAM, 6, EPROTONOSUPPORT},
      {"unknown family", 99, SOCK_STREAM, 0, EPROTONOSUPPORT},
  };
  for (const Row& r : rows) {
    int fd = -1;
    EXPECT_EQ(sys_socket(r.family, r.type, r.protocol, &fd), r.error) << r.what;
    // sys_socket leaves -1 here when it fails, so refused rows skip the close. The test is on fd
    // and not on r.error, so a row that succeeds against expectation is still closed and does not
    // upset the descriptor count as well.
    if (fd >= 0) {
      EXPECT_EQ(sys_close(fd), 0) << r.what;
    }
  }
}

TEST_F(DomainTest, EveryUserRequestTableIsCompleteAfterStartUp) {
  for (domain* dp = domains; dp != nullptr; dp = dp->dom_next) {
    // dom_protoswNPROTOSW points one past the last entry, so it is compared against and never
    // read.
    for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
      pr_usrreqs* pu = pr->pr_usrreqs;
      ASSERT_NE(pu, nullptr) << dp->dom_name << " entry " << (pr - dp->dom_protosw);
      // Every slot holds an operation.
      using slot = void (*)();
      // The structure is read as a plain array of function pointers, so an operation added later
      // is checked without touching this test. That holds only while pr_usrreqs has nothing but
      // function pointers in it; a data member would break both the slot count and the null check.
      const slot* slots = reinterpret_cast<const slot*>(pu);
      for (size_t i = 0; i < sizeof(pr_usrreqs) / sizeof(slot); i++)
        EXPECT_NE(slots[i], nullptr) << dp->dom_name << " entry " << (pr - dp->dom_protosw)
                                     << " slot " << i;
    }
  }
}

TEST_F(DomainTest, NotSupportedTableAnswersEopnotsupp) {
  // The null arguments rely on the refusing operations returning their error without looking at
  // what they are given.
  EXPECT_EQ(nousrreqs.pru_attach(nullptr, 0, nullptr), EOPNOTSUPP);
  EXPECT_EQ(nousrreqs.pru_listen(nullptr, nullptr), EOPNOTSUPP);
  EXPECT_EQ(nousrreqs.pru_sosend(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            EOPNOTSUPP);
  EXPECT_EQ(nousrreqs.pru_soreceive(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            EOPNOTSUPP);
  // These two slots do not refuse; they hold the _null operations, so they are compared by address
  // instead of being called for EOPNOTSUPP.
  EXPECT_EQ(nousrreqs.pru_sense, pru_sense_null);
  EXPECT_EQ(nousrreqs.pru_sosetlabel, pru_sosetlabel_null);
}

TEST_F(DomainTest, ProtoswInitFillsDefaultsOnceAndKeepsOwnSlots) {
  static int own_listen_calls;
  // The lambda captures nothing, which lets it convert to the plain function pointer the slot
  // needs. The counter is static for the same reason: such a lambda can still name it.
  auto own_listen = [](socket*, call_context*) {
    own_listen_calls++;
    return 0;
  };
  // Zeroed, so that every slot starts as null, the mark of an operation the protocol did not
  // supply. The entry built on this table is local and in no domain's list, so filling it leaves
  // the live switch alone.
  pr_usrreqs table{};
  table.pru_listen = own_listen;
  protosw entry{SOCK_DGRAM, &inet6domain, 200, 0, {}, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, &table};
  protosw_init(&entry);
  protosw_init(&entry);  // a second fill changes nothing

  // The cast turns the lambda into the same function pointer that was stored, and equality shows
  // that the fill replaced only null slots.
  EXPECT_EQ(table.pru_listen, static_cast<int (*)(socket*, call_context*)>(own_listen));
  EXPECT_EQ(table.pru_accept, pru_accept_notsupp);
  EXPECT_EQ(table.pru_connect2, pru_connect2_notsupp);
  EXPECT_EQ(table.pru_rcvoob, pru_rcvoob_notsupp);
  EXPECT_EQ(table.pru_sense, pru_sense_null);
  EXPECT_EQ(table.pru_sosend, sosend);
  EXPECT_EQ(table.pru_soreceive, soreceive);
  EXPECT_EQ(table.pru_sopoll, sopoll);
  EXPECT_EQ(table.pru_sosetlabel, pru_sosetlabel_null);
  // Never defaulted: a protocol must bring its own.
  EXPECT_EQ(table.pru_attach, nullptr);
  EXPECT_EQ(table.pru_send, nullptr);
  EXPECT_EQ(table.pru_shutdown, nullptr);
}

std::atomic<int> g_ctl_calls{0};
std::atomic<int> g_ctl_last_cmd{-1};
void count_ctlinput(int cmd, sockaddr*, void*) {
  g_ctl_calls++;
  g_ctl_last_cmd = cmd;
}

TEST_F(DomainTest, ControlEventsReachEveryEntryOrOnlyTheAddressFamily) {
  protosw* v6 = &inet6sw[1];
  protosw* v4 = &inetsw[1];
  pr_ctlinput_t* saved6 = v6->pr_ctlinput;
  pr_ctlinput_t* saved4 = v4->pr_ctlinput;
  // The counters go into the live tables, one entry in each domain. The checks below are all
  // EXPECT, which carries on after a failure, so the restoring lines at the end are always
  // reached; an ASSERT here could leave the counters installed for later tests.
  v6->pr_ctlinput = count_ctlinput;
  v4->pr_ctlinput = count_ctlinput;

  sockaddr_storage a6 = tsp_addr(80);
  g_ctl_calls = 0;
  pfctlinput(PRC_IFDOWN, reinterpret_cast<sockaddr*>(&a6));
  // One call from the IPv6 entry and one from the IPv4 entry make 2, although the address belongs
  // to a single family.
  EXPECT_EQ(g_ctl_calls.load(), 2) << "pfctlinput reaches every domain";
  EXPECT_EQ(g_ctl_last_cmd.load(), PRC_IFDOWN);

  g_ctl_calls = 0;
  pfctlinput2(PRC_MSGSIZE, reinterpret_cast<sockaddr*>(&a6), nullptr);
  EXPECT_EQ(g_ctl_calls.load(), 1) << "pfctlinput2 reaches only the address's family";

  g_ctl_calls = 0;
  pfctlinput2(PRC_MSGSIZE, nullptr, nullptr);
  EXPECT_EQ(g_ctl_calls.load(), 0) << "no address, no event";

  v6->pr_ctlinput = saved6;
  v4->pr_ctlinput = saved4;
}

std::atomic<int> g_fast{0};
std::atomic<int> g_slow{0};
// The timer counters are atomic because the stack calls these functions from another thread while
// the test sleeps.
void count_fast() { g_fast++; }
void count_slow() { g_slow++; }

TEST_F(DomainTest, ProtocolTimersFireEvery200And500Milliseconds) {
  protosw* fast_entry = &inet6sw[4];  // ICMPv6 carries the fast timeout
  protosw* slow_entry = &inetsw[0];   // IP carries a slow timeout
  pr_fasttimo_t* saved_fast = fast_entry->pr_fasttimo;
  pr_slowtimo_t* saved_slow = slow_entry->pr_slowtimo;
  fast_entry->pr_fasttimo = count_fast;
  slow_entry->pr_slowtimo = count_slow;
  g_fast = 0;
  g_slow = 0;
  // 2100 ms holds ten periods of 200 ms (10.5) and four of 500 ms (4.2). The extra 100 ms keeps
  // the last expected firing off the very end of the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The counts are copied first and the entries restored next, so a late firing cannot change the
  // numbers and a failed check cannot leave the counters installed.
  int fast = g_fast.load();
  int slow = g_slow.load();
  fast_entry->pr_fasttimo = saved_fast;
  slow_entry->pr_slowtimo = saved_slow;
  // About 10 and 4 firings; the bounds only rule out the wrong periods
  // (200 s and 500 s would give none, 1 ms thousands).
  EXPECT_GE(fast, 5);
  // The upper bounds, 12 and 5, leave a little room for timer phase and a sleep that overruns; the
  // lower ones, 5 and 2, accept about half the firings on a loaded machine.
  EXPECT_LE(fast, 12);
  EXPECT_GE(slow, 2);
  EXPECT_LE(slow, 5);
}

TEST_F(DomainTest, AcceptFilterOptionFindsNoFilterAndRemovalNeedsAListener) {
  int listener = listen_fd(7001);
  int plain = -1;
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &plain), 0);

  accept_filter_arg arg{};
  std::strcpy(arg.af_name, "httpready");
  EXPECT_EQ(sys_setsockopt(listener, SOL_SOCKET, SO_ACCEPTFILTER, &arg, sizeof arg), ENOENT)
      << "nothing registers a filter";
  // The same name gave ENOENT at full size, so EINVAL here shows that the size is checked before
  // the filter is looked up.
  EXPECT_EQ(sys_setsockopt(listener, SOL_SOCKET, SO_ACCEPTFILTER, &arg, 100), EINVAL)
      << "the value must be 256 bytes";
  // Removal: an option request without a value.
  EXPECT_EQ(do_setopt_accept_filter(fd_socket(listener), nullptr), 0);
  // The same removal is refused on a socket that never listened. The function is called directly
  // because sys_setsockopt passes a value and a size, while removal is asked for with no option
  // request at all.
  EXPECT_EQ(do_setopt_accept_filter(fd_socket(plain), nullptr), EINVAL);
  // Neither the failed installs nor the removal may leave the option bit set on the listener.
  EXPECT_EQ(fd_socket(listener)->so_options & SO_ACCEPTFILTER, 0);

  EXPECT_EQ(sys_close(plain), 0);
  EXPECT_EQ(sys_close(listener), 0);
}

}  // namespace
}  // namespace ovtcpip_test
