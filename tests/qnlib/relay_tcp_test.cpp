// End to end over TCP: curl in a private network namespace reaches a small
// HTTP server built on the QNS_ socket and event calls, through a TUN device,
// the test relay, TLS frames, the client and the stack. Bytes must arrive
// unchanged each way, alone and 16 at a time, with and without loss on the
// relay's side, with almost every send unit taken and with the send units
// taken again and again under an upload, and connect-disconnect cycles and
// failed waits must leave nothing behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ovtcpip/vm/uma.h"
#include "qnlib/broker.h"
#include "qnlib/qnsdk.h"
#include "tests/qnlib/peer_process.h"
#include "unix/client/client.h"

namespace {

constexpr int kPort = 8080;
constexpr const char* kStackAddress = "2001:db8:1:2::1";
constexpr size_t kMiB = 1024 * 1024;

// Transfer sizes: in full in the optimised stage of scripts/test
// (TARN_TCP_LARGE=1), a quarter of them under the sanitizers, where every byte
// costs many times more and the smaller runs take the same paths.
size_t sized(size_t full) { return std::getenv("TARN_TCP_LARGE") != nullptr ? full : full / 4; }

std::string missing_prerequisite() {
  if (geteuid() != 0) return "needs root for the network namespace";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (std::system("ip -V >/dev/null 2>&1") != 0) return "needs ip (iproute2)";
  if (std::system("command -v curl >/dev/null 2>&1") != 0) return "needs curl";
  if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) return "needs sha256sum";
  return "";
}

std::string sha256_hex(const uint8_t* data, size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, len, md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// The bytes served and uploaded: pseudo-random, so that a shifted, repeated
// or dropped stretch changes the digest.
const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(sized(100 * kMiB));
    std::mt19937_64 rng(11);
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&d[i], &v, 8);
    }
    return d;
  }();
  return data;
}

// Upload bytes the server has taken in, all connections together.
std::atomic<size_t> uploaded{0};

bool send_all(int fd, const void* p, size_t len) {
  auto* b = static_cast<const uint8_t*>(p);
  while (len > 0) {
    const int n = QNS_send(fd, b, len, 0);
    if (n <= 0) return false;
    b += n;
    len -= size_t(n);
  }
  return true;
}

// GET /data/N answers the first N payload bytes; PUT (any path) answers the
// SHA-256 of the body, in hex. One thread per connection, blocking calls;
// the listener is watched with QNS_kevent so that the server can stop.
class Server {
 public:
  Server() {
    listener_ = QNS_socket(1, kPort);
    if (listener_ < 0 || QNS_listen(listener_, 32) != 0) return;
    kq_ = QNS_kqueue();
    if (kq_ < 0 || QNS_eventAdd(kq_, listener_, 1) != 0) return;
    QNS_setAsyncMode(listener_, 1);
    loop_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    for (std::thread& t : workers_) t.join();
    if (kq_ >= 0) QNS_closeKqueue(kq_);
    if (listener_ >= 0) QNS_close(listener_);
  }
  bool ok() const { return loop_.joinable(); }
  int listener() const { return listener_; }

 private:
  void accept_loop() {
    while (!stop_) {
      qns_event_mask mask = 0;
      if (QNS_kevent(kq_, &mask, 200) != listener_) continue;
      for (;;) {
        uint8_t addr[28];
        int addrlen = sizeof(addr);
        const int c = QNS_accept(listener_, addr, &addrlen);
        if (c < 0) break;
        QNS_setAsyncMode(c, 0);
        workers_.emplace_back([c] {
          serve(c);
          QNS_close(c);
        });
      }
    }
  }

