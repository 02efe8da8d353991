// Input queues ("netisrs"): the tunnel's reader thread queues received
// packets here, and each registered queue has one thread that hands them,
// one at a time, to the queue's protocol input routine.
#pragma once

#include <cstdint>

#include "unix/lib/qnmutex.h"

namespace ovtcpip {

struct mbuf;
struct ifnet;
struct packet_queue;

inline constexpr int NETISR_IP = 2;     // IPv4 input, ip_input
inline constexpr int NETISR_ARP = 18;   // ARP input, Ethernet mode only
inline constexpr int NETISR_IPV6 = 27;  // IPv6 input, ip6_input
inline constexpr int NETISR_MAX = 32;   // table entries

inline constexpr int NETISR_MPSAFE = 0x1;  // handler may run without Giant
// Bare TCP acknowledgements (no payload, no flag but ACK) are handed to the
// handler at once on the dispatching thread while the queue is empty and its
// thread idle, instead of being queued: the handler's work on them is short,
// and a hand-off per acknowledgement costs more than the work itself. So is
// every TCP segment of a thread that holds its dispatches (a receive pass
// handing on a batch, netisr_hold_dispatch): it does the work itself rather
// than wake the queue's thread for the batch. Anything else (a packet that
// is not TCP, or not laid out plainly, or of a thread that does not hold),
// and a segment that would pass packets still waiting or being handled,
// keeps the queue's order.
inline constexpr int NETISR_DIRECT_TCP = 0x2;

using netisr_t = void(mbuf* m);

struct netisr {
  netisr_t* ni_handler;
  packet_queue* ni_queue;  // null: the number is not registered
  int ni_flags;
  boost_thread* ni_thread;
  bool ni_busy;  // the queue's thread is handling a packet; under its ifq_mtx
};
extern netisr netisrs[NETISR_MAX];

// Dispatch statistics; bumped by any thread, read with if_counter_get.
struct isrstat_counts {
  unsigned long isrs_count;     // dispatched
  unsigned long isrs_directed;  // run at once on the dispatching thread
  unsigned long isrs_deferred;  // queued for the queue's thread
  unsigned long isrs_queued;    // accepted by a queue
  unsigned long isrs_drop;      // unregistered queue number
  unsigned long isrs_swi_count;  // wake-ups sent to a queue's thread
};
extern isrstat_counts isrstat;

// Fills the entry, makes the queue's lock and cv and starts the queue's
// thread; the caller sets inq->ifq_maxlen first. Start-up only (protocol
// initialisation); a number already registered is left as it is.
void netisr_register(int num, netisr_t* handler, packet_queue* inq, int flags);
// Queues a received packet for queue num (any thread holding no stack lock;
// never blocks on the queue's thread). The packet is the queue's from here
// on: dropped and freed when the queue is full or the number is not
// registered. With NETISR_DIRECT_TCP a bare acknowledgement, or any TCP
// segment of a holding thread, may be handled before the call returns.
void netisr_dispatch(int num, mbuf* m);
// Between these two calls the calling thread's dispatches wake a queue's
// thread only once 16 packets (or the queue's limit, if smaller) wait there;
// the release wakes it for the rest.
// For a thread that hands on a batch of received packets, so that the queue's
// thread takes the batch at one wake-up. The holder's sockets' receive
// wake-ups wait for the release as well (sorwakeup_hold). Pairs may nest; the
// holding thread must not wait for a queue's thread before its release, and
// releases holding no stack lock.
void netisr_hold_dispatch();
void netisr_release_dispatch();
// True for an IPv4 or IPv6 TCP segment that carries no data and no flag but
// ACK, judged from the packet's first buffer alone (anything not laid out
// plainly there is false).
bool tcp_bare_ack(const mbuf* m);
// Appends m to ifq: 1 queued, 0 dropped (freed, ifq_drops counted).
int if_handoff(packet_queue* ifq, mbuf* m, ifnet* ifp, int adjust);

}  // namespace ovtcpip
