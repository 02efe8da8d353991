// Relay sessions against the test relay: the handshake, one row per reply
// variant; link upkeep; a misbehaving relay; the facade's status gates.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qnlib/broker.h"
#include "qnlib/qnsdk.h"
#include "tests/qnlib/held_back_stack.h"
#include "tests/qnlib/peer_process.h"
#include "unix/client/client.h"
#include "unix/lib/log.h"

namespace {

std::string scenario(const std::string& relay_fields) {
  std::string s = R"({"broker": [{"body": "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n"}])";
  if (!relay_fields.empty()) s += ", " + relay_fields;
  return s + "}";
}

class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    QNS_init(nullptr);
    QNS_disconnectServer();  // whatever an earlier test left
    qnc_broker_set_retry_pause_ms(0);
    baseline_threads_ = peer::thread_count();
  }
  void TearDown() override {
    QNS_disconnectServer();
    EXPECT_EQ(peer::thread_count(), baseline_threads_) << "a tunnel thread was left behind";
  }

  int login(peer::Process& p, qnc_config& c) {
    EXPECT_EQ(QNS_setCACertString(p.ca_pem().c_str()), 0);
    EXPECT_EQ(QNS_setQNCACertString(p.ca_pem().c_str()), 1);
    return QNS_connectServer(&c);
  }

  // Waits (with patience) until the session has ended.
  static bool ended() {
    for (int i = 0; i < 600 && QNS_GetConnectionStatus() == QNS_STATUS_CONNECTED; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return QNS_GetConnectionStatus() == QNS_STATUS_READY;
  }

  static std::vector<std::string> commands(peer::Process& p) {
    std::vector<std::string> cmds;
    for (const auto& e : p.take_all("line")) cmds.push_back(peer::field(e, "cmd"));
    return cmds;
  }

  int baseline_threads_ = 0;
};

using Cmds = std::vector<std::string>;
const Cmds kV1 = {"UA", "USER", "PASS", "ROUTE", "IPADDR", "DNSADDR", "LINK"};

struct HandshakeRow {
  std::string relay;  // scenario fields of the relay
  int version;        // protocol version in the settings
  int want_rc;
  int want_exit;
  Cmds want_cmds;
  const char* why;
};

