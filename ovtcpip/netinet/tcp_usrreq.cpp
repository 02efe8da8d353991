// TCP user requests (the socket layer's way into TCP) and TCP socket options.
//
// Every request takes the global TCP lock, finds the socket's PCB and takes
// its lock; requests that cannot create or destroy connections let go of the
// global lock as soon as they hold the PCB lock. A request that closes the
// connection does not release the PCB lock: it went away with the PCB.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet6/in6_pcb.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

namespace {

constexpr int kLingerTime = 120;  // seconds, for SO_LINGER set with 0 at attach

// The answer comes from the socket's protocol, not from the PCB's vflag, so an IPv6 socket that
// talks to an IPv4-mapped peer still counts as IPv6 here.
bool is_inet6(const socket* so) { return so->so_proto->pr_domain->dom_family == AF_INET6; }

// Locks for a request: both locks held and the PCB returned, or null (no lock
// held) when the socket has no PCB any more.
inpcb* enter(socket* so) {
  // The list lock comes before the read of so_pcb: the requests here that end a connection hold it
  // too, so the PCB cannot go away between the read and INP_LOCK.
  INP_INFO_WLOCK(&tcbinfo);
  auto* inp = static_cast<inpcb*>(so->so_pcb);
  if (inp == nullptr) {
    INP_INFO_WUNLOCK(&tcbinfo);
    return nullptr;
  }
  INP_LOCK(inp);
  return inp;
}

// The PCB alone, for work that neither makes nor ends a connection, so that
// a write or a read does not queue behind the receiving thread for the PCB
// list's lock (which that thread holds while it waits for this PCB). Found
// under the socket's lock and taken only if free: a PCB is detached and
// freed only by a thread that holds it, and so_pcb is cleared under the
// socket's lock first, so a PCB taken here stays. When the PCB is busy the
// usual order (list, then PCB) is taken instead; *info_held says which.
inpcb* enter_pcb(socket* so, bool* info_held) {
  SOCK_LOCK(so);
  auto* inp = static_cast<inpcb*>(so->so_pcb);
  // This must not block. Elsewhere the socket lock is taken with a PCB lock already held, so
  // waiting here for a PCB under the socket lock could deadlock.
  if (inp != nullptr && mtx_trylock(&inp->mtx)) {
    SOCK_UNLOCK(so);
    *info_held = false;
    return inp;
  }
  // The socket lock goes before enter, which takes the list lock and the PCB lock, both earlier in
  // the lock order. If enter finds no PCB, *info_held is true although no lock is held, so callers
  // test for null first.
  SOCK_UNLOCK(so);
  *info_held = true;
  return enter(so);
}

// Ends a request that still holds the list lock. Null means that the PCB was closed and took its
// lock with it; the list lock is released either way.
void leave(inpcb* inp_or_null) {
  if (inp_or_null != nullptr) INP_UNLOCK(inp_or_null);
  INP_INFO_WUNLOCK(&tcbinfo);
}

namespace {

// A default buffer size no socket buffer can reserve would leave every TCP
// socket unusable; say so instead of failing each one without a word.
int default_spaces_fit() {
  // The signs are tested first, because a negative size cast to uint32_t would turn into a huge
  // positive one.
  const bool fits = tcp_sendspace > 0 && tcp_recvspace > 0 &&
                    static_cast<uint32_t>(tcp_sendspace) <= SB_MAX_ADJ &&
                    static_cast<uint32_t>(tcp_recvspace) <= SB_MAX_ADJ;
  if (fits) return 0;
  static std::atomic<uint64_t> reported{0};
  // Both sizes are packed into one word so that a single exchange detects a change in either. Send
  // space 65536 with receive space 0 gives 0x0001000000000000; the next attach with the same pair
  // prints nothing.
  const uint64_t pair = (uint64_t{static_cast<uint32_t>(tcp_sendspace)} << 32) | static_cast<uint32_t>(tcp_recvspace);
  if (reported.exchange(pair) != pair)
    std::fprintf(stderr,
                 "tcp: send space %d or receive space %d bytes is outside 1..%u, the most a socket buffer "
                 "may reserve: TCP sockets are refused\n",
                 tcp_sendspace, tcp_recvspace, static_cast<unsigned>(SB_MAX_ADJ));
  return EINVAL;
}

}  // namespace

// Gives the socket buffers, a PCB and a tcpcb, in that order. Default sizes are reserved when
// either buffer has no limit yet, so a socket with both limits set keeps them. A failed check or
// reservation lands in the empty branch with error already set.
int tcp_usr_attach(socket* so, int proto, call_context* td) {
  (void)proto;
  (void)td;
  INP_INFO_WLOCK(&tcbinfo);
  int error = 0;
  if (so->so_pcb != nullptr) {
    error = EISCONN;
  } else if ((so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) &&
             ((error = default_spaces_fit()) != 0 ||
              (error = soreserve(so, static_cast<uint32_t>(tcp_sendspace),
                                 static_cast<uint32_t>(tcp_recvspace))) != 0)) {
  } else if ((error = in_pcballoc(so, &tcbinfo)) == 0) {
    auto* inp = static_cast<inpcb*>(so->so_pcb);
    INP_LOCK(inp);
    if (is_inet6(so)) {
      inp->vflag |= INPV_IPV6;
      inp->ip6_hops = -1;
    } else {
      inp->vflag |= INPV_IPV4;
    }
    tcpcb* tp = tcp_newtcpcb(inp);
    // With no tcpcb the PCB is undone again. The detach consumes the locked PCB, which is why
    // INP_UNLOCK stands on the success path alone.
    if (tp == nullptr) {
      SOCK_LOCK(so);
      const uint16_t nofd = so->so_state & SS_NOFDREF;
      so->so_state &= ~SS_NOFDREF;  // so that the detach does not free the socket
      SOCK_UNLOCK(so);
      if (is_inet6(so))
        in6_pcbdetach(inp);
      else
        in_pcbdetach(inp);
      SOCK_LOCK(so);
      // Puts back the bit exactly as it was: nofd is 0 if SS_NOFDREF was not set before.
      so->so_state |= nofd;
      SOCK_UNLOCK(so);
      error = ENOBUFS;
    } else {
      tp->t_state = TCPS_CLOSED;
      SOCK_LOCK(so);
      // A zero linger time would make tcp_disconnect drop the connection instead of closing it in
      // order, so a zero found at attach becomes 120 seconds. A zero set later is not touched
      // here.
      if ((so->so_options & SO_LINGER) && so->so_linger == 0) so->so_linger = kLingerTime;
      SOCK_UNLOCK(so);
      INP_UNLOCK(inp);
    }
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  return error;
}

// A socket without a PCB counts as success here, while tcp_usr_disconnect reports EINVAL. If
// tcp_disconnect returns a tcpcb, the connection is still winding down and its PCB lock must be
// released.
int tcp_usr_detach(socket* so) {
  inpcb* inp = enter(so);
  if (inp == nullptr) return 0;
  tcpcb* tp = intotcpcb(inp);
  tp = tcp_disconnect(tp);
  leave(tp != nullptr ? inp : nullptr);
  return 0;
}

int tcp_usr_disconnect(socket* so) {
  inpcb* inp = enter(so);
  if (inp == nullptr) return EINVAL;
  tcpcb* tp = tcp_disconnect(intotcpcb(inp));
  leave(tp != nullptr ? inp : nullptr);
  return 0;
}

int bind_checks(sockaddr* nam, int len) {
  if (nam->sa_len != len) return EINVAL;
  return 0;
}

int tcp_usr_bind(socket* so, sockaddr* nam, call_context* td) {
  (void)td;
  if (int e = bind_checks(nam, sizeof(sockaddr_in)); e != 0) return e;
  auto* sin = reinterpret_cast<sockaddr_in*>(nam);
  // The family is tested first so that the address bytes of some other family are not taken for an
  // IPv4 multicast address.
  if (sin->sin_family == AF_INET && IN_MULTICAST(ntohl(sin->sin_addr.s_addr))) return EAFNOSUPPORT;
  inpcb* inp = enter(so);
  if (inp == nullptr) return EINVAL;
  int error = in_pcbbind(inp, nam);
  leave(inp);
  return error;
}

int tcp6_usr_bind(socket* so, sockaddr* nam, call_context* td) {
  (void)td;
  if (int e = bind_checks(nam, sizeof(sockaddr_in6)); e != 0) return e;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(nam);
  if (sin6->sin6_family == AF_INET6 && IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr))
    return EAFNOSUPPORT;
  inpcb* inp = enter(so);
  if (inp == nullptr) return EINVAL;
  int error;
  // The flags start as IPv6 alone and are widened or switched below, before the bind call. A
  // mapped address makes the PCB IPv4 alone; the unspecified address makes it serve both families;
  // INPF_V6ONLY rules out both changes.
  inp->vflag &= ~INPV_IPV4;
  inp->vflag |= INPV_IPV6;
  if ((inp->flags & INPF_V6ONLY) == 0 && IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
    sockaddr_in sin{};
    in6_sin6_2_sin(&sin, sin6);
    inp->vflag |= INPV_IPV4;
    inp->vflag &= ~INPV_IPV6;
    error = in_pcbbind(inp, reinterpret_cast<sockaddr*>(&sin));
  } else {
    if ((inp->flags & INPF_V6ONLY) == 0 && IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr))
      inp->vflag |= INPV_IPV4;
    error = in6_pcbbind(inp, nam);
  }
  leave(inp);
  return error;
}

