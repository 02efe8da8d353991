// Selective acknowledgement (RFC 2018): the receiver's report of
// out-of-order blocks and the sender's scoreboard of holes. The mode is off
// (tcp_do_sack 0) and the hole zone has no capacity, so in this system the
// scoreboard stays empty; freeing and clearing are still called everywhere.

#include <cstring>

#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/sys/socketvar.h"

namespace ovtcpip {

// Turns incoming out-of-order ranges into at most MAX_SACK_BLKS blocks to report, and turns a
// peer's reported blocks into a list of holes still to resend. Both halves keep their state in the
// tcpcb; only the hole count is global, and tcp_free_sackholes lowers it too. tcp_sack_doack
// builds and trims the holes, tcp_sack_output picks the next one to resend, and tcp_sack_adjust
// moves snd_nxt past data the peer holds. Holes stay in ascending order, with rxmit marking how
// far each has been resent.
std::atomic<int> tcp_sack_globalholes{0};

namespace {

constexpr int kMaxHolesPerConn = 512;
constexpr int kMaxHolesGlobal = 65536;

// Returns null with the list unchanged when a cap is reached or allocation fails. A null after
// appends at the tail, so such a hole must lie above the existing ones.
sackhole* hole_insert(tcpcb* tp, tcp_seq start, tcp_seq end, sackhole* after) {
  if (tp->snd_numholes >= kMaxHolesPerConn ||
      tcp_sack_globalholes.load(std::memory_order_relaxed) >= kMaxHolesGlobal) {
    TCPSTAT_INC(tcps_sack_sboverflow);
    return nullptr;
  }
  sackhole* h = tcp_sackhole_alloc();
  if (h == nullptr) return nullptr;
  h->start = start;
  h->end = end;
  h->rxmit = start;
  tp->snd_numholes++;
  tcp_sack_globalholes.fetch_add(1, std::memory_order_relaxed);
  if (after != nullptr)
    TAILQ_INSERT_AFTER(&tp->snd_holes, after, h, scblink);
  else
    TAILQ_INSERT_TAIL(&tp->snd_holes, h, scblink);
  if (tp->sackhint.nexthole == nullptr) tp->sackhint.nexthole = h;
  return h;
}

void hole_remove(tcpcb* tp, sackhole* h) {
  // The hint must move on before the hole is freed, or it would point at released memory.
  if (tp->sackhint.nexthole == h) tp->sackhint.nexthole = TAILQ_NEXT(h, scblink);
  TAILQ_REMOVE(&tp->snd_holes, h, scblink);
  tcp_sackhole_free(h);
  tp->snd_numholes--;
  tcp_sack_globalholes.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

// Blocks that overlap or touch the new range are merged into it: 200-300 arriving beside 300-400
// gives 200-400. The merged block goes first, and blocks starting at or below rcv_nxt are dropped.
void tcp_update_sack_list(tcpcb* tp, tcp_seq start, tcp_seq end) {
  sackblk head{start, end};
  sackblk saved[MAX_SACK_BLKS];
  int n = 0;
  for (int i = 0; i < tp->rcv_numsacks; i++) {
    sackblk b = tp->sackblks[i];
    if (SEQ_GEQ(b.start, b.end) || SEQ_LEQ(b.start, tp->rcv_nxt)) continue;
    if (SEQ_LEQ(head.start, b.end) && SEQ_GEQ(head.end, b.start)) {
      if (SEQ_GT(head.start, b.start)) head.start = b.start;
      if (SEQ_LT(head.end, b.end)) head.end = b.end;
    } else {
      saved[n++] = b;
    }
  }
  int num = 0;
  if (SEQ_GT(head.start, tp->rcv_nxt)) {
    tp->sackblks[num++] = head;
    if (n == MAX_SACK_BLKS) n--;
  }
  for (int i = 0; i < n && num < MAX_SACK_BLKS; i++) tp->sackblks[num++] = saved[i];
  for (int i = num; i < MAX_SACK_BLKS; i++) tp->sackblks[i] = sackblk{0, 0};
  tp->rcv_numsacks = num;
}

// tcp_drain calls this after freeing the reassembly queue, as the blocks would otherwise report
// data no longer held.
void tcp_clean_sackreport(tcpcb* tp) {
  tp->rcv_numsacks = 0;
  for (sackblk& b : tp->sackblks) b = sackblk{0, 0};
}

void tcp_sack_doack(tcpcb* tp, tcpopt* to, tcp_seq th_ack) {
  sackblk blocks[TCP_MAX_SACK + 1];
  int num = 0;
  // The cumulative ACK joins as a block of its own, so the loop below also clears the holes it
  // covers.
  if (SEQ_LT(tp->snd_una, th_ack) && !TAILQ_EMPTY(&tp->snd_holes))
    blocks[num++] = sackblk{tp->snd_una, th_ack};
  for (int i = 0; i < to->to_nsacks && num <= TCP_MAX_SACK; i++) {
    uint32_t s;
    uint32_t e;
    std::memcpy(&s, to->to_sacks + i * TCPOLEN_SACK, 4);
    std::memcpy(&e, to->to_sacks + i * TCPOLEN_SACK + 4, 4);
    sackblk b{ntohl(s), ntohl(e)};
    if (SEQ_GT(b.end, b.start) && SEQ_GT(b.start, tp->snd_una) && SEQ_GT(b.start, th_ack) &&
        SEQ_LEQ(b.end, tp->snd_max))
      blocks[num++] = b;
  }
  if (num == 0) return;
  TCPSTAT_ADD(tcps_sack_rcv_blocks, num);
  for (int i = 1; i < num; i++) {  // insertion sort by end
    sackblk b = blocks[i];
    int j = i - 1;
    while (j >= 0 && SEQ_GT(blocks[j].end, b.end)) {
      blocks[j + 1] = blocks[j];
      j--;
    }
    blocks[j + 1] = b;
  }
  if (TAILQ_EMPTY(&tp->snd_holes)) tp->snd_fack = SEQ_MAX(tp->snd_una, th_ack);
  int cur = num - 1;
  // Data beyond snd_fack was sacked, so the gap is a new hole: with snd_fack 1000, block 2000-3000
  // adds hole 1000-2000 and moves snd_fack to 3000.
  if (SEQ_GT(blocks[cur].start, tp->snd_fack)) {
    if (hole_insert(tp, tp->snd_fack, blocks[cur].start, nullptr) == nullptr) return;
    tp->snd_fack = blocks[cur].end;
    cur--;
  } else if (SEQ_GT(blocks[cur].end, tp->snd_fack)) {
    tp->snd_fack = blocks[cur].end;
  }
  sackhole* h = TAILQ_LAST(&tp->snd_holes, sackhole_head);
  while (cur >= 0 && h != nullptr) {
    sackblk& b = blocks[cur];
    if (SEQ_GEQ(b.start, h->end)) {
      cur--;
      continue;
    }
    if (SEQ_LEQ(b.end, h->start)) {
      h = TAILQ_PREV(h, sackhole_head, scblink);
      continue;
    }
    // The hole's resent bytes leave the total here and are added back once its bounds are final.
    tp->sackhint.sack_bytes_rexmit -= static_cast<int>(h->rxmit - h->start);
    sackhole* prev = TAILQ_PREV(h, sackhole_head, scblink);
    sackhole* cur_hole = h;
    if (SEQ_LEQ(b.start, h->start)) {
      if (SEQ_GEQ(b.end, h->end)) {
        hole_remove(tp, h);
        cur_hole = nullptr;
      } else {
        h->start = b.end;
        h->rxmit = SEQ_MAX(h->rxmit, h->start);
      }
    } else if (SEQ_GEQ(b.end, h->end)) {
      h->end = b.start;
      h->rxmit = SEQ_MIN(h->rxmit, h->end);
    } else {
      // The block lies inside the hole and splits it: 1500-1800 in 1000-2000 leaves 1000-1500 and
      // 1800-2000.
      sackhole* up = hole_insert(tp, b.end, h->end, h);
      if (up != nullptr && SEQ_GT(h->rxmit, up->rxmit)) {
        up->rxmit = h->rxmit;
        tp->sackhint.sack_bytes_rexmit += static_cast<int>(up->rxmit - up->start);
      }
      h->end = b.start;
      h->rxmit = SEQ_MIN(h->rxmit, h->end);
    }
    if (cur_hole != nullptr)
      tp->sackhint.sack_bytes_rexmit += static_cast<int>(cur_hole->rxmit - cur_hole->start);
    // A block reaching down to the hole's start may cover lower holes too, so it is kept and the
    // hole changes; otherwise the block is used up.
    if (cur_hole != nullptr && SEQ_LEQ(b.start, cur_hole->start))
      h = prev;
    else if (cur_hole == nullptr)
      h = prev;
    else
      cur--;
  }
}

// Finds the lowest hole with bytes not yet resent, or null. The walk continues past it because the
// byte total must cover every hole.
sackhole* tcp_sack_output(tcpcb* tp, int* sack_bytes_rexmt) {
  int bytes = 0;
  sackhole* found = nullptr;
  sackhole* h;
  TAILQ_FOREACH(h, &tp->snd_holes, scblink) {
    bytes += static_cast<int>(h->rxmit - h->start);
    if (SEQ_LT(h->rxmit, h->end) && found == nullptr) {
      if (SEQ_GEQ(h->rxmit, tp->snd_una)) found = h;
    }
  }
  tp->sackhint.nexthole = found;
  if (bytes != tp->sackhint.sack_bytes_rexmit) tp->sackhint.sack_bytes_rexmit = bytes;
  *sack_bytes_rexmt = bytes;
  return found;
}

// With holes 1000-1500 and 1800-2000 and snd_fack 3000, snd_nxt 1500 becomes 1800 and 2000 becomes
// 3000; inside a hole it stays.
void tcp_sack_adjust(tcpcb* tp) {
  if (TAILQ_EMPTY(&tp->snd_holes) || SEQ_GEQ(tp->snd_nxt, tp->snd_fack)) return;
  sackhole* h;
  TAILQ_FOREACH(h, &tp->snd_holes, scblink) {
    sackhole* next = TAILQ_NEXT(h, scblink);
    if (next == nullptr) break;
    if (SEQ_GEQ(tp->snd_nxt, h->end) && SEQ_LT(tp->snd_nxt, next->start)) {
      tp->snd_nxt = next->start;
      return;
    }
  }
  sackhole* last = TAILQ_LAST(&tp->snd_holes, sackhole_head);
  if (SEQ_GEQ(tp->snd_nxt, last->end)) tp->snd_nxt = tp->snd_fack;
}

void tcp_sack_partialack(tcpcb* tp, tcphdr* th) {
  callout_stop(tp->tt_rexmt);
  tp->t_rtttime = 0;
  // snd_una must still hold its old value here. With 1000-byte segments, an ACK advancing 3000
  // allows two more segments, a smaller one allows one.
  int n = (th->th_ack - tp->snd_una) >= 3 * tp->t_maxseg ? 2 : 1;
  uint32_t cwnd = static_cast<uint32_t>(tp->sackhint.sack_bytes_rexmit) +
                  (tp->snd_nxt - tp->sack_newdata) + static_cast<uint32_t>(n) * tp->t_maxseg;
  if (cwnd > tp->snd_ssthresh) cwnd = tp->snd_ssthresh;
  tp->snd_cwnd = cwnd;
  tp->t_flags |= TF_ACKNOW;
  (void)tcp_output(tp);
}

}  // namespace ovtcpip
