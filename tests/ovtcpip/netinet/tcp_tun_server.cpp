// Only stack headers here (see tcp_tun_server.h).
#include "tests/ovtcpip/netinet/tcp_tun_server.h"

#include <cstring>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/netinet/tcp_hostcache.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/tunables.h"
#include "tests/ovtcpip/support/stack_test.h"
#include "tools/tun_harness/stack_glue.h"

namespace tcp_tun {

namespace {

// Upper bound for one fill or one receive. send_stream cuts a transfer into pieces of this size
// with a shorter last one: 40000 bytes go out as 16384, 16384 and 7232.
constexpr std::size_t kChunk = 16384;

// Takes the port in host order and swaps it here, while the 16 address bytes are copied as they
// are and so must already be in network order.
ovtcpip::sockaddr_in6 sin6_of(const address& a, std::uint16_t port) {
  ovtcpip::sockaddr_in6 s{};
  s.sin6_len = sizeof(s);
  s.sin6_family = ovtcpip::AF_INET6;
  s.sin6_port = ovtcpip::htons(port);
  std::memcpy(s.sin6_addr.s6_addr, a.data(), 16);
  return s;
}

// Baseline shared by mark_zones() and zone_differences(); it stays empty until the first mark.
std::vector<ovtcpip_test::ZoneCount> zone_mark;

// Sends all of buf; the first error, or 0.
int send_all(int fd, const std::uint8_t* buf, std::size_t len, std::uint64_t* sent) {
  // One send may accept only part of the buffer, so the loop advances by what was taken. *sent
  // grows after each accepted part, so it is right even when a later send fails.
  while (len > 0) {
    int error = 0;
    int n = ovtcpip::ovtcpip_send(fd, buf, len, 0, &error);
    if (n < 0) return error;
    buf += n;
    len -= static_cast<std::size_t>(n);
    *sent += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// On failure the error is already stored in *out, so callers can return their outcome at once. The
// listening descriptor stays open and remains the caller's to close.
int accept_one(int lfd, outcome* out) {
  int error = 0;
  int fd = ovtcpip::ovtcpip_accept(lfd, nullptr, nullptr, &error);
  if (fd < 0) out->error = error;
  return fd;
}

// Calls data once per piece, in stream order, which lets a stateful generator produce one
// continuous sequence. With size 0 it is never called and the outcome is empty.
outcome send_stream(int fd, std::uint64_t size, const source& data) {
  outcome out;
  std::vector<std::uint8_t> buf(kChunk);
  while (size > 0) {
    std::size_t n = size < kChunk ? static_cast<std::size_t>(size) : kChunk;
    data(buf.data(), n);
    // Counting straight into out.bytes keeps the accepted part of a piece that failed midway.
    if (int e = send_all(fd, buf.data(), n, &out.bytes); e != 0) {
      out.error = e;
      break;
    }
    size -= n;
  }
  return out;
}

}  // namespace

int start_stack(const address& ours) {
  ovtcpip::tcpip_module_init(nullptr);
  ovtcpip::ip6_init();
  return tun_harness::stack_glue::start(ours) == 0 ? 0 : -1;
}

int set_address(const address& ours) {
  ovtcpip::sockaddr_in6 sa = sin6_of(ours, 0);
  return ovtcpip::ovtcpip_set_if_ipaddr(reinterpret_cast<ovtcpip::sockaddr*>(&sa), sizeof(sa), 1);
}

// Failures come back as a negated error number, so a caller needs only one test for a negative
// result.
int listen_on_address(const address& local, std::uint16_t port, int backlog) {
  int error = 0;
  int fd = ovtcpip::ovtcpip_socket(ovtcpip::AF_INET6, ovtcpip::SOCK_STREAM, 0, &error);
  if (fd < 0) return -error;
  const ovtcpip::sockaddr_in6 sa = sin6_of(local, port);
  if (ovtcpip::ovtcpip_bind(fd, reinterpret_cast<const ovtcpip::sockaddr*>(&sa), sizeof(sa),
                            &error) != 0 ||
      ovtcpip::ovtcpip_listen(fd, backlog, &error) != 0) {
    // The close gets its own error variable, so it cannot overwrite the bind or listen error that
    // is returned.
    int e2 = 0;
    ovtcpip::ovtcpip_close(fd, &e2);
    return -error;
  }
  return fd;
}

int add_ipv4(const std::array<std::uint8_t, 4>& ours4) {
  return tun_harness::stack_glue::add_ipv4(ours4) == 0 ? 0 : -1;
}

int listen_on4(std::uint16_t port, int backlog) {
  int error = 0;
  int fd = ovtcpip::ovtcpip_socket(ovtcpip::AF_INET, ovtcpip::SOCK_STREAM, 0, &error);
  if (fd < 0) return -error;
  ovtcpip::sockaddr_in sa{};
  sa.sin_len = sizeof(sa);
  sa.sin_family = ovtcpip::AF_INET;
  sa.sin_port = ovtcpip::htons(port);
  if (ovtcpip::ovtcpip_bind(fd, reinterpret_cast<const ovtcpip::sockaddr*>(&sa), sizeof(sa),
                            &error) != 0 ||
      ovtcpip::ovtcpip_listen(fd, backlog, &error) != 0) {
    int e2 = 0;
    ovtcpip::ovtcpip_close(fd, &e2);
    return -error;
  }
  return fd;
}

int listen_on(std::uint16_t port, int backlog) { return listen_on_address(address{}, port, backlog); }

void close_fd(int fd) {
  int error = 0;
  ovtcpip::ovtcpip_close(fd, &error);
}

// Blocks in accept, so the tests run it on a second thread while the client connects. Only body
// bytes reach the outcome.
outcome serve_http(int lfd, std::uint64_t size, const source& body) {
  outcome out;
  int fd = accept_one(lfd, &out);
  if (fd < 0) return out;
  // The request head ends with an empty line.
  std::string head;
  char buf[1024];
  // The search covers everything gathered so far, because the blank line may be split between
  // receives, for example "\r\n\r" in one and "\n" in the next.
  while (head.find("\r\n\r\n") == std::string::npos) {
    int error = 0;
    int n = ovtcpip::ovtcpip_recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr, &error);
    if (n <= 0) {
      // A close before the head is complete sets no error of its own; reporting a reset keeps it
      // from looking like a successful empty transfer.
      out.error = n < 0 ? error : ECONNRESET;
      close_fd(fd);
      return out;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  // Header bytes are counted apart, so that out.bytes can be compared directly with size.
  std::uint64_t ignored = 0;
  if (int e = send_all(fd, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(),
                       &ignored);
      e != 0) {
    out.error = e;
  } else {
    out = send_stream(fd, size, body);
  }
  close_fd(fd);
  return out;
}

outcome serve_sender(int lfd, std::uint64_t size, const source& data) {
  outcome out;
  int fd = accept_one(lfd, &out);
  if (fd < 0) return out;
  out = send_stream(fd, size, data);
  close_fd(fd);
  return out;
}

// Accepts one connection and hands each received piece to `take` until the
// peer closes, a receive fails, or `take` returns an error number.
template <typename Take>
outcome serve_received(int lfd, Take take) {
  outcome out;
  int fd = accept_one(lfd, &out);
  if (fd < 0) return out;
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    int error = 0;
    // Piece boundaries follow the stream's arrival, not the peer's writes, so take must not read
    // meaning into them.
    int n = ovtcpip::ovtcpip_recvfrom(fd, buf.data(), buf.size(), 0, nullptr, nullptr, &error);
    if (n < 0) {
      out.error = error;
      break;
    }
    // Zero means the peer has finished sending; the outcome keeps error 0.
    if (n == 0) break;
    if (int e = take(fd, buf.data(), static_cast<std::size_t>(n), &out); e != 0) {
      out.error = e;
      break;
    }
  }
  close_fd(fd);
  return out;
}

// The callback runs on the serving thread, between receives, so its caller should read the results
// only after this returns.
outcome serve_sink(int lfd, const sink& seen) {
  return serve_received(lfd, [&](int, const std::uint8_t* p, std::size_t n, outcome* out) {
    seen(p, n);
    out->bytes += n;
    return 0;
  });
}

outcome serve_echo(int lfd) {
  return serve_received(lfd, [](int fd, const std::uint8_t* p, std::size_t n, outcome* out) {
    std::uint64_t sent = 0;
    int e = send_all(fd, p, n, &sent);
    // Only pieces echoed whole are counted: if a send fails after 6000 bytes of a 16384-byte
    // piece, none of that piece is added.
    if (e == 0) out->bytes += sent;
    return e;
  });
}

// Errors are returned as positive numbers here, unlike in the listen functions, and *fd is -1
// after any failure.
int connect_to(const address& local, const address& peer, std::uint16_t port, int* fd) {
  int error = 0;
  *fd = ovtcpip::ovtcpip_socket(ovtcpip::AF_INET6, ovtcpip::SOCK_STREAM, 0, &error);
  if (*fd < 0) return error;
  // Port 0 lets the stack pick the local port while the source address is fixed.
  const ovtcpip::sockaddr_in6 self = sin6_of(local, 0);
  const ovtcpip::sockaddr_in6 sa = sin6_of(peer, port);
  if (ovtcpip::ovtcpip_bind(*fd, reinterpret_cast<const ovtcpip::sockaddr*>(&self), sizeof(self),
                            &error) != 0 ||
      ovtcpip::ovtcpip_connect(*fd, reinterpret_cast<const ovtcpip::sockaddr*>(&sa), sizeof(sa),
                               &error) != 0) {
    close_fd(*fd);
    *fd = -1;
    return error;
  }
  return 0;
}

outcome connect_and_send(const address& local, const address& peer, std::uint16_t port,
                         std::uint64_t size, const source& data) {
  outcome out;
  int fd = -1;
  if (int e = connect_to(local, peer, port, &fd); e != 0) {
    out.error = e;
    return out;
  }
  out = send_stream(fd, size, data);
  close_fd(fd);
  return out;
}

void mark_zones() { zone_mark = ovtcpip_test::snapshot_zones(); }

// Compares against a fresh snapshot and leaves the mark alone, so it can be called repeatedly
// after one mark_zones().
std::string zone_differences() {
  return ovtcpip_test::zone_differences(zone_mark, ovtcpip_test::snapshot_zones());
}

void purge_host_cache() { ovtcpip::tcp_hc_purge(reinterpret_cast<void*>(1)); }

// Each counter is loaded separately, so the values may not belong to one instant while traffic
// flows. They are running totals, not figures per connection.
std::string counters() {
  const auto& t = ovtcpip::tcpstat;
  return "sent " + std::to_string(t.tcps_sndpack.load()) + " retransmitted " +
         std::to_string(t.tcps_sndrexmitpack.load()) + " timeouts " +
         std::to_string(t.tcps_rexmttimeo.load()) + " persist " +
         std::to_string(t.tcps_persisttimeo.load()) + " dupacks " +
         std::to_string(t.tcps_rcvdupack.load()) + " out-of-order " +
         std::to_string(t.tcps_rcvoopack.load()) + " delayed acks " +
         std::to_string(t.tcps_delack.load());
}

// Applies to the whole stack, not one socket; 100 gives a time-wait of 200 ms.
void set_msl(int msl_ms) { ovtcpip::tcp_msl = msl_ms; }

// Copies the fields under the locks, so the result is a snapshot that may soon be stale. The
// defaults, with state -1, come back when the descriptor has no socket or the connection has no
// live control block.
tcp_view view(int fd) {
  tcp_view v;
  ovtcpip::call_context td = ovtcpip::call_context_new();
  ovtcpip::socket* so = nullptr;
  if (ovtcpip::fgetsock(&td, fd, &so, nullptr) != 0) return v;
  // The table lock is taken before so_pcb is read, then the connection's own lock; both are
  // released in reverse order, and the socket reference is dropped last.
  ovtcpip::INP_INFO_WLOCK(&ovtcpip::tcbinfo);
  auto* inp = static_cast<ovtcpip::inpcb*>(so->so_pcb);
  if (inp != nullptr) {
    ovtcpip::INP_LOCK(inp);
    // In time-wait ppcb does not point to a tcpcb, so the flag must be tested before the
    // conversion below.
    if (!(inp->vflag & ovtcpip::INPV_TIMEWAIT) && inp->ppcb != nullptr) {
      ovtcpip::tcpcb* tp = ovtcpip::intotcpcb(inp);
      v.state = tp->t_state;
      v.maxseg = tp->t_maxseg;
      v.snd_cwnd = tp->snd_cwnd;
    }
    ovtcpip::INP_UNLOCK(inp);
  }
  ovtcpip::INP_INFO_WUNLOCK(&ovtcpip::tcbinfo);
  ovtcpip::fputsock(so);
  return v;
}

}  // namespace tcp_tun