// The check, the bind and the change to LISTEN all happen under the list and PCB locks. The socket
// lock is held just around the two socket-layer calls, because the bind runs between them. A
// failed check or bind leaves the state as it was.
int listen_common(socket* so, bool v6) {
  inpcb* inp = enter(so);
  if (inp == nullptr) return EINVAL;
  tcpcb* tp = intotcpcb(inp);
  SOCK_LOCK(so);
  int error = solisten_proto_check(so);
  SOCK_UNLOCK(so);
  // Port 0 means not bound yet; the null address leaves the choice of the local endpoint to the
  // bind routine.
  if (error == 0 && inp->local_port == 0) {
    if (v6) {
      // A listener that was never bound takes IPv4 connections as well, unless it is restricted to
      // IPv6.
      if ((inp->flags & INPF_V6ONLY) == 0) inp->vflag |= INPV_IPV4;
      error = in6_pcbbind(inp, nullptr);
    } else {
      error = in_pcbbind(inp, nullptr);
    }
  }
  if (error == 0) {
    tp->t_state = TCPS_LISTEN;
    SOCK_LOCK(so);
    solisten_proto(so);
    SOCK_UNLOCK(so);
  }
  leave(inp);
  return error;
}

int tcp_usr_listen(socket* so, call_context* td) {
  (void)td;
  return listen_common(so, false);
}

