// The TCP host cache: per foreign address, what connections learnt about the
// path (MTU, RTT, slow-start threshold, bandwidth, windows), kept an hour
// after its last use. 512 buckets of at most 30 entries, each bucket with its
// own lock; a purge callout runs every 300 s.
#pragma once

#include <cstdint>

#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/queue.h"
#include "ovtcpip/netinet/tcp_var.h"

namespace ovtcpip {

struct hc_head;

struct hc_metrics {
  TAILQ_ENTRY(hc_metrics) rmx_q;
  hc_head* rmx_head;
  in_addr ip4;
  in6_addr ip6;
  uint32_t rmx_mtu;
  uint32_t rmx_ssthresh;
  uint32_t rmx_rtt;
  uint32_t rmx_rttvar;
  uint32_t rmx_bandwidth;
  uint32_t rmx_cwnd;
  uint32_t rmx_sendpipe;
  uint32_t rmx_recvpipe;
  int rmx_expire;  // seconds left
  uint32_t rmx_hits;
  uint32_t rmx_updates;
};

TAILQ_HEAD(hc_qhead, hc_metrics);

struct hc_head {
  hc_qhead hch_bucket;  // most recently used first
  unsigned hch_length;
  struct mtx hch_mtx;
};

struct hc_metrics_lite {
  uint32_t rmx_mtu;
  uint32_t rmx_ssthresh;
  uint32_t rmx_rtt;
  uint32_t rmx_rttvar;
  uint32_t rmx_bandwidth;
  uint32_t rmx_cwnd;
  uint32_t rmx_sendpipe;
  uint32_t rmx_recvpipe;
};

struct tcp_hostcache_t {
  hc_head* hashbase;
  struct uma_zone* zone;
  unsigned hashsize;      // 512
  unsigned hashmask;      // 511
  unsigned bucket_limit;  // 30
  std::atomic<unsigned> cache_count;
  unsigned cache_limit;   // 15,360
  int expire;             // 3600 s
  int purgeall;
};
extern tcp_hostcache_t tcp_hostcache;

void tcp_hc_init();
// Entry with its bucket locked, or null with nothing locked.
hc_metrics* tcp_hc_lookup(const in_conninfo* inc);
hc_metrics* tcp_hc_insert(const in_conninfo* inc);
uint32_t tcp_hc_getmtu(const in_conninfo* inc);
void tcp_hc_get(const in_conninfo* inc, hc_metrics_lite* out);
void tcp_hc_updatemtu(const in_conninfo* inc, uint32_t mtu);
void tcp_hc_update(const in_conninfo* inc, const hc_metrics_lite* in);
void tcp_hc_purge(void* arg);  // callout handler; a non-zero argument purges all
// Bucket index of an endpoint's foreign address (tests).
unsigned tcp_hc_hash(const in_conninfo* inc);

}  // namespace ovtcpip
