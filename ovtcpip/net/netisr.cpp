// Input queues. The tunnel's reader thread queues (netisr_dispatch); each
// registered queue's own thread takes the packets off one at a time and runs
// the protocol's input routine on them. A queue registered for it has bare
// TCP acknowledgements, and every TCP segment of a dispatcher that holds its
// dispatches, handled at once on the dispatching thread while nothing of the
// queue waits or is being handled, so that none passes earlier packets.
//
// Each queue's ifq_mtx is held only to append or take a packet, never while
// a handler runs. A queue's thread marks its runs of packets for the tunnel
// (ovtcpip_qn_output_hold and the release it returns), which may then send
// the answers of a run together, and holds its sockets' receive wake-ups for
// the run (sorwakeup_hold), so that a reader wakes once for the run's data.

#include "ovtcpip/net/netisr.h"

#include <algorithm>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/sys/condvar.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

netisr netisrs[NETISR_MAX];
isrstat_counts isrstat;

namespace {

packet_queue* entry_queue(netisr* ni) {
  return std::atomic_ref<packet_queue*>(ni->ni_queue).load(std::memory_order_acquire);
}

// Takes the head packet, or null when the queue is empty; the queue's thread
// counts as busy from a packet taken until it finds the queue empty.
mbuf* queue_take(netisr* ni, packet_queue* q) {
  mtx_lock(&q->ifq_mtx);
  mbuf* m = q->ifq_head;
  if (m != nullptr) {
    q->ifq_head = m->m_nextpkt;
    if (q->ifq_head == nullptr) q->ifq_tail = nullptr;
    m->m_nextpkt = nullptr;
    q->ifq_len--;
  }
  ni->ni_busy = m != nullptr;
  mtx_unlock(&q->ifq_mtx);
  return m;
}

bool queue_idle(netisr* ni, packet_queue* q) {
  mtx_lock(&q->ifq_mtx);
  const bool idle = q->ifq_head == nullptr && !ni->ni_busy;
  mtx_unlock(&q->ifq_mtx);
  return idle;
}

// Packets handled in a row while the tunnel holds what the stack sends in
// answer, and packets a holding dispatcher queues before it wakes the
// queue's thread: enough that a received batch is taken, and answered, at
// one wake-up, few enough that the sender is not kept waiting.
constexpr int kHeldRun = 16;

void netisr_processqueue(netisr* ni) {
  packet_queue* q = entry_queue(ni);
  int run = 0;
  qn_output_mark* release = nullptr;
  const auto end_run = [&] {
    sorwakeup_release();
    if (release != nullptr) release();
    run = 0;
  };
  for (mbuf* m = queue_take(ni, q); m != nullptr; m = queue_take(ni, q)) {
    if (run == 0) {
      release = ovtcpip_qn_output_hold();
      sorwakeup_hold();
    }
    ni->ni_handler(m);
    // A handler that returns holding a stack lock would stall every later
    // packet of every queue that needs it.
    mtx_assert_none_held();
    if (++run == kHeldRun) end_run();
  }
  if (run > 0) end_run();
}

// One per registered queue, for the life of the process.
void* netisr_thread(void* arg) {
  auto* ni = static_cast<netisr*>(arg);
  for (;;) {
    packet_queue* q = entry_queue(ni);
    if (q == nullptr) break;
    mtx_lock(&q->ifq_mtx);
    // The emptiness test and the wait are under the same lock as the
    // append and its signal, so no wake-up is lost.
    while (q->ifq_head == nullptr) cv_wait(&q->ifq_cv, &q->ifq_mtx);
    mtx_unlock(&q->ifq_mtx);
    netisr_processqueue(ni);
  }
  return nullptr;
}

}  // namespace

void netisr_register(int num, netisr_t* handler, packet_queue* inq, int flags) {
  if (num < 0 || num >= NETISR_MAX || handler == nullptr || inq == nullptr) return;
  netisr* ni = &netisrs[num];
  if (entry_queue(ni) != nullptr) return;
  mtx_init(&inq->ifq_mtx, "netisr queue", nullptr, MTX_DEF);
  cv_init(&inq->ifq_cv, "netisr wake");
  inq->ifq_head = inq->ifq_tail = nullptr;
  inq->ifq_len = 0;
  ni->ni_handler = handler;
  // Giant-free running is kept only while debug_mpsafenet is set (always,
  // in this system).
  ni->ni_flags = debug_mpsafenet != 0 ? flags : flags & ~NETISR_MPSAFE;
  std::atomic_ref<packet_queue*>(ni->ni_queue).store(inq, std::memory_order_release);
  ni->ni_thread = boost_thread_start(netisr_thread, ni);
}

namespace {

// Appends m to ifq: how many packets wait now (1: m ended the queue's
// emptiness), or 0 when it was dropped (freed, ifq_drops counted).
int queue_append(packet_queue* ifq, mbuf* m) {
  mtx_lock(&ifq->ifq_mtx);
  if (ifq->ifq_len >= ifq->ifq_maxlen) {
    std::atomic_ref<int>(ifq->ifq_drops).fetch_add(1, std::memory_order_relaxed);
    mtx_unlock(&ifq->ifq_mtx);
    m_freem(m);
    return 0;
  }
  m->m_nextpkt = nullptr;
  if (ifq->ifq_tail == nullptr)
    ifq->ifq_head = m;
  else
    ifq->ifq_tail->m_nextpkt = m;
  ifq->ifq_tail = m;
  const int queued = ++ifq->ifq_len;
  mtx_unlock(&ifq->ifq_mtx);
  return queued;
}

// The queue's thread sleeps only on an empty queue and takes packets until
// it is empty again, so only the packet that ends the emptiness wakes it.
// Signalled after the unlock, so that it does not wake only to block on the
// lock still held here. A thread that holds its dispatches (a receive pass
// handing on a batch of packets) owes that wake-up until it releases or a
// run's worth of packets waits: the queue's thread then wakes once for the
// batch instead of once for each packet it would have found alone.
void wake(packet_queue* q) {
  if_counter_add(isrstat.isrs_swi_count, 1);
  cv_signal(&q->ifq_cv);
}

thread_local int dispatch_held = 0;
thread_local uint32_t wake_owed = 0;  // a bit per queue number

void wake_after_append(int num, packet_queue* q, int queued) {
  const bool was_empty = queued == 1;
  const uint32_t bit = uint32_t{1} << num;
  if (dispatch_held > 0) {
    if (was_empty) wake_owed |= bit;
    if ((wake_owed & bit) == 0 || queued < std::min(kHeldRun, q->ifq_maxlen)) return;
    wake_owed &= ~bit;
  } else if (!was_empty) {
    return;
  }
  wake(q);
}

}  // namespace

