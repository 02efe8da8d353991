/*
 * Queues outgoing packets for a writer and drops repeated TCP segments before they are sent. A
 * unit comes from the pool, is filled by the caller and joins the fifo; a TCP unit also joins one
 * of 256 hash buckets, so that copies can be found without walking the fifo. Under ctrl->lock a
 * queued TCP unit is in both lists or in neither, and queued_bytes is the sum of the frame sizes
 * in the fifo. After a cancel the taking calls yield no units until send_list_reuse empties the
 * queue.
 */
#include "unix/lib/send_list.h"

#include <cstddef>
#include <cstring>

#include "unix/lib/linklist.h"
#include "unix/lib/log.h"
#include "unix/lib/obj_pool.h"

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// The index is set once, when the pool is created, and stays through later use because units go
// back with reinit 0. It tells a unit from its copies in qn_send_list_delete_duplication.
int unit_init(int index, void* object, void*) {
  static_cast<send_unit*>(object)->index = index;
  return 0;
}

// The TCP header of a unit, or null when the unit is not a whole-enough TCP
// segment to compare (IPv4 protocol 6, IPv6 next header 6).
const uint8_t* tcp_header(const send_unit* u, int* ip_version) {
  if (u->length < 1) return nullptr;
  const uint8_t* p = u->packet;
  const int v = p[0] >> 4;
  *ip_version = v;
  if (v == 4) {
    if (u->length < 20 || p[9] != 6) return nullptr;
    const int ihl = (p[0] & 15) * 4;
    // A first byte of 0x45 means version 4 and a header of 5 * 4 = 20 bytes, so such a unit needs
    // at least 40 bytes for the fixed TCP header to be readable.
    if (ihl < 20 || u->length < ihl + 20) return nullptr;
    return p + ihl;
  }
  if (v == 6) {
    // 60 is the fixed 40-byte IPv6 header plus 20 bytes of TCP. A packet with an extension header
    // in between has another next-header value and yields null.
    if (u->length < 60 || p[6] != 6) return nullptr;
    return p + 40;
  }
  return nullptr;
}

// Removes unit (by identity) from list; 1 when found.
int remove_from(int list, const send_unit* unit) {
  const int it = qn_linklist_iterator_new(list);
  if (it < 0) return 0;
  int found = 0;
  while (qn_linklist_iterator_has_next(it)) {
    if (qn_linklist_iterator_next(it) == unit) {
      qn_linklist_iterator_remove(it);
      found = 1;
      break;
    }
  }
  qn_linklist_iterator_delete(it);
  if (!found) _qn_log("remove_from", "L09002");
  return found;
}

// A unit's frame as the writer sends it: the 4-byte header, then the packet.
int frame_bytes(const send_unit* u) { return u->length + 4; }

// Both belong to the thread, not to a list. Holds nest by count, and the owed flag does not record
// its list, so the releasing code must know which one to wake.
thread_local int wakeups_held = 0;
thread_local bool wakeup_owed = false;

// The writer waits only while the queue is empty, so only the unit that
// ends the emptiness needs to wake it; while the enqueuing thread holds
// wake-ups, that wake-up waits until a whole record is queued or the hold
// ends. Another thread's unit that fills the first record wakes the writer
// too, since the wake-up may be owed by a holder. Signalled after the lock is
// released, so that the woken writer does not at once block on the lock
// still held here.
void after_enqueue(qnc_send_list_ctrl* ctrl, bool was_empty, int queued_bytes, int added) {
  if (wakeups_held > 0) {
    if (was_empty) wakeup_owed = true;
    if (!wakeup_owed || queued_bytes < QN_RECORD_BYTES) return;
    wakeup_owed = false;
  } else if (!was_empty && (queued_bytes < QN_RECORD_BYTES || queued_bytes - added >= QN_RECORD_BYTES)) {
    // Without a hold, a unit added to a non-empty queue signals only when it crosses the record
    // size. With R for QN_RECORD_BYTES, going from R - 100 to R + 50 signals; the next 150 bytes
    // start above R and do not.
    return;
  }
  pthread_cond_signal(&ctrl->nonempty);
}