  static void serve(int c) {
    std::string head;
    char buf[65536];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > 8192) return;
      const int n = QNS_recvfrom(c, buf, sizeof(buf), 0, nullptr, nullptr);
      if (n <= 0) return;
      head.append(buf, size_t(n));
    }
    std::string body = head.substr(end + 4);
    head.resize(end);
    if (head.rfind("GET /data/", 0) == 0) {
      const size_t len = std::strtoul(head.c_str() + 10, nullptr, 10);
      if (len > payload().size()) return;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
      if (send_all(c, reply.data(), reply.size())) send_all(c, payload().data(), len);
      return;
    }
    if (head.rfind("PUT ", 0) == 0) {
      const size_t at = head.find("Content-Length: ");
      if (at == std::string::npos) return;
      const size_t want = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      EVP_DigestUpdate(md, body.data(), body.size());
      size_t got = body.size();
      uploaded += got;
      while (got < want) {
        const int n = QNS_recvfrom(c, buf, std::min(sizeof(buf), want - got), 0, nullptr, nullptr);
        if (n <= 0) break;
        EVP_DigestUpdate(md, buf, size_t(n));
        got += size_t(n);
        uploaded += size_t(n);
      }
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned int dn = 0;
      EVP_DigestFinal_ex(md, d, &dn);
      EVP_MD_CTX_free(md);
      if (got != want) return;
      std::string hex;
      char b[3];
      for (unsigned i = 0; i < dn; ++i) {
        std::snprintf(b, sizeof(b), "%02x", d[i]);
        hex += b;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + hex;
      send_all(c, reply.data(), reply.size());
    }
  }

  int listener_ = -1, kq_ = -1;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<std::thread> workers_;  // only the accept loop adds
};

// An upload file of the first `size` payload bytes, made once per size.
std::string upload_file(size_t size) {
  const std::string path = peer::shared_dir() + "/up-" + std::to_string(size);
  if (access(path.c_str(), R_OK) != 0) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(payload().data()), std::streamsize(size));
  }
  return path;
}

// Runs `streams` downloads (unless `downloads` is false) and `streams`
// uploads of `size` bytes at once from the namespace; returns one line per
// transfer that came out wrong.
std::string transfer(const std::string& ns, size_t size, int streams, bool downloads = true) {
  const std::string dir = peer::shared_dir();
  const std::string url = std::string("http://[") + kStackAddress + "]:" + std::to_string(kPort);
  const std::string curl = "curl -g -s --fail -H 'Expect:' --max-time 240 ";
  const std::string up = upload_file(size);
  std::string script;
  for (int i = 0; i < streams; ++i) {
    if (downloads)
      script += "(" + curl + url + "/data/" + std::to_string(size) + " | sha256sum > " + dir +
                "/down." + std::to_string(i) + ") & ";
    script += "(" + curl + "-T " + up + " " + url + "/up > " + dir + "/up." + std::to_string(i) + ") & ";
  }
  script += "wait";
  const std::string cmd = "ip netns exec " + ns + " sh -c \"" + script + "\"";
  std::system(cmd.c_str());
  const std::string want = sha256_hex(payload().data(), size);
  std::string wrong;
  for (int i = 0; i < streams; ++i) {
    const std::string down = peer::read_file(dir + "/down." + std::to_string(i)).substr(0, 64);
    const std::string upd = peer::read_file(dir + "/up." + std::to_string(i));
    if (downloads && down != want) wrong += "download " + std::to_string(i) + ": " + down + "\n";
    if (upd != want) wrong += "upload " + std::to_string(i) + ": " + upd + "\n";
    std::remove((dir + "/down." + std::to_string(i)).c_str());
    std::remove((dir + "/up." + std::to_string(i)).c_str());
  }
  return wrong;
}

std::string scenario(const std::string& impair) {
  return R"({"broker": [{"body": "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n"}], "tun": true)" +
         impair + "}";
}

class RelayTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    QNS_init(nullptr);
    qnc_broker_set_retry_pause_ms(0);
  }

  static int connect(peer::Process& p) { return peer::connect(p); }
};