int tcp6_usr_listen(socket* so, call_context* td) {
  (void)td;
  return listen_common(so, true);
}

// Reports the peer of an accepted connection. One that ended before the application accepted it
// gives ECONNABORTED, tested before the PCB is looked up.
int accept_common(socket* so, sockaddr** nam, bool v6) {
  SOCK_LOCK(so);
  const bool gone = (so->so_state & SS_ISDISCONNECTED) != 0;
  SOCK_UNLOCK(so);
  if (gone) return ECONNABORTED;
  inpcb* inp = enter(so);
  if (inp == nullptr) return EINVAL;
  INP_INFO_WUNLOCK(&tcbinfo);
  // The endpoint is copied under the PCB lock so that the sockaddr can be built after the lock is
  // released.
  const uint16_t port = inp->foreign_port;
  const in6_addr addr = inp->foreign_addr;
  // A PCB with both family flags set is reported in plain IPv6 form; IPv4 alone gives the mapped
  // form on an IPv6 socket.
  const bool v4 = (inp->vflag & INPV_IPV4) != 0 && (inp->vflag & INPV_IPV6) == 0;
  INP_UNLOCK(inp);
  // An IPv4 address sits in the last 32-bit word of the in6_addr, hence s6_addr32[3].
  if (!v6) {
    *nam = in_sockaddr(port, reinterpret_cast<const in_addr*>(&addr.s6_addr32[3]));
  } else if (v4) {
    *nam = in6_v4mapsin6_sockaddr(port, reinterpret_cast<const in_addr*>(&addr.s6_addr32[3]));
  } else {
    *nam = in6_sockaddr(port, &addr);
  }
  return *nam != nullptr ? 0 : ENOMEM;
}

int tcp_usr_accept(socket* so, sockaddr** nam) { return accept_common(so, nam, false); }
int tcp6_usr_accept(socket* so, sockaddr** nam) { return accept_common(so, nam, true); }

