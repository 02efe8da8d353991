// Only stack headers here (see held_back_stack.h).
#include "tests/qnlib/held_back_stack.h"

#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/socket.h"

namespace held_back {

using namespace ovtcpip;

namespace {

// Runs fn on the tcpcb of the socket bound to `port` under its locks; false
// when there is none.
template <typename Fn>
bool with_tcpcb(std::uint16_t port, Fn fn) {
  bool found = false;
  // The list lock comes before each inpcb's own lock and stays held for the whole walk, so no
  // entry leaves the list under it. fn runs with both held and must not take either again.
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp;
  LIST_FOREACH(inp, tcbinfo.listhead, list_link) {
    INP_LOCK(inp);
    // local_port is in network byte order, hence htons. An entry in TIME_WAIT is passed over
    // because its ppcb need not point to a tcpcb.
    if (inp->local_port == htons(port) && !(inp->vflag & INPV_TIMEWAIT) && inp->ppcb != nullptr) {
      fn(intotcpcb(inp));
      found = true;
    }
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  return found;
}

}  // namespace

int open_refused(std::uint16_t port) {
  int error = 0;
  const int fd = ovtcpip_socket(AF_INET6, SOCK_STREAM, 0, &error);
  if (fd < 0) return -1;
  sockaddr_in6 a{};
  a.sin6_len = sizeof(a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  // The bind has to come first, since with_tcpcb finds the socket by its local port; if either
  // step fails the descriptor is closed here.
  if (ovtcpip_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a), &error) != 0 ||
      !with_tcpcb(port, [](tcpcb* tp) { tp->t_flags |= TF_PUSHEDBACK; })) {
    ovtcpip_close(fd, &error);
    return -1;
  }
  return fd;
}

int waiting(std::uint16_t port) {
  // Stays -1 when no tcpcb matches, which is the "no such socket" answer.
  int held = -1;
  with_tcpcb(port, [&](tcpcb* tp) { held = (tp->t_flags & TF_PUSHEDBACK) != 0; });
  return held;
}

void close(int fd) {
  int error = 0;
  if (fd >= 0) ovtcpip_close(fd, &error);
}

void* kept_packet() {
  mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
  if (m != nullptr) m->m_flags |= M_SENDERKEEPS;
  return m;
}

void free_packet(void* packet) { m_freem(static_cast<mbuf*>(packet)); }

}  // namespace held_back
