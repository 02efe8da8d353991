// TCP reassembly: out-of-order segments wait in their connection's queue,
// in ascending sequence order and without overlaps, until the hole in front
// of them is filled.
//
// Runs on the IPv6 input thread with the PCB lock held; delivery takes the
// receive buffer's lock. The global entry count is shared by every
// connection and read by the input path without the PCB locks, hence atomic.

#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/vm/uma.h"

namespace ovtcpip {

int tcp_reass_maxseg = 0;
std::atomic<int> tcp_reass_qsize{0};
std::atomic<int> tcp_reass_overflows{0};

namespace {

// Most entries one connection may hold: one connection cannot take the
// whole zone from the others.
constexpr int tcp_reass_maxqlen = 128;

uma_zone_t tcp_reass_zone = nullptr;

void free_entry(tcpcb* tp, tseg_qent* q) {
  LIST_REMOVE(q, tqe_q);
  m_freem(q->tqe_m);
  uma_zfree(tcp_reass_zone, q);
  tp->t_segqlen--;
  tcp_reass_qsize.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void tcp_reass_init() {
  tcp_reass_maxseg = 2048;
  if (tcp_reass_zone != nullptr) return;
  tcp_reass_zone =
      uma_zcreate("tcpreass", sizeof(tseg_qent), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  uma_zone_set_max(tcp_reass_zone, tcp_reass_maxseg);
}

int tcp_reass(tcpcb* tp, tcphdr* th, int* tlenp, mbuf* m) {
  INP_LOCK_ASSERT(tp->t_inpcb);
  socket* so = tp->t_inpcb->socket;

  if (th != nullptr) {
    // The segment that fills the hole at rcv_nxt always gets in: refusing it
    // would stall the connection with everything behind it queued.
    if (th->th_seq != tp->rcv_nxt &&
        (tcp_reass_qsize.load(std::memory_order_relaxed) + 1 >= tcp_reass_maxseg ||
         tp->t_segqlen >= tcp_reass_maxqlen)) {
      tcp_reass_overflows.fetch_add(1, std::memory_order_relaxed);
      TCPSTAT_INC(tcps_rcvmemdrop);
      TCPSTAT_INC(tcps_reass_overflow);
      m_freem(m);
      *tlenp = 0;
      return 0;
    }
    auto* te = static_cast<tseg_qent*>(
        tcp_reass_zone != nullptr ? uma_zalloc(tcp_reass_zone, M_NOWAIT) : nullptr);
    if (te == nullptr) {
      TCPSTAT_INC(tcps_rcvmemdrop);
      m_freem(m);
      *tlenp = 0;
      return 0;
    }
    tp->t_segqlen++;
    tcp_reass_qsize.fetch_add(1, std::memory_order_relaxed);

    // p: the last entry that starts at or before the segment.
    tseg_qent* p = nullptr;
    tseg_qent* q;
    LIST_FOREACH(q, &tp->t_segq, tqe_q) {
      if (SEQ_GT(q->tqe_th->th_seq, th->th_seq)) break;
      p = q;
    }

    bool duplicate = false;
    if (p != nullptr) {
      int i = static_cast<int>(p->tqe_th->th_seq + static_cast<uint32_t>(p->tqe_len) - th->th_seq);
      if (i > 0) {
        if (i >= *tlenp) {
          TCPSTAT_INC(tcps_rcvduppack);
          TCPSTAT_ADD(tcps_rcvdupbyte, *tlenp);
          m_freem(m);
          uma_zfree(tcp_reass_zone, te);
          tp->t_segqlen--;
          tcp_reass_qsize.fetch_sub(1, std::memory_order_relaxed);
          duplicate = true;
        } else {
          m_adj(m, i);
          *tlenp -= i;
          th->th_seq += static_cast<uint32_t>(i);
        }
      }
    }

    if (!duplicate) {
      TCPSTAT_INC(tcps_rcvoopack);
      TCPSTAT_ADD(tcps_rcvoobyte, *tlenp);
      // Trim or remove the entries the segment's end overlaps.
      while (q != nullptr) {
        int i = static_cast<int>(th->th_seq + static_cast<uint32_t>(*tlenp) - q->tqe_th->th_seq);
        if (i <= 0) break;
        if (i < q->tqe_len) {
          q->tqe_th->th_seq += static_cast<uint32_t>(i);
          q->tqe_len -= i;
          m_adj(q->tqe_m, i);
          break;
        }
        tseg_qent* nq = LIST_NEXT(q, tqe_q);
        free_entry(tp, q);
        q = nq;
      }
      te->tqe_m = m;
      te->tqe_th = th;
      te->tqe_len = *tlenp;
      if (p == nullptr) {
        LIST_INSERT_HEAD(&tp->t_segq, te, tqe_q);
      } else {
        LIST_INSERT_AFTER(p, te, tqe_q);
      }
    }
  }

  // Delivery of what has become contiguous.
  if (!TCPS_HAVEESTABLISHED(tp->t_state)) return 0;
  tseg_qent* q = LIST_FIRST(&tp->t_segq);
  if (q == nullptr || q->tqe_th->th_seq != tp->rcv_nxt) return 0;
  int flags = 0;
  SOCKBUF_LOCK(&so->so_rcv);
  do {
    tp->rcv_nxt += static_cast<uint32_t>(q->tqe_len);
    flags = q->tqe_th->th_flags & TH_FIN;
    tseg_qent* nq = LIST_NEXT(q, tqe_q);
    LIST_REMOVE(q, tqe_q);
    if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
      m_freem(q->tqe_m);
    } else {
      sbappendstream_locked(&so->so_rcv, q->tqe_m);
    }
    uma_zfree(tcp_reass_zone, q);
    tp->t_segqlen--;
    tcp_reass_qsize.fetch_sub(1, std::memory_order_relaxed);
    q = nq;
  } while (q != nullptr && q->tqe_th->th_seq == tp->rcv_nxt);
  sorwakeup_locked(so);
  return flags;
}

}  // namespace ovtcpip
