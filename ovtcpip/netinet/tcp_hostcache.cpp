// The TCP host cache: per foreign address, metrics learnt by earlier
// connections and path-MTU reports. Each bucket has its own lock; a lookup
// returns with its bucket locked so that the caller can read or change the
// entry, and every public operation releases it before returning.

#include "ovtcpip/netinet/tcp_hostcache.h"

#include <cstdlib>
#include <cstring>

#include "ovtcpip/sys/callout.h"
#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/tunables.h"
#include "ovtcpip/vm/uma.h"

namespace ovtcpip {

// Keeps TCP metrics in a hash table whose bucket lists run from the most to the least recently
// updated entry, so that eviction can take the tail. Readers copy values out and renew the entry's
// lifetime; writers find or create the entry, change it and move it to the front. A callout ages
// the entries and frees those that have run out. tcp_hc_init has to run first, since the other
// operations use the table, locks and zone it sets up.
tcp_hostcache_t tcp_hostcache;

namespace {

// Both the timer period and the amount each run takes off rmx_expire, so the two stay in step.
constexpr int kPurgeInterval = 300;  // seconds
callout purge_callout;

bool matches(const hc_metrics* hc, const in_conninfo* inc) {
  if (inc->conn_flags & INC_ISIPV6)
    return std::memcmp(&hc->ip6, &inc->foreign_addr, sizeof(in6_addr)) == 0;
  // An IPv6 entry leaves ip4 zero; without the second test it would match a lookup for 0.0.0.0.
  return std::memcmp(&hc->ip4, &inc->foreign_addr.s6_addr32[3], sizeof(in_addr)) == 0 &&
         IN6_IS_ADDR_UNSPECIFIED(&hc->ip6);
}

// Needs the bucket lock held. Only the update paths call it, so a read prolongs an entry's life
// but does not protect it from eviction.
void touch(hc_metrics* hc) {
  hc_head* head = hc->rmx_head;
  TAILQ_REMOVE(&head->hch_bucket, hc, rmx_q);
  TAILQ_INSERT_HEAD(&head->hch_bucket, hc, rmx_q);
}

// Null means no entry could be made, and then no lock is held.
hc_metrics* lookup_or_insert(const in_conninfo* inc) {
  hc_metrics* hc = tcp_hc_lookup(inc);
  if (hc == nullptr) hc = tcp_hc_insert(inc);
  return hc;
}

}  // namespace

unsigned tcp_hc_hash(const in_conninfo* inc) {
  if (inc->conn_flags & INC_ISIPV6) {
    const uint32_t* w = inc->foreign_addr.s6_addr32;
    return (w[0] ^ w[1] ^ w[2] ^ w[3]) & tcp_hostcache.hashmask;
  }
  uint32_t a = inc->foreign_addr.s6_addr32[3];
  // The shifts fold higher address bits into the nine the mask keeps: 0x0100000A gives 0x0A ^ 0x00
  // ^ 0x80 = 0x8A, bucket 138.
  return (a ^ (a >> 7) ^ (a >> 17)) & tcp_hostcache.hashmask;
}

void tcp_hc_init() {
  tcp_hostcache.hashsize = 512;
  // Has to be hashsize - 1 with hashsize a power of two, or the hash would miss buckets or run
  // past the table.
  tcp_hostcache.hashmask = 511;
  tcp_hostcache.bucket_limit = 30;
  tcp_hostcache.cache_count = 0;
  // 512 * 30 = 15360 entries, also set as the zone's maximum below.
  tcp_hostcache.cache_limit = tcp_hostcache.hashsize * tcp_hostcache.bucket_limit;
  tcp_hostcache.expire = 3600;
  tcp_hostcache.purgeall = 0;
  tcp_hostcache.hashbase =
      static_cast<hc_head*>(std::calloc(tcp_hostcache.hashsize, sizeof(hc_head)));
  for (unsigned i = 0; i < tcp_hostcache.hashsize; i++) {
    TAILQ_INIT(&tcp_hostcache.hashbase[i].hch_bucket);
    tcp_hostcache.hashbase[i].hch_length = 0;
    mtx_init(&tcp_hostcache.hashbase[i].hch_mtx, "tcp_hc_entry", nullptr, MTX_DEF);
  }
  tcp_hostcache.zone = uma_zcreate("hostcache", sizeof(hc_metrics), nullptr, nullptr, nullptr,
                                   nullptr, UMA_ALIGN_PTR, 0);
  uma_zone_set_max(tcp_hostcache.zone, static_cast<int>(tcp_hostcache.cache_limit));
  callout_init(&purge_callout, 1);
  callout_reset(&purge_callout, kPurgeInterval * hz, tcp_hc_purge, nullptr);
}

// A miss returns null with the bucket already unlocked, so callers unlock only after a hit.
hc_metrics* tcp_hc_lookup(const in_conninfo* inc) {
  hc_head* head = &tcp_hostcache.hashbase[tcp_hc_hash(inc)];
  mtx_lock(&head->hch_mtx);
  hc_metrics* hc;
  TAILQ_FOREACH(hc, &head->hch_bucket, rmx_q) {
    if (matches(hc, inc)) return hc;
  }
  mtx_unlock(&head->hch_mtx);
  return nullptr;
}

hc_metrics* tcp_hc_insert(const in_conninfo* inc) {
  hc_head* head = &tcp_hostcache.hashbase[tcp_hc_hash(inc)];
  mtx_lock(&head->hch_mtx);
  // Another thread may have inserted it while we held no lock.
  hc_metrics* hc;
  TAILQ_FOREACH(hc, &head->hch_bucket, rmx_q) {
    if (matches(hc, inc)) return hc;
  }
  if (head->hch_length >= tcp_hostcache.bucket_limit ||
      tcp_hostcache.cache_count.load() >= tcp_hostcache.cache_limit) {
    // Only this bucket's lock is held, so the victim must come from the same list. Its memory is
    // reused directly, without going back to the zone.
    hc = TAILQ_LAST(&head->hch_bucket, hc_qhead);
    if (hc == nullptr) {  // a full cache whose full bucket is another one
      mtx_unlock(&head->hch_mtx);
      return nullptr;
    }
    TAILQ_REMOVE(&head->hch_bucket, hc, rmx_q);
    head->hch_length--;
    tcp_hostcache.cache_count--;
    TCPSTAT_INC(tcps_hc_bucketoverflow);
  } else {
    // The bucket mutex is held, so the allocation must not sleep.
    hc = static_cast<hc_metrics*>(uma_zalloc(tcp_hostcache.zone, M_NOWAIT));
    if (hc == nullptr) {
      mtx_unlock(&head->hch_mtx);
      return nullptr;
    }
  }
  // Clears the evicted host's metrics and address; a zero metric counts as "not known" in
  // tcp_hc_update.
  std::memset(hc, 0, sizeof *hc);
  if (inc->conn_flags & INC_ISIPV6)
    hc->ip6 = inc->foreign_addr;
  else
    std::memcpy(&hc->ip4, &inc->foreign_addr.s6_addr32[3], sizeof(in_addr));
  hc->rmx_head = head;
  hc->rmx_expire = tcp_hostcache.expire;
  TAILQ_INSERT_HEAD(&head->hch_bucket, hc, rmx_q);
  head->hch_length++;
  tcp_hostcache.cache_count++;
  TCPSTAT_INC(tcps_hc_added);
  return hc;
}

// Returns 0 both for an unknown host and for an entry with no MTU recorded.
uint32_t tcp_hc_getmtu(const in_conninfo* inc) {
  hc_metrics* hc = tcp_hc_lookup(inc);
  if (hc == nullptr) return 0;
  hc->rmx_hits++;
  hc->rmx_expire = tcp_hostcache.expire;
  // Copied under the lock, because a purge may free the entry once it is released.
  uint32_t mtu = hc->rmx_mtu;
  mtx_unlock(&hc->rmx_head->hch_mtx);
  return mtu;
}

// On a miss the caller gets all zeros.
void tcp_hc_get(const in_conninfo* inc, hc_metrics_lite* out) {
  *out = hc_metrics_lite{};
  hc_metrics* hc = tcp_hc_lookup(inc);
  if (hc == nullptr) return;
  hc->rmx_hits++;
  hc->rmx_expire = tcp_hostcache.expire;
  out->rmx_mtu = hc->rmx_mtu;
  out->rmx_ssthresh = hc->rmx_ssthresh;
  out->rmx_rtt = hc->rmx_rtt;
  out->rmx_rttvar = hc->rmx_rttvar;
  out->rmx_bandwidth = hc->rmx_bandwidth;
  out->rmx_cwnd = hc->rmx_cwnd;
  out->rmx_sendpipe = hc->rmx_sendpipe;
  out->rmx_recvpipe = hc->rmx_recvpipe;
  mtx_unlock(&hc->rmx_head->hch_mtx);
}

void tcp_hc_updatemtu(const in_conninfo* inc, uint32_t mtu) {
  hc_metrics* hc = lookup_or_insert(inc);
  if (hc == nullptr) return;
  hc->rmx_updates++;
  hc->rmx_expire = tcp_hostcache.expire;
  // The newest report replaces the old value; it is not averaged like the other metrics.
  hc->rmx_mtu = mtu;
  touch(hc);
  mtx_unlock(&hc->rmx_head->hch_mtx);
}

void tcp_hc_update(const in_conninfo* inc, const hc_metrics_lite* in) {
  hc_metrics* hc = lookup_or_insert(inc);
  if (hc == nullptr) return;
  hc->rmx_updates++;
  hc->rmx_expire = tcp_hostcache.expire;
  // Zero means no measurement and leaves the stored value alone; a first value is taken whole,
  // later ones are averaged: 100 and 201 give 150. The 64-bit sum keeps large values from
  // wrapping.
  auto merge = [](uint32_t& stored, uint32_t v) {
    if (v == 0) return;
    stored = stored == 0 ? v : static_cast<uint32_t>((static_cast<uint64_t>(stored) + v) / 2);
  };
  merge(hc->rmx_rtt, in->rmx_rtt);
  merge(hc->rmx_rttvar, in->rmx_rttvar);
  merge(hc->rmx_ssthresh, in->rmx_ssthresh);
  merge(hc->rmx_bandwidth, in->rmx_bandwidth);
  merge(hc->rmx_cwnd, in->rmx_cwnd);
  merge(hc->rmx_sendpipe, in->rmx_sendpipe);
  merge(hc->rmx_recvpipe, in->rmx_recvpipe);
  touch(hc);
  mtx_unlock(&hc->rmx_head->hch_mtx);
}

void tcp_hc_purge(void* arg) {
  // The timer passes null; a non-null argument empties the whole cache.
  int all = arg != nullptr;
  if (tcp_hostcache.purgeall) {
    all = 1;
    // The request is good for one run.
    tcp_hostcache.purgeall = 0;
  }
  for (unsigned i = 0; i < tcp_hostcache.hashsize; i++) {
    hc_head* head = &tcp_hostcache.hashbase[i];
    mtx_lock(&head->hch_mtx);
    hc_metrics* hc;
    hc_metrics* next;
    TAILQ_FOREACH_SAFE(hc, &head->hch_bucket, rmx_q, next) {
      if (all || hc->rmx_expire <= 0) {
        TAILQ_REMOVE(&head->hch_bucket, hc, rmx_q);
        uma_zfree(tcp_hostcache.zone, hc);
        head->hch_length--;
        tcp_hostcache.cache_count--;
      } else {
        // A lifetime of 3600 reaches 0 after 12 runs and the 13th frees the entry, 3600 to 3900
        // seconds after its last use.
        hc->rmx_expire -= kPurgeInterval;
      }
    }
    mtx_unlock(&head->hch_mtx);
  }
  // Only the periodic run re-arms; a direct call (tests) leaves the timer be.
  if (callout_current_destroyed() == 0 && callout_active(&purge_callout) &&
      !callout_pending(&purge_callout))
    callout_reset(&purge_callout, kPurgeInterval * hz, tcp_hc_purge, nullptr);
}

}  // namespace ovtcpip