TEST_F(RelaySession, HandshakeTable) {
  const HandshakeRow rows[] = {
      {"", 1, 1, 0, kV1, "plain version-1 login"},
      {R"("banner": "R/1.0/ppp/0x1")", 1, 1, 0, kV1, "hexadecimal PROTO 1, type in another case"},
      {R"("banner": "R/1.0/PPP/3", "version": 2)", 2, 1, 0,
       {"UA", "USER", "PASS", "SESSION", "ROUTE", "IPADDR", "DNSADDR", "LINK"}, "PROTO 3 agrees version 2"},
      {R"("one_byte_at_a_time": true)", 1, 1, 0, kV1, "every reply byte by byte"},
      {R"("first_frame_hex": "600000000000ff40)" + std::string(64, '0') + R"(")", 1, 1, 0, kV1,
       "LINK reply and the first frame in one write"},
      {R"("ipaddr": "10.1.2.3/24")", 1, 1, 0, kV1, "IPv4 tunnel address"},
      {R"("challenge": ")" + std::string(32, 'k') + R"(")", 1, 1, 0, kV1, "challenge of 32 characters"},
      {R"("challenge": "k")", 1, 1, 0, kV1, "challenge of one character"},
      {R"("dns": ["198.51.100.53", "2001:db8::53", "bad"])", 1, 1, 0, kV1, "name servers, none written"},
      {R"("banner": "R/1.0/PPP/1/101 busy")", 1, 0, 13, {}, "banner refuses service"},
      {R"("banner": "R/1.0/PPP/1/102 odd")", 1, 0, 5, {}, "banner with another code"},
      {R"("banner": "R/1.0/HUB/1")", 1, 0, 5, {}, "wrong server type"},
      {R"("banner": "garbage")", 1, 0, 5, {}, "malformed banner"},
      {R"("banner": "R/1.0/PPPP/1")", 1, 0, 5, {}, "TYPE longer than 3"},
      {R"("replies": {"UA": "299 what"})", 1, 0, 5, {"UA"}, "unknown code"},
      {R"("replies": {"UA": "401 no"})", 1, 0, 7, {"UA"}, "UA refused"},
      {R"("replies": {"USER": "200 <>"})", 1, 0, 5, {"UA", "USER"}, "empty challenge"},
      {R"("replies": {"USER": "200 <)" + std::string(33, 'c') + R"(>"})", 1, 0, 5, {"UA", "USER"},
       "challenge of 33 characters"},
      {R"("replies": {"USER": "200 no brackets"})", 1, 0, 5, {"UA", "USER"}, "no challenge"},
      {R"("replies": {"PASS": "402 expired"})", 1, 0, 8, {"UA", "USER", "PASS"}, "password expired"},
      {R"("replies": {"PASS": "401 wrong"})", 1, 0, 7, {"UA", "USER", "PASS"}, "password refused"},
      {R"("replies": {"ROUTE": ["501 no route", "."]})", 1, 0, 9, {"UA", "USER", "PASS", "ROUTE"},
       "route refused"},
      {R"("replies": {"ROUTE": ["200 OK", ")" + std::string(1000, 'r') + R"(", ")" + std::string(100, 'r') +
           R"(", "."]})",
       1, 0, 5, {"UA", "USER", "PASS", "ROUTE"}, "multi-line data beyond its area"},
      {R"("ipaddr": "bogus")", 1, 0, 5, {"UA", "USER", "PASS", "ROUTE", "IPADDR"}, "bad tunnel address"},
      {R"("ipaddr": "10.1.2.3/40")", 1, 0, 5, {"UA", "USER", "PASS", "ROUTE", "IPADDR"}, "prefix too long"},
      {R"("replies": {"LINK": "403 no"})", 1, 0, 9, kV1, "LINK refused"},
      {R"("replies": {"UA": ")" + std::string(1100, 'x') + R"("})", 1, 0, 6, {"UA"}, "reply line too long"},
  };
  for (const HandshakeRow& r : rows) {
    SCOPED_TRACE(r.why);
    peer::Process p(scenario(r.relay));
    ASSERT_TRUE(p.ok());
    qnc_config c = peer::settings(p, r.version);
    c.timeout = 20;
    const int threads = peer::thread_count();
    EXPECT_EQ(login(p, c), r.want_rc);
    if (r.want_rc == 1) {
      EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_CONNECTED);
      EXPECT_STREQ(c.relay_address, "127.0.0.1");
      EXPECT_EQ(c.relay_ports[0], p.relay_port());
      EXPECT_EQ(QNS_disconnectServer(), 0);
      EXPECT_FALSE(p.wait("conn_close_received").empty());
      EXPECT_EQ(QNS_disconnectServer(), 0) << "a second disconnect is harmless";
    }
    EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_READY);
    EXPECT_EQ(qn_last_exit_status(), r.want_exit);
    EXPECT_FALSE(p.wait("relay_session_end").empty());
    EXPECT_EQ(commands(p), r.want_cmds);
    EXPECT_TRUE(p.take_all("conn_close_received").empty()) << "at most one CONN_CLOSE";
    QNS_disconnectServer();
    EXPECT_EQ(peer::thread_count(), threads) << "no thread left behind";
  }
}

