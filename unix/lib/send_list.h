// The send list: outbound packets waiting for the writer thread, oldest
// first, with a 256-bucket hash of the TCP segments among them so that the
// queued copies of a segment just sent (retransmissions) are dropped.
// Units come from a fixed pool; producers never wait for one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr int QN_PACKET_MAX = 4109;
// Enough for a whole send window of the tunnel's sockets (224 KiB in
// 1,440-byte segments) and the acknowledgements beside it, with slack.
inline constexpr int QN_SEND_UNITS = 256;

struct send_unit {
  int index;
  int pool;
  int duplicate;
  int length;
  uint8_t header[4];  // the frame header, written just before sending
  uint8_t packet[QN_PACKET_MAX];
  int bucket;  // hash bucket while queued as a TCP segment, else -1
};
static_assert(offsetof(send_unit, packet) == offsetof(send_unit, header) + 4);

// Bytes of frames one write of the writer carries: one TLS record.
inline constexpr int QN_RECORD_BYTES = 16384;

struct qnc_send_list_ctrl {
  int pool;
  int fifo;
  pthread_mutex_t lock;
  pthread_cond_t nonempty;
  int buckets[256];
  std::atomic<int> cancel;  // ends waiting in qn_send_list_dequeue
  int queued_bytes;         // frames (length + 4 each) in fifo; under lock
  int kicked;               // ends one qn_send_list_wait with nothing queued; under lock
};

int qn_send_list_init(qnc_send_list_ctrl* ctrl, int units);
// A free unit, or null when all are out (never waits).
send_unit* qn_send_list_pool_get(qnc_send_list_ctrl* ctrl);
void qn_send_list_pool_back(qnc_send_list_ctrl* ctrl, send_unit* unit);
// Appends a TCP segment to the FIFO and its bucket; -1 for anything else.
int qn_send_list_enqueue_tail(qnc_send_list_ctrl* ctrl, send_unit* unit);
// Appends any other packet to the FIFO only (it has no duplicates to drop).
int qn_send_list_enqueue_other(qnc_send_list_ctrl* ctrl, send_unit* unit);
// Waits (once) while the list is empty; null after a cancel or when still empty.
send_unit* qn_send_list_dequeue(qnc_send_list_ctrl* ctrl);
// Waits (once) while the list is empty, not cancelled and not kicked; takes
// nothing and clears a kick.
void qn_send_list_wait(qnc_send_list_ctrl* ctrl);
// Ends the writer's next (or current) qn_send_list_wait even with nothing
// queued: it has work that is not in the list.
void qn_send_list_kick(qnc_send_list_ctrl* ctrl);
// Takes the oldest queued units without waiting, at least one when any is
// queued, further ones while their frames (length + 4 bytes each) fit in
// max_bytes and max_units. A unit that carries the same segment as one taken
// earlier in the same call goes back to the pool instead: the first copy is
// the one sent. The count taken; 0 after a cancel or when empty.
int qn_send_list_take(qnc_send_list_ctrl* ctrl, send_unit** out, int max_units, int max_bytes);
// As qn_send_list_take, but all or nothing: -1, taking nothing, when the
// queued frames would not all fit in max_bytes and max_units.
int qn_send_list_take_all(qnc_send_list_ctrl* ctrl, send_unit** out, int max_units, int max_bytes);
void qn_send_list_cancel(qnc_send_list_ctrl* ctrl);
// Between these two calls the calling thread's enqueues do not wake the
// writer until a whole record (QN_RECORD_BYTES) is queued; the release wakes
// it for what is left. For a thread that turns one received batch into many
// packets, so that they leave in full records rather than one by one. The
// holding thread must not wait for the writer before its release.
void qn_send_list_hold_wakeups(void);
void qn_send_list_release_wakeups(qnc_send_list_ctrl* ctrl);
// Ends a hold as qn_send_list_release_wakeups does, but leaves the wake-up it
// owes to the caller: true when the hold queued frames the writer was not
// woken for, which the caller then sends itself or wakes the writer for
// (qn_send_list_wake).
bool qn_send_list_release_wakeups_owed(void);
void qn_send_list_wake(qnc_send_list_ctrl* ctrl);
// Start of a session: clears the cancel and returns every queued unit.
void send_list_reuse(qnc_send_list_ctrl* ctrl);
void qn_send_list_delete_duplication(qnc_send_list_ctrl* ctrl, send_unit* sent);
int qn_send_list_queued(qnc_send_list_ctrl* ctrl);

int hash_calc(const send_unit* unit);
int check_in_agreement(const send_unit* a, const send_unit* b);