// The part of an active open after the endpoints are set.
void start_connect(tcpcb* tp) {
  socket* so = tp->t_inpcb->socket;
  // Picks the smallest shift whose largest window covers the receive buffer, up to
  // TCP_MAX_WINSHIFT. For a buffer of 262144 bytes, 65535 << 2 is 262140, just too small, so the
  // shift becomes 3. It has to be settled before the SYN goes out, as the SYN carries it.
  while (tp->request_r_scale < TCP_MAX_WINSHIFT &&
         (static_cast<uint32_t>(TCP_MAXWIN) << tp->request_r_scale) < so->so_rcv.sb_hiwat)
    tp->request_r_scale++;
  soisconnecting(so);
  TCPSTAT_INC(tcps_connattempt);
  tp->t_state = TCPS_SYN_SENT;
  // The keep timer limits how long the handshake may take, tcp_keepinit ticks from now.
  callout_reset(tp->tt_keep, tcp_keepinit, tcp_timer_keep, tp);
  // The initial sequence number must be in place before tcp_sendseqinit, which starts the send
  // sequence variables from it. Nothing is sent here; the callers follow with tcp_output.
  tp->iss = tcp_new_isn(tp);
  tp->t_bw_rtseq = tp->iss;
  tcp_sendseqinit(tp);
}

int tcp_connect(tcpcb* tp, sockaddr* nam) {
  inpcb* inp = tp->t_inpcb;
  if (inp->local_port == 0) {
    int error = in_pcbbind(inp, nullptr);
    if (error) return error;
  }
  // The setup starts from the bound address and port.
  in_addr_t laddr = inp_laddr(inp).s_addr;
  uint16_t lport = inp->local_port;
  in_addr_t faddr;
  uint16_t fport;
  inpcb* oinp = nullptr;
  // The setup works on local copies, so a failure leaves the PCB's addresses and foreign port
  // unchanged. It sets oinp when another PCB already has these endpoints, which becomes EADDRINUSE
  // whatever error says.
  int error = in_pcbconnect_setup(inp, nam, &laddr, &lport, &faddr, &fport, &oinp);
  if (error && oinp == nullptr) return error;
  if (oinp != nullptr) return EADDRINUSE;
  inp_set_laddr(inp, in_addr{laddr});
  inp_set_faddr(inp, in_addr{faddr});
  inp->foreign_port = fport;
  // The table hashes PCBs by their endpoints, so the PCB must be moved once the new addresses and
  // port are in it, or lookups for the peer's segments would miss it.
  in_pcbrehash(inp);
  start_connect(tp);
  return 0;
}

int tcp6_connect(tcpcb* tp, sockaddr* nam) {
  inpcb* inp = tp->t_inpcb;
  if (inp->local_port == 0) {
    int error = in6_pcbbind(inp, nullptr);
    if (error) return error;
  }
  int error = in6_pcbconnect(inp, nam);
  if (error) return error;
  start_connect(tp);
  return 0;
}

int tcp_usr_connect(socket* so, sockaddr* nam, call_context* td) {
  (void)td;
  if (nam->sa_len != sizeof(sockaddr_in)) return EINVAL;
  auto* sin = reinterpret_cast<sockaddr_in*>(nam);
  if (sin->sin_family == AF_INET && IN_MULTICAST(ntohl(sin->sin_addr.s_addr))) return EINVAL;
  inpcb* inp = enter(so);
  if (inp == nullptr) return EINVAL;
  tcpcb* tp = intotcpcb(inp);
  int error = tcp_connect(tp, nam);
  if (error == 0) error = tcp_output(tp);
  leave(inp);
  return error;
}

int tcp6_usr_connect(socket* so, sockaddr* nam, call_context* td) {
  (void)td;
  if (nam->sa_len != sizeof(sockaddr_in6)) return EINVAL;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(nam);
  if (sin6->sin6_family == AF_INET6 && IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr)) return EINVAL;
  inpcb* inp = enter(so);
  if (inp == nullptr) return EINVAL;
  tcpcb* tp = intotcpcb(inp);
  int error;
  // A mapped address is connected as IPv4, with the PCB's flags switched first. A socket
  // restricted to IPv6 refuses it.
  if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
    if (inp->flags & INPF_V6ONLY) {
      error = EINVAL;
    } else {
      sockaddr_in sin{};
      in6_sin6_2_sin(&sin, sin6);
      inp->vflag |= INPV_IPV4;
      inp->vflag &= ~INPV_IPV6;
      error = tcp_connect(tp, reinterpret_cast<sockaddr*>(&sin));
    }
  } else {
    inp->vflag &= ~INPV_IPV4;
    inp->vflag |= INPV_IPV6;
    inp->conn_flags |= INC_ISIPV6;
    error = tcp6_connect(tp, nam);
  }
  if (error == 0) error = tcp_output(tp);
  leave(inp);
  return error;
}