TEST_F(RelaySession, RequestsCarryTheAgreedVersionAndTheChallengeResponses) {
  struct Row {
    std::string relay;
    int version;
    std::string want_ua;
  };
  const Row rows[] = {
      {"", 1, "UA QuenrowClient for Linux/2.3.0.0/Linux/PPP/1"},
      {R"("banner": "R/1.0/PPP/0")", 1, "UA QuenrowClient for Linux/2.3.0.0/Linux/PPP/0"},
      {R"("banner": "R/1.0/PPP/7", "version": 2)", 2, "UA QuenrowClient for Linux/2.3.0.0/Linux/PPP/2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want_ua);
    peer::Process p(scenario(r.relay));
    qnc_config c = peer::settings(p, r.version);
    ASSERT_EQ(login(p, c), 1);
    QNS_disconnectServer();
    p.wait("relay_session_end");
    for (const auto& e : p.take_all("line")) {
      const std::string cmd = peer::field(e, "cmd");
      EXPECT_EQ(peer::field(e, "crlf"), "true") << cmd;
      if (cmd == "UA") {
        EXPECT_EQ(peer::field(e, "text"), r.want_ua);
      }
      if (cmd == "USER") {
        EXPECT_EQ(peer::field(e, "text"), "USER alice");
      }
      if (cmd == "PASS") {
        EXPECT_EQ(peer::field(e, "response_ok"), "true");
        EXPECT_EQ(peer::field(e, "unique_len"), "32");
      }
      if (cmd == "SESSION") {
        EXPECT_EQ(peer::field(e, "response_ok"), "true");
      }
    }
  }
}

TEST_F(RelaySession, NameServersGoToThePrivateFileAndLeaveWithTheSession) {
  const std::string path = peer::shared_dir() + "/resolv.private";
  const std::string before = "search example.org\nnameserver 192.0.2.1\n";
  std::ofstream(path) << before;
  peer::Process p(scenario(R"("dns": ["198.51.100.53", "not-an-address"])"));
  qnc_config c = peer::settings(p);
  std::snprintf(c.resolver_file, sizeof(c.resolver_file), "%s", path.c_str());
  ASSERT_EQ(login(p, c), 1);
  EXPECT_EQ(peer::read_file(path), "search example.org\nnameserver 198.51.100.53\nnameserver 192.0.2.1\n");
  QNS_disconnectServer();
  EXPECT_EQ(peer::read_file(path), before);
}

TEST_F(RelaySession, ReceivePassTakesEveryWholeFrame) {
  struct Row {
    std::vector<std::string> commands;  // to the relay, in order
    std::string want_type;              // of the first frame the relay gets back
    std::string want_len;
    const char* why;
  };
  const Row rows[] = {
      {{R"({"cmd": "raw", "hex": "0100000001020000"})"}, "4", "0",
       "an empty DATA frame does not hide the echo request behind it"},
      {{R"({"cmd": "raw", "hex": "0102"})", R"({"cmd": "raw", "hex": "0000"})"}, "4", "0",
       "an echo request split across two reads"},
      {{R"({"cmd": "raw", "hex": "0103000201020102000001020000"})"}, "4", "0",
       "an unused frame type is skipped"},
      {{R"({"cmd": "ping", "size": 56})"}, "0", "104", "a DATA frame reaches the stack, which answers"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    peer::Process p(scenario(""));
    qnc_config c = peer::settings(p);
    c.timeout = 0;
    c.keepalive = 0;
    ASSERT_EQ(login(p, c), 1);
    for (const auto& cmd : r.commands) p.send(cmd);
    const std::string got = p.wait("frame");
    EXPECT_EQ(peer::field(got, "type"), r.want_type) << got;
    EXPECT_EQ(peer::field(got, "len"), r.want_len) << got;
    EXPECT_EQ(peer::field(got, "version"), "1");
    QNS_disconnectServer();
  }
}

// An IPv6 TCP segment with payload bytes, as the stack hands them out.
std::vector<uint8_t> tcp_segment(uint32_t seq, int payload) {
  std::vector<uint8_t> p(60 + size_t(payload), 0);
  p[0] = 0x60;
  p[4] = uint8_t((20 + payload) >> 8);
  p[5] = uint8_t(20 + payload);
  p[6] = 6;
  p[7] = 64;
  p[8] = 0x20;
  p[23] = 1;
  p[24] = 0x20;
  p[39] = 2;
  p[41] = 80;
  p[43] = 0x9c;
  p[44] = uint8_t(seq >> 24);
  p[45] = uint8_t(seq >> 16);
  p[46] = uint8_t(seq >> 8);
  p[47] = uint8_t(seq);
  p[52] = 5 << 4;
  for (int i = 0; i < payload; ++i) p[60 + size_t(i)] = uint8_t(seq + uint32_t(i));
  return p;
}

void queue_segment(const std::vector<uint8_t>& pkt) {
  send_unit* u = qn_send_list_pool_get(qn_send_list());
  ASSERT_NE(u, nullptr);
  std::memcpy(u->packet, pkt.data(), pkt.size());
  u->length = int(pkt.size());
  ASSERT_EQ(qn_send_list_enqueue_tail(qn_send_list(), u), 0);
}

// Packets queued while the writer is held back leave together: as many TLS
// writes as 16 KiB records need, and the relay still gets every frame, each
// once and whole.
TEST_F(RelaySession, ABurstOfQueuedPacketsLeavesInFewTlsWrites) {
  struct Row {
    int packets;
    int copies_of_first;  // retransmitted copies queued behind the burst
    uint64_t want_writes;
    const char* why;
  };
  constexpr int kPayload = 940;  // 1000-byte packets, 1004-byte frames
  const Row rows[] = {
      {8, 0, 1, "eight frames in one write"},
      {40, 0, 3, "forty frames: sixteen fit in one 16 KiB record"},
      {6, 2, 1, "queued copies of a segment in the burst are not sent again"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    peer::Process p(scenario(""));
    qnc_config c = peer::settings(p);
    c.timeout = 0;
    c.keepalive = 0;
    ASSERT_EQ(login(p, c), 1);
    uint64_t writes;
    {
      std::lock_guard<std::mutex> hold(qnc_writer_gate());
      writes = qn_io_tls_writes();
      for (int i = 0; i < r.packets; ++i) queue_segment(tcp_segment(uint32_t(i) * 1000, kPayload));
      for (int i = 0; i < r.copies_of_first; ++i) queue_segment(tcp_segment(0, kPayload));
    }
    int seen = 0;
    while (seen < r.packets) {
      const std::string f = p.wait("frame");
      ASSERT_NE(f, "") << "the relay got " << seen << " of " << r.packets << " frames";
      EXPECT_EQ(peer::field(f, "version"), "1");
      if (peer::field(f, "type") == "0" && peer::field(f, "len") == "1000") ++seen;
    }
    // The writer counts a write once SSL_write has returned, which may be
    // after the relay has read it.
    for (int i = 0; i < 1000 && qn_io_tls_writes() - writes < r.want_writes; ++i) usleep(10000);
    EXPECT_EQ(qn_io_tls_writes() - writes, r.want_writes);
    // A last packet behind the burst: every frame before it has arrived
    // when it does, so nothing was sent twice.
    queue_segment(tcp_segment(999999, 100));
    for (;;) {
      const std::string f = p.wait("frame");
      ASSERT_NE(f, "");
      if (peer::field(f, "len") == "160") break;
      EXPECT_NE(peer::field(f, "len"), "1000") << "a frame of the burst came twice";
    }
    QNS_disconnectServer();
  }
}

// Output refused just before a session ends is answered in the next one,
// even when that one sends nothing of its own: the old session's writer has
// left and its units come back without a word, so the new session tells the
// stack there is room as its output opens.
TEST_F(RelaySession, OutputRefusedAsASessionEndsIsOfferedAgainInTheNext) {
  constexpr uint16_t kPort = 47999;
  std::vector<send_unit*> held;
  int fd = -1;
  void* packet = held_back::kept_packet();
  ASSERT_NE(packet, nullptr);
  {
    peer::Process p(scenario(""));
    qnc_config c = peer::settings(p);
    c.timeout = 0;
    ASSERT_EQ(login(p, c), 1);
    fd = held_back::open_refused(kPort);
    EXPECT_GE(fd, 0);
    while (send_unit* u = qn_send_list_pool_get(qn_send_list())) held.push_back(u);
    EXPECT_EQ(qn_protocol_enqueue(packet), QN_OUTPUT_FULL) << "no unit for a packet the stack keeps";
    QNS_disconnectServer();
  }
  held_back::free_packet(packet);
  // As a session's teardown gives back what its writer left queued.
  for (send_unit* u : held) qn_send_list_pool_back(qn_send_list(), u);
  EXPECT_EQ(held_back::waiting(kPort), 1);
  peer::Process p(scenario(""));
  qnc_config c = peer::settings(p);
  c.timeout = 0;
  EXPECT_EQ(login(p, c), 1);
  for (int i = 0; i < 2000 && held_back::waiting(kPort) == 1; ++i) usleep(10000);
  EXPECT_EQ(held_back::waiting(kPort), 0) << "the stack was not told of room";
  held_back::close(fd);
  QNS_disconnectServer();
}

TEST_F(RelaySession, RepeatedSessionsLeaveNoThreadOrDescriptorBehind) {
  auto descriptors = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
      closedir(d);
    }
    return n;
  };
  {
    peer::Process warm(scenario(""));  // the first run makes the certificates
  }
  const int fds = descriptors();
  const int threads = peer::thread_count();
  for (int cycle = 0; cycle < 3; ++cycle) {
    peer::Process p(scenario(""));
    qnc_config c = peer::settings(p);
    ASSERT_EQ(login(p, c), 1) << "cycle " << cycle;
    p.send(R"({"cmd": "ping", "size": 56})");
    EXPECT_EQ(peer::field(p.wait("frame"), "type"), "0");
    if (cycle == 1) {
      p.send(R"({"cmd": "close"})");  // one session ended by the relay
      EXPECT_TRUE(ended());
    }
    QNS_disconnectServer();
  }
  EXPECT_EQ(peer::thread_count(), threads);
  EXPECT_EQ(descriptors(), fds);
}

TEST_F(RelaySession, TracesNeverHoldThePasswordOrTheLoginLines) {
  const std::string path = peer::shared_dir() + "/trace.log";
  std::remove(path.c_str());
  peer::Process p(scenario(R"("banner": "R/1.0/PPP/2", "version": 2)"));
  qnc_config c = peer::settings(p, 2);
  c.log_level = 7;
  c.trace_mask = 0xff0f1f;  // every category
  std::snprintf(c.log_destination, sizeof(c.log_destination), "%s", path.c_str());
  ASSERT_EQ(login(p, c), 1);
  QNS_disconnectServer();
  const std::string trace = peer::read_file(path);
  EXPECT_NE(trace.find("send: USER alice"), std::string::npos) << "the trace was written";
  EXPECT_EQ(trace.find("pw-secret"), std::string::npos);
  EXPECT_EQ(trace.find("PASS"), std::string::npos);
  EXPECT_EQ(trace.find("SESSION <"), std::string::npos);
  qn_debug_setmask(0);
  qn_log_init("qn-client", "", "", 0);
}

TEST_F(RelaySession, SilentRelayGetsAnEchoRequestThenTheTeardown) {
  peer::Process p(scenario(R"("echo": "silent")"));
  qnc_config c = peer::settings(p);
  c.timeout = 2;
  ASSERT_EQ(login(p, c), 1);
  const std::string echo = p.wait("frame");
  EXPECT_EQ(peer::field(echo, "type"), "2");
  EXPECT_EQ(peer::field(echo, "len"), "0");
  EXPECT_TRUE(ended());
  EXPECT_EQ(qn_last_exit_status(), QN_EXIT_TIMEOUT);
}

TEST_F(RelaySession, AnsweringRelayStaysLinked) {
  peer::Process p(scenario(""));
  qnc_config c = peer::settings(p);
  // An echo must be answered within half the time-out, counted in whole
  // seconds: ten leaves a loaded peer four seconds at least.
  c.timeout = 10;
  ASSERT_EQ(login(p, c), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer::field(p.wait("frame"), "type"), "2");
  EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_CONNECTED) << "answered echoes keep the link";
}