// Leaves queued_bytes and the unit's bucket entry alone; the caller must settle both under the
// same lock.
send_unit* pop_front(int list) {
  const int it = qn_linklist_iterator_new(list);
  if (it < 0) return nullptr;
  send_unit* u = nullptr;
  if (qn_linklist_iterator_has_next(it)) {
    u = static_cast<send_unit*>(qn_linklist_iterator_next(it));
    qn_linklist_iterator_remove(it);
  }
  qn_linklist_iterator_delete(it);
  return u;
}

}  // namespace

// Gives a bucket from 0 to 255, or -1 when tcp_header finds no TCP. Addresses, ports, sequence
// number and length are summed as 16-bit words, so IPv4 units that check_in_agreement matches
// share a bucket. For IPv6 the whole segment is summed as well.
int hash_calc(const send_unit* u) {
  int v = 0;
  const uint8_t* tcp = tcp_header(u, &v);
  if (tcp == nullptr) return -1;
  const uint8_t* p = u->packet;
  uint32_t sum = 0;
  if (v == 4) {
    const int ihl = (p[0] & 15) * 4;
    const uint16_t tcp_len = uint16_t(be16(p + 2) - ihl);
    sum += le16(p + 12) + le16(p + 14) + le16(p + 16) + le16(p + 18);
    sum += le16(tcp) + le16(tcp + 2);
    // Puts the length in network byte order so that it is read like the packet's own words: 1480
    // is 0x05c8, stored as 05 c8 and added as 0xc805.
    const uint8_t net_len[2] = {uint8_t(tcp_len >> 8), uint8_t(tcp_len)};
    sum += le16(net_len);
    sum += le16(tcp + 4) + le16(tcp + 6);
  } else {
    for (int i = 0; i < 8; ++i) sum += le16(p + 8 + i * 2);
    sum += le16(tcp);
    for (int i = 0; i < 8; ++i) sum += le16(p + 24 + i * 2);
    sum += le16(tcp + 2);
    sum += le16(p + 4);
    sum += le16(tcp + 4) + le16(tcp + 6);
    // The segment's words, bounded by what the unit really holds.
    int seg = be16(p + 4);
    // The length field may claim more than the unit holds; without this cap the loop would read
    // past the packet.
    if (seg > u->length - 40) seg = u->length - 40;
    int i = 0;
    for (; i + 1 < seg; i += 2) sum += le16(tcp + i);
    if (i < seg) sum += tcp[i];
  }
  // The first fold can itself carry, hence the second: 0x1ffff becomes 0x10000, then 1, and the
  // complement's low byte gives bucket 254.
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return int(~sum & 0xff);
}

// Matches on addresses, TCP length and the first 8 TCP bytes, which are the ports and the sequence
// number. Units without a readable TCP header match nothing.
int check_in_agreement(const send_unit* a, const send_unit* b) {
  int va = 0, vb = 0;
  const uint8_t* ta = tcp_header(a, &va);
  const uint8_t* tb = tcp_header(b, &vb);
  if (ta == nullptr || tb == nullptr || va != vb) return 0;
  const uint8_t* pa = a->packet;
  const uint8_t* pb = b->packet;
  if (va == 4) {
    const int la = be16(pa + 2) - (pa[0] & 15) * 4;
    const int lb = be16(pb + 2) - (pb[0] & 15) * 4;
    return std::memcmp(pa + 12, pb + 12, 8) == 0 && std::memcmp(ta, tb, 8) == 0 && la == lb;
  }
  return std::memcmp(pa + 8, pb + 8, 32) == 0 && std::memcmp(pa + 4, pb + 4, 2) == 0 &&
         std::memcmp(ta, tb, 8) == 0;
}

