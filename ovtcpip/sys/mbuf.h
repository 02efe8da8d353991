// Packet buffers: mbufs, clusters and the chain operations.
//
// Sizes: an mbuf carries MLEN (232) data bytes, or MHLEN (208) after a packet
// header; a cluster holds MCLBYTES (4096). The record itself is sizeof(mbuf)
// (288 bytes with 64-bit pointers); MSIZE (256) stays the figure that buffer
// accounting charges per mbuf. Both pools are fixed at start-up (6144 mbufs,
// 4096 clusters), so every allocation can fail and every caller handles null.
//
// An mbuf chain has one owner at a time and no lock; only a cluster can be
// reached from two chains, through its atomic reference count.
#pragma once

#include <cstdint>

#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/queue.h"
#include "ovtcpip/vm/uma.h"

namespace ovtcpip {

struct ifnet;  // the interface record

inline constexpr int MSIZE = 256;         // accounting size of one mbuf
inline constexpr int MLEN = 232;          // data bytes without packet header
inline constexpr int MHLEN = 208;         // data bytes after a packet header
inline constexpr int MINCLSIZE = MHLEN + 1;  // smallest length worth a cluster
inline constexpr int MCLSHIFT = 12;
inline constexpr int MCLBYTES = 1 << MCLSHIFT;  // 4096
inline constexpr int M_COPYALL = 1000000000;    // "the rest of the chain" for m_copym

// Room the link and protocol layers need in front of data. Raised at start-up:
// max_linkhdr to 16 by the domains, max_protohdr to 60 by TCP; max_hdr and
// max_datalen are derived from them when a domain is added.
extern int max_linkhdr;
extern int max_protohdr;
extern int max_hdr;
extern int max_datalen;

// ---- flags ----
inline constexpr int M_EXT = 0x0001;      // data in external storage (a cluster)
inline constexpr int M_PKTHDR = 0x0002;   // first mbuf of a packet: m_pkthdr valid
inline constexpr int M_EOR = 0x0004;      // end of record
inline constexpr int M_RDONLY = 0x0008;
inline constexpr int M_PROTO1 = 0x0010;   // protocol-specific
inline constexpr int M_PROTO2 = 0x0020;
inline constexpr int M_PROTO3 = 0x0040;   // IPv6: decrypted
inline constexpr int M_PROTO4 = 0x0080;   // IPv6: looped back
inline constexpr int M_PROTO5 = 0x0100;
inline constexpr int M_BCAST = 0x0200;    // link-level broadcast
inline constexpr int M_MCAST = 0x0400;    // link-level multicast
inline constexpr int M_FRAG = 0x0800;
inline constexpr int M_FIRSTFRAG = 0x1000;
inline constexpr int M_LASTFRAG = 0x2000;
inline constexpr int M_SKIP_FIREWALL = 0x4000;
inline constexpr int M_VLANTAG = 0x10000;
// The sender keeps what this packet carries and sends it again when the
// interface refuses it for a full queue (EQFULL); without it such a refusal
// is a drop.
inline constexpr int M_SENDERKEEPS = 0x20000;
// Flags that move with a packet header.
inline constexpr int M_COPYFLAGS = 0x37ffe;

// ---- types (16-bit) ----
inline constexpr short MT_NOTMBUF = 0;
inline constexpr short MT_DATA = 1;      // packet and stream data
inline constexpr short MT_HEADER = 2;
inline constexpr short MT_SONAME = 8;
inline constexpr short MT_CONTROL = 14;
inline constexpr short MT_OOBDATA = 15;
inline constexpr short MT_NTYPES = 16;
inline constexpr short MT_NOINIT = 255;  // the constructor leaves the mbuf uninitialised

// ---- external storage kinds ----
inline constexpr int EXT_CLUSTER = 1;  // 4096-byte cluster: the only kind in use
inline constexpr int EXT_JUMBO9 = 5;
inline constexpr int EXT_JUMBO16 = 6;

// ---- tags ----
inline constexpr int MTAG_PERSISTENT = 0x800;  // survives m_tag_delete_nonpersistent

struct m_tag {
  SLIST_ENTRY(m_tag) m_tag_link;
  uint16_t m_tag_id;      // type
  uint16_t m_tag_len;     // data bytes following the record
  uint32_t m_tag_cookie;  // owner's name space
  void (*m_tag_free)(m_tag* t);
};

struct pkthdr {
  ifnet* rcvif;    // receiving interface
  int len;         // bytes in the whole chain
  void* header;    // protocol header pointer
  int csum_flags;  // checksum work done or to do
  int csum_data;
  SLIST_HEAD(packet_tags, m_tag) tags;
};

struct mbuf_ext {
  char* ext_buf;                           // start of the storage
  void (*ext_free)(void* buf, void* args); // for kinds other than clusters
  void* ext_args;
  unsigned int ext_size;                   // 4096 for a cluster
  uint32_t* ref_cnt;                       // mbufs sharing the storage; atomic
  int ext_type;                            // EXT_CLUSTER
};

struct mbuf {
  mbuf* m_next;     // next mbuf of the same packet
  mbuf* m_nextpkt;  // first mbuf of the next packet in a queue
  char* m_data;     // first valid byte
  int m_len;        // valid bytes in this mbuf
  int m_flags;
  short m_type;
  union {
    struct {
      pkthdr m_pkthdr;  // valid with M_PKTHDR
      union {
        mbuf_ext m_ext;        // valid with M_EXT
        char m_pktdat[MHLEN];  // internal data after a packet header
      };
    };
    char m_dat[MLEN];  // internal data without packet header
  };
};

// Argument pair of the mbuf zone's constructor.
struct mb_args {
  int flags;
  short type;
};

// Statistics, kept and never reported.
struct mbstat_t {
  long m_mbufs;       // live mbufs
  long m_mclusts;     // live clusters
  long m_mcfail;      // failed copies
  long m_mpfail;      // failed pull-ups
  long m_msize, m_mclbytes, m_minclsize, m_mlen, m_mhlen, m_numtypes;
};
extern mbstat_t mbstat;  // update only through the __atomic builtins

extern uma_zone_t zone_mbuf;   // "mbuf": nmbclusters + 2048 items
extern uma_zone_t zone_clust;  // "mbuf_cluster": nmbclusters items
extern struct mtx mtx_mbuf_global;  // initialised at start-up, never taken

// Start-up steps 2, 12 and 13. Each runs once; a second call does nothing.
void ovtcpip_tunable_mbinit(void);       // nmbclusters = 4096
void ovtcpip_mtx_mbuf_global_init(void);
void ovtcpip_mbuf_init(void);            // creates and fills both zones

// ---- access ----
#define mtod(m, t) (reinterpret_cast<t>((m)->m_data))
// The mbuf whose slot contains p (a pointer into its internal data), or null.
mbuf* dtom(const void* p);
// Bytes free in front of / behind the data. Storage shared with another chain
// counts as having no room.
int M_LEADINGSPACE(const mbuf* m);
int M_TRAILINGSPACE(const mbuf* m);
// 1 when the data may be written in place (not in a shared cluster).
int M_WRITABLE(const mbuf* m);

// ---- allocation (how: M_DONTWAIT or M_TRYWAIT; neither waits) ----
mbuf* m_get(int how, short type);     // data at the start of the 232-byte area
mbuf* m_gethdr(int how, short type);  // M_PKTHDR, zeroed header, 208-byte area
// mbuf with the given flags (M_PKTHDR or 0) and a cluster; null, with nothing
// held, when either is missing.
mbuf* m_getcl(int how, short type, int flags);
// Attaches a cluster to m; on failure m is unchanged (no M_EXT).
void m_clget(mbuf* m, int how);
mbuf* m_free(mbuf* m);  // frees one mbuf, returns its successor
void m_freem(mbuf* m);  // frees the whole chain; null does nothing
void mb_free_ext(mbuf* m);

// ---- chain operations ----
int m_length(mbuf* m, mbuf** last);  // total length; *last (optional) the last mbuf
int m_fixhdr(mbuf* m);               // m_pkthdr.len = m_length
// Places len bytes at the end of m's storage, aligned down to 4 bytes.
void m_align(mbuf* m, int len);
inline void M_ALIGN(mbuf* m, int len) { m_align(m, len); }
inline void MH_ALIGN(mbuf* m, int len) { m_align(m, len); }
// Copies len bytes at off into cp. 0, or EINVAL (22) without copying anything
// when off or len is negative or the chain holds fewer than off + len bytes.
int m_copydata(const mbuf* m, int off, int len, char* cp);
void m_move_pkthdr(mbuf* to, mbuf* from);
int m_dup_pkthdr(mbuf* to, mbuf* from, int how);  // 1, or 0 when a tag copy failed
// Chain from a flat buffer: off (0..208) bytes left in front of the first
// mbuf's data; copy may be null (plain copy). Null on bad arguments or
// exhaustion (nothing held).
mbuf* m_devget(const char* buf, int totlen, int off, ifnet* ifp,
               void (*copy)(const char* from, char* to, unsigned int len));
void m_adj(mbuf* mp, int req_len);  // > 0 trims the head, < 0 the tail
// Copy of len bytes (M_COPYALL: the rest) from off; clusters are shared.
mbuf* m_copym(mbuf* m, int off, int len, int how);
mbuf* m_copypacket(mbuf* m, int how);
// A fresh mbuf in front for len bytes; on failure the chain is freed.
mbuf* m_prepend(mbuf* m, int len, int how);
// Room for plen more bytes in front of m's data: in place when there is room,
// else through m_prepend; m becomes null when that fails (chain freed).
#define M_PREPEND(m, plen, how)                                    \
  do {                                                             \
    ::ovtcpip::mbuf** m_prepend_mp_ = &(m);                        \
    ::ovtcpip::mbuf* m_prepend_m_ = *m_prepend_mp_;                \
    int m_prepend_len_ = (plen);                                   \
    if (::ovtcpip::M_LEADINGSPACE(m_prepend_m_) >= m_prepend_len_) { \
      m_prepend_m_->m_data -= m_prepend_len_;                      \
      m_prepend_m_->m_len += m_prepend_len_;                       \
    } else {                                                       \
      m_prepend_m_ = ::ovtcpip::m_prepend(m_prepend_m_, m_prepend_len_, (how)); \
    }                                                              \
    if (m_prepend_m_ != nullptr && (m_prepend_m_->m_flags & ::ovtcpip::M_PKTHDR)) \
      m_prepend_m_->m_pkthdr.len += m_prepend_len_;                \
    *m_prepend_mp_ = m_prepend_m_;                                 \
  } while (0)
// First len bytes contiguous in the first mbuf; on failure the chain is freed.
mbuf* m_pullup(mbuf* m, int len);
void m_cat(mbuf* m, mbuf* n);  // packet lengths unchanged
// Tail after len0 bytes; null and the chain unchanged when len0 is negative,
// the chain is shorter, or an allocation fails.
mbuf* m_split(mbuf* m0, int len0, int how);

// ---- tags (nothing in this system attaches any) ----
m_tag* m_tag_alloc(uint32_t cookie, int type, int len, int how);  // null for len < 0
void m_tag_free_default(m_tag* t);
void m_tag_delete(mbuf* m, m_tag* t);
void m_tag_delete_chain(mbuf* m, m_tag* t);  // t and every tag after it; null: all
void m_tag_delete_nonpersistent(mbuf* m);
m_tag* m_tag_locate(mbuf* m, uint32_t cookie, int type, m_tag* start);
m_tag* m_tag_copy(m_tag* t, int how);
int m_tag_copy_chain(mbuf* to, mbuf* from, int how);  // 1, or 0 (to's list emptied)
inline void m_tag_prepend(mbuf* m, m_tag* t) { SLIST_INSERT_HEAD(&m->m_pkthdr.tags, t, m_tag_link); }
inline void m_tag_unlink(mbuf* m, m_tag* t) { SLIST_REMOVE(&m->m_pkthdr.tags, t, m_tag, m_tag_link); }
inline m_tag* m_tag_first(mbuf* m) { return SLIST_FIRST(&m->m_pkthdr.tags); }
inline m_tag* m_tag_next(mbuf*, m_tag* t) { return SLIST_NEXT(t, m_tag_link); }

}  // namespace ovtcpip
