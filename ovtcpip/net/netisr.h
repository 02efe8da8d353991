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
// TCP segments without payload (acknowledgements, and SYN, FIN or RST without
// data) are handed to the handler at once on the dispatching thread instead
// of being queued: the handler's work on them is short, and a hand-off to the
// queue's thread per acknowledgement costs more than the work itself.
inline constexpr int NETISR_DIRECT_EMPTY_TCP = 0x2;

using netisr_t = void(mbuf* m);

struct netisr {
  netisr_t* ni_handler;
  packet_queue* ni_queue;  // null: the number is not registered
  int ni_flags;
  boost_thread* ni_thread;
};
extern netisr netisrs[NETISR_MAX];

// Dispatch statistics; bumped by any thread, read with if_counter_get.
struct isrstat_counts {
  unsigned long isrs_count;     // dispatched
  unsigned long isrs_directed;  // run at once on the dispatching thread
  unsigned long isrs_deferred;  // queued for the queue's thread
  unsigned long isrs_queued;    // accepted by a queue
  unsigned long isrs_drop;      // unregistered queue number
  unsigned long isrs_swi_count;
};
extern isrstat_counts isrstat;

// Fills the entry, makes the queue's lock and cv and starts the queue's
// thread; the caller sets inq->ifq_maxlen first. Start-up only (protocol
// initialisation); a number already registered is left as it is.
void netisr_register(int num, netisr_t* handler, packet_queue* inq, int flags);
// Queues a received packet for queue num (any thread holding no stack lock;
// never blocks on the queue's thread). The packet is the queue's from here
// on: dropped and freed when the queue is full or the number is not
// registered. With NETISR_DIRECT_EMPTY_TCP a segment without payload is
// handled before the call returns.
void netisr_dispatch(int num, mbuf* m);
// True for an IPv4 or IPv6 TCP segment that carries no data, judged from the
// packet's first buffer alone (anything not laid out plainly there is false).
bool tcp_without_payload(const mbuf* m);
// Appends m to ifq: 1 queued, 0 dropped (freed, ifq_drops counted).
int if_handoff(packet_queue* ifq, mbuf* m, ifnet* ifp, int adjust);

}  // namespace ovtcpip