// Sending is shut on the socket first, then tcp_usrclosed advances the state, and tcp_output sends
// the FIN if that state allows it. A socket that was closed or listening loses its PCB here, so
// there is nothing left to send and the result is 0.
int tcp_usr_shutdown(socket* so) {
  inpcb* inp = enter(so);
  if (inp == nullptr) return EINVAL;
  socantsendmore(so);
  tcpcb* tp = tcp_usrclosed(intotcpcb(inp));
  int error = 0;
  if (tp != nullptr) error = tcp_output(tp);
  leave(tp != nullptr ? inp : nullptr);
  return error;
}

// Called after the application has taken data from the receive buffer: the freed space may be
// worth a window update, which tcp_output decides. Its error is dropped, since the read itself has
// succeeded.
int tcp_usr_rcvd(socket* so, int flags) {
  (void)flags;
  bool info_held;
  inpcb* inp = enter_pcb(so, &info_held);
  if (inp == nullptr) return EINVAL;
  if (info_held) INP_INFO_WUNLOCK(&tcbinfo);
  (void)tcp_output(intotcpcb(inp));
  INP_UNLOCK(inp);
  return 0;
}

// Takes over m and control on every path: they are freed, or m ends up in the send buffer. With
// nam set on an unconnected socket it also connects; PRUS_EOF also closes the sending side;
// PRUS_OOB marks the data urgent.
int tcp_usr_send(socket* so, int flags, mbuf* m, sockaddr* nam, mbuf* control,
                 call_context* td) {
  (void)td;
  // Plain data on an open connection needs the PCB alone.
  bool info_held = true;
  // An address may create a connection and PRUS_EOF may end one, so those requests take the list
  // lock through enter, as urgent data does.
  inpcb* inp = nam == nullptr && (flags & (PRUS_EOF | PRUS_OOB)) == 0 ? enter_pcb(so, &info_held) : enter(so);
  const auto leave_send = [&](inpcb* p) {
    if (info_held) return leave(p);
    if (p != nullptr) INP_UNLOCK(p);
  };
  if (inp == nullptr) {
    m_freem(m);
    m_freem(control);
    return ECONNRESET;
  }
  tcpcb* tp = intotcpcb(inp);
  // An empty control message is tolerated and freed; one with content is refused together with the
  // data.
  if (control != nullptr) {
    if (control->m_len != 0) {
      m_freem(control);
      m_freem(m);
      leave_send(inp);
      return EINVAL;
    }
    m_freem(control);
  }
  // Does nothing without an address or once a connect has started. The peer has announced no
  // window yet, so 4096 bytes stand in for it, and -1 tells tcp_mss that there is no offer from
  // the peer.
  auto implied_connect = [&]() -> int {
    if (nam == nullptr || tp->t_state >= TCPS_SYN_SENT) return 0;
    int error = nam->sa_family == AF_INET6 ? tcp6_connect(tp, nam) : tcp_connect(tp, nam);
    if (error) return error;
    tp->snd_wnd = 4096;
    tcp_mss(tp, -1);
    return 0;
  };
  int error = 0;
  if (!(flags & PRUS_OOB)) {
    // From here m belongs to the send buffer, so the error return below must not free it.
    sbappendstream(&so->so_snd, m);
    if ((error = implied_connect()) != 0) {
      leave_send(inp);
      return error;
    }
    if (flags & PRUS_EOF) {
      socantsendmore(so);
      // Null means the connection was closed and the PCB lock went with it; neither tp nor inp may
      // be touched after that.
      tp = tcp_usrclosed(tp);
    }
    if (info_held) INP_INFO_WUNLOCK(&tcbinfo);
    if (tp != nullptr) {
      // The flag is set for this one tcp_output call, telling it that more data follows at once,
      // and is cleared again so that later output is not held back.
      if (flags & PRUS_MORETOCOME) tp->t_flags |= TF_MORETOCOME;
      error = tcp_output(tp);
      tp->t_flags &= ~TF_MORETOCOME;
      INP_UNLOCK(inp);
    }
    return error;
  }
  SOCKBUF_LOCK(&so->so_snd);
  // Urgent data may overrun the buffer limit by up to 512 bytes: a space of -512 is still
  // accepted, -513 gives ENOBUFS.
  if (sbspace(&so->so_snd) < -512) {
    SOCKBUF_UNLOCK(&so->so_snd);
    m_freem(m);
    leave_send(inp);
    return ENOBUFS;
  }
  sbappendstream_locked(&so->so_snd, m);
  // The count is read under the same lock as the append, so it ends exactly at the new data.
  const uint32_t queued = so->so_snd.sb_cc;
  SOCKBUF_UNLOCK(&so->so_snd);
  if ((error = implied_connect()) != 0) {
    leave_send(inp);
    return error;
  }
  if (info_held) INP_INFO_WUNLOCK(&tcbinfo);
  // The urgent pointer is set one past the last queued byte: with snd_una 1000 and 200 bytes
  // queued it is 1200. This must follow implied_connect, which gives the connection new sequence
  // numbers.
  tp->snd_up = tp->snd_una + queued;
  tp->t_flags |= TF_FORCEDATA;
  error = tcp_output(tp);
  tp->t_flags &= ~TF_FORCEDATA;
  INP_UNLOCK(inp);
  return error;
}