int qn_send_list_init(qnc_send_list_ctrl* ctrl, int units) {
  ctrl->cancel = 0;
  ctrl->queued_bytes = 0;
  ctrl->kicked = 0;
  if (qn_linklist_init() != 0) return -1;
  ctrl->pool = qn_obj_pool_new(sizeof(send_unit), units, unit_init, nullptr);
  if (ctrl->pool < 0) return -1;
  ctrl->fifo = qn_linklist_new();
  if (ctrl->fifo < 0) {
    qn_obj_pool_delete(ctrl->pool);
    return -1;
  }
  for (int i = 0; i < 256; ++i) {
    ctrl->buckets[i] = qn_linklist_new();
    if (ctrl->buckets[i] < 0) {
      // Only buckets 0 to i - 1 exist at this point. The lock and condition are initialised last,
      // so a failed call has none to destroy.
      for (int j = 0; j < i; ++j) qn_linklist_delete(ctrl->buckets[j]);
      qn_linklist_delete(ctrl->fifo);
      qn_obj_pool_delete(ctrl->pool);
      return -1;
    }
  }
  pthread_mutex_init(&ctrl->lock, nullptr);
  pthread_cond_init(&ctrl->nonempty, nullptr);
  return 0;
}

// Does not block: null means that every unit is out. The fields of the previous use are reset
// here, not on return.
send_unit* qn_send_list_pool_get(qnc_send_list_ctrl* ctrl) {
  auto* u = static_cast<send_unit*>(qn_obj_pool_get(ctrl->pool, 0));
  if (u == nullptr) return nullptr;
  u->pool = ctrl->pool;
  u->duplicate = 0;
  u->length = 0;
  u->bucket = -1;
  return u;
}

void qn_send_list_pool_back(qnc_send_list_ctrl* ctrl, send_unit* unit) {
  qn_obj_pool_back(ctrl->pool, unit, 0);
}

// On -1 the unit is in no list and still belongs to the caller. Packets that are not TCP are
// refused here and go through qn_send_list_enqueue_other.
int qn_send_list_enqueue_tail(qnc_send_list_ctrl* ctrl, send_unit* unit) {
  // The one hash pass over the segment: dequeue and the duplicate search
  // use the bucket kept in the unit.
  const int h = hash_calc(unit);
  if (h < 0) {
    _qn_log(__func__, "L09004");
    return -1;
  }
  unit->bucket = h;
  pthread_mutex_lock(&ctrl->lock);
  const bool was_empty = qn_linklist_size(ctrl->fifo) == 0;
  int rc = -1;
  if (qn_linklist_add_tail(ctrl->fifo, unit, 1) < 0) {
    _qn_log(__func__, "L09003");
  } else if (qn_linklist_add_tail(ctrl->buckets[h], unit, 1) < 0) {
    // Undoes the first add, so that the unit is not left in the fifo without its bucket entry.
    remove_from(ctrl->fifo, unit);
    _qn_log(__func__, "L09004");
  } else {
    rc = 0;
    ctrl->queued_bytes += frame_bytes(unit);
  }
  const int queued = ctrl->queued_bytes;
  pthread_mutex_unlock(&ctrl->lock);
  if (rc == 0) after_enqueue(ctrl, was_empty, queued, frame_bytes(unit));
  return rc;
}

int qn_send_list_enqueue_other(qnc_send_list_ctrl* ctrl, send_unit* unit) {
  // Keeps the unit out of the buckets, so it is not dropped as a copy while queued.
  unit->bucket = -1;
  pthread_mutex_lock(&ctrl->lock);
  const bool was_empty = qn_linklist_size(ctrl->fifo) == 0;
  const int rc = qn_linklist_add_tail(ctrl->fifo, unit, 1) < 0 ? -1 : 0;
  if (rc == 0) ctrl->queued_bytes += frame_bytes(unit);
  const int queued = ctrl->queued_bytes;
  pthread_mutex_unlock(&ctrl->lock);
  if (rc == 0) after_enqueue(ctrl, was_empty, queued, frame_bytes(unit));
  return rc;
}

