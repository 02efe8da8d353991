// Raw IPv6 sockets: ICMPv6 sockets through the call interface, their type
// filter, the checksum offset, and what becomes of next headers nobody takes.

#include "tests/ovtcpip/netinet6/icmp6_test_util.h"

#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet6/raw_ip6.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/uio.h"
#include "ovtcpip/sys/sysproto.h"

namespace {

using namespace icmp6_test;
using ovtcpip::AF_INET6;
using ovtcpip::SOCK_RAW;

// Drives raw IPv6 sockets from both ends: datagrams sent through the system-call layer are caught
// with take_sent, and hand-built packets pushed in with feed are read back from the socket. The
// fixture lists the descriptors it opens and closes them at teardown, so a test may stop at a
// failed assertion without leaking a socket. Protocol operations are also called directly, by
// running a callback on the socket behind a descriptor. Tests that expect a packet to leave bind
// to tun0's address first. A derived fixture lends the generic raw protocol entry working
// operations for the length of a test.
ovtcpip::sockaddr_in6 sin6_of(const Addr& a) {
  ovtcpip::sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = AF_INET6;
  std::memcpy(s.sin6_addr.s6_addr, a.data(), 16);
  return s;
}

class RawIp6Test : public Icmp6StackTest {
 protected:
  // The sockets are closed before the base fixture is torn down, while the stack they belong to is
  // still set up. The results of the closes are not looked at.
  void TearDown() override {
    int error = 0;
    for (int fd : fds_) ovtcpip::ovtcpip_close(fd, &error);
    fds_.clear();
    Icmp6StackTest::TearDown();
  }