int tcp_usr_abort(socket* so) {
  inpcb* inp = enter(so);
  if (inp == nullptr) return 0;
  tcpcb* tp = tcp_drop(intotcpcb(inp), ECONNABORTED);
  leave(tp != nullptr ? inp : nullptr);
  return 0;
}

int tcp_usr_rcvoob(socket* so, mbuf* m, int flags) {
  inpcb* inp = enter(so);
  if (inp == nullptr) return EINVAL;
  INP_INFO_WUNLOCK(&tcbinfo);
  tcpcb* tp = intotcpcb(inp);
  int error = 0;
  SOCK_LOCK(so);
  const bool no_mark = so->so_oobmark == 0 && (so->so_rcv.sb_state & SBS_RCVATMARK) == 0;
  const bool inline_oob = (so->so_options & SO_OOBINLINE) != 0;
  SOCK_UNLOCK(so);
  // EINVAL covers three cases: no urgent data announced, urgent data delivered inline, or the byte
  // already read. If it is announced but has not arrived, the answer is EWOULDBLOCK.
  if (no_mark || inline_oob || (tp->t_oobflags & TCPOOB_HADDATA)) {
    error = EINVAL;
  } else if ((tp->t_oobflags & TCPOOB_HAVEDATA) == 0) {
    error = EWOULDBLOCK;
  } else {
    m->m_len = 1;
    *mtod(m, char*) = static_cast<char>(tp->t_iobc);
    // HAVEDATA is set and HADDATA clear at this point, so the exclusive-or swaps them and the next
    // read gets EINVAL. A peek leaves the byte available.
    if ((flags & MSG_PEEK) == 0) tp->t_oobflags ^= (TCPOOB_HAVEDATA | TCPOOB_HADDATA);
  }
  INP_UNLOCK(inp);
  return error;
}

int tcp_sosetlabel(socket* so) {
  in_pcbsosetlabel(so);
  return 0;
}

int tcp_sockaddr(socket* so, sockaddr** nam) { return in_setsockaddr(so, nam, &tcbinfo); }
int tcp_peeraddr(socket* so, sockaddr** nam) { return in_setpeeraddr(so, nam, &tcbinfo); }