// A holding dispatcher handles TCP segments itself: its sockets' receive
// wake-ups wait for the hold's end too, as they do for a run of the queue's
// thread.
void netisr_hold_dispatch() {
  dispatch_held++;
  sorwakeup_hold();
}

void netisr_release_dispatch() {
  if (dispatch_held == 0) return;
  sorwakeup_release();
  if (--dispatch_held > 0) return;
  for (int num = 0; wake_owed != 0; num++) {
    const uint32_t bit = uint32_t{1} << num;
    if ((wake_owed & bit) == 0) continue;
    wake_owed &= ~bit;
    if (packet_queue* q = entry_queue(&netisrs[num])) wake(q);
  }
}

int if_handoff(packet_queue* ifq, mbuf* m, ifnet* ifp, int adjust) {
  // The queue's thread may free the packet as soon as the lock is released.
  const int len = m->m_pkthdr.len;
  const int queued = queue_append(ifq, m);
  if (queued == 0) return 0;
  if (queued == 1) wake(ifq);
  if (ifp != nullptr) {
    // Output-side bookkeeping of a driver queue; the stack never passes one.
    if_counter_add(ifp->if_obytes, static_cast<unsigned long>(len + adjust));
    if (ifp->if_start != nullptr && (ifp->if_flags & IFF_OACTIVE) == 0) ifp->if_start(ifp);
  }
  return 1;
}

namespace {

// The TCP header of an IPv4 or IPv6 TCP segment laid out plainly in the
// packet's first buffer (no IPv6 extension header, no IPv4 fragment), with
// the segment's length from there; null for anything else.
const uint8_t* plain_tcp_header(const mbuf* m, int* tcp_len) {
  if (m == nullptr || m->m_len < 1) return nullptr;
  const auto* p = mtod(m, const uint8_t*);
  const int len = m->m_len;
  const auto be16 = [](const uint8_t* b) { return (b[0] << 8) | b[1]; };
  if ((p[0] >> 4) == 6) {
    if (len < 40 + 20 || p[6] != 6) return nullptr;  // an extension header: queued
    *tcp_len = be16(p + 4);
    return p + 40;
  }
  if ((p[0] >> 4) == 4) {
    const int ip_len = (p[0] & 15) * 4;
    if (ip_len < 20 || len < ip_len + 20 || p[9] != 6) return nullptr;
    if ((be16(p + 6) & 0x3fff) != 0) return nullptr;  // a fragment
    *tcp_len = be16(p + 2) - ip_len;
    return p + ip_len;
  }
  return nullptr;
}

}  // namespace

bool tcp_bare_ack(const mbuf* m) {
  int tcp_len = 0;
  const uint8_t* th = plain_tcp_header(m, &tcp_len);
  if (th == nullptr) return false;
  const int header = (th[12] >> 4) * 4;
  constexpr uint8_t kFlags = 0x3f, kAck = 0x10;  // FIN SYN RST PSH ACK URG
  return header >= 20 && tcp_len == header && (th[13] & kFlags) == kAck;
}

namespace {

// What the dispatching thread handles itself: a bare acknowledgement, whose
// work is shorter than a hand-off; and, while it holds its dispatches, any
// TCP segment: a batch handed to the queue's thread costs its wake-up, and
// the packets' cache on another core, besides the same work there.
bool handled_at_once(const mbuf* m) {
  if (tcp_bare_ack(m)) return true;
  int tcp_len = 0;
  return dispatch_held > 0 && plain_tcp_header(m, &tcp_len) != nullptr;
}

}  // namespace

void netisr_dispatch(int num, mbuf* m) {
  if_counter_add(isrstat.isrs_count, 1);
  netisr* ni = (num >= 0 && num < NETISR_MAX) ? &netisrs[num] : nullptr;
  packet_queue* q = ni != nullptr ? entry_queue(ni) : nullptr;
  if (q == nullptr) {
    if_counter_add(isrstat.isrs_drop, 1);
    m_freem(m);
    return;
  }
  // Another dispatching thread may queue right after the idle check: its
  // packets are of another flow, whose order to this one nobody promises.
  if ((ni->ni_flags & NETISR_DIRECT_TCP) != 0 && handled_at_once(m) && queue_idle(ni, q)) {
    if_counter_add(isrstat.isrs_directed, 1);
    {
      qn_output_run sent_together;
      ni->ni_handler(m);
      mtx_assert_none_held();
    }
    return;
  }
  if_counter_add(isrstat.isrs_deferred, 1);
  const int queued = queue_append(q, m);
  if (queued == 0) return;
  if_counter_add(isrstat.isrs_queued, 1);
  wake_after_append(num, q, queued);
}

}  // namespace ovtcpip
