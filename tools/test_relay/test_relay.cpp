// A compiled test broker and relay for the benchmarks: the same broker reply,
// version 1 handshake, frames and TUN bridge as tools/relay_peer/relay_peer.py
// in its plain, well-behaved form, without the scripted misbehaviour. The
// Python peer adds a delay of its own to every window of a bulk flow, so a
// figure measured through it says more about the peer than about our client;
// this one moves frames with a poll loop and no copies beyond one per side.
//
// Usage: tarn-test-relay DIR [MTU]
//   DIR holds the CA (ca.pem) and the broker and relay certificates, made with
//   openssl on the first run and reused afterwards (the Python peer's names,
//   so both can share one DIR).
//   TARN_TEST_RELAY_DELAY_MS=N in the environment makes the relay a distant
//   one: every packet it forwards is held N milliseconds, each way, before it
//   goes on (a round trip of 2N plus the path's own), as a delay line would.
//   The kernel's own delay queue (netem) is not there to be had everywhere.
// Prints {"event": "ready", ...} on stdout with the ports, the CA path and
// the network namespace of the TUN device (Linux at 2001:db8:1:2::2/64),
// then one line per relay session. Runs until standard input closes or
// says "quit"; removes the namespace on the way out.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/tun_harness/net_namespace.h"
#include "tools/tun_harness/tun_device.h"

namespace {

const char* const kAccount = "alice";
const char* const kPassword = "pw-secret";
const char* const kChallenge = "chal123";
std::mutex out_lock;
std::atomic<bool> stopping{false};

using clk = std::chrono::steady_clock;
// How long a forwarded packet is held, each way (0: not at all).
clk::duration hold_time{0};

void emit(const std::string& json) {
  std::lock_guard<std::mutex> g(out_lock);
  std::fputs((json + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int run(const std::vector<std::string>& args, bool quiet = true) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

bool make_ca(const std::string& d) {
  return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
              d + "/ca.pem", "-days", "2", "-subj", "/CN=Tarnwick Test CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) == 0;
}

bool make_leaf(const std::string& d, const std::string& name, const std::string& cn, const std::string& san) {
  if (run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + name + ".key", "-out",
           d + "/" + name + ".csr", "-subj", "/CN=" + cn}) != 0)
    return false;
  if (FILE* f = std::fopen((d + "/" + name + ".ext").c_str(), "w")) {
    std::fprintf(f, "subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", san.c_str());
    std::fclose(f);
  }
  return run({"openssl", "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.pem", "-CAkey",
              d + "/ca.key", "-CAcreateserial", "-out", d + "/" + name + ".pem", "-days", "2", "-extfile",
              d + "/" + name + ".ext"}) == 0;
}

struct ssl_ctx_deleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;

ctx_ptr server_context(const std::string& d, const std::string& cert) {
  ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The client may ask for an older suite (AES128-SHA), as it may of the relay.
  SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=1");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), (d + "/" + cert + ".pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), (d + "/" + cert + ".key").c_str(), SSL_FILETYPE_PEM) != 1)
    return nullptr;
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

int listen_loopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

std::string md5hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// ---- broker: every POST is answered with the relay's address ----

void broker_loop(int lfd, SSL_CTX* ctx, int relay_port) {
  for (;;) {
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[4096];
      size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, size_t(n));
      }
      if (head_end != std::string::npos) {
        size_t length = 0;
        std::string lower = data.substr(0, head_end);
        for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        while (data.size() < head_end + 4 + length) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          data.append(buf, size_t(n));
        }
        const std::string body =
            "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port=" + std::to_string(relay_port) + "\n";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, reply.data(), int(reply.size()));
        emit(R"({"event": "broker_request"})");
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    close(fd);
  }
}

// ---- relay session ----

void put_frame(std::string& out, int type, const unsigned char* body, size_t len) {
  const unsigned char h[4] = {1, static_cast<unsigned char>(type), static_cast<unsigned char>((len >> 8) & 0x0F),
                              static_cast<unsigned char>(len & 0xFF)};
  out.append(reinterpret_cast<const char*>(h), 4);
  out.append(reinterpret_cast<const char*>(body), len);
}

std::string reply_for(const std::string& cmd, const std::string& line) {
  if (cmd == "UA" || cmd == "LINK") return "200 OK\r\n";
  if (cmd == "USER") return std::string("200 <") + kChallenge + ">\r\n";
  if (cmd == "PASS")
    return line.size() >= 39 &&
                   line.compare(5, 34, "<" + md5hex(std::string(kChallenge) + kAccount + kPassword) + ">") == 0
               ? "200 OK\r\n"
               : "401 wrong response\r\n";
  if (cmd == "ROUTE") return "200 OK\r\n0.0.0.0/0\r\n.\r\n";
  if (cmd == "IPADDR") return "200 2001:db8:1:2::77/64\r\n";
  if (cmd == "DNSADDR") return "200 OK\r\n.\r\n";
  return "500 unknown\r\n";
}