void fill_info(const tcpcb* tp, tcp_info* ti) {
  // The whole structure is copied out to the caller, so fields not filled below must read as zero.
  std::memset(ti, 0, sizeof *ti);
  ti->tcpi_state = static_cast<uint8_t>(tp->t_state);
  // An option counts as in use when this side requested it and the peer sent it too; window
  // scaling below follows the same rule.
  if ((tp->t_flags & TF_REQ_TSTMP) && (tp->t_flags & TF_RCVD_TSTMP))
    ti->tcpi_options |= TCPI_OPT_TIMESTAMPS;
  if (tp->sack_enable) ti->tcpi_options |= TCPI_OPT_SACK;
  if ((tp->t_flags & TF_REQ_SCALE) && (tp->t_flags & TF_RCVD_SCALE)) {
    ti->tcpi_options |= TCPI_OPT_WSCALE;
    // Two shifts share one byte, the send shift in the low four bits and the receive shift in the
    // high four: send 7 and receive 3 give 0x37.
    ti->tcpi_scale = static_cast<uint8_t>((tp->snd_scale & 0x0f) | (tp->rcv_scale << 4));
  }
  ti->tcpi_snd_ssthresh = tp->snd_ssthresh;
  ti->tcpi_snd_cwnd = tp->snd_cwnd;
  ti->tcpi_rcv_space = tp->rcv_wnd;
  ti->tcpi_snd_wnd = tp->snd_wnd;
  ti->tcpi_snd_bwnd = tp->snd_bwnd;
}

}  // namespace

// Advances the state for a close by the application, without sending anything; callers follow with
// tcp_output. Null means that the connection and its PCB are gone.
tcpcb* tcp_usrclosed(tcpcb* tp) {
  switch (tp->t_state) {
    case TCPS_CLOSED:
    case TCPS_LISTEN:
      tp->t_state = TCPS_CLOSED;
      return tcp_close(tp);
    case TCPS_SYN_SENT:
    case TCPS_SYN_RECEIVED:
      // The handshake is not finished, so the state stays and the flag remembers that a FIN is
      // owed.
      tp->t_flags |= TF_NEEDFIN;
      break;
    case TCPS_ESTABLISHED:
      tp->t_state = TCPS_FIN_WAIT_1;
      break;
    case TCPS_CLOSE_WAIT:
      tp->t_state = TCPS_LAST_ACK;
      break;
    default:
      break;
  }
  // From FIN_WAIT_2 on, this side's FIN has been acknowledged, so the socket is done. In
  // FIN_WAIT_2 the peer's FIN is still awaited, and the timer keeps a silent peer from holding the
  // connection for good.
  if (tp->t_state >= TCPS_FIN_WAIT_2) {
    soisdisconnected(tp->t_inpcb->socket);
    if (tp->t_state == TCPS_FIN_WAIT_2)
      callout_reset(tp->tt_2msl, tcp_maxidle, tcp_timer_2msl, tp);
  }
  return tp;
}

// Closes at once before ESTABLISHED, drops the connection when lingering is on with time 0, and
// otherwise starts an orderly close. Needs the list and PCB locks; on null the caller must not
// unlock the PCB.
tcpcb* tcp_disconnect(tcpcb* tp) {
  socket* so = tp->t_inpcb->socket;
  if (tp->t_state < TCPS_ESTABLISHED) return tcp_close(tp);
  SOCK_LOCK(so);
  const bool abortive = (so->so_options & SO_LINGER) && so->so_linger == 0;
  SOCK_UNLOCK(so);
  if (abortive) return tcp_drop(tp, 0);
  soisdisconnecting(so);
  // The application will read no more, so received data still in the buffer is thrown away.
  sbflush(&so->so_rcv);
  tp = tcp_usrclosed(tp);
  if (tp != nullptr) (void)tcp_output(tp);
  return tp;
}