  // A failed open is reported but does not stop the test. The negative descriptor is still
  // returned, so a caller that cannot go on has to assert on it.
  int open_raw(int proto) {
    int error = 0;
    const int fd = ovtcpip::ovtcpip_socket(AF_INET6, SOCK_RAW, proto, &error);
    EXPECT_GE(fd, 0) << "error " << error;
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // Without routes a source exists only for a socket bound to tun0's address.
  int open_bound(int proto) {
    const int fd = open_raw(proto);
    const ovtcpip::sockaddr_in6 ours = sin6_of(kOurs);
    int error = 0;
    EXPECT_EQ(ovtcpip::ovtcpip_bind(fd, reinterpret_cast<const ovtcpip::sockaddr*>(&ours),
                                    sizeof(ours), &error),
              0)
        << "error " << error;
    return fd;
  }

  // sendto through the system-call layer; 0 or the error number.
  int send_to(int fd, const Bytes& msg, const ovtcpip::sockaddr_in6* to) {
    ovtcpip::call_context td = ovtcpip::call_context_new();
    // A null destination goes with length 0, which is how a connected socket is asked to send to
    // its peer.
    ovtcpip::sendto_args a{fd, msg.data(), msg.size(), 0, to,
                           to != nullptr ? static_cast<int>(sizeof(*to)) : 0};
    return ovtcpip::syscall_sendto(&td, &a);
  }

  // One waiting message without blocking; empty when none.
  Bytes receive(int fd, ovtcpip::sockaddr_in6* from = nullptr) {
    Bytes buf(2048);
    ovtcpip::sockaddr_in6 sa{};
    uint32_t salen = sizeof(sa);
    int error = 0;
    // MSG_DONTWAIT turns an empty queue into an error return; a blocking call would hang a test
    // that expects no message.
    const int n = ovtcpip::ovtcpip_recvfrom(fd, buf.data(), buf.size(), ovtcpip::MSG_DONTWAIT,
                                            reinterpret_cast<ovtcpip::sockaddr*>(&sa), &salen,
                                            &error);
    // EWOULDBLOCK is the one error that counts as nothing waiting; another one fails the test. In
    // both cases the caller's address is left as it was.
    if (n < 0) {
      EXPECT_EQ(error, EWOULDBLOCK);
      return {};
    }
    buf.resize(static_cast<size_t>(n));
    if (from != nullptr) *from = sa;
    return buf;
  }

  // The PCB of a descriptor (the socket stays open).
  ovtcpip::inpcb* pcb_of(int fd) {
    // The reference taken by fgetsock is dropped before returning, so the pointer is good only
    // while the open descriptor keeps the socket alive. Callers take INP_LOCK before they change a
    // field.
    ovtcpip::call_context td = ovtcpip::call_context_new();
    ovtcpip::socket* so = nullptr;
    EXPECT_EQ(ovtcpip::fgetsock(&td, fd, &so, nullptr), 0);
    auto* inp = static_cast<ovtcpip::inpcb*>(so->so_pcb);
    ovtcpip::fputsock(so);
    return inp;
  }

  // Runs op on the socket behind fd, holding a reference until op has returned, and passes its
  // result on. Since op is a plain function pointer, only lambdas without captures fit, and
  // whatever they need travels through arg.
  int with_socket(int fd, int (*op)(ovtcpip::socket*, void*), void* arg) {
    ovtcpip::call_context td = ovtcpip::call_context_new();
    ovtcpip::socket* so = nullptr;
    EXPECT_EQ(ovtcpip::fgetsock(&td, fd, &so, nullptr), 0);
    const int r = op(so, arg);
    ovtcpip::fputsock(so);
    return r;
  }

  // Filled by open_raw and emptied by TearDown. A test must not close one of these itself, or
  // teardown would close the same number again.
  std::vector<int> fds_;
};

TEST_F(RawIp6Test, IcmpSocketOpensWithEveryTypePassingAndGenericRawDoesNot) {
  const int fd = open_raw(58);
  ASSERT_GE(fd, 0);
  ovtcpip::icmp6_filter filt{};
  // The option is read by calling the raw protocol's handler directly, with a request that names
  // level 58 and writes into the filter passed as arg.
  int (*get)(ovtcpip::socket*, void*) = [](ovtcpip::socket* so, void* arg) {
    ovtcpip::sockopt sopt{ovtcpip::SOPT_GET, 58, ovtcpip::ICMP6_FILTER, arg,
                          sizeof(ovtcpip::icmp6_filter), nullptr};
    return ovtcpip::rip6_ctloutput(so, &sopt);
  };
  EXPECT_EQ(with_socket(fd, get, &filt), 0);
  // An ICMPv6 type is one byte, so 256 values cover them all. One bit for each makes 256 / 8 = 32
  // bytes, the size the option insists on.
  for (int type = 0; type < 256; type++)
    EXPECT_TRUE(ovtcpip::ICMP6_FILTER_WILLPASS(type, &filt)) << type;

  int error = 0;
  // Outside GenericRawTest the generic entry holds nousrreqs, so a raw socket of protocol 255
  // cannot be made.
  EXPECT_EQ(ovtcpip::ovtcpip_socket(AF_INET6, SOCK_RAW, 255, &error), -1);
  EXPECT_EQ(error, EPROTONOSUPPORT);
}

TEST_F(RawIp6Test, FilterOptionWantsExactlyThirtyTwoBytes) {
  const int fd = open_raw(58);
  struct Row {
    const char* why;
    int level, name, size;
    int error;
  };
  // Each failing row differs from the first in a single field: the size, the option name or the
  // level. The error therefore belongs to that field alone.
  const Row rows[] = {
      {"the filter", 58, 18, 32, 0},
      {"a short filter", 58, 18, 16, EMSGSIZE},
      {"unknown ICMPv6 option", 58, 19, 32, ENOPROTOOPT},
      {"a level raw sockets do not know", 6, 18, 32, EINVAL},
  };
  ovtcpip::icmp6_filter filt;
  ovtcpip::ICMP6_FILTER_SETPASSALL(&filt);
  for (const Row& r : rows) {
    int error = 0;
    const int rc = ovtcpip::ovtcpip_setsockopt(fd, r.level, r.name, &filt, r.size, &error);
    // The error variable is consulted only after a failure; success is mapped to 0 to match the
    // table.
    EXPECT_EQ(rc == 0 ? 0 : error, r.error) << r.why;
  }
}

TEST_F(RawIp6Test, EchoRequestIsSentWithHeaderAndChecksumFilledIn) {
  const int fd = open_bound(58);
  // Type 128, code 0, then a deliberately wrong checksum of 0xffff, identifier 0x1234, sequence
  // number 1 and four data bytes. Sending has to replace the checksum, or the sum checked further
  // down would not come out as 0.
  const Bytes msg = {128, 0, 0xff, 0xff, 0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g'};
  const ovtcpip::sockaddr_in6 to = sin6_of(kPeer);
  // The counters are shared by the whole stack, so the test compares the increase and not the
  // absolute value.
  const uint64_t echo_out = stat(ovtcpip::icmp6stat.out_hist[128]);
  ASSERT_EQ(send_to(fd, msg, &to), 0);
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& p = sent[0];
  // The kernel puts a 40-byte IPv6 header before the 12-byte message, 52 bytes in all.
  ASSERT_EQ(p.size(), 40 + msg.size());
  EXPECT_EQ(p[0] >> 4, 6);
  EXPECT_EQ(get16(p, 4), msg.size());
  EXPECT_EQ(p[6], 58);
  EXPECT_EQ(p[7], 64);
  EXPECT_EQ(src_of(p), kOurs);
  EXPECT_EQ(dst_of(p), kPeer);
  // Summing a message with its correct checksum in place, pseudo-header included, gives 0.
  EXPECT_EQ(upper_cksum(p, 40, msg.size(), 58), 0);
  // The comparison skips the first four bytes because they contain the rewritten checksum. Message
  // offset 4 is packet offset 40 + 4 = 44.
  EXPECT_TRUE(std::equal(msg.begin() + 4, msg.end(), p.begin() + 44));
  EXPECT_EQ(stat(ovtcpip::icmp6stat.out_hist[128]), echo_out + 1);
}

TEST_F(RawIp6Test, AncillaryDataSetsOptionsForOnePacket) {
  const int fd = open_bound(58);
  Bytes msg = {128, 0, 0, 0, 0, 9, 0, 1};
  ovtcpip::sockaddr_in6 to = sin6_of(kPeer);
  struct Row {
    const char* why;
    int hlim;          // -1: no ancillary data
    uint8_t expected;
  };
  // Both rows use the same socket and their order matters: the second shows that the hop limit
  // given with the first packet did not stick.
  const Row rows[] = {
      {"hop limit 5 for this packet", 5, 5},
      {"the next packet is back to the default", -1, 64},
  };
  for (const Row& r : rows) {
    // The buffer is aligned for the control header copied into it, and CMSG_SPACE includes the
    // padding after the data.
    alignas(8) uint8_t cbuf[ovtcpip::CMSG_SPACE(sizeof(int))] = {};
    ovtcpip::cmsghdr cm{ovtcpip::CMSG_LEN(sizeof(int)), 41, ovtcpip::IPV6_HOPLIMIT};
    std::memcpy(cbuf, &cm, sizeof(cm));
    // CMSG_LEN(0) is the length of the header with its padding, which is the offset where the data
    // starts.
    std::memcpy(cbuf + ovtcpip::CMSG_LEN(0), &r.hlim, sizeof(int));
    ovtcpip::iovec iov{msg.data(), msg.size()};
    // For hlim -1 the control pointer is null and its length 0, so the buffer built above is not
    // passed along.
    ovtcpip::msghdr mh{&to, sizeof(to), &iov, 1, r.hlim >= 0 ? cbuf : nullptr,
                       r.hlim >= 0 ? static_cast<uint32_t>(sizeof(cbuf)) : 0u, 0};
    ovtcpip::call_context td = ovtcpip::call_context_new();
    ASSERT_EQ(ovtcpip::sendit(&td, fd, &mh, 0), 0) << r.why;
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u) << r.why;
    EXPECT_EQ(sent[0][7], r.expected) << r.why;
  }
}

TEST_F(RawIp6Test, ReceivedMessagesPassTheTypeFilter) {
  const int all = open_raw(58);
  const int echo_only = open_raw(58);
  ovtcpip::icmp6_filter filt;
  // Blocking everything has to come first, since it would wipe out a pass bit set before it.
  ovtcpip::ICMP6_FILTER_SETBLOCKALL(&filt);
  ovtcpip::ICMP6_FILTER_SETPASS(129, &filt);
  int error = 0;
  ASSERT_EQ(ovtcpip::ovtcpip_setsockopt(echo_only, 58, 18, &filt, sizeof(filt), &error), 0);

  struct Row {
    const char* why;
    uint8_t type;
    bool to_echo_only;
  };
  const Row rows[] = {
      {"echo reply passes both", 129, true},
      {"neighbour advertisement is blocked by the filter", 136, false},
  };
  for (const Row& r : rows) {
    const Bytes body = pattern(8);
    // The message is 4 bytes of type, code and checksum, the 4-byte word 0x00070001 and 8 bytes of
    // pattern. That makes the 16 bytes expected from the socket.
    feed(icmp6_packet(kPeer, kOurs, r.type, 0, 0x00070001, body));
    ovtcpip::sockaddr_in6 from{};
    Bytes got = receive(all, &from);
    ASSERT_EQ(got.size(), 16u) << r.why << ": the message without the IPv6 header";
    EXPECT_EQ(got[0], r.type) << r.why;
    EXPECT_EQ(from.sin6_family, AF_INET6) << r.why;
    EXPECT_EQ(0, std::memcmp(from.sin6_addr.s6_addr, kPeer.data(), 16)) << r.why;
    // Both sockets are read in each round, so the next row starts with empty queues and cannot
    // pick up an older message.
    EXPECT_EQ(receive(echo_only).size(), r.to_echo_only ? 16u : 0u) << r.why;
  }
}

TEST_F(RawIp6Test, UnboundSocketHasNoSourceWithoutRoutes) {
  const int fd = open_raw(58);
  const ovtcpip::sockaddr_in6 to = sin6_of(kPeer);
  // The message itself is well formed; only the missing source address makes the send fail, and it
  // must fail before a packet leaves.
  EXPECT_EQ(send_to(fd, Bytes{128, 0, 0, 0, 0, 1, 0, 1}, &to), EHOSTUNREACH);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(RawIp6Test, BindTakesOnlyOurAddresses) {
  const int fd = open_raw(58);
  struct Row {
    const char* why;
    ovtcpip::sockaddr_in6 addr;
    int len;
    int error;
  };
  // Only the family is changed, while address and length stay those of the accepted row.
  ovtcpip::sockaddr_in6 v4 = sin6_of(kOurs);
  v4.sin6_family = 2;
  // All rows share one socket, so the bind that succeeds comes last and the refusals are seen on a
  // socket still unbound.
  const Row rows[] = {
      {"an address that is not ours", sin6_of(kPeer), 28, EADDRNOTAVAIL},
      {"wrong length", sin6_of(kOurs), 24, EINVAL},
      {"another family", v4, 28, EADDRNOTAVAIL},
      {"tun0's address", sin6_of(kOurs), 28, 0},
  };
  for (const Row& r : rows) {
    int (*bind)(ovtcpip::socket*, void*) = [](ovtcpip::socket* so, void* arg) {
      auto* row = static_cast<const Row*>(arg);
      // The row is only read: the wrong length is put into a copy. That is why casting away its
      // const in the call below changes nothing.
      ovtcpip::sockaddr_in6 a = row->addr;
      a.sin6_len = static_cast<uint8_t>(row->len);
      return ovtcpip::rip6_bind(so, reinterpret_cast<ovtcpip::sockaddr*>(&a), nullptr);
    };
    EXPECT_EQ(with_socket(fd, bind, const_cast<Row*>(&r)), r.error) << r.why;
  }
}

TEST_F(RawIp6Test, SendErrors) {
  const int fd = open_bound(58);
  const Bytes echo = {128, 0, 0, 0, 0, 1, 0, 1};
  const ovtcpip::sockaddr_in6 to = sin6_of(kPeer);
  ovtcpip::sockaddr_in6 bad_family = to;
  bad_family.sin6_family = 2;
  struct Row {
    const char* why;
    Bytes msg;
    const ovtcpip::sockaddr_in6* to;
    int error;
  };
  // The checksum occupies bytes 2 and 3 of an ICMPv6 message, so the three-byte message is one
  // byte too short to hold it.
  const Row rows[] = {
      {"unconnected without destination: refused by the socket layer", echo, nullptr,
       EDESTADDRREQ},
      {"ICMPv6 message shorter than its checksum field", Bytes{128, 0, 0}, &to, EINVAL},
      {"destination of another family", echo, &bad_family, EAFNOSUPPORT},
  };
  for (const Row& r : rows) EXPECT_EQ(send_to(fd, r.msg, r.to), r.error) << r.why;
  EXPECT_TRUE(take_sent().empty());

  // Calling rip6_send directly goes around the socket layer, which would answer EDESTADDRREQ
  // first. The protocol's own answer to a missing destination is ENOTCONN.
  int (*send_nowhere)(ovtcpip::socket*, void*) = [](ovtcpip::socket* so, void*) {
    const Bytes msg = {128, 0, 0, 0, 0, 1, 0, 1};
    return ovtcpip::rip6_send(so, 0, to_mbuf(msg), nullptr, nullptr, nullptr);
  };
  EXPECT_EQ(with_socket(fd, send_nowhere, nullptr), ENOTCONN);
  int (*disconnect)(ovtcpip::socket*, void*) = [](ovtcpip::socket* so, void*) {
    return ovtcpip::rip6_disconnect(so);
  };
  EXPECT_EQ(with_socket(fd, disconnect, nullptr), ENOTCONN);
}

TEST_F(RawIp6Test, ConnectedSocketSendsToItsPeerOnly) {
  const int fd = open_bound(58);
  ovtcpip::sockaddr_in6 peer = sin6_of(kPeer);
  int (*connect)(ovtcpip::socket*, void*) = [](ovtcpip::socket* so, void* arg) {
    return ovtcpip::rip6_connect(so, static_cast<ovtcpip::sockaddr*>(arg), nullptr);
  };
  ASSERT_EQ(with_socket(fd, connect, &peer), 0);
  const Bytes echo = {128, 0, 0, 0, 0, 1, 0, 1};
  // Naming a destination on a connected socket is refused even when it is the connected peer. Only
  // the following send without an address goes out, hence the single packet.
  EXPECT_EQ(send_to(fd, echo, &peer), EISCONN);
  EXPECT_EQ(send_to(fd, echo, nullptr), 0);
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dst_of(sent[0]), kPeer);

  // Only the peer's messages arrive.
  feed(icmp6_packet(kOther, kOurs, 129, 0, 1, pattern(8)));
  EXPECT_TRUE(receive(fd).empty());
  feed(icmp6_packet(kPeer, kOurs, 129, 0, 1, pattern(8)));
  EXPECT_EQ(receive(fd).size(), 16u);

  // Disconnecting drops the socket's PCB; the socket refuses to send after.
  int (*disconnect)(ovtcpip::socket*, void*) = [](ovtcpip::socket* so, void*) {
    return ovtcpip::rip6_disconnect(so);
  };
  // Teardown still closes this descriptor, so closing has to cope with a socket whose PCB is
  // already gone.
  EXPECT_EQ(with_socket(fd, disconnect, nullptr), 0);
  // Only failure is asked for; the particular error number is left open.
  EXPECT_NE(send_to(fd, echo, &peer), 0);
  EXPECT_TRUE(take_sent().empty());
}

// The generic raw entry gets the raw operations for these tests, so that a
// raw socket of another protocol than ICMPv6 can exist.
class GenericRawTest : public RawIp6Test {
 protected:
  // inet6sw is a table shared by the whole process, so this change would leak into other tests if
  // TearDown did not undo it.
  void SetUp() override {
    RawIp6Test::SetUp();
    ovtcpip::inet6sw[3].pr_usrreqs = &ovtcpip::rip6_usrreqs;
  }
  // The base teardown closes the sockets and has to run first, while the entry still has the raw
  // operations they were opened with. Only then is nousrreqs put back.
  void TearDown() override {
    RawIp6Test::TearDown();
    ovtcpip::inet6sw[3].pr_usrreqs = &ovtcpip::nousrreqs;
  }
};

TEST_F(GenericRawTest, ChecksumOffsetIsFilledOnSendAndCheckedOnReceive) {
  const int fd = open_bound(255);
  ASSERT_GE(fd, 0);
  ovtcpip::inpcb* inp = pcb_of(fd);
  // The offset is set straight in the PCB, under its lock, as the stack reads the same field when
  // it sends and receives.
  ovtcpip::INP_LOCK(inp);
  inp->ip6_cksum = 4;
  ovtcpip::INP_UNLOCK(inp);

  const ovtcpip::sockaddr_in6 to = sin6_of(kPeer);
  // A two-byte checksum at offset 4 ends at byte 6, but the message has only 5.
  EXPECT_EQ(send_to(fd, Bytes{1, 2, 3, 4, 5}, &to), EINVAL)
      << "the field would end past the message";
  ASSERT_EQ(send_to(fd, pattern(20), &to), 0);
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][6], 255);
  EXPECT_EQ(upper_cksum(sent[0], 40, 20, 255), 0) << "checksum stored at offset 4";