// The banner and the handshake lines, blocking; returns what came after
// LINK (the first frames), or false when the client went away or failed.
bool handshake(SSL* ssl, std::string& rest) {
  const std::string banner = "Relay/1.0/PPP/1\r\n";
  if (SSL_write(ssl, banner.data(), int(banner.size())) <= 0) return false;
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, size_t(n));
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string cmd = line.substr(0, line.find(' '));
    const std::string reply = reply_for(cmd, line);
    if (SSL_write(ssl, reply.data(), int(reply.size())) <= 0) return false;
    if (cmd == "LINK") {
      rest = buf;
      return true;
    }
  }
}

// Packets from the client, written to the TUN device on a thread of their
// own: a write into TUN runs Linux's input path on the writing thread (for
// an upload, its TCP's handling of our acknowledgements and the sending of
// what they allow), work a relay server does apart from its TLS traffic.
// Each packet is written once it has been held for hold_time.
class tun_writer {
 public:
  explicit tun_writer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  tun_writer(const tun_writer&) = delete;
  tun_writer& operator=(const tun_writer&) = delete;
  ~tun_writer() {
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // Packets of one read from the client, in order.
  void put(std::vector<std::string>& packets) {
    if (packets.empty()) return;
    const clk::time_point due = clk::now() + hold_time;
    bool was_empty;
    {
      std::lock_guard<std::mutex> g(lock_);
      was_empty = queue_.empty();
      for (auto& p : packets) queue_.push_back({due, std::move(p)});
    }
    packets.clear();
    if (was_empty) wake_.notify_one();
  }

 private:
  struct held {
    clk::time_point due;
    std::string packet;
  };
  void run() {
    std::vector<std::string> batch;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      wake_.wait(g, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Packets are due in the order they came: wait for the first one's
      // time, then take all that are due by then.
      if (!done_ && queue_.front().due > clk::now()) {
        wake_.wait_until(g, queue_.front().due, [this] { return done_; });
        continue;
      }
      const clk::time_point now = clk::now();
      while (!queue_.empty() && (done_ || queue_.front().due <= now)) {
        batch.push_back(std::move(queue_.front().packet));
        queue_.pop_front();
      }
      g.unlock();
      for (const auto& p : batch) (void)!write(fd_, p.data(), p.size());
      batch.clear();
      g.lock();
    }
  }
  const int fd_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<held> queue_;
  bool done_ = false;
  std::thread thread_;
};

// Frames both ways until the client closes: a poll loop over the TLS socket
// and the TUN device. Packets Linux has queued leave together, each its own
// frame, in one TLS record of up to 16 KiB. With a hold time, the frames
// read from TUN wait in `delayed` until they are due.
void linked(SSL* ssl, int sock, int tun_fd, std::string in) {
  tun_writer to_tun(tun_fd);
  std::vector<std::string> for_tun;
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  std::string out;
  size_t out_at = 0;
  std::vector<unsigned char> packet(65536);
  std::vector<char> rbuf(1 << 16);
  bool want_write_on_read = false;  // a TLS write waits for the socket to be readable
  constexpr size_t kOutLimit = 1 << 18;
  constexpr size_t kRecord = 16384;
  // Far more than a window of any client in flight over the hold time.
  constexpr size_t kDelayedLimit = size_t(16) << 20;
  struct held {
    clk::time_point due;
    std::string frame;
  };
  std::deque<held> delayed;
  size_t delayed_bytes = 0;
  for (;;) {
    // Whole frames received so far.
    size_t at = 0;
    while (in.size() - at >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
      const size_t len = (size_t(p[2] & 0x0F) << 8) | p[3];
      if (in.size() - at < 4 + len) break;
      if (p[1] == 0) {
        for_tun.emplace_back(reinterpret_cast<const char*>(p + 4), len);
      } else if (p[1] == 2) {
        put_frame(out, 4, nullptr, 0);
      } else if (p[1] == 1) {
        to_tun.put(for_tun);
        emit(R"({"event": "conn_close_received"})");
        return;
      }
      at += 4 + len;
    }
    in.erase(0, at);
    to_tun.put(for_tun);

    // Frames that have been held long enough join what goes out.
    const clk::time_point now = clk::now();
    while (!delayed.empty() && delayed.front().due <= now && out.size() - out_at < kOutLimit) {
      out += delayed.front().frame;
      delayed_bytes -= delayed.front().frame.size();
      delayed.pop_front();
    }

    // Out towards the client.
    bool blocked_write = false;
    while (out_at < out.size()) {
      const size_t n = std::min(out.size() - out_at, kRecord);
      const int w = SSL_write(ssl, out.data() + out_at, int(n));
      if (w > 0) {
        out_at += size_t(w);
        continue;
      }
      const int e = SSL_get_error(ssl, w);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        want_write_on_read = e == SSL_ERROR_WANT_READ;
        blocked_write = true;
        break;
      }
      return;
    }
    if (out_at == out.size()) {
      out.clear();
      out_at = 0;
    }

    pollfd fds[2] = {{sock, POLLIN, 0}, {tun_fd, 0, 0}};
    if (blocked_write && !want_write_on_read) fds[0].events |= POLLOUT;
    if (out.size() - out_at < kOutLimit && delayed_bytes < kDelayedLimit) fds[1].events = POLLIN;
    timespec wait{1, 0};
    if (!delayed.empty() && out.size() - out_at < kOutLimit) {
      const auto until = std::max(delayed.front().due - clk::now(), clk::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until).count();
      wait = {time_t(ns / 1000000000), long(ns % 1000000000)};
    }
    if (SSL_pending(ssl) == 0 && ppoll(fds, 2, &wait, nullptr) < 0 && errno != EINTR) return;
    if (stopping) return;

    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || SSL_pending(ssl) > 0) {
      for (;;) {
        const int n = SSL_read(ssl, rbuf.data(), int(rbuf.size()));
        if (n > 0) {
          in.append(rbuf.data(), size_t(n));
          continue;
        }
        const int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
        emit(R"({"event": "relay_eof", "phase": "linked"})");
        return;
      }
    }
    if (fds[1].revents & POLLIN) {
      // Up to a record's worth of queued packets at a time, so that frames
      // are written in full records as the Python peer does.
      size_t batch = 0;
      const clk::time_point due = clk::now() + hold_time;
      while (batch < 12288 && out.size() - out_at < kOutLimit && delayed_bytes < kDelayedLimit) {
        const ssize_t n = read(tun_fd, packet.data(), packet.size());
        if (n <= 0) break;
        if (hold_time == clk::duration::zero()) {
          put_frame(out, 0, packet.data(), size_t(n));
        } else {
          delayed.push_back({due, {}});
          put_frame(delayed.back().frame, 0, packet.data(), size_t(n));
          delayed_bytes += delayed.back().frame.size();
        }
        batch += size_t(n) + 4;
      }
    }
  }
}