int tcp_ctloutput(socket* so, sockopt* sopt) {
  inpcb* inp = enter(so);
  if (inp == nullptr) return ECONNRESET;
  INP_INFO_WUNLOCK(&tcbinfo);
  // Options of other levels go to the IP layer, with both locks released first.
  if (sopt->sopt_level != IPPROTO_TCP) {
    INP_UNLOCK(inp);
    if (is_inet6(so)) return ip6_ctloutput(so, sopt);
    return ip_ctloutput_pcbinfo(so, sopt, &tcbinfo);
  }
  tcpcb* tp = intotcpcb(inp);
  int error = 0;
  int optval = 0;
  if (sopt->sopt_dir == SOPT_SET) {
    if (sopt->sopt_name == TCP_INFO) {
      error = EINVAL;
    } else if (sopt->sopt_name != TCP_NODELAY && sopt->sopt_name != TCP_MAXSEG &&
               sopt->sopt_name != TCP_NOPUSH && sopt->sopt_name != TCP_NOOPT) {
      error = ENOPROTOOPT;
    } else {
      // The copy may sleep on a caller's buffer: not under the PCB lock.
      INP_UNLOCK(inp);
      error = sooptcopyin(sopt, &optval, sizeof optval, sizeof optval);
      if (error) return error;
      // The connection may have ended while no lock was held, so the PCB and tcpcb are looked up
      // anew; the earlier pointers may be stale.
      inp = enter(so);
      if (inp == nullptr) return ECONNRESET;
      INP_INFO_WUNLOCK(&tcbinfo);
      tp = intotcpcb(inp);
      auto setbit = [&](uint32_t bit) {
        if (optval)
          tp->t_flags |= bit;
        else
          tp->t_flags &= ~bit;
      };
      switch (sopt->sopt_name) {
        case TCP_NODELAY:
          setbit(TF_NODELAY);
          break;
        case TCP_NOOPT:
          setbit(TF_NOOPT);
          break;
        case TCP_NOPUSH:
          setbit(TF_NOPUSH);
          // Turning the option off sends what it was holding back.
          if (!optval) error = tcp_output(tp);
          break;
        case TCP_MAXSEG:
          // The segment size can be lowered but not raised: at 1460, a value of 1400 is taken and
          // 1461 refused, and after that 1401 is refused too. The 40 stands for the IPv4 and TCP
          // headers without options. Testing the upper bound first keeps the addition from
          // overflowing.
          if (optval > 0 && static_cast<uint32_t>(optval) <= tp->t_maxseg &&
              optval + 40 >= tcp_minmss)
            tp->t_maxseg = static_cast<uint32_t>(optval);
          else
            error = EINVAL;
          break;
      }
    }
    INP_UNLOCK(inp);
    return error;
  }
  if (sopt->sopt_dir != SOPT_GET) {
    INP_UNLOCK(inp);
    return 0;
  }
  switch (sopt->sopt_name) {
    case TCP_NODELAY:
      // The flag's own bit is returned, not 1: TCP_NODELAY reads as 4 when on, TCP_NOOPT as 8 and
      // TCP_NOPUSH as 4096. Callers should test for nonzero.
      optval = static_cast<int>(tp->t_flags & TF_NODELAY);
      break;
    case TCP_MAXSEG:
      optval = static_cast<int>(tp->t_maxseg);
      break;
    case TCP_NOOPT:
      optval = static_cast<int>(tp->t_flags & TF_NOOPT);
      break;
    case TCP_NOPUSH:
      optval = static_cast<int>(tp->t_flags & TF_NOPUSH);
      break;
    case TCP_INFO: {
      tcp_info ti;
      // The snapshot is taken under the PCB lock and copied out after its release, because the
      // copy may sleep.
      fill_info(tp, &ti);
      INP_UNLOCK(inp);
      return sooptcopyout(sopt, &ti, sizeof ti);
    }
    default:
      INP_UNLOCK(inp);
      return ENOPROTOOPT;
  }
  INP_UNLOCK(inp);
  return sooptcopyout(sopt, &optval, sizeof optval);
}

// Entries are matched to requests by position, so their order must follow the declaration of
// pr_usrreqs; a null keeps the place of a request that has no handler here.
pr_usrreqs tcp_usrreqs = {
    tcp_usr_abort,   tcp_usr_accept,     tcp_usr_attach, tcp_usr_bind,   tcp_usr_connect,
    nullptr,         in_control,         tcp_usr_detach, tcp_usr_disconnect, tcp_usr_listen,
    tcp_peeraddr,    tcp_usr_rcvd,       tcp_usr_rcvoob, tcp_usr_send,   nullptr,
    tcp_usr_shutdown, tcp_sockaddr,      nullptr,        nullptr,        nullptr,
    tcp_sosetlabel,
};

// IPv6 sockets share the handlers that do not depend on the address format. Those that take or
// return an address have their own versions, except tcp_usr_send, which looks at the family of nam
// itself.
pr_usrreqs tcp6_usrreqs = {
    tcp_usr_abort,   tcp6_usr_accept,    tcp_usr_attach, tcp6_usr_bind,  tcp6_usr_connect,
    nullptr,         in6_control,        tcp_usr_detach, tcp_usr_disconnect, tcp6_usr_listen,
    in6_mapped_peeraddr, tcp_usr_rcvd,   tcp_usr_rcvoob, tcp_usr_send,   nullptr,
    tcp_usr_shutdown, in6_mapped_sockaddr, nullptr,      nullptr,        nullptr,
    tcp_sosetlabel,
};

}  // namespace ovtcpip
