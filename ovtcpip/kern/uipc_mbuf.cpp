// mbufs and clusters: allocation, reference counts and the chain operations.
//
// A chain is owned by one thread at a time; only a cluster's reference count is
// shared between chains (a send-buffer mbuf and its retransmitted copy are
// often freed on different threads), so it changes atomically. The counts live
// in a side table indexed by cluster slot, outside the clusters themselves.
#include <climits>
#include <cstring>

#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/libkern.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"

namespace ovtcpip {

// Allocates mbufs and clusters from two UMA zones and copies, trims, joins and splits the chains
// built from them. The zone constructors and destructors do the set-up, the counting and the link
// from an mbuf to its cluster. Copying and splitting share external storage by taking a reference;
// mb_free_ext gives one back and releases the storage with the last. ovtcpip_mbuf_init must create
// the zones before anything is allocated. On failure m_prepend and m_pullup free the caller's
// chain, while the copy functions and m_split leave it.
int max_linkhdr;
int max_protohdr;
int max_hdr;
int max_datalen;

mbstat_t mbstat;
uma_zone_t zone_mbuf;
uma_zone_t zone_clust;
mtx mtx_mbuf_global;

namespace {

uint32_t* cluster_refs;  // one count per cluster slot

inline void stat_add(long* counter, long v) { __atomic_fetch_add(counter, v, __ATOMIC_RELAXED); }

// Acquire pairs with the release in ref_release: a thread that reads 1 also sees what former
// sharers did before letting go.
inline uint32_t ref_load(const uint32_t* r) { return __atomic_load_n(r, __ATOMIC_ACQUIRE); }
// Relaxed is enough, since the caller already holds a reference and the count cannot reach zero
// meanwhile.
inline void ref_acquire(uint32_t* r) { __atomic_fetch_add(r, 1, __ATOMIC_RELAXED); }
// Returns the count left after dropping one reference.
inline uint32_t ref_release(uint32_t* r) { return __atomic_sub_fetch(r, 1, __ATOMIC_ACQ_REL); }

// Start and end of the internal data area an mbuf's data lives in.
inline char* internal_start(mbuf* m) { return (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat; }
inline const char* internal_end(const mbuf* m) {
  return (m->m_flags & M_PKTHDR) ? m->m_pktdat + MHLEN : m->m_dat + MLEN;
}

// Runs inside uma_zalloc_arg with the mb_args of the allocating function. Without arguments, or
// with MT_NOINIT, the mbuf stays zeroed and is not counted.
int mb_ctor_mbuf(void* mem, int, void* arg, int) {
  auto* m = static_cast<mbuf*>(mem);
  auto* args = static_cast<mb_args*>(arg);
  std::memset(m, 0, sizeof(mbuf));
  if (args == nullptr || args->type == MT_NOINIT) return 0;
  m->m_type = args->type;
  m->m_flags = args->flags;
  m->m_data = (args->flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
  stat_add(&mbstat.m_mbufs, 1);
  return 0;
}

void mb_dtor_mbuf(void* mem, int, void*) {
  auto* m = static_cast<mbuf*>(mem);
  // The tags belong to the packet header and go with it. m_move_pkthdr clears M_PKTHDR on its
  // source, so they are not deleted twice.
  if (m->m_flags & M_PKTHDR) m_tag_delete_chain(m, nullptr);
  // An mbuf the constructor left uninitialised was never counted.
  if (m->m_type != MT_NOTMBUF) stat_add(&mbstat.m_mbufs, -1);
}

int mb_ctor_clust(void* mem, int, void* arg, int) {
  auto* m = static_cast<mbuf*>(arg);
  char* cl = static_cast<char*>(mem);
  uint32_t* ref = &cluster_refs[uma_zone_item_index(zone_clust, cl)];
  // Stored, not incremented: a reused slot starts again with a single owner.
  __atomic_store_n(ref, 1, __ATOMIC_RELAXED);
  // The allocation argument is the mbuf that receives the cluster. M_EXT, set here, is how m_getcl
  // learns that the allocation worked.
  if (m != nullptr) {
    m->m_data = cl;
    m->m_ext.ext_buf = cl;
    m->m_ext.ext_free = nullptr;
    m->m_ext.ext_args = nullptr;
    m->m_ext.ext_size = MCLBYTES;
    m->m_ext.ext_type = EXT_CLUSTER;
    m->m_ext.ref_cnt = ref;
    m->m_flags |= M_EXT;
  }
  stat_add(&mbstat.m_mclusts, 1);
  return 0;
}

void mb_dtor_clust(void*, int, void*) { stat_add(&mbstat.m_mclusts, -1); }

// n shares m's external storage from m's data + off.
void share_ext(mbuf* n, mbuf* m, int off) {
  // The copied descriptor includes the pointer to the shared count, which is then raised for n. n
  // must not have external storage of its own, as its reference would be lost.
  n->m_ext = m->m_ext;
  n->m_flags |= M_EXT;
  n->m_data = m->m_data + off;
  if (m->m_ext.ref_cnt != nullptr) ref_acquire(m->m_ext.ref_cnt);
}

}  // namespace

// ---- start-up ----

void ovtcpip_tunable_mbinit(void) { nmbclusters = NMBCLUSTERS_DEFAULT; }

void ovtcpip_mtx_mbuf_global_init(void) {
  // The null test makes a repeated call harmless to an initialised mutex.
  if (mtx_mbuf_global.mtx_prim == nullptr) mtx_init(&mtx_mbuf_global, "mbuf global", nullptr, MTX_DEF);
}

void ovtcpip_mbuf_init(void) {
  if (zone_mbuf != nullptr) return;
  // Sized once from nmbclusters, which must be final by now; the cluster zone below is capped with
  // the same number. The trailing parentheses zero the counts.
  cluster_refs = new uint32_t[static_cast<size_t>(nmbclusters)]();
  zone_mbuf = uma_zcreate("mbuf", sizeof(mbuf), mb_ctor_mbuf, mb_dtor_mbuf, nullptr, nullptr,
                          UMA_ALIGN_PTR, 0);
  // Leaves 2048 mbufs for internal data even when every cluster hangs on an mbuf of its own.
  uma_zone_set_max(zone_mbuf, nmbclusters + 2048);
  zone_clust = uma_zcreate("mbuf_cluster", MCLBYTES, mb_ctor_clust, mb_dtor_clust, nullptr, nullptr,
                           UMA_ALIGN_PTR, 0);
  uma_zone_set_max(zone_clust, nmbclusters);
  mbstat.m_msize = MSIZE;
  mbstat.m_mclbytes = MCLBYTES;
  mbstat.m_minclsize = MINCLSIZE;
  mbstat.m_mlen = MLEN;
  mbstat.m_mhlen = MHLEN;
  mbstat.m_numtypes = MT_NTYPES;
}

// ---- access ----

mbuf* dtom(const void* p) { return static_cast<mbuf*>(uma_zone_item_base(zone_mbuf, p)); }

// Writable means no other mbuf shares the bytes: not marked read-only, and either internal or
// external with one reference. External storage without a count is taken as unshared.
int M_WRITABLE(const mbuf* m) {
  if (m->m_flags & M_RDONLY) return 0;
  if (!(m->m_flags & M_EXT)) return 1;
  return m->m_ext.ref_cnt == nullptr || ref_load(m->m_ext.ref_cnt) == 1;
}

int M_LEADINGSPACE(const mbuf* m) {
  // In shared storage the bytes before the data may belong to another mbuf, so they do not count
  // as space.
  if (m->m_flags & M_EXT) return M_WRITABLE(m) ? static_cast<int>(m->m_data - m->m_ext.ext_buf) : 0;
  if (m->m_flags & M_PKTHDR) return static_cast<int>(m->m_data - m->m_pktdat);
  return static_cast<int>(m->m_data - m->m_dat);
}

int M_TRAILINGSPACE(const mbuf* m) {
  if (m->m_flags & M_EXT) {
    if (!M_WRITABLE(m)) return 0;
    return static_cast<int>(m->m_ext.ext_buf + m->m_ext.ext_size - (m->m_data + m->m_len));
  }
  // An mbuf that gave its packet header away (m_prepend, m_move_pkthdr) keeps
  // its data where the header layout put it; with 64-bit pointers the header
  // is longer than MLEN - MHLEN, so that data can end past m_dat + MLEN.
  int space = static_cast<int>(internal_end(m) - (m->m_data + m->m_len));
  return space > 0 ? space : 0;
}

// ---- allocation ----

mbuf* m_get(int how, short type) {
  mb_args args{0, type};
  return static_cast<mbuf*>(uma_zalloc_arg(zone_mbuf, &args, how));
}

mbuf* m_gethdr(int how, short type) {
  mb_args args{M_PKTHDR, type};
  return static_cast<mbuf*>(uma_zalloc_arg(zone_mbuf, &args, how));
}

// Returns nothing; callers check M_EXT on m.
void m_clget(mbuf* m, int how) { uma_zalloc_arg(zone_clust, m, how); }

mbuf* m_getcl(int how, short type, int flags) {
  mb_args args{flags, type};
  auto* m = static_cast<mbuf*>(uma_zalloc_arg(zone_mbuf, &args, how));
  if (m == nullptr) return nullptr;
  m_clget(m, how);
  // The caller gets an mbuf with a cluster or nothing, so the bare mbuf goes back.
  if (!(m->m_flags & M_EXT)) {
    uma_zfree(zone_mbuf, m);
    return nullptr;
  }
  return m;
}

void mb_free_ext(mbuf* m) {
  uint32_t* ref = m->m_ext.ref_cnt;
  // Only the thread that drops the last reference releases the storage; the mbuf itself is freed
  // either way.
  bool last = ref == nullptr || ref_release(ref) == 0;
  if (last) {
    if (m->m_ext.ext_type == EXT_CLUSTER)
      uma_zfree(zone_clust, m->m_ext.ext_buf);
    else if (m->m_ext.ext_free != nullptr)
      m->m_ext.ext_free(m->m_ext.ext_buf, m->m_ext.ext_args);
  }
  m->m_ext.ext_buf = nullptr;
  uma_zfree(zone_mbuf, m);
}

mbuf* m_free(mbuf* m) {
  // The link must be read before the mbuf goes back to its zone.
  mbuf* n = m->m_next;
  if (m->m_flags & M_EXT)
    mb_free_ext(m);
  else
    uma_zfree(zone_mbuf, m);
  return n;
}

void m_freem(mbuf* m) {
  while (m != nullptr) m = m_free(m);
}

// ---- chain operations ----

int m_length(mbuf* m, mbuf** last) {
  int len = 0;
  mbuf* tail = nullptr;
  for (; m != nullptr; m = m->m_next) {
    len += m->m_len;
    tail = m;
  }
  if (last != nullptr) *last = tail;
  return len;
}

// Recomputes the packet length from the chain, for use after changes that leave it stale, such as
// m_cat. m must carry a packet header.
int m_fixhdr(mbuf* m) {
  int len = m_length(m, nullptr);
  m->m_pkthdr.len = len;
  return len;
}

void m_align(mbuf* m, int len) {
  char* start;
  int size;
  if (m->m_flags & M_EXT) {
    start = m->m_ext.ext_buf;
    size = static_cast<int>(m->m_ext.ext_size);
  } else if (m->m_flags & M_PKTHDR) {
    start = m->m_pktdat;
    size = MHLEN;
  } else {
    start = m->m_dat;
    size = MLEN;
  }
  // Places len bytes at the end of the area, rounded down to a multiple of 4, which leaves the
  // front free for headers. With an area of 208 and len 54, 154 becomes 152.
  int adjust = size - len;
  m->m_data = start + (adjust > 0 ? (adjust & ~3) : 0);
}

int m_copydata(const mbuf* m, int off, int len, char* cp) {
  if (off < 0 || len < 0) return EINVAL;
  // The chain is measured before anything is copied, so a range beyond its end fails with cp
  // untouched.
  long have = 0;
  for (const mbuf* p = m; p != nullptr; p = p->m_next) have += p->m_len;
  if (static_cast<long>(off) + len > have) return EINVAL;
  // Skips mbufs wholly before the offset: with lengths 100 and 50, off 120 becomes 20 in the
  // second.
  while (off > 0 && off >= m->m_len) {
    off -= m->m_len;
    m = m->m_next;
  }
  while (len > 0) {
    int count = imin(m->m_len - off, len);
    std::memcpy(cp, m->m_data + off, static_cast<size_t>(count));
    len -= count;
    cp += count;
    off = 0;
    m = m->m_next;
  }
  return 0;
}

void m_move_pkthdr(mbuf* to, mbuf* from) {
  // An external buffer already attached to the target stays attached; all other flags come from
  // the source.
  to->m_flags = (from->m_flags & M_COPYFLAGS) | (to->m_flags & M_EXT);
  if (!(to->m_flags & M_EXT)) to->m_data = to->m_pktdat;
  to->m_pkthdr = from->m_pkthdr;  // the tag list goes with it
  // Without this both mbufs would hold the same tag list.
  SLIST_INIT(&from->m_pkthdr.tags);
  from->m_flags &= ~M_PKTHDR;
}

int m_dup_pkthdr(mbuf* to, mbuf* from, int how) {
  to->m_flags = (from->m_flags & M_COPYFLAGS) | (to->m_flags & M_EXT);
  if (!(to->m_flags & M_EXT)) to->m_data = to->m_pktdat;
  to->m_pkthdr = from->m_pkthdr;
  // The struct copy brought the source's list head along; it is emptied so that the tags are
  // duplicated and not shared.
  SLIST_INIT(&to->m_pkthdr.tags);
  return m_tag_copy_chain(to, from, how);
}

mbuf* m_devget(const char* buf, int totlen, int off, ifnet* ifp,
               void (*copy)(const char* from, char* to, unsigned int len)) {
  // off is used up in the first mbuf, so it may not exceed that mbuf's smallest data area. The
  // last test keeps totlen + off within int.
  if (off < 0 || off > MHLEN || totlen < 1 || totlen > INT_MAX - off) return nullptr;
  mbuf* top = nullptr;
  mbuf** mp = &top;
  int remaining = totlen;
  bool first = true;
  while (remaining > 0) {
    mbuf* m;
    int room;
    if (first) {
      if (totlen + off >= MINCLSIZE) {
        m = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
        room = MCLBYTES;
      } else {
        m = m_gethdr(M_DONTWAIT, MT_DATA);
        room = MHLEN;
        // Leave room for a link header in front of a small packet.
        if (m != nullptr && totlen + off + max_linkhdr <= MHLEN) {
          m->m_data += max_linkhdr;
          room -= max_linkhdr;
        }
      }
      if (m != nullptr) {
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.len = totlen;
      }
    } else if (remaining >= MINCLSIZE) {
      m = m_getcl(M_DONTWAIT, MT_DATA, 0);
      room = MCLBYTES;
    } else {
      m = m_get(M_DONTWAIT, MT_DATA);
      room = MLEN;
    }
    if (m == nullptr) {
      m_freem(top);
      return nullptr;
    }
    // Applies to the first mbuf only, as off is then cleared.
    if (off > 0) {
      m->m_data += off;
      room -= off;
      off = 0;
    }
    int len = imin(room, remaining);
    m->m_len = len;
    if (copy != nullptr)
      copy(buf, m->m_data, static_cast<unsigned int>(len));
    else
      std::memcpy(m->m_data, buf, static_cast<size_t>(len));
    buf += len;
    remaining -= len;
    *mp = m;
    // mp points at the link to fill next, so the first mbuf needs no special case.
    mp = &m->m_next;
    first = false;
  }
  return top;
}

// A positive req_len trims the front, a negative one the end. Emptied mbufs stay in the chain with
// length 0.
void m_adj(mbuf* mp, int req_len) {
  if (mp == nullptr) return;
  int len = req_len;
  if (len >= 0) {
    // Trim from the head.
    mbuf* m = mp;
    while (m != nullptr && len > 0) {
      if (m->m_len <= len) {
        len -= m->m_len;
        m->m_len = 0;
        m = m->m_next;
      } else {
        m->m_len -= len;
        m->m_data += len;
        len = 0;
      }
    }
    // len is now the part that could not be trimmed: asking for 200 from a chain of 150 leaves 50,
    // so the header drops by 150.
    if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= (req_len - len);
    return;
  }
  // Trim from the tail: when the last mbuf holds enough, shorten it; otherwise
  // find the mbuf where the new end falls and empty everything after it.
  len = -len;
  int count = 0;
  mbuf* m = mp;
  for (;;) {
    count += m->m_len;
    if (m->m_next == nullptr) break;
    m = m->m_next;
  }
  if (m->m_len >= len) {
    m->m_len -= len;
    if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= len;
    return;
  }
  // count becomes the length to keep. Lengths 100, 100 and 20 trimmed by 50 keep 170: the second
  // mbuf is cut to 70 and the third to 0.
  count -= len;
  if (count < 0) count = 0;
  if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len = count;
  for (m = mp; m != nullptr; m = m->m_next) {
    if (m->m_len >= count) {
      m->m_len = count;
      break;
    }
    count -= m->m_len;
  }
  if (m != nullptr) {
    while (m->m_next != nullptr) {
      m = m->m_next;
      m->m_len = 0;
    }
  }
}

// The copy shares clusters with the source, so a caller must check M_WRITABLE before changing its
// data.
mbuf* m_copym(mbuf* m, int off0, int len, int how) {
  if (m == nullptr || off0 < 0 || len < 0) return nullptr;
  int off = off0;
  // A copy that starts inside the packet gets no packet header.
  bool copyhdr = off == 0 && (m->m_flags & M_PKTHDR);
  while (off > 0) {
    if (m == nullptr) return nullptr;  // offset beyond the chain
    if (off < m->m_len) break;
    off -= m->m_len;
    m = m->m_next;
  }
  mbuf* top = nullptr;
  mbuf** np = &top;
  while (len > 0) {
    if (m == nullptr) {
      if (len != M_COPYALL) goto nospace;  // chain shorter than asked
      break;
    }
    {
      mbuf* n = copyhdr ? m_gethdr(how, m->m_type) : m_get(how, m->m_type);
      *np = n;
      if (n == nullptr) goto nospace;
      if (copyhdr) {
        if (!m_dup_pkthdr(n, m, how)) goto nospace;
        if (len == M_COPYALL)
          n->m_pkthdr.len -= off0;
        else
          n->m_pkthdr.len = len;
        copyhdr = false;
      }
      n->m_len = imin(len, m->m_len - off);
      if (m->m_flags & M_EXT)
        share_ext(n, m, off);
      else
        std::memcpy(n->m_data, m->m_data + off, static_cast<size_t>(n->m_len));
      // M_COPYALL is left as it is, so the end of the chain ends the loop and is not an error.
      if (len != M_COPYALL) len -= n->m_len;
      off = 0;
      m = m->m_next;
      np = &n->m_next;
    }
  }
  // A copy of no bytes also returns null and counts as a failure.
  if (top == nullptr) stat_add(&mbstat.m_mcfail, 1);
  return top;
nospace:
  m_freem(top);
  stat_add(&mbstat.m_mcfail, 1);
  return nullptr;
}

// Copies a whole packet and keeps each mbuf's data at its old offset, so leading space is
// preserved. m must carry a packet header.
mbuf* m_copypacket(mbuf* m, int how) {
  mbuf* top = m_get(how, m->m_type);
  mbuf* n = top;
  if (n == nullptr) goto nospace;
  if (!m_dup_pkthdr(n, m, how)) goto nospace;
  n->m_len = m->m_len;
  if (m->m_flags & M_EXT) {
    share_ext(n, m, 0);
  } else {
    n->m_data = n->m_pktdat + (m->m_data - internal_start(m));
    std::memcpy(n->m_data, m->m_data, static_cast<size_t>(n->m_len));
  }
  for (m = m->m_next; m != nullptr; m = m->m_next) {
    mbuf* o = m_get(how, m->m_type);
    if (o == nullptr) goto nospace;
    n->m_next = o;
    n = o;
    n->m_len = m->m_len;
    if (m->m_flags & M_EXT) {
      share_ext(n, m, 0);
    } else {
      n->m_data = n->m_dat + (m->m_data - internal_start(m));
      std::memcpy(n->m_data, m->m_data, static_cast<size_t>(n->m_len));
    }
  }
  return top;
nospace:
  m_freem(top);
  stat_add(&mbstat.m_mcfail, 1);
  return nullptr;
}

// Adds a new mbuf in front even when m has leading space. The packet length is not raised; that is
// left to the caller. On failure the chain is gone.
mbuf* m_prepend(mbuf* m, int len, int how) {
  mbuf* mn = (m->m_flags & M_PKTHDR) ? m_gethdr(how, m->m_type) : m_get(how, m->m_type);
  if (mn == nullptr) {
    m_freem(m);
    return nullptr;
  }
  if (m->m_flags & M_PKTHDR) m_move_pkthdr(mn, m);
  mn->m_next = m;
  m = mn;
  if ((m->m_flags & M_PKTHDR) ? len < MHLEN : len < MLEN) m_align(m, len);
  m->m_len = len;
  return m;
}

// Makes the first len bytes contiguous. The first mbuf may be replaced, so callers must go on with
// the returned pointer; on null the chain has been freed.
mbuf* m_pullup(mbuf* n, int len) {
  mbuf* m;
  // Gather into the first mbuf itself when it is internal, the bytes fit in its
  // own area and there is something after it; otherwise into a fresh mbuf.
  if (!(n->m_flags & M_EXT) && n->m_data + len <= internal_end(n) && n->m_next != nullptr) {
    if (n->m_len >= len) return n;
    m = n;
    n = n->m_next;
    len -= m->m_len;
  } else {
    if (len > MHLEN) goto bad;
    m = m_get(M_DONTWAIT, n->m_type);
    if (m == nullptr) goto bad;
    m->m_len = 0;
    if (n->m_flags & M_PKTHDR) m_move_pkthdr(m, n);
  }
  {
    int space = static_cast<int>(internal_end(m) - (m->m_data + m->m_len));
    do {
      // Takes up to max_protohdr bytes, even if fewer were asked for, which can spare the next
      // layer a pullup. With len 20, max_protohdr 40, space 208 and 100 bytes in n, 40 are moved.
      int count = imin(imin(imax(len, max_protohdr), space), n->m_len);
      std::memcpy(m->m_data + m->m_len, n->m_data, static_cast<size_t>(count));
      len -= count;
      m->m_len += count;
      n->m_len -= count;
      space -= count;
      if (n->m_len != 0)
        n->m_data += count;
      else
        n = m_free(n);
    } while (len > 0 && n != nullptr);
    // The chain ran out and n is null, so the gathering mbuf, which holds all the data, is freed
    // here.
    if (len > 0) {
      m_free(m);
      goto bad;
    }
    m->m_next = n;
    return m;
  }
bad:
  m_freem(n);
  stat_add(&mbstat.m_mpfail, 1);
  return nullptr;
}

// Consumes n, which must not be used afterwards. Packet headers are not adjusted.
void m_cat(mbuf* m, mbuf* n) {
  while (m->m_next != nullptr) m = m->m_next;
  while (n != nullptr) {
    // External storage is not appended to, since another mbuf may share it.
    if ((m->m_flags & M_EXT) || m->m_data + m->m_len + n->m_len > internal_end(m)) {
      m->m_next = n;  // no room: link the rest as it is
      return;
    }
    std::memcpy(m->m_data + m->m_len, n->m_data, static_cast<size_t>(n->m_len));
    m->m_len += n->m_len;
    n = m_free(n);
  }
}

// m0 keeps the first len0 bytes and the rest is returned. Without a packet header, a cut at the
// very end also returns null, because nothing is left.
mbuf* m_split(mbuf* m0, int len0, int how) {
  if (m0 == nullptr || len0 < 0) return nullptr;
  int len = len0;
  mbuf* m = m0;
  // A cut on a boundary stays in the earlier mbuf: lengths 100 and 50 cut at 100 stop in the first
  // with remain 0.
  for (; m != nullptr && len > m->m_len; m = m->m_next) len -= m->m_len;
  if (m == nullptr) return nullptr;  // the chain is shorter than len0
  int remain = m->m_len - len;
  mbuf* n;
  if (m0->m_flags & M_PKTHDR) {
    n = m_gethdr(how, m0->m_type);
    if (n == nullptr) return nullptr;
    n->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
    n->m_pkthdr.len = m0->m_pkthdr.len - len0;
    // Kept so that the header can be restored if the nested split fails.
    int old_len = m0->m_pkthdr.len;
    m0->m_pkthdr.len = len0;
    if (!(m->m_flags & M_EXT)) {
      if (remain > MHLEN) {
        // The tail does not fit after a packet header: give n no data and
        // split the rest off m itself.
        m_align(n, 0);
        // m holds more than a header mbuf can, so it has no packet header itself and the nested
        // call takes the m_get path.
        n->m_next = m_split(m, len, how);
        if (n->m_next == nullptr) {
          m_free(n);
          m0->m_pkthdr.len = old_len;
          return nullptr;
        }
        n->m_len = 0;
        return n;
      }
      m_align(n, remain);
    }
  } else if (remain == 0) {
    n = m->m_next;
    m->m_next = nullptr;
    return n;
  } else {
    n = m_get(how, m->m_type);
    if (n == nullptr) return nullptr;
    m_align(n, remain);
  }
  // With shared storage no data moves, but neither half is writable until the other lets go.
  if (m->m_flags & M_EXT)
    share_ext(n, m, len);
  else
    std::memcpy(n->m_data, m->m_data + len, static_cast<size_t>(remain));
  n->m_len = remain;
  m->m_len = len;
  // The mbufs after the cut move over to n; clearing m's link keeps them from being in both
  // chains.
  n->m_next = m->m_next;
  m->m_next = nullptr;
  return n;
}

}  // namespace ovtcpip
