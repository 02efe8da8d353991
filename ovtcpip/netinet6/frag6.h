// IPv6 fragment reassembly: the queues of fragments waiting for the rest of
// their packet, and the routines that fill, age and drain them.
//
// ip6qlock guards the queue list, every queue and both counts. frag6_input
// runs on the IPv6 input thread, frag6_slowtimo on the slow protocol timer's
// thread, frag6_drain on whatever thread drains the protocols. ICMPv6 errors
// are generated with ip6qlock held.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/sys/mutex.h"

namespace ovtcpip {

struct mbuf;
struct frag6_queue;

// One held fragment.
struct frag6_entry {
  frag6_entry* next;       // fragment list, by offset
  frag6_entry* prev;
  frag6_queue* q6;         // the queue holding it
  uint32_t flow;           // first header word (version, class, flow label), network order
  uint16_t plen;           // payload length, network order
  uint8_t nxt;
  uint8_t hlim;
  uint8_t mff;             // more fragments follow
  int off;                 // fragment offset, bytes
  int frglen;              // fragment data length, bytes
  int ip6off;              // offset of the fragment data in its packet
  mbuf* m;                 // the fragment's packet
};

// One packet being reassembled. Its fragments form a doubly linked list in
// offset order, null at both ends. A queue lives IPV6_FRAGTTL slow-timer ticks
// (120 x 500 ms = 60 s).
struct frag6_queue {
  frag6_entry* down;       // first fragment
  frag6_entry* up;         // last fragment
  frag6_queue* next;       // queue list, circular through ip6q
  frag6_queue* prev;
  uint32_t ident;          // identification, as in the fragment header (network order)
  uint8_t ttl;             // lifetime left, in slow-timer ticks
  uint8_t nxt;             // next header after the fragment header (from offset 0)
  in6_addr src;
  in6_addr dst;
  int unfrglen;            // unfragmentable length; -1 until offset 0 arrived
  int nfrag;               // entries held
};

extern frag6_queue ip6q;           // list head; newest first, so ip6q.prev is the oldest
extern mtx ip6qlock;
extern int frag6_nfragpackets;     // queues in existence
extern int frag6_nfrags;           // fragments held

// Sets the limits (tunables.h), ip6qlock and the empty list. Idempotent;
// called by ip6_init.
void frag6_init();
// Input routine for next header 44: returns the next header of the rebuilt
// packet (with *mp and *offp updated) or IPPROTO_DONE when the fragment was
// kept or dropped.
int frag6_input(mbuf** mp, int* offp, int proto);
// Slow timer: ages every queue; expired ones (and the oldest beyond the
// queue limit) are freed.
void frag6_slowtimo();
// Frees every queue, if ip6qlock can be had without waiting.
void frag6_drain();
// Frees a queue (ip6qlock held): its offset-0 fragment is answered with a
// time exceeded (reassembly) message.
void frag6_freef(frag6_queue* q6);
// Unlink a fragment entry / a queue (ip6qlock held).
void frag6_deq(frag6_entry* af6);
void frag6_remque(frag6_queue* p6);

}  // namespace ovtcpip
