// Packet tags. Nothing in this system attaches one; the operations work on any
// list all the same.
#include <cstdlib>
#include <cstring>

#include "ovtcpip/sys/mbuf.h"

namespace ovtcpip {

// Manages tag records kept on a list in the packet header. Each record is a single malloc block
// with its payload directly behind the m_tag header, so t + 1 addresses the payload. Allocation
// returns a record not yet on any list; deletion unlinks it, then frees it through its own
// m_tag_free.
m_tag* m_tag_alloc(uint32_t cookie, int type, int len, int) {
  if (len < 0) return nullptr;
  auto* t = static_cast<m_tag*>(std::malloc(sizeof(m_tag) + static_cast<size_t>(len)));
  if (t == nullptr) return nullptr;
  t->m_tag_link.sle_next = nullptr;
  t->m_tag_id = static_cast<uint16_t>(type);
  t->m_tag_len = static_cast<uint16_t>(len);
  t->m_tag_cookie = cookie;
  t->m_tag_free = m_tag_free_default;
  return t;
}

void m_tag_free_default(m_tag* t) { std::free(t); }

void m_tag_delete(mbuf* m, m_tag* t) {
  m_tag_unlink(m, t);
  t->m_tag_free(t);
}

void m_tag_delete_chain(mbuf* m, m_tag* t) {
  // A null t clears the whole list; otherwise tags ahead of t stay.
  m_tag* p = t != nullptr ? t : SLIST_FIRST(&m->m_pkthdr.tags);
  if (p == nullptr) return;
  // Successors go first, so p stays valid for rereading its link: with p, a, b the order is a, b,
  // p.
  m_tag* q;
  while ((q = SLIST_NEXT(p, m_tag_link)) != nullptr) m_tag_delete(m, q);
  m_tag_delete(m, p);
}

void m_tag_delete_nonpersistent(mbuf* m) {
  m_tag* t = SLIST_FIRST(&m->m_pkthdr.tags);
  while (t != nullptr) {
    // Read before the delete, which may free t.
    m_tag* next = SLIST_NEXT(t, m_tag_link);
    if (!(t->m_tag_id & MTAG_PERSISTENT)) m_tag_delete(m, t);
    t = next;
  }
}

m_tag* m_tag_locate(mbuf* m, uint32_t cookie, int type, m_tag* start) {
  // Passing the previous match as start finds the next one.
  m_tag* p = start != nullptr ? SLIST_NEXT(start, m_tag_link) : SLIST_FIRST(&m->m_pkthdr.tags);
  for (; p != nullptr; p = SLIST_NEXT(p, m_tag_link)) {
    if (p->m_tag_cookie == cookie && p->m_tag_id == type) return p;
  }
  return nullptr;
}

m_tag* m_tag_copy(m_tag* t, int how) {
  m_tag* p = m_tag_alloc(t->m_tag_cookie, t->m_tag_id, t->m_tag_len, how);
  if (p == nullptr) return nullptr;
  // The copy keeps the default free routine, whatever t uses.
  std::memcpy(p + 1, t + 1, t->m_tag_len);
  return p;
}

int m_tag_copy_chain(mbuf* to, mbuf* from, int how) {
  m_tag_delete_chain(to, nullptr);
  m_tag* tprev = nullptr;
  m_tag* p;
  SLIST_FOREACH(p, &from->m_pkthdr.tags, m_tag_link) {
    m_tag* t = m_tag_copy(p, how);
    if (t == nullptr) {
      // A failed copy leaves the target without tags, its old ones included.
      m_tag_delete_chain(to, nullptr);
      return 0;
    }
    if (tprev == nullptr)
      SLIST_INSERT_HEAD(&to->m_pkthdr.tags, t, m_tag_link);
    else
      SLIST_INSERT_AFTER(tprev, t, m_tag_link);
    tprev = t;
  }
  return 1;
}

}  // namespace ovtcpip