void relay_loop(int lfd, SSL_CTX* ctx, int tun_fd) {
  for (;;) {
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      emit(std::string(R"({"event": "relay_connected", "tls": ")") + SSL_get_version(ssl) + "\"}");
      std::string rest;
      if (handshake(ssl, rest)) {
        emit(R"({"event": "linked"})");
        linked(ssl, fd, tun_fd, std::move(rest));
      }
    } else {
      emit(R"({"event": "relay_tls_failed"})");
    }
    emit(R"({"event": "relay_session_end"})");
    SSL_free(ssl);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarn-test-relay DIR [MTU]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (const char* ms = std::getenv("TARN_TEST_RELAY_DELAY_MS"))
    hold_time = std::chrono::milliseconds(std::max(0, std::atoi(ms)));
  const std::string d = argv[1];
  const int mtu = argc > 2 ? std::atoi(argv[2]) : 1500;
  if (!exists(d + "/ca.pem") && !make_ca(d)) return 1;
  if (!exists(d + "/broker.pem") && !make_leaf(d, "broker", "localhost", "DNS:localhost")) return 1;
  if (!exists(d + "/relay.pem") && !make_leaf(d, "relay", "127.0.0.1", "IP:127.0.0.1")) return 1;
  ctx_ptr broker_ctx = server_context(d, "broker"), relay_ctx = server_context(d, "relay");
  if (!broker_ctx || !relay_ctx) {
    std::fprintf(stderr, "tarn-test-relay: the certificates in %s do not load\n", d.c_str());
    return 1;
  }
  // The device goes before its namespace, as they are declared.
  std::string why;
  std::unique_ptr<tun_harness::net_namespace> ns = tun_harness::net_namespace::create(why);
  tun_harness::tun_config link;
  link.name = "trc0";
  link.mtu = mtu;
  link.linux_address = "2001:db8:1:2::2";
  std::unique_ptr<tun_harness::tun_device> tun = ns ? tun_harness::tun_device::open(*ns, link, why) : nullptr;
  if (!tun) {
    std::fprintf(stderr, "tarn-test-relay: no TUN device in a namespace (root and /dev/net/tun needed): %s\n",
                 why.c_str());
    return 1;
  }
  int relay_port = 0, broker_port = 0;
  const int relay_fd = listen_loopback(relay_port), broker_fd = listen_loopback(broker_port);
  if (relay_fd < 0 || broker_fd < 0) return 1;
  std::thread(broker_loop, broker_fd, broker_ctx.get(), relay_port).detach();
  std::thread(relay_loop, relay_fd, relay_ctx.get(), tun->fd()).detach();
  emit("{\"event\": \"ready\", \"broker_port\": " + std::to_string(broker_port) +
       ", \"relay_port\": " + std::to_string(relay_port) + ", \"ca\": \"" + d + "/ca.pem\", \"netns\": \"" + ns->name() +
       "\"}");
  std::string line;
  while (std::getline(std::cin, line))
    if (line.find("quit") != std::string::npos) break;
  stopping = true;
  // The namespace goes with `ns`; the threads end with the process.
  shutdown(relay_fd, SHUT_RDWR);
  shutdown(broker_fd, SHUT_RDWR);
  return 0;
}