  // Received: a correct sum is delivered, a wrong one is not.
  Bytes good = ip6_packet(kPeer, kOurs, 255, pattern(20));
  // Payload offset 4 is packet offset 44. The field must be zero while the sum is computed,
  // otherwise its old contents would be counted in.
  put16(good, 44, 0);
  put16(good, 44, upper_cksum(good, 40, 20, 255));
  Bytes bad = good;
  // One bit is flipped at payload offset 10, outside the checksum field, so the stored sum no
  // longer matches the data.
  bad[50] ^= 0x40;
  const uint64_t badsum = stat(ovtcpip::rip6stat.badsum);
  feed(bad);
  EXPECT_TRUE(receive(fd).empty());
  EXPECT_EQ(stat(ovtcpip::rip6stat.badsum), badsum + 1);
  feed(good);
  EXPECT_EQ(receive(fd).size(), 20u);

  ovtcpip::INP_LOCK(inp);
  // Zero is a real offset here and does not switch the checksum off: bytes 0 and 1 are needed.
  inp->ip6_cksum = 0;
  ovtcpip::INP_UNLOCK(inp);
  EXPECT_EQ(send_to(fd, Bytes{1}, &to), EINVAL) << "one byte cannot hold a checksum at offset 0";
}

TEST_F(RawIp6Test, NextHeaderNobodyTakesIsAnsweredWithParameterProblem) {
  struct Row {
    const char* why;
    uint8_t nxt;
    bool answered;
  };
  const Row rows[] = {
      {"unknown next header 99: code 1 pointing at byte 6", 99, true},
      {"no next header (59): freed without answer", 59, false},
  };
  for (const Row& r : rows) {
    // All counters are read anew for each row, since the previous row has already raised nosock.
    const uint64_t delivered = stat(ovtcpip::ip6stat.delivered);
    const uint64_t nosock = stat(ovtcpip::rip6stat.nosock);
    const Bytes p = ip6_packet(kPeer, kOurs, r.nxt, pattern(24));
    feed(p);
    // Nobody took the packet, so the delivered count must stand where it was once the input is
    // finished.
    EXPECT_EQ(stat(ovtcpip::ip6stat.delivered), delivered) << r.why;
    EXPECT_EQ(stat(ovtcpip::rip6stat.nosock), nosock + 1) << r.why;
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), r.answered ? 1u : 0u) << r.why;
    if (!r.answered) continue;
    EXPECT_EQ(sent[0][40], 4) << r.why;
    EXPECT_EQ(sent[0][41], 1) << r.why;
    // The pointer field follows the first four ICMPv6 bytes, at 40 + 4 = 44. Its value 6 is the
    // offset of the next-header byte in the offending IPv6 header.
    EXPECT_EQ(get32(sent[0], 44), 6u) << r.why;
    EXPECT_EQ(dst_of(sent[0]), kPeer) << r.why;
    // The offending packet is quoted whole after the 40-byte IPv6 header and the 8-byte ICMPv6
    // header, so it starts at 48.
    EXPECT_TRUE(std::equal(p.begin(), p.end(), sent[0].begin() + 48)) << r.why;
  }
}

}  // namespace
