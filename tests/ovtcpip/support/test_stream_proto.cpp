/*
 * Joins pairs of sockets in memory behind the user-request table of a stream protocol. Each
 * attached socket points to a control block, and connected blocks point to each other; transfer
 * copies bytes from one side's send buffer to the other side's receive buffer whenever a send,
 * read, shutdown, disconnect or detach gives it a reason to. One protocol mutex guards the links
 * and the list of blocks. tsp_install has to run before a socket is created, because it sets up
 * that mutex and patches the protocol entry.
 */
#include "tests/ovtcpip/support/test_stream_proto.h"

#include <cstring>
#include <mutex>

#include "ovtcpip/sys/accf.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "tests/ovtcpip/support/stack_test.h"

namespace ovtcpip_test {

using namespace ovtcpip;

namespace {

// Lock order: tsp_mtx (the protocol's own lock, like a pcb-info lock) before
// accept_mtx and any socket lock.
mtx tsp_mtx;

struct tsp_pcb {
  socket* so = nullptr;
  tsp_pcb* peer = nullptr;
  uint16_t port = 0;
  bool listening = false;
  bool hold_close = false;
  bool fin_pending = false;  // deliver end-of-file once the send buffer drained
  bool has_oob = false;
  char oob = 0;
};

std::vector<tsp_pcb*> g_pcbs;  // every attached pcb, under tsp_mtx
tsp_settings g_settings;
tsp_counters g_counters;
std::vector<uint64_t> g_aborted;  // under tsp_mtx

// Callers hold tsp_mtx, which keeps the returned block alive while they use it: detach_pcb deletes
// blocks under the same mutex. The result is null once the socket has been detached.
tsp_pcb* pcb_of(socket* so) {
  SOCK_LOCK(so);
  auto* pcb = static_cast<tsp_pcb*>(so->so_pcb);
  SOCK_UNLOCK(so);
  return pcb;
}

// Moves what the peer has room for from src's send buffer into the peer's
// receive buffer and wakes both sides. tsp_mtx held.
void transfer(tsp_pcb* src) {
  if (src == nullptr || src->peer == nullptr) return;
  socket* from = src->so;
  socket* to = src->peer->so;
  SOCKBUF_LOCK(&from->so_snd);
  SOCKBUF_LOCK(&to->so_rcv);
  if (to->so_rcv.sb_state & SBS_CANTRCVMORE) {
    // The reader is gone: what it would get is acknowledged and discarded.
    sbdrop_locked(&from->so_snd, static_cast<int>(from->so_snd.sb_cc));
  } else {
    // With 8192 bytes queued and room for 3000, n becomes 3000 and 5192 bytes stay in the send
    // buffer until the reader frees more space. A full receive buffer moves nothing.
    long room = sbspace(&to->so_rcv);
    long n = static_cast<long>(from->so_snd.sb_cc);
    if (n > room) n = room;
    if (n > 0) {
      mbuf* m = m_copym(from->so_snd.sb_mb, 0, static_cast<int>(n), M_DONTWAIT);
      // The copy may fail for lack of mbufs. Bytes leave the send buffer only after the copy
      // exists, so a failure just leaves them for the next transfer.
      if (m != nullptr) {
        sbappendstream_locked(&to->so_rcv, m);
        sbdrop_locked(&from->so_snd, static_cast<int>(n));
      }
    }
    // End-of-file waits until the send buffer is empty, so the reader gets every byte sent before
    // it. The flag is set directly because the buffer mutex is already held; the wakeup below
    // announces it.
    if (src->fin_pending && from->so_snd.sb_cc == 0) to->so_rcv.sb_state |= SBS_CANTRCVMORE;
  }
  // Both wakeup calls also release the buffer mutex they are entered with, so no unlock follows.
  sorwakeup_locked(to);
  sowwakeup_locked(from);
}

// Clears both directions, so that neither block keeps a pointer to one that is about to be
// deleted.
void unlink(tsp_pcb* pcb) {
  if (pcb->peer != nullptr) pcb->peer->peer = nullptr;
  pcb->peer = nullptr;
}

void make_address(sockaddr** nam, uint16_t port) {
  sockaddr_storage ss = tsp_addr(port);
  *nam = sodupsockaddr(reinterpret_cast<sockaddr*>(&ss), M_NOWAIT);
}

// Ends the connection of pcb on both sides: the peer keeps what it received
// and sees end-of-file. tsp_mtx held.
void drop_connection(tsp_pcb* pcb) {
  // Saved first, because unlink clears the pointer.
  tsp_pcb* peer = pcb->peer;
  unlink(pcb);
  if (peer != nullptr) soisdisconnected(peer->so);
}

// Pushes out what the peer still has room for before the link is cut; anything beyond that never
// reaches it. The socket's pointer is cleared before the block is deleted, so later requests find
// null. Runs with tsp_mtx held.
void detach_pcb(socket* so, tsp_pcb* pcb) {
  if (pcb->peer != nullptr) transfer(pcb);
  drop_connection(pcb);
  for (auto it = g_pcbs.begin(); it != g_pcbs.end(); ++it) {
    if (*it == pcb) {
      g_pcbs.erase(it);
      break;
    }
  }
  SOCK_LOCK(so);
  so->so_pcb = nullptr;
  SOCK_UNLOCK(so);
  delete pcb;
}

// ---- user requests ----

int tsp_attach(socket* so, int, call_context*) {
  // Refuses before anything is reserved or allocated, so there is nothing to undo.
  if (g_settings.fail_attach) return ENOBUFS;
  int error = soreserve(so, g_settings.sndspace, g_settings.rcvspace);
  if (error != 0) return error;
  auto* pcb = new tsp_pcb;
  pcb->so = so;
  mtx_lock(&tsp_mtx);
  g_pcbs.push_back(pcb);
  mtx_unlock(&tsp_mtx);
  SOCK_LOCK(so);
  so->so_pcb = pcb;
  SOCK_UNLOCK(so);
  return 0;
}

int tsp_detach(socket* so) {
  mtx_lock(&tsp_mtx);
  // A socket whose block is already gone, as after an abort, passes through unchanged.
  if (auto* pcb = pcb_of(so); pcb != nullptr) detach_pcb(so, pcb);
  mtx_unlock(&tsp_mtx);
  return 0;
}

// Like a dropped TCP connection: the protocol lets go and frees the socket
// itself when nothing else refers to it.
int tsp_abort(socket* so) {
  mtx_lock(&tsp_mtx);
  // The generation stamp remains meaningful after sofree has released the socket, which a stored
  // pointer would not.
  g_aborted.push_back(so->so_gencnt);
  if (auto* pcb = pcb_of(so); pcb != nullptr) detach_pcb(so, pcb);
  mtx_unlock(&tsp_mtx);
  soisdisconnected(so);
  // sofree is entered with both locks held, accept_mtx first, and releases them itself.
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  sofree(so);
  return 0;
}

int tsp_bind(socket* so, sockaddr* nam, call_context*) {
  // Two bytes of length and family plus two of port are the least that can be read below.
  if (nam == nullptr || nam->sa_len < 4) return EINVAL;
  // High byte first: 0x1F and 0x90 give 0x1F90, port 8080. The casts to uint8_t keep a byte such
  // as 0x90 from being sign-extended where char is signed.
  auto port = static_cast<uint16_t>((static_cast<uint8_t>(nam->sa_data[0]) << 8) |
                                    static_cast<uint8_t>(nam->sa_data[1]));
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  for (tsp_pcb* p : g_pcbs) {
    // Port 0 never clashes, so many sockets can stay without a port. SO_REUSEADDR is looked up
    // only on the socket being bound, not on the one that already has the port.
    if (p != pcb && p->port == port && port != 0 && (so->so_options & SO_REUSEADDR) == 0) {
      mtx_unlock(&tsp_mtx);
      return EADDRINUSE;
    }
  }
  pcb->port = port;
  mtx_unlock(&tsp_mtx);
  return 0;
}

int tsp_listen(socket* so, call_context*) {
  // The check and the change to listening share one hold of the socket lock, so the state cannot
  // change between them. The protocol's own flag waits until that lock is released, since tsp_mtx
  // comes first in the lock order.
  SOCK_LOCK(so);
  int error = solisten_proto_check(so);
  if (error == 0) solisten_proto(so);
  SOCK_UNLOCK(so);
  if (error == 0) {
    mtx_lock(&tsp_mtx);
    pcb_of(so)->listening = true;
    mtx_unlock(&tsp_mtx);
  }
  return error;
}

int tsp_connect(socket* so, sockaddr* nam, call_context*) {
  if (nam == nullptr || nam->sa_len < 4) return EINVAL;
  auto port = static_cast<uint16_t>((static_cast<uint8_t>(nam->sa_data[0]) << 8) |
                                    static_cast<uint8_t>(nam->sa_data[1]));
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  tsp_pcb* head = nullptr;
  for (tsp_pcb* p : g_pcbs) {
    // The scan does not stop at a match, so among several listeners on one port the one attached
    // last wins.
    if (p->listening && p->port == port) head = p;
  }
  if (head == nullptr) {
    mtx_unlock(&tsp_mtx);
    return ECONNREFUSED;
  }
  soisconnecting(so);
  // Status 0 creates the server end as not yet connected; soisconnected later moves it to the
  // queue accept takes from. A null result, for example when fail_attach is set, is reported to
  // the client as a refusal.
  socket* ns = sonewconn(head->so, 0);
  if (ns == nullptr) {
    mtx_unlock(&tsp_mtx);
    soisdisconnected(so);
    return ECONNREFUSED;
  }
  auto* npcb = static_cast<tsp_pcb*>(ns->so_pcb);
  // The server end takes the listener's port. The client keeps its own, which is 0 unless it was
  // bound.
  npcb->port = port;
  npcb->peer = pcb;
  pcb->peer = npcb;
  // The server end is completed first, so it is already waiting for accept when the client becomes
  // connected. A deferred handshake leaves both ends linked but connecting until tsp_complete.
  if (!g_settings.defer_handshake) {
    soisconnected(ns);
    soisconnected(so);
  }
  mtx_unlock(&tsp_mtx);
  return 0;
}

int tsp_accept(socket* so, sockaddr** nam) {
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  int error = 0;
  // Only a detached socket is an error. If the peer left before the accept, the address is still
  // built, with port 0.
  if (pcb == nullptr)
    error = ECONNABORTED;
  else
    make_address(nam, pcb->peer != nullptr ? pcb->peer->port : 0);
  mtx_unlock(&tsp_mtx);
  return error;
}

int tsp_disconnect(socket* so) {
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  // Remaining data goes over before the peer's receive side is shut, so the peer can read it ahead
  // of end-of-file.
  if (pcb != nullptr && pcb->peer != nullptr) {
    transfer(pcb);
    socantrcvmore(pcb->peer->so);
  }
  // With hold on, the link to the peer stays in place for tsp_finish_close to cut; otherwise both
  // ends are disconnected now.
  if (pcb != nullptr && pcb->hold_close) {
    soisdisconnecting(so);
  } else {
    if (pcb != nullptr) drop_connection(pcb);
    soisdisconnected(so);
  }
  mtx_unlock(&tsp_mtx);
  return 0;
}

int tsp_rcvd(socket* so, int) {
  g_counters.rcvd_calls++;
  // Counted so that tests can check whether the socket layer calls in with the receive buffer's
  // mutex held.
  if (mtx_owned(SOCKBUF_MTX(&so->so_rcv))) g_counters.rcvd_with_rcv_mutex++;
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  // The read made room here, so the data is pulled from the peer's send buffer. transfer accepts a
  // null peer.
  if (pcb != nullptr) transfer(pcb->peer);
  mtx_unlock(&tsp_mtx);
  return 0;
}

int tsp_rcvoob(socket* so, mbuf* m, int flags) {
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  int error = 0;
  if (pcb == nullptr || !pcb->has_oob) {
    error = EINVAL;
  } else {
    *mtod(m, char*) = pcb->oob;
    m->m_len = 1;
    // A peek leaves the byte for a later read; after a normal read, the next one gets EINVAL until
    // new urgent data arrives.
    if ((flags & MSG_PEEK) == 0) pcb->has_oob = false;
  }
  mtx_unlock(&tsp_mtx);
  return error;
}

int tsp_send(socket* so, int flags, mbuf* m, sockaddr*, mbuf* control, call_context*) {
  // Control data is discarded. The request owns both chains: the data is freed on an error and
  // otherwise handed to the send buffer.
  m_freem(control);
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  if (pcb == nullptr || pcb->peer == nullptr) {
    mtx_unlock(&tsp_mtx);
    m_freem(m);
    return ENOTCONN;
  }
  bool urgent = (flags & PRUS_OOB) != 0;
  char oob = 0;
  if (urgent) {
    // The last byte is the urgent one; it travels beside the stream.
    int len = m_length(m, nullptr);
    if (len > 0) {
      // Sending "abc" as urgent keeps 'c' aside and leaves "ab" for the stream.
      m_copydata(m, len - 1, 1, &oob);
      m_adj(m, -1);
    }
  }
  sbappendstream(&so->so_snd, m);
  // Set before the transfer, so that end-of-file can arrive together with the last bytes.
  if (flags & PRUS_EOF) pcb->fin_pending = true;
  transfer(pcb);
  if (urgent) {
    socket* to = pcb->peer->so;
    SOCKBUF_LOCK(&so->so_snd);
    uint32_t in_flight = so->so_snd.sb_cc;
    SOCKBUF_UNLOCK(&so->so_snd);
    SOCKBUF_LOCK(&to->so_rcv);
    // The mark counts the bytes to read before the urgent position: those the peer already holds
    // plus those still queued here. "abc" sent to an empty reader gives 2; a lone urgent byte
    // gives 0, and the reader is at the mark at once.
    to->so_oobmark = to->so_rcv.sb_cc + in_flight;
    if (to->so_oobmark == 0) to->so_rcv.sb_state |= SBS_RCVATMARK;
    pcb->peer->has_oob = true;
    pcb->peer->oob = oob;
    sorwakeup_locked(to);
    sohasoutofband(to);
  }
  mtx_unlock(&tsp_mtx);
  return 0;
}

int tsp_shutdown(socket* so) {
  socantsendmore(so);
  mtx_lock(&tsp_mtx);
  if (tsp_pcb* pcb = pcb_of(so); pcb != nullptr) {
    // If data is still queued, the flag stays set and a later transfer, started by the peer's
    // reads, delivers end-of-file.
    pcb->fin_pending = true;
    transfer(pcb);
  }
  mtx_unlock(&tsp_mtx);
  return 0;
}

int tsp_sockaddr(socket* so, sockaddr** nam) {
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  make_address(nam, pcb != nullptr ? pcb->port : 0);
  mtx_unlock(&tsp_mtx);
  return 0;
}

int tsp_peeraddr(socket* so, sockaddr** nam) {
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  make_address(nam, pcb != nullptr && pcb->peer != nullptr ? pcb->peer->port : 0);
  mtx_unlock(&tsp_mtx);
  return 0;
}

// Records the call before judging it, so refused options are counted too. Socket-level options
// succeed and have no effect here.
int tsp_ctloutput(socket*, sockopt* sopt) {
  g_counters.ctloutput_calls++;
  g_counters.last_ctloutput_name = sopt->sopt_name;
  return sopt->sopt_level == SOL_SOCKET ? 0 : ENOPROTOOPT;
}

// The initializer is positional: each handler must stand in the slot of its request in pr_usrreqs.
pr_usrreqs tsp_usrreqs = {
    tsp_abort,   tsp_accept,  tsp_attach,  tsp_bind,     tsp_connect,  nullptr,      nullptr,
    tsp_detach,  tsp_disconnect, tsp_listen, tsp_peeraddr, tsp_rcvd,   tsp_rcvoob,   tsp_send,
    nullptr,     tsp_shutdown, tsp_sockaddr, nullptr,     nullptr,      nullptr,      nullptr,
};

}  // namespace

void tsp_install() {
  static std::once_flag once;
  std::call_once(once, [] {
    start_kernel_runtime();
    ovtcpip_dom_mtx_init();
    ovtcpip_accept_mtx_init();
    ovtcpip_accept_filter_mtx_init();
    ovtcpip_kq_global_init();
    ovtcpip_knlist_lock_init();
    ovtcpip_filterops_lock_init();
    ovtcpip_filelistinit();
    ovtcpip_domaininit();
    mtx_init(&tsp_mtx, "tsp", nullptr, MTX_DEF);
    // The lookup needs the domains registered by ovtcpip_domaininit. The entry is changed in
    // place, and protosw_init runs after the swap so that it works on the new request table.
    protosw* pr = pffindproto(AF_INET6, 6, SOCK_STREAM);
    pr->pr_usrreqs = &tsp_usrreqs;
    pr->pr_ctloutput = tsp_ctloutput;
    protosw_init(pr);
  });
}

tsp_settings& tsp_config() { return g_settings; }
void tsp_reset_config() { g_settings = tsp_settings{}; }

sockaddr_storage tsp_addr(uint16_t port) {
  sockaddr_storage ss{};
  ss.ss_len = 28;
  ss.ss_family = AF_INET6;
  // Writes the port in the form that bind and connect decode: 8080 becomes 0x1F, 0x90.
  ss.ss_pad[0] = static_cast<char>(port >> 8);
  ss.ss_pad[1] = static_cast<char>(port & 0xff);
  return ss;
}

void tsp_complete(socket* so) {
  mtx_lock(&tsp_mtx);
  tsp_pcb* pcb = pcb_of(so);
  if (pcb != nullptr && pcb->peer != nullptr) soisconnected(pcb->peer->so);
  soisconnected(so);
  mtx_unlock(&tsp_mtx);
}

void tsp_hold_close(socket* so, bool hold) {
  mtx_lock(&tsp_mtx);
  if (tsp_pcb* pcb = pcb_of(so); pcb != nullptr) pcb->hold_close = hold;
  mtx_unlock(&tsp_mtx);
}

void tsp_finish_close(socket* so) {
  mtx_lock(&tsp_mtx);
  if (tsp_pcb* pcb = pcb_of(so); pcb != nullptr) drop_connection(pcb);
  mtx_unlock(&tsp_mtx);
  soisdisconnected(so);
}

void tsp_peer_reset(socket* so) {
  mtx_lock(&tsp_mtx);
  if (tsp_pcb* pcb = pcb_of(so); pcb != nullptr) drop_connection(pcb);
  mtx_unlock(&tsp_mtx);
  SOCK_LOCK(so);
  // Set before the disconnect wakes sleeping threads, so that they find ECONNRESET. The peer gets
  // no error, only the disconnection.
  so->so_error = ECONNRESET;
  SOCK_UNLOCK(so);
  soisdisconnected(so);
}

tsp_counters& tsp_stats() { return g_counters; }

std::vector<uint64_t> tsp_aborted() {
  mtx_lock(&tsp_mtx);
  // Copied under the mutex, so the caller can walk the result while further aborts are recorded.
  std::vector<uint64_t> out = g_aborted;
  mtx_unlock(&tsp_mtx);
  return out;
}

void tsp_clear_aborted() {
  mtx_lock(&tsp_mtx);
  g_aborted.clear();
  mtx_unlock(&tsp_mtx);
}

}  // namespace ovtcpip_test