TEST_F(RelaySession, KeepAliveEchoesFollowTheirPeriod) {
  peer::Process p(scenario(""));
  qnc_config c = peer::settings(p);
  c.timeout = 0;
  c.keepalive = 1;
  ASSERT_EQ(login(p, c), 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(peer::field(p.wait("frame"), "type"), "2");
}

TEST_F(RelaySession, RelayCloseWakesAnEventWaiter) {
  peer::Process p(scenario(""));
  qnc_config c = peer::settings(p);
  ASSERT_EQ(login(p, c), 1);
  const int kq = QNS_kqueue();
  ASSERT_GE(kq, 0);
  qns_event_mask idle = 0;
  EXPECT_EQ(QNS_kevent(kq, &idle, 0), -1) << "nothing ready";
  int woke = 0;
  std::thread waiter([&] {
    qns_event_mask mask = 0;
    woke = QNS_kevent(kq, &mask, -1);
  });
  p.send(R"({"cmd": "close"})");
  waiter.join();
  EXPECT_EQ(woke, -1);
  EXPECT_TRUE(ended());
  EXPECT_EQ(qn_last_exit_status(), QN_EXIT_CLOSED);
  EXPECT_EQ(QNS_socket(1, 8081), -1) << "no socket calls once the session is down";
  EXPECT_TRUE(p.take_all("conn_close_received").empty()) << "no CONN_CLOSE back to a relay that closed";

  // A new session on the same queue: the old link event must not end a
  // wait of the new one.
  peer::Process again(scenario(""));
  qnc_config c2 = peer::settings(again);
  ASSERT_EQ(login(again, c2), 1);
  std::atomic<bool> close_sent{false};
  bool woke_after_close = false;
  std::thread second([&] {
    qns_event_mask mask = 0;
    woke = QNS_kevent(kq, &mask, -1);
    woke_after_close = close_sent;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  close_sent = true;
  again.send(R"({"cmd": "close"})");
  second.join();
  EXPECT_EQ(woke, -1);
  EXPECT_TRUE(woke_after_close) << "woken by the earlier session's link event";
  EXPECT_TRUE(ended());
}

// A queue watches the link from its first wait on; a queue closed and made
// again under the same number must watch it afresh.
TEST_F(RelaySession, EveryQueueWaitedOnWakesWhenTheLinkGoesDown) {
  peer::Process p(scenario(""));
  qnc_config c = peer::settings(p);
  ASSERT_EQ(login(p, c), 1);
  const int first = QNS_kqueue();
  ASSERT_GE(first, 0);
  qns_event_mask idle = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QNS_kevent(first, &idle, 0), -1) << "nothing ready";
  ASSERT_EQ(QNS_closeKqueue(first), 0);
  const int kqs[2] = {QNS_kqueue(), QNS_kqueue()};
  ASSERT_GE(kqs[0], 0);
  ASSERT_GE(kqs[1], 0);
  EXPECT_EQ(QNS_kevent(kqs[1], &idle, 0), -1);
  // The waits' own limit is far beyond the patience below: a queue that
  // does not watch the link sleeps through the close and fails the check.
  std::future<int> waiters[2];
  for (int i = 0; i < 2; ++i)
    waiters[i] = std::async(std::launch::async, [kq = kqs[i]] {
      qns_event_mask mask = 0;
      return QNS_kevent(kq, &mask, 40000);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.send(R"({"cmd": "close"})");
  const char* what[2] = {"the queue made under a closed queue's number", "the queue waited on before"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(waiters[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << what[i];
    EXPECT_EQ(waiters[i].get(), -1) << what[i];
  }
  EXPECT_TRUE(ended());
}

TEST_F(RelaySession, MisbehavingRelay) {
  struct Row {
    std::string relay;
    int timeout;
    int want_exit;
    const char* why;
  };
  const Row rows[] = {
      {R"("reset_on": "USER")", 10, QN_EXIT_IO, "reset in the middle of the handshake"},
      {R"("reset_after_banner_line": true)", 10, QN_EXIT_IO, "reset right after the banner"},
      {R"("silent_handshake": true)", 2, QN_EXIT_TIMEOUT, "no banner at all"},
      {R"("tls_max": "1.0")", 10, QN_EXIT_AUTH, "TLS 1.0 only"},
      {R"("relay_cert": "wrong")", 10, QN_EXIT_CERTIFICATE, "certificate for another address"},
      {R"("relay_cert": "untrusted")", 10, QN_EXIT_CERTIFICATE, "certificate of an unknown CA"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    peer::Process p(scenario(r.relay));
    qnc_config c = peer::settings(p);
    c.timeout = r.timeout;
    EXPECT_EQ(login(p, c), 0);
    EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_READY);
    if (r.want_exit == QN_EXIT_IO) {
      // A reset may be seen by the read (4) or as the end of the stream (10).
      EXPECT_TRUE(qn_last_exit_status() == QN_EXIT_IO || qn_last_exit_status() == QN_EXIT_CLOSED)
          << qn_last_exit_status();
    } else {
      EXPECT_EQ(qn_last_exit_status(), r.want_exit);
    }
    EXPECT_TRUE(p.take_all("line").size() <= 2);
  }
}

TEST_F(RelaySession, RelayThatStopsReadingEndsTheSessionWithoutFreezingTheStack) {
  {
    peer::Process p(scenario(R"("stop_reading_after_link": true)"));
    qnc_config c = peer::settings(p);
    c.timeout = 3;
    const uint64_t dropped = qn_output_dropped();
    ASSERT_EQ(login(p, c), 1);
    EXPECT_FALSE(p.wait("stopped_reading").empty());
    EXPECT_TRUE(ended());
    EXPECT_EQ(qn_last_exit_status(), QN_EXIT_TIMEOUT);
    EXPECT_GT(qn_output_dropped(), dropped) << "with every send unit taken, the stack's output is dropped";
  }
  // The stack and the tunnel are usable again at once.
  peer::Process p(scenario(""));
  qnc_config c = peer::settings(p);
  ASSERT_EQ(login(p, c), 1);
}

// A write on the session made after another one gave up on the relay for
// its deadline, before that one has asked for the session's end: what a
// thread blocked on the send lock meanwhile does (an echo request of the
// reader's silence check).
std::atomic<int> writes_beside{0};
void write_beside_timeout(qn_session* s, int rc) {
  if (rc != 6 || writes_beside.exchange(1) != 0) return;
  uint8_t frame[4];
  qnc_client_send_frame(s, QN_FRAME_ECHO_REQUEST, frame, 0);
}

TEST_F(RelaySession, AWriteAfterOneThatTimedOutLeavesTheSessionEndedByTheTimeOut) {
  peer::Process p(scenario(R"("stop_reading_after_link": true)"));
  qnc_config c = peer::settings(p);
  c.timeout = 3;
  writes_beside = 0;
  qnc_set_write_failed_hook(write_beside_timeout);
  ASSERT_EQ(login(p, c), 1);
  EXPECT_FALSE(p.wait("stopped_reading").empty());
  EXPECT_TRUE(ended());
  qnc_set_write_failed_hook(nullptr);
  EXPECT_EQ(writes_beside.load(), 1) << "no write gave up for its deadline";
  EXPECT_EQ(qn_last_exit_status(), QN_EXIT_TIMEOUT) << "the write beside the time-out decided the end";
}

// The silence check of a linked session on a clock the test sets: the echo
// goes after half the time-out of silence, and its answer has the other half.
TEST_F(RelaySession, TheEchoOfTheSilenceCheckHasHalfTheTimeOutToTheMillisecond) {
  struct Row {
    long long last_receive;  // ms
    long long echo_at;       // ms of the check that sends the echo, 0: none is sent
    long long check_at;      // ms of a later check
    bool sent;               // an echo request is out after the checks
    bool ends;
    const char* why;
  };
  // Time-out 10 s: 5 s of silence, then 5 s for the answer.
  const Row rows[] = {
      {100999, 0, 104000, false, false, "4.001 s of silence across a second's end sends no echo yet"},
      {100999, 0, 105998, false, false, "4.999 s of silence sends none either"},
      {100999, 0, 105999, true, false, "5 s of silence sends the echo"},
      {100999, 105999, 110000, true, false, "4.001 s after an echo sent late in its second: still waiting"},
      {100999, 105999, 110998, true, false, "4.999 s after the echo: still waiting"},
      {100999, 105999, 110999, true, true, "5 s after the echo without an answer: the time-out"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    qn_session* s = qn_session_new();
    ASSERT_NE(s, nullptr);
    s->configs.timeout = 10;
    s->stats.linked = 1;
    s->stats.version = 1;
    s->stats.pair.write.fd = fds[0];
    s->stats.last_receive = s->stats.last_keepalive = r.last_receive;
    if (r.echo_at != 0) {
      qnc_check_timeout(s, r.echo_at);
      ASSERT_EQ(s->stats.echo_sent, r.echo_at) << "the echo was not sent";
    }
    qnc_check_timeout(s, r.check_at);
    EXPECT_EQ(s->stats.echo_sent != 0, r.sent);
    EXPECT_EQ(s->exit_requested.load() != 0, r.ends);
    uint8_t frame[16];
    const ssize_t n = recv(fds[1], frame, sizeof(frame), MSG_DONTWAIT);
    EXPECT_EQ(n, r.sent ? 4 : -1) << "one echo request frame on the wire";
    if (n == 4) EXPECT_EQ(frame[1], QN_FRAME_ECHO_REQUEST);
    qn_session_free(s);
    if (r.ends) EXPECT_EQ(qn_last_exit_status(), QN_EXIT_TIMEOUT);
    close(fds[1]);
  }
}

// What a thread sees at the moment another thread's end request has won:
// the reader tears down as soon as it sees the end, so an end it can see
// without its code would be recorded as a clean end.
struct ClaimView {
  int requested = -1;
  int status = -1;
  int second_code = -1;  // a later request made from inside the window, -1 none
};
ClaimView claim_view;

void look_at_claim(qn_session* s) {
  claim_view.requested = s->exit_requested;
  claim_view.status = s->exit_status;
  if (claim_view.second_code >= 0) qnc_exit(s, claim_view.second_code);
}

TEST_F(RelaySession, AnEndSeenByAnotherThreadAlwaysCarriesItsCode) {
  struct Row {
    int code;
    int second_code;
    const char* why;
  };
  const Row rows[] = {
      {QN_EXIT_TIMEOUT, -1, "the writer's send deadline passed"},
      {QN_EXIT_CLOSED, -1, "the relay went while a frame was sent"},
      {QN_EXIT_TIMEOUT, QN_EXIT_NONE, "a logout while the time-out is being recorded"},
      {QN_EXIT_IO, QN_EXIT_CLOSED, "the reader's end of stream after the writer's failure"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    qn_session* s = qn_session_new();
    ASSERT_NE(s, nullptr);
    claim_view = ClaimView{};
    claim_view.second_code = r.second_code;
    qnc_set_exit_claim_hook(look_at_claim);
    std::thread writer([&] { qnc_exit(s, r.code); });
    writer.join();
    qnc_set_exit_claim_hook(nullptr);
    if (claim_view.requested != 0) {
      EXPECT_EQ(claim_view.status, r.code) << "the end was visible before its code";
    }
    EXPECT_EQ(s->exit_requested.load(), 1);
    EXPECT_EQ(s->exit_status.load(), r.code) << "the first request wins";
    qn_session_free(s);
    EXPECT_EQ(qn_last_exit_status(), r.code);
  }
}

TEST_F(RelaySession, DisconnectStopsALoginInProgress) {
  // Time-outs far beyond the test's patience: only the stop can end these.
  struct Row {
    std::string script;
    const char* wait_for;
    const char* why;
  };
  const Row rows[] = {
      {scenario(R"("silent_handshake": true)"), "relay_connected", "relay silent in the handshake"},
      {R"({"broker": [{"body": "error=503\n"}]})", "broker_request", "broker busy, waiting to retry"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    qnc_broker_set_retry_pause_ms(3600 * 1000);
    peer::Process p(r.script);
    qnc_config c = peer::settings(p);
    c.timeout = 3600;
    c.broker_retry = -1;
    int rc = -1;
    EXPECT_EQ(QNS_setCACertString(p.ca_pem().c_str()), 0);
    EXPECT_EQ(QNS_setQNCACertString(p.ca_pem().c_str()), 1);
    std::thread login_thread([&] { rc = QNS_connectServer(&c); });
    EXPECT_FALSE(p.wait(r.wait_for).empty());
    EXPECT_EQ(QNS_disconnectServer(), 0);
    login_thread.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_READY);
    qnc_broker_set_retry_pause_ms(0);
  }
}

// The logout placed at one stage of a login: it runs on its own thread (it
// waits for the login lock) and the login goes on once it has started.
std::atomic<int> logout_stage{0};
std::thread logout_thread;

void logout_at_stage(int stage) {
  if (stage != logout_stage.load()) return;
  logout_thread = std::thread([] { QNS_disconnectServer(); });
  for (int i = 0; i < 60000 && qns_logouts_waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(RelaySession, LogoutAtAnyStageOfALoginEndsIt) {
  struct Row {
    int stage;
    bool silent_broker;  // a listener that never answers in place of the broker
    const char* why;
  };
  const Row rows[] = {
      {QNS_LOGIN_LOCKED, true, "login holds its lock, no session yet"},
      {QNS_LOGIN_SESSION, true, "session made, broker connection not yet started"},
      {QNS_LOGIN_RELAY_FOUND, false, "broker answered, relay connection not yet started"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    peer::Process p(scenario(R"("silent_handshake": true)"));
    ASSERT_TRUE(p.ok());
    qnc_config c = peer::settings(p);
    // Time-outs far beyond the test's patience: only the logout can end
    // this login in time.
    c.timeout = 3600;
    c.broker_retry = 0;
    int silent = -1;
    if (r.silent_broker) {
      // The kernel completes the connection; nobody ever reads or writes.
      silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      ASSERT_EQ(listen(silent, 4), 0);
      socklen_t len = sizeof(a);
      ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
      std::snprintf(c.broker_url[0], sizeof(c.broker_url[0]), "https://localhost:%d/broker", ntohs(a.sin_port));
    }
    EXPECT_EQ(QNS_setCACertString(p.ca_pem().c_str()), 0);
    EXPECT_EQ(QNS_setQNCACertString(p.ca_pem().c_str()), 1);
    logout_stage = r.stage;
    qns_set_login_stage_hook(logout_at_stage);
    auto login = std::async(std::launch::async, [&] { return QNS_connectServer(&c); });
    // Generous: the bound only tells "ended by the logout" from "runs until
    // its hour-long time-outs".
    if (login.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the logout did not end the login";
      QNS_disconnectServer();  // reaches the session made since
    }
    EXPECT_EQ(login.get(), 0);
    ASSERT_TRUE(logout_thread.joinable()) << "the login never reached the stage";
    logout_thread.join();
    qns_set_login_stage_hook(nullptr);
    logout_stage = 0;
    EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_READY);
    EXPECT_EQ(qns_logouts_waiting(), 0);
    if (silent >= 0) close(silent);
  }
}

TEST_F(RelaySession, InterfaceGates) {
  // Not connected: every socket call but closeAll and setAsyncMode fails.
  EXPECT_EQ(QNS_socket(1, 8080), -1);
  EXPECT_EQ(QNS_listen(QNS_FD_BASE, 5), -1);
  EXPECT_EQ(QNS_kqueue(), -1);
  char buf[8];
  EXPECT_EQ(QNS_read(QNS_FD_BASE, buf, sizeof(buf)), -1);
  EXPECT_EQ(QNS_setAsyncMode(QNS_FD_BASE, 1), 1);

  peer::Process p(scenario(""));
  qnc_config bad = peer::settings(p);
  std::snprintf(bad.password, sizeof(bad.password), "pw&self.account.name=mallory");
  EXPECT_EQ(login(p, bad), 0) << "a password that would add a form field";
  std::snprintf(bad.password, sizeof(bad.password), "pw\r\nLINK");
  EXPECT_EQ(login(p, bad), 0) << "a password that would add a relay line";
  EXPECT_TRUE(p.take_all("broker_request").empty()) << "refused before anything is sent";

  qnc_config c = peer::settings(p);
  ASSERT_EQ(login(p, c), 1);
  EXPECT_EQ(QNS_connectServer(&c), 0) << "already connected";
  EXPECT_EQ(QNS_socket(3, 80), -1);
  unsigned char addr[28];
  int len = 16;
  EXPECT_EQ(QNS_accept(QNS_FD_BASE, addr, &len), -1) << "an address buffer below 28 bytes";
  EXPECT_EQ(QNS_accept(QNS_FD_BASE - 1, addr, &len), -1) << "not a relay descriptor";
  char text[48];
  EXPECT_STREQ(QNS_GetIPAddrStr(text), "2001:db8:1:2::1");
}

}  // namespace