TEST_F(RelayTcp, BytesArriveUnchangedEachWay) {
  struct Row {
    std::string impair;
    size_t single, parallel;  // bytes of the lone transfer, and of each of 16
    const char* why;
  };
  const Row rows[] = {
      {"", sized(100 * kMiB), sized(2 * kMiB), "a clean link"},
      {R"(, "impair": {"seed": 3, "drop": 0.01, "dup": 0.01, "reorder": 0.02})", sized(8 * kMiB),
       sized(512 * 1024),
       "loss, duplication and reordering towards Linux"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    peer::Process p(scenario(r.impair));
    ASSERT_TRUE(p.ok());
    ASSERT_FALSE(p.netns().empty());
    ASSERT_EQ(connect(p), 1);
    {
      Server server;
      ASSERT_TRUE(server.ok());
      EXPECT_EQ(transfer(p.netns(), r.single, 1), "") << "one stream each way";
      EXPECT_EQ(transfer(p.netns(), r.parallel, 16), "") << "16 streams each way at once";
      EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_CONNECTED);
    }
    QNS_disconnectServer();
    EXPECT_FALSE(p.wait("conn_close_received").empty());
  }
}

// With the tunnel's send units all but two taken, the stack's output finds
// the pool empty again and again: it keeps those segments and sends them once
// units come back, nothing is dropped, and every transfer arrives whole.
TEST_F(RelayTcp, AnEmptySendPoolPushesTheStacksOutputBackWithoutLosingIt) {
  peer::Process p(scenario(""));
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(p.netns().empty());
  ASSERT_EQ(connect(p), 1);
  qnc_send_list_ctrl* list = qn_send_list();
  std::vector<send_unit*> held;
  while (send_unit* u = qn_send_list_pool_get(list)) held.push_back(u);
  for (int i = 0; i < 2 && !held.empty(); ++i) {
    qn_send_list_pool_back(list, held.back());
    held.pop_back();
  }
  const uint64_t pushed = qn_output_pushed_back(), dropped = qn_output_dropped();
  {
    Server server;
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(transfer(p.netns(), kMiB, 2), "") << "two streams each way through two send units";
  }
  EXPECT_GT(qn_output_pushed_back(), pushed);
  EXPECT_EQ(qn_output_dropped(), dropped);
  for (send_unit* u : held) qn_send_list_pool_back(list, u);
  EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_CONNECTED);
  QNS_disconnectServer();
}