send_unit* qn_send_list_dequeue(qnc_send_list_ctrl* ctrl) {
  pthread_mutex_lock(&ctrl->lock);
  // Waits once, not in a loop, so null can also mean a wake-up with nothing queued; the caller
  // must be ready to call again.
  if (qn_linklist_size(ctrl->fifo) == 0 && !ctrl->cancel) pthread_cond_wait(&ctrl->nonempty, &ctrl->lock);
  send_unit* u = nullptr;
  if (!ctrl->cancel) {
    u = pop_front(ctrl->fifo);
    if (u != nullptr) ctrl->queued_bytes -= frame_bytes(u);
    if (u != nullptr && u->bucket >= 0) remove_from(ctrl->buckets[u->bucket], u);
  }
  pthread_mutex_unlock(&ctrl->lock);
  return u;
}

void qn_send_list_wait(qnc_send_list_ctrl* ctrl) {
  pthread_mutex_lock(&ctrl->lock);
  // kicked remembers a kick that came while nobody was waiting, so it is not lost; one wait uses
  // it up.
  if (qn_linklist_size(ctrl->fifo) == 0 && !ctrl->cancel && !ctrl->kicked)
    pthread_cond_wait(&ctrl->nonempty, &ctrl->lock);
  ctrl->kicked = 0;
  pthread_mutex_unlock(&ctrl->lock);
}

void qn_send_list_kick(qnc_send_list_ctrl* ctrl) {
  pthread_mutex_lock(&ctrl->lock);
  ctrl->kicked = 1;
  pthread_mutex_unlock(&ctrl->lock);
  pthread_cond_signal(&ctrl->nonempty);
}

namespace {

// The caller holds ctrl->lock and provides room for max_units pointers. The units stored in out
// leave the queue and become the caller's to give back.
int take_locked(qnc_send_list_ctrl* ctrl, send_unit** out, int max_units, int max_bytes) {
  int n = 0, bytes = 0;
  while (!ctrl->cancel && n < max_units) {
    const int it = qn_linklist_iterator_new(ctrl->fifo);
    if (it < 0) break;
    send_unit* u = nullptr;
    if (qn_linklist_iterator_has_next(it)) u = static_cast<send_unit*>(qn_linklist_iterator_next(it));
    // The first unit is taken whatever its size, so an oversized one cannot block the queue. With
    // max_bytes 3000 and frames of 1404, two make 2808 and the third would make 4212, so it stays
    // queued.
    if (u != nullptr && n > 0 && bytes + frame_bytes(u) > max_bytes) u = nullptr;
    if (u != nullptr) qn_linklist_iterator_remove(it);
    qn_linklist_iterator_delete(it);
    if (u == nullptr) break;
    ctrl->queued_bytes -= frame_bytes(u);
    if (u->bucket >= 0) remove_from(ctrl->buckets[u->bucket], u);
    bool again = false;
    // Compares with the units already in this batch, which are no longer in the buckets. The later
    // copy goes back to the pool and counts towards neither limit.
    for (int i = 0; i < n && !again && u->bucket >= 0; ++i)
      again = out[i]->bucket == u->bucket && check_in_agreement(out[i], u);
    if (again) {
      u->duplicate = 1;
      qn_obj_pool_back(ctrl->pool, u, 0);
      continue;
    }
    out[n++] = u;
    bytes += frame_bytes(u);
  }
  return n;
}

}  // namespace

int qn_send_list_take(qnc_send_list_ctrl* ctrl, send_unit** out, int max_units, int max_bytes) {
  pthread_mutex_lock(&ctrl->lock);
  const int n = take_locked(ctrl, out, max_units, max_bytes);
  pthread_mutex_unlock(&ctrl->lock);
  return n;
}

int qn_send_list_take_all(qnc_send_list_ctrl* ctrl, send_unit** out, int max_units, int max_bytes) {
  pthread_mutex_lock(&ctrl->lock);
  // All or nothing: when the queue exceeds either limit the result is -1 and nothing is removed,
  // whereas an empty queue gives 0.
  const bool fits = ctrl->queued_bytes <= max_bytes && qn_linklist_size(ctrl->fifo) <= max_units;
  const int n = fits ? take_locked(ctrl, out, max_units, max_bytes) : -1;
  pthread_mutex_unlock(&ctrl->lock);
  return n;
}

