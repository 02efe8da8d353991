// The harness against the real kernel: a private namespace, a TUN device in
// it, and a stand-in for the stack that answers ICMPv6 echo requests, so that
// ping inside the namespace proves every step of the road.

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tools/tun_harness/net_namespace.h"
#include "tools/tun_harness/tun_device.h"
#include "tools/tun_harness/tun_pump.h"

namespace tun_harness {
namespace {

using address = std::array<std::uint8_t, 16>;

// Drives the link from both ends: ping or hand-made packets on one side, an echo peer fed by the
// pump on the other. A test opens the namespace and device, starts the pump, makes traffic, stops
// the pump, and only then reads any capture file. The peer answers from inside the pump's receive
// callback, through the same pump's deliver. Each test is skipped when missing_prerequisite gives
// a reason.
constexpr size_t ip6_header = 40;
constexpr std::uint8_t next_header_icmp6 = 58;
constexpr std::uint8_t echo_request = 128, echo_reply = 129;
constexpr std::uint8_t neighbour_solicitation = 135, neighbour_advertisement = 136;

// Text that is no IPv6 address marks the running test as failed but does not end it, so the caller
// still gets an array back.
address parse(const std::string& text) {
  address a{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  return a;
}

// The Internet checksum of an ICMPv6 message over its pseudo-header:
// source, destination, 32-bit upper-layer length, three zero bytes, next
// header 58. Answers 0 for a message whose checksum field is right.
std::uint16_t icmp6_checksum(std::span<const std::uint8_t> pkt) {
  std::uint32_t sum = 0;
  // Adds big-endian 16-bit words; an odd last byte counts as the high half of a word padded with
  // zero. Bytes 12 34 56 (hex) add 0x1234 + 0x5600 = 0x6834.
  auto add = [&](std::span<const std::uint8_t> bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += bytes[i] << 8 | bytes[i + 1];
    if (bytes.size() % 2) sum += bytes.back() << 8;
  };
  // Needs at least 40 bytes, as subspan does not check its offset. receive calls is_icmp6 first
  // for that reason.
  const std::span<const std::uint8_t> body = pkt.subspan(ip6_header);
  add(pkt.subspan(8, 32));  // source and destination
  // The 32-bit length enters the sum as its two 16-bit halves.
  sum += static_cast<std::uint32_t>(body.size() >> 16) + (body.size() & 0xffff);
  sum += next_header_icmp6;
  add(body);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The carries are folded in by now: 0x2fffd becomes 0xfffd + 2 = 0xffff, whose complement is 0.
  return static_cast<std::uint16_t>(~sum);
}

// The checksum field is itself part of the summed bytes, so it is zeroed first; an old value left
// there, as in a copied request, would spoil the result. The packet must hold at least 44 bytes.
void set_checksum(std::vector<std::uint8_t>& pkt) {
  pkt[ip6_header + 2] = pkt[ip6_header + 3] = 0;
  const std::uint16_t c = icmp6_checksum(pkt);
  pkt[ip6_header + 2] = static_cast<std::uint8_t>(c >> 8);
  pkt[ip6_header + 3] = static_cast<std::uint8_t>(c);
}

// The minimum of 44 bytes lets callers read type, code and checksum unchecked. The payload length
// must match exactly: a 48-byte packet has to say 8. A packet with an extension header before its
// ICMPv6 part fails here, since byte 6 then holds another number.
bool is_icmp6(std::span<const std::uint8_t> p) {
  return p.size() >= ip6_header + 4 && p[0] >> 4 == 6 && p[6] == next_header_icmp6 &&
         (p[4] << 8 | p[5]) == static_cast<int>(p.size() - ip6_header);
}

// What the stack will do for ICMPv6 echo and neighbour discovery, reduced to
// the cases this link shows. Runs on the pump's reader thread.
class echo_peer {
 public:
  explicit echo_peer(const address& self) : self_(self) {}
  // Must come before the pump starts: send uses pump_ without a null check, and the first packet
  // may arrive at once.
  void attach(tun_pump* pump) { pump_ = pump; }

  // Counts a packet before looking at it, so that packets() can be compared with the pump's own
  // count of what it handed over. A wrong checksum is counted and gets no answer.
  void receive(std::span<const std::uint8_t> p) {
    ++packets_;
    if (!is_icmp6(p)) return;
    if (icmp6_checksum(p) != 0) {
      ++bad_checksums_;
      return;
    }
    const std::uint8_t type = p[ip6_header];
    // The destination address is bytes 24 to 39 of the IPv6 header.
    const bool to_self = std::equal(self_.begin(), self_.end(), p.begin() + 24);
    if (type == echo_request && to_self) {
      ++requests_;
      answer_echo(p);
    } else if (type == echo_reply && to_self) {
      ++replies_;
    } else if (type == neighbour_solicitation && p.size() >= ip6_header + 24 &&
               std::equal(self_.begin(), self_.end(), p.begin() + ip6_header + 8)) {
      // Matched by the target address inside the message and not by the IPv6 destination, because
      // a solicitation is commonly sent to a multicast address.
      ++solicitations_;
      answer_solicitation(p);
    }
  }

  int packets() const { return packets_; }
  int requests() const { return requests_; }
  int replies() const { return replies_; }
  int solicitations() const { return solicitations_; }
  int bad_checksums() const { return bad_checksums_; }
  int failed_deliveries() const { return failed_deliveries_; }

 private:
  void answer_echo(std::span<const std::uint8_t> request) {
    std::vector<std::uint8_t> reply(request.begin(), request.end());
    // Exchanges bytes 8 to 23 with 24 to 39, so the asker becomes the destination and this peer
    // the source.
    std::swap_ranges(reply.begin() + 8, reply.begin() + 24, reply.begin() + 24);
    reply[7] = 64;  // hop limit
    reply[ip6_header] = echo_reply;
    reply[ip6_header + 1] = 0;
    set_checksum(reply);  // identifier, sequence and data stay as they came
    send(reply);
  }

  // Neighbour advertisement, solicited and override, no link-layer option:
  // a TUN link has no link-layer addresses.
  void answer_solicitation(std::span<const std::uint8_t> ns) {
    // 24 bytes of ICMPv6: 4 of type, code and checksum, 4 of flags and 16 of target address.
    // Fields not set below rely on the zero fill.
    std::vector<std::uint8_t> na(ip6_header + 24, 0);
    na[0] = 0x60;
    na[5] = 24;
    na[6] = next_header_icmp6;
    na[7] = 255;  // neighbour discovery demands it
    std::copy(self_.begin(), self_.end(), na.begin() + 8);
    // A source of all zeros means the asker is still testing an address and has none to be
    // answered at. The advertisement then goes to all nodes and leaves the solicited flag clear.
    const bool unspecified_source =
        std::all_of(ns.begin() + 8, ns.begin() + 24, [](std::uint8_t b) { return b == 0; });
    if (unspecified_source) {
      const address all_nodes = parse("ff02::1");
      std::copy(all_nodes.begin(), all_nodes.end(), na.begin() + 24);
    } else {
      std::copy(ns.begin() + 8, ns.begin() + 24, na.begin() + 24);
      na[ip6_header + 4] = 0x40;  // solicited
    }
    na[ip6_header] = neighbour_advertisement;
    // Or-ed in to keep the solicited flag if it was set: 0x40 becomes 0x60, and 0 becomes 0x20.
    na[ip6_header + 4] |= 0x20;  // override
    std::copy(self_.begin(), self_.end(), na.begin() + ip6_header + 8);
    set_checksum(na);
    send(na);
  }

  // A refused packet is only counted, since this runs within the pump's callback; the tests check
  // the count afterwards.
  void send(const std::vector<std::uint8_t>& p) {
    if (pump_->deliver(p) != 0) ++failed_deliveries_;
  }

  const address self_;
  tun_pump* pump_ = nullptr;
  // Atomic because the reader thread adds to them while a test thread may be polling, as the wait
  // for replies() does.
  std::atomic<int> packets_{0}, requests_{0}, replies_{0}, solicitations_{0}, bad_checksums_{0},
      failed_deliveries_{0};
};

// An echo request from `from` to `to`, as the stack would send one.
std::vector<std::uint8_t> echo_request_packet(const address& from, const address& to,
                                              std::uint16_t id, std::uint16_t seq) {
  // 40 bytes of IPv6 header, 8 of echo header and 8 of zero data, which makes the payload length
  // 16.
  std::vector<std::uint8_t> p(ip6_header + 8 + 8, 0);
  p[0] = 0x60;
  p[5] = 16;
  p[6] = next_header_icmp6;
  p[7] = 64;
  std::copy(from.begin(), from.end(), p.begin() + 8);
  std::copy(to.begin(), to.end(), p.begin() + 24);
  p[ip6_header] = echo_request;
  p[ip6_header + 4] = static_cast<std::uint8_t>(id >> 8);
  p[ip6_header + 5] = static_cast<std::uint8_t>(id);
  p[ip6_header + 6] = static_cast<std::uint8_t>(seq >> 8);
  p[ip6_header + 7] = static_cast<std::uint8_t>(seq);
  set_checksum(p);
  return p;
}

struct captured {
  int requests = 0;
  int replies = 0;
  int records = 0;
};

// Reads the capture back without tcpdump: header, then every record.
captured read_capture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  captured c;
  // A shorter file fails the test here, and the loop below then does not run, so all counts stay
  // 0.
  EXPECT_GE(b.size(), 24u);
  for (size_t at = 24; at + 16 <= b.size();) {
    std::uint32_t len;
    // The captured length is the third 32-bit field of the 16-byte record header. It is copied out
    // because a record may start at any alignment, and it is read in the host's byte order.
    std::memcpy(&len, b.data() + at + 8, 4);
    EXPECT_LE(at + 16 + len, b.size()) << "record cut short";
    // The expectation above does not stop the function, so this check keeps the span inside the
    // buffer.
    if (at + 16 + len > b.size()) break;
    std::span<const std::uint8_t> p(b.data() + at + 16, len);
    ++c.records;
    if (is_icmp6(p)) {
      c.requests += p[ip6_header] == echo_request;
      c.replies += p[ip6_header] == echo_reply;
    }
    at += 16 + len;
  }
  return c;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
int count_lines_with(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
  return n;
}

// Entries of /proc/self/fd (descriptors) or /proc/self/task (threads).
int count_entries(const char* dir) {
  // For /proc/self/fd the descriptor that opendir holds is counted too. It is there at each call,
  // so it cancels out when two counts are compared. Answers -1 if the directory cannot be opened.
  int n = 0;
  DIR* d = opendir(dir);
  if (!d) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// One link: namespace, device, the echo peer and, once started, the pump.
// Members go in reverse order: pump, peer, device, namespace.
struct tun_link {
  std::unique_ptr<net_namespace> ns;
  std::unique_ptr<tun_device> device;
  // Takes its address from a default tun_config, which agrees with the device only because open()
  // passes a default one too.
  echo_peer peer{parse(tun_config{}.stack_address)};
  std::unique_ptr<tun_pump> pump;

  // Answers an empty string on success. Without a namespace the device step is skipped, and the
  // error from the first step is what the caller gets.
  std::string open() {
    std::string error;
    ns = net_namespace::create(error);
    if (ns) device = tun_device::open(*ns, {}, error);
    return error;
  }

  // Needs a successful open() first, as the device is dereferenced unchecked.
  std::string start(const pump_options& options) {
    std::string error;
    pump = tun_pump::create(*device, options, error);
    if (!pump) return error;
    peer.attach(pump.get());
    // The callback keeps a pointer to this object, so a tun_link must not move while its pump
    // runs.
    pump->start([this](std::span<const std::uint8_t> p) { peer.receive(p); });
    return {};
  }

  command_result ping(int count, int wait_seconds) const {
    return ns->exec({"ping", "-6", "-n", "-c", std::to_string(count), "-i", "0.2", "-W",
                     std::to_string(wait_seconds), device->config().stack_address});
  }
};

pump_options capturing(const std::string& path) {
  pump_options o;
  o.pcap_path = path;
  return o;
}

class TunLink : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies use link.ns
  // and link.device without checking them.
  void SetUp() override {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(link.open(), "");
  }
  void TearDown() override {
    if (!capture.empty()) unlink(capture.c_str());
  }

  // Also records the path, which is how TearDown knows what to delete. Test name and process id
  // keep parallel runs apart.
  std::string capture_path() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    capture = ::testing::TempDir() + "tun_link_" + info->name() + "_" + std::to_string(getpid()) +
              ".pcap";
    return capture;
  }

  tun_link link;
  std::string capture;
};

TEST_F(TunLink, NamespaceHasLoopbackUpAndIsGoneAfterDestruction) {
  const std::string name = link.ns->name();
  // Searching backwards from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(name.rfind("tarn-" + std::to_string(getpid()) + "-", 0), 0u) << name;
  command_result lo = link.ns->exec({"ping", "-6", "-n", "-c", "1", "-W", "2", "::1"});
  EXPECT_EQ(lo.exit_status, 0) << lo.output;

  link.device.reset();
  link.ns.reset();
  command_result list = run_command({"ip", "netns", "list"});
  ASSERT_EQ(list.exit_status, 0) << list.output;
  // One namespace a line: its name, then maybe " (id: N)".
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.substr(0, line.find(' ')), name) << list.output;
}

TEST(NetNamespace, CreationDeletesNamespacesOfProcessesThatAreGone) {
  if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
  // The kernel hands out process ids below this value, so a name built with the value itself
  // belongs to no live process.
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  long pid_max = 0;
  ASSERT_TRUE(pid_max_file >> pid_max);
  const std::string self = std::to_string(getpid());  // other runs pick other names
  const struct {
    std::string name;
    bool survives;
    const char* why;
  } cases[] = {
      {"tarn-" + std::to_string(pid_max) + "-" + self, false, "no process can have that pid"},
      {"tarn-1-" + self, true, "process 1 is alive"},
      {"tarn-x-" + self, true, "not a harness name"},
  };
  for (const auto& c : cases) {
    command_result added = run_command({"ip", "netns", "add", c.name});
    ASSERT_EQ(added.exit_status, 0) << c.name << ": " << added.output;
  }
  std::string error;
  EXPECT_TRUE(net_namespace::create(error)) << error;
  for (const auto& c : cases) {
    // Deleting is both check and clean-up: it succeeds only if the namespace outlived the create
    // call above.
    command_result deleted = run_command({"ip", "netns", "delete", c.name});
    EXPECT_EQ(deleted.exit_status == 0, c.survives) << c.why;
  }
}

TEST_F(TunLink, DeviceLivesOnlyInsideTheNamespace) {
  const std::string& name = link.device->config().name;
  unsigned inside = 0;
  ASSERT_EQ(link.ns->run_inside([&] { inside = if_nametoindex(name.c_str()); }), 0);
  EXPECT_NE(inside, 0u) << "the device is in the private namespace";
  EXPECT_EQ(if_nametoindex(name.c_str()), 0u) << "and not in the process's own";
}

TEST_F(TunLink, DeviceIsUpWithMtuAndUsableLinuxAddress) {
  const std::string& name = link.device->config().name;
  command_result shown = link.ns->ip({"-o", "link", "show", "dev", name});
  ASSERT_EQ(shown.exit_status, 0) << shown.output;
  EXPECT_NE(shown.output.find("mtu 1500"), std::string::npos) << shown.output;
  // The comma matters: LOWER_UP contains "_UP" and "state UP" has a space, so neither can satisfy
  // this.
  EXPECT_NE(shown.output.find(",UP"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("POINTOPOINT"), std::string::npos) << shown.output;

  command_result addr = link.ns->ip({"-6", "-o", "address", "show", "dev", name});
  ASSERT_EQ(addr.exit_status, 0) << addr.output;
  EXPECT_NE(addr.output.find("fd00:7461:726e::2/64"), std::string::npos) << addr.output;
  EXPECT_EQ(addr.output.find("tentative"), std::string::npos) << "nodad: usable at once\n"
                                                              << addr.output;
}

TEST_F(TunLink, PingReachesTheStackSideAndEveryPacketIsCaptured) {
  ASSERT_EQ(link.start(capturing(capture_path())), "");
  command_result r = link.ping(3, 2);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("3 received"), std::string::npos) << r.output;
  link.pump->stop();  // every capture record is written once the reader is joined

  const echo_peer& peer = link.peer;
  EXPECT_EQ(peer.requests(), 3);
  EXPECT_EQ(peer.bad_checksums(), 0) << "the kernel's checksums agree with ours";
  EXPECT_EQ(peer.failed_deliveries(), 0);
  // A TUN link is point-to-point without link-layer addresses, so the kernel
  // never solicits the stack's address.
  EXPECT_EQ(peer.solicitations(), 0);

  const pump_stats s = link.pump->stats();
  EXPECT_EQ(s.written_to_linux, 3u);
  EXPECT_EQ(s.handed_to_stack, static_cast<std::uint64_t>(peer.packets()));
  EXPECT_EQ(s.read_error, 0);
  const captured c = read_capture(capture);
  EXPECT_EQ(c.requests, 3);
  EXPECT_EQ(c.replies, 3);
  // The kernel may send packets of its own besides the pings, so the total is relative: with 5
  // packets received, 8 records are expected.
  EXPECT_EQ(c.records, peer.packets() + 3) << "everything in both directions";
}

TEST_F(TunLink, TcpdumpReadsTheCapture) {
  if (!program_available("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  ASSERT_EQ(link.start(capturing(capture_path())), "");
  command_result r = link.ping(3, 2);
  ASSERT_EQ(r.exit_status, 0) << r.output;
  link.pump->stop();

  command_result dump = run_command({"tcpdump", "-r", capture, "-nn"});
  ASSERT_EQ(dump.exit_status, 0) << dump.output;
  EXPECT_NE(dump.output.find("link-type RAW"), std::string::npos) << dump.output;
  EXPECT_EQ(count_lines_with(dump.output,
                             "fd00:7461:726e::2 > fd00:7461:726e::1: ICMP6, echo request"),
            3)
      << dump.output;
  EXPECT_EQ(count_lines_with(dump.output,
                             "fd00:7461:726e::1 > fd00:7461:726e::2: ICMP6, echo reply"),
            3)
      << dump.output;
}

TEST_F(TunLink, DeliverReportsRefusedPacketsAndNothingAfterStop) {
  ASSERT_EQ(link.start({}), "");
  const std::vector<std::uint8_t> not_ip{0x00, 0x01, 0x02, 0x03};
  EXPECT_EQ(link.pump->deliver(not_ip), EINVAL) << "IP version 0 is refused by the device";
  EXPECT_EQ(link.pump->stats().write_errors, 1u);
  link.pump->stop();
  link.pump->stop();  // idempotent
  // The same packet gave EINVAL before; now the pump's stopped state decides the answer.
  EXPECT_EQ(link.pump->deliver(not_ip), ESHUTDOWN);
}

TEST_F(TunLink, LinuxAnswersRequestsDeliveredFromSeveralThreadsAtOnce) {
  ASSERT_EQ(link.start({}), "");
  const address stack = parse(link.device->config().stack_address);
  const address linux_side = parse(link.device->config().linux_address);
  constexpr int senders = 4, each = 10;  // within the kernel's ICMPv6 burst
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  // Each thread copies t, as a reference would follow the loop variable. The identifiers run from
  // 0x7000 to 0x7003.
  for (int t = 0; t < senders; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        if (link.pump->deliver(echo_request_packet(stack, linux_side, 0x7000 + t, i)) != 0)
          ++refused;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);

  // The replies come back on the reader thread; the bound is generous.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends on the 40th reply or at the deadline; the expectations after stop() decide which it was.
  while (link.peer.replies() < senders * each && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  link.pump->stop();
  EXPECT_EQ(link.peer.replies(), senders * each);
  EXPECT_EQ(link.peer.bad_checksums(), 0);
  // Exactly 40 only because the peer sends nothing in answer to echo replies.
  EXPECT_EQ(link.pump->stats().written_to_linux, static_cast<std::uint64_t>(senders * each));
}

TEST(TunImpairment, ShowsInWhatTheKernelSees) {
  if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* why;
    impairment_config to_stack, to_linux;
    int ping_status;  // 0 answered, 1 no reply at all
    const char* output_has;
    bool stack_sees_requests;
  } cases[] = {
      {"every reply dropped: ping fails though the requests arrive",
       {}, {.drop = 1.0}, 1, "0 received", true},
      {"every request dropped: the stack side never sees one", {.drop = 1.0}, {}, 1,
       "0 received", false},
      {"every reply duplicated: ping counts the duplicates", {}, {.duplicate = 1.0}, 0,
       "DUP!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tun_link link;  // a fresh namespace, device and peer for every row
    // A fatal failure leaves the whole test, so the remaining rows are not tried.
    ASSERT_EQ(link.open(), "");
    pump_options options;
    options.to_stack = c.to_stack;
    options.to_linux = c.to_linux;
    ASSERT_EQ(link.start(options), "");
    command_result r = link.ping(2, 1);
    EXPECT_EQ(r.exit_status, c.ping_status) << r.output;
    EXPECT_NE(r.output.find(c.output_has), std::string::npos) << r.output;
    link.pump->stop();
    EXPECT_EQ(link.peer.requests() > 0, c.stack_sees_requests);
  }
}

TEST(TunHarness, LeavesNoDescriptorsOrThreadsBehind) {
  if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
  // A sanitizer may start a helper thread of its own at the first thread
  // creation: let that happen before counting.
  std::thread([] {}).join();
  const int descriptors = count_entries("/proc/self/fd");
  const int threads = count_entries("/proc/self/task");
  {
    std::string error;
    auto ns = net_namespace::create(error);
    ASSERT_TRUE(ns) << error;
    auto device = tun_device::open(*ns, {}, error);
    ASSERT_TRUE(device) << error;
    // Declared before the pump, so it is destroyed after it and the callback never touches a dead
    // counter.
    std::atomic<int> seen{0};
    auto pump = tun_pump::create(*device, {}, error);
    ASSERT_TRUE(pump) << error;
    pump->start([&](std::span<const std::uint8_t>) { ++seen; });
    // Unanswered, but it makes the reader thread busy before it is stopped.
    ns->exec({"ping", "-6", "-n", "-c", "1", "-W", "1", device->config().stack_address});
    EXPECT_GE(seen.load(), 1);
  }
  // Leaving the block has destroyed pump, device and namespace in that order.
  EXPECT_EQ(count_entries("/proc/self/fd"), descriptors);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace tun_harness