// An upload into the stack, which only acknowledges, while the send units are
// all taken again and again: each time the stack's acknowledgements find the
// pool empty they are held back, and sent once units come back. Nothing in
// flight, so nothing may time out: the upload must survive many such
// episodes (about 13 once ended it) without a reset and arrive whole. Each
// episode takes what arrives until the stack's output finds the pool empty
// (units the writer gives back between two of the hog's takes carry
// acknowledgements meanwhile) and at least 16 KiB more, while the upload runs
// free until the hog wakes to look. On a loaded machine that can be far more
// than the 16 KiB (11 episodes once took 2 MiB), so the upload is four times
// that; what is left after the last episode arrives unhindered.
TEST_F(RelayTcp, AReceiveOnlyConnectionSurvivesManyFullPools) {
  constexpr int kEpisodes = 14;
  peer::Process p(scenario(""));
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(p.netns().empty());
  ASSERT_EQ(connect(p), 1);
  qnc_send_list_ctrl* list = qn_send_list();
  const uint64_t pushed = qn_output_pushed_back(), dropped = qn_output_dropped();
  std::atomic<bool> done{false};
  int episodes = 0;
  // Takes every free unit until the stack's output has found the pool empty,
  // gives them back as the writer would, and waits for the upload to move on.
  std::thread hog([&] {
    std::vector<send_unit*> held;
    while (!done && episodes < kEpisodes) {
      const uint64_t before = qn_output_pushed_back();
      while (!done && qn_output_pushed_back() == before) {
        while (send_unit* u = qn_send_list_pool_get(list)) held.push_back(u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (send_unit* u : held) qn_send_list_pool_back(list, u);
      held.clear();
      qnc_output_room();
      if (done) break;
      ++episodes;
      const size_t at = uploaded;
      while (!done && uploaded < at + 16 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  {
    Server server;
    EXPECT_TRUE(server.ok());  // no early return: the hog must be joined
    if (server.ok())
      EXPECT_EQ(transfer(p.netns(), 8 * kMiB, 1, false), "") << "one upload, held back again and again";
  }
  done = true;
  hog.join();
  EXPECT_EQ(episodes, kEpisodes) << "the upload ended before every episode was through";
  EXPECT_GT(qn_output_pushed_back(), pushed);
  EXPECT_EQ(qn_output_dropped(), dropped);
  EXPECT_EQ(QNS_GetConnectionStatus(), QNS_STATUS_CONNECTED);
  QNS_disconnectServer();
}

TEST_F(RelayTcp, ConnectDisconnectCyclesLeaveNothingBehind) {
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
    peer::Process warm(R"({"broker": []})");  // the first run makes the certificates
  }
  upload_file(kMiB);
  // Cycle 0 warms up: the stack starts its protocol timers' threads with the
  // first connection and keeps them for the life of the process.
  int fds = -1, threads = -1;
  int first_listener = -1;
  for (int cycle = 0; cycle <= 3; ++cycle) {
    if (cycle == 1) {
      fds = descriptors();
      threads = peer::thread_count();
    }
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    peer::Process p(scenario(""));
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(connect(p), 1);
    {
      Server server;
      ASSERT_TRUE(server.ok());
      // The stack's descriptors of the last cycle are free again.
      if (cycle == 0) first_listener = server.listener();
      EXPECT_EQ(server.listener(), first_listener);
      EXPECT_EQ(transfer(p.netns(), kMiB, 2), "");
    }
    QNS_disconnectServer();
  }
  EXPECT_EQ(peer::thread_count(), threads) << "a thread was left behind";
  EXPECT_EQ(descriptors(), fds) << "a descriptor was left behind";
}

// A wait that fails because of its queue (one never made, as when the
// stack's descriptors were all taken, or one closed) must leave the
// tunnel device's descriptor as it is: forgotten while open, it was never
// closed and the next wait opened another, until every descriptor of the
// stack was taken for good and the relay accepted nothing any more.
TEST_F(RelayTcp, AWaitThatFailsForItsQueueLeavesTheStacksDescriptorsAlone) {
  const auto files_in_use = [] { return ovtcpip::uma_zone_inuse(ovtcpip::uma_zone_find("Files")); };
  peer::Process p(scenario(""));
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(connect(p), 1);
  const int kq = QNS_kqueue();
  ASSERT_GE(kq, 0);
  qns_event_mask mask = 0;
  QNS_kevent(kq, &mask, 0);  // the device is open and watched from here on
  const int closed = QNS_kqueue();
  ASSERT_GE(closed, 0);
  QNS_closeKqueue(closed);
  struct Row {
    const char* what;
    int queue;
  };
  const Row rows[] = {{"no queue at all", -1}, {"a queue closed before", closed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int before = files_in_use();
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(QNS_kevent(row.queue, &mask, 0), -1);
      // A good queue's wait after each: it finds the device it knew.
      QNS_kevent(kq, &mask, 0);
    }
    EXPECT_EQ(files_in_use(), before) << "descriptors taken by failed waits";
  }
  QNS_closeKqueue(kq);
  QNS_disconnectServer();
}

// A client in the namespace that asks for nothing and reads nothing, with a
// receive buffer of 2 KiB: what is sent to it soon fills every buffer on
// the way. Its descriptor, or -1.
int never_reading_client(const std::string& ns) {
  int fd = -1;
  std::thread([&] {
    const int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    const bool entered = setns(nsfd, CLONE_NEWNET) == 0;
    close(nsfd);
    if (!entered) return;
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 2048;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kPort);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) != 0 ||
        inet_pton(AF_INET6, kStackAddress, &to.sin6_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// A relay logged in, and a never_reading_client with its relay end: the
// listener and the accepted socket (blocking). start() asserts, so a test
// calls it under ASSERT_NO_FATAL_FAILURE. stuck() sends until a send waits
// out a time-out of 200 ms for room, and says how much went.
struct NeverReadingPeer {
  peer::Process p{scenario("")};
  int listener = -1, client = -1, c = -1;
  const std::vector<uint8_t> block = std::vector<uint8_t>(65536, 'x');

  void start() {
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(peer::connect(p), 1);
    listener = QNS_socket(1, kPort);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(QNS_listen(listener, 4), 0);
    client = never_reading_client(p.netns());
    ASSERT_GE(client, 0);
    uint8_t addr[28];
    int addrlen = sizeof(addr);
    c = QNS_accept(listener, addr, &addrlen);
    ASSERT_GE(c, 0);
    QNS_setAsyncMode(c, 0);
  }

  // Bytes moved before a send waited; *r the last send's result (0 when
  // none could be tried).
  size_t stuck(int* r) const {
    size_t moved = 0;
    *r = 0;
    if (QNS_setSendTimeout(c, 200) != 0) return 0;
    for (int i = 0; i < 10000 && (*r = QNS_send(c, block.data(), block.size(), 0)) > 0; ++i) moved += size_t(*r);
    return moved;
  }
};

// A send waiting for room that the client never makes: with a send time-out
// it gives up with EAGAIN; without one, a shutdown from another thread ends
// it at once with EPIPE, and the descriptor is still the socket's until it
// is closed.
TEST_F(RelayTcp, ASendWaitingForRoomEndsOnItsTimeOutOrOnAShutdownFromAnotherThread) {
  NeverReadingPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  const int listener = peer.listener, client = peer.client, c = peer.c;
  const std::vector<uint8_t>& block = peer.block;

  // Until the buffers on the way are full, every send moves bytes.
  int r = 0;
  const size_t moved = peer.stuck(&r);
  EXPECT_EQ(r, -1) << "sends never waited, " << moved << " bytes moved";
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(QNS_setSendTimeout(c, 0), 0);
  std::atomic<bool> done{false};
  std::atomic<int> result{0}, error{0};
  std::thread sender([&] {
    int n;
    while ((n = QNS_send(c, block.data(), block.size(), 0)) > 0) {
    }
    error = errno;
    result = n;
    done = true;
  });
  // The sender waits (a sender that has not begun yet meets the shut side
  // instead).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done) << "a send without a time-out gave up by itself";
  ASSERT_EQ(QNS_shutdown(c, 2), 0);
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done) << "the shutdown did not end the waiting send";
  sender.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EPIPE);
  // Still the socket: its calls fail for its state, not for a bad descriptor.
  EXPECT_EQ(QNS_send(c, block.data(), 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(QNS_shutdown(c, 2), 0);
  EXPECT_EQ(QNS_reset(c), 0);
  EXPECT_EQ(QNS_shutdown(c, 2), -1);
  EXPECT_EQ(errno, EBADF);
  close(client);
  QNS_close(listener);
  QNS_disconnectServer();
}

// What a socket holds to send is what its client has not acknowledged: a
// client that reads nothing leaves all but its small window queued, however
// much the socket took; once it reads everything, nothing is.
TEST_F(RelayTcp, TheSendQueueHoldsWhatTheClientHasNotAcknowledged) {
  NeverReadingPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  const int listener = peer.listener, client = peer.client, c = peer.c;
  EXPECT_EQ(QNS_sendQueued(c), 0);
  int r = 0;
  const size_t moved = peer.stuck(&r);
  ASSERT_EQ(r, -1) << "sends never waited, " << moved << " bytes moved";
  // The client's receive buffer (2 KiB asked, doubled by the kernel) is all
  // it can have acknowledged.
  const int queued = QNS_sendQueued(c);
  EXPECT_LE(moved - size_t(queued), size_t(16384)) << moved << " bytes sent, " << queued << " queued";
  EXPECT_GT(queued, 0);
  // The client reads all: the queue empties.
  std::vector<char> sink(65536);
  size_t got = 0;
  pollfd pf{client, POLLIN, 0};
  while (got < moved && poll(&pf, 1, 10000) == 1) {
    const ssize_t n = recv(client, sink.data(), sink.size(), 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  EXPECT_EQ(got, moved);
  bool emptied = false;
  for (int i = 0; i < 300 && !(emptied = QNS_sendQueued(c) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(emptied) << QNS_sendQueued(c) << " bytes still queued after the client read everything";
  EXPECT_EQ(QNS_reset(c), 0);
  EXPECT_EQ(QNS_sendQueued(c), -1);
  EXPECT_EQ(errno, EBADF);
  close(client);
  QNS_close(listener);
  QNS_disconnectServer();
}

}  // namespace