void qn_send_list_hold_wakeups(void) { wakeups_held++; }

bool qn_send_list_release_wakeups_owed(void) {
  // Only the outermost release can report an owed wake-up: with two holds the first release
  // returns false. A release without a hold does nothing.
  if (wakeups_held > 0 && --wakeups_held == 0 && wakeup_owed) {
    wakeup_owed = false;
    return true;
  }
  return false;
}

void qn_send_list_release_wakeups(qnc_send_list_ctrl* ctrl) {
  if (qn_send_list_release_wakeups_owed()) qn_send_list_wake(ctrl);
}

void qn_send_list_wake(qnc_send_list_ctrl* ctrl) { pthread_cond_signal(&ctrl->nonempty); }

// The flag stays set, so a writer that arrives later does not sleep either. Queued units stay
// where they are until send_list_reuse.
void qn_send_list_cancel(qnc_send_list_ctrl* ctrl) {
  pthread_mutex_lock(&ctrl->lock);
  ctrl->cancel = 1;
  pthread_cond_broadcast(&ctrl->nonempty);
  pthread_mutex_unlock(&ctrl->lock);
}

void send_list_reuse(qnc_send_list_ctrl* ctrl) {
  pthread_mutex_lock(&ctrl->lock);
  ctrl->cancel = 0;
  ctrl->queued_bytes = 0;
  ctrl->kicked = 0;
  while (send_unit* u = pop_front(ctrl->fifo)) {
    // Without this the bucket would keep pointing at a unit that the pool can hand out again.
    if (u->bucket >= 0) remove_from(ctrl->buckets[u->bucket], u);
    qn_obj_pool_back(ctrl->pool, u, 0);
  }
  pthread_mutex_unlock(&ctrl->lock);
}

// Drops queued copies of a unit that is being sent. The caller must still own sent, since its
// packet and bucket are read here.
void qn_send_list_delete_duplication(qnc_send_list_ctrl* ctrl, send_unit* sent) {
  // Queued units keep their bucket after leaving the list; only a unit that
  // never went through the TCP queue is hashed here.
  const int h = sent->bucket >= 0 ? sent->bucket : hash_calc(sent);
  if (h < 0) return;
  pthread_mutex_lock(&ctrl->lock);
  int marked = 0;
  int it = qn_linklist_iterator_new(ctrl->buckets[h]);
  if (it >= 0) {
    while (qn_linklist_iterator_has_next(it)) {
      auto* u = static_cast<send_unit*>(qn_linklist_iterator_next(it));
      // The index test skips sent itself, should it still be in the bucket.
      if (u->index != sent->index && check_in_agreement(u, sent)) {
        u->duplicate = 1;
        marked++;
        qn_linklist_iterator_remove(it);
      }
    }
    qn_linklist_iterator_delete(it);
  }
  // Copies are rare (a retransmission queued behind its original): the
  // queue, which can hold a whole window, is walked only when there is one.
  it = marked > 0 ? qn_linklist_iterator_new(ctrl->fifo) : -1;
  if (it >= 0) {
    while (qn_linklist_iterator_has_next(it)) {
      auto* u = static_cast<send_unit*>(qn_linklist_iterator_next(it));
      if (u->duplicate) {
        qn_linklist_iterator_remove(it);
        ctrl->queued_bytes -= frame_bytes(u);
        qn_obj_pool_back(ctrl->pool, u, 0);
        // marked counts the copies still in the fifo, so the walk ends at the last one.
        if (--marked == 0) break;
      }
    }
    qn_linklist_iterator_delete(it);
  }
  pthread_mutex_unlock(&ctrl->lock);
}

int qn_send_list_queued(qnc_send_list_ctrl* ctrl) {
  pthread_mutex_lock(&ctrl->lock);
  const int n = qn_linklist_size(ctrl->fifo);
  pthread_mutex_unlock(&ctrl->lock);
  return n;
}
