// Radix tree with masks: PATRICIA keyed by socket addresses, bit by bit from
// a per-family offset, with netmasks hung on the internal nodes they cover.
//
// Each head has its mutex; callers hold it around every operation on that
// head. The shared mask table (mask_rnhead) and the scratch key of
// rn_addmask are guarded by the mask table's own mutex.

#include "ovtcpip/net/radix.h"

#include <cstdlib>
#include <cstring>

#include "ovtcpip/sys/domain.h"

namespace ovtcpip {

// Stores routes in a binary tree whose internal nodes each test one address bit and whose leaves
// hold the keys; rn_addroute links in a pair of nodes owned by the caller, rn_match finds the best
// route and rn_delete hands the pair back. An internal node's rn_bit is the bit it tests, while a
// leaf's is negative, -1 minus the index of its mask, so a descent ends at the first negative
// value and a longer mask has the smaller rn_bit. Leaves with the same key form a chain through
// rn_dupedkey. Masks pass through rn_addmask into a tree of their own, mask_rnhead. rn_init must
// run before everything else, since it makes that tree and the constant keys the others use.
int max_keylen = 0;
radix_node_head* mask_rnhead = nullptr;

namespace {

radix_mask* rn_mkfreelist = nullptr;  // under mask_rnhead's mutex
char* rn_zeros = nullptr;
char* rn_ones = nullptr;
char* addmask_key = nullptr;
// How many leading bytes of addmask_key may still be nonzero from an earlier mask;
// rn_addmask_locked clears that tail before it searches.
int last_zeroed = 0;
// Indexed by a count of leading one bits: entry b is the byte with exactly b ones at the top, so
// entry 4 is 0xf0.
const unsigned char normal_chars[] = {0, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

// Keys and masks carry their total length, this byte included, in their first byte.
int LEN(const void* x) { return *static_cast<const unsigned char*>(x); }
unsigned char UB(const char* p) { return static_cast<unsigned char>(*p); }

// Tests only the bits that the nodes on the path name, so the leaf found may differ from v
// elsewhere and callers must compare the key. The bytes are read whatever LEN(v) says, so the
// buffer must reach the largest offset the tree tests.
radix_node* rn_search(const void* v_arg, radix_node* head) {
  const char* v = static_cast<const char*>(v_arg);
  radix_node* x = head;
  while (x->rn_bit >= 0) x = (x->rn_bmask & v[x->rn_offset]) ? x->rn_right : x->rn_left;
  return x;
}

// Like rn_search, but a bit outside the mask counts as zero and leads left, which is where a key
// with zeros there was inserted.
radix_node* rn_search_m(const void* v_arg, radix_node* head, const void* m_arg) {
  const char* v = static_cast<const char*>(v_arg);
  const char* m = static_cast<const char*>(m_arg);
  radix_node* x = head;
  while (x->rn_bit >= 0) {
    if ((x->rn_bmask & m[x->rn_offset]) && (x->rn_bmask & v[x->rn_offset]))
      x = x->rn_right;
    else
      x = x->rn_left;
  }
  return x;
}

// Tells whether trial equals the leaf's key in every bit of the leaf's mask. The first skip bytes
// are taken as already compared, and bytes past the shortest of key, trial and mask are not looked
// at. A leaf without a mask is compared in full through rn_ones.
int rn_satisfies_leaf(const char* trial, radix_node* leaf, int skip) {
  const char* cp = trial;
  const char* cp2 = leaf->rn_key;
  const char* cp3 = leaf->rn_mask;
  int length = LEN(cp) < LEN(cp2) ? LEN(cp) : LEN(cp2);
  if (cp3 == nullptr)
    cp3 = rn_ones;
  else if (LEN(cp3) < length)
    length = LEN(cp3);
  const char* cplim = cp + length;
  cp3 += skip;
  cp2 += skip;
  for (cp += skip; cp < cplim; cp++, cp2++, cp3++)
    if ((*cp ^ *cp2) & *cp3) return 0;
  return 1;
}

// Prepares nodes[0] as the leaf and nodes[1] as the internal node testing bit b: for b = 43 the
// offset is 5 and the bit mask 0x80 >> 3 = 0x10. The key is kept by pointer, so it must outlive
// the leaf. rn_mask and rn_dupedkey are not set here, so the pair must arrive zeroed.
radix_node* rn_newpair(const void* v, int b, radix_node nodes[2]) {
  radix_node* tt = nodes;
  radix_node* t = tt + 1;
  t->rn_bit = static_cast<int16_t>(b);
  t->rn_bmask = static_cast<char>(0x80 >> (b & 7));
  t->rn_left = tt;
  t->rn_offset = b >> 3;
  tt->rn_bit = -1;
  tt->rn_key = static_cast<const char*>(v);
  tt->rn_parent = t;
  tt->rn_flags = t->rn_flags = RNF_ACTIVE;
  tt->rn_mklist = t->rn_mklist = nullptr;
  return t;
}

// Links v in as a new leaf and returns it, or sets *dupentry and returns the leaf that already has
// this key, leaving nodes untouched. Bytes before the head's offset take no part in the
// comparison.
radix_node* rn_insert(const void* v_arg, radix_node_head* head, int* dupentry,
                      radix_node nodes[2]) {
  const char* v = static_cast<const char*>(v_arg);
  radix_node* top = head->rnh_treetop;
  int head_off = top->rn_offset;
  int vlen = LEN(v);
  radix_node* t = rn_search(v_arg, top);
  const char* cp = v + head_off;
  int b;
  {
    const char* cp2 = t->rn_key + head_off;
    const char* cplim = v + vlen;
    while (cp < cplim)
      if (*cp2++ != *cp++) goto on1;
    *dupentry = 1;
    return t;
  on1:
    *dupentry = 0;
    // Both pointers are one past the differing byte. If that is byte 5 and the bytes differ by
    // 0x10, b starts at 48 and five shifts empty cmp_res, giving 43: bit 3 of byte 5, counted from
    // the top.
    int cmp_res = (cp[-1] ^ cp2[-1]) & 0xff;
    for (b = static_cast<int>(cp - v) << 3; cmp_res; b--) cmp_res >>= 1;
  }
  radix_node* p;
  radix_node* x = top;
  cp = v;
  // A second descent, now that b is known. Bit numbers rise along each path, so the new node
  // belongs between p, which tests an earlier bit, and x, which tests a later one or is a leaf.
  do {
    p = x;
    x = (cp[x->rn_offset] & x->rn_bmask) ? x->rn_right : x->rn_left;
    // Leaves have negative bits, which compare as large unsigned values.
  } while (static_cast<unsigned>(b) > static_cast<unsigned>(static_cast<int>(x->rn_bit)));
  t = rn_newpair(v_arg, b, nodes);
  radix_node* tt = t->rn_left;
  if ((cp[p->rn_offset] & p->rn_bmask) == 0)
    p->rn_left = t;
  else
    p->rn_right = t;
  x->rn_parent = t;
  t->rn_parent = p;
  // The new leaf goes on the side its own bit b selects, and the old subtree x on the other;
  // rn_newpair has already put the leaf on the left.
  if ((cp[t->rn_offset] & t->rn_bmask) == 0) {
    t->rn_right = x;
  } else {
    t->rn_right = tt;
    t->rn_left = x;
  }
  return tt;
}

// Arbitrary but fixed order for masks that are not contiguous.
int rn_lexobetter(const void* m_arg, const void* n_arg) {
  const unsigned char* mp = static_cast<const unsigned char*>(m_arg);
  const unsigned char* np = static_cast<const unsigned char*>(n_arg);
  if (LEN(mp) > LEN(np)) return 1;  // not really, but the longer one is checked first
  if (LEN(mp) == LEN(np))
    for (const unsigned char* lim = mp + LEN(mp); mp < lim;)
      if (*mp++ > *np++) return 1;
  return 0;
}

radix_mask* mk_get() {
  radix_mask* m = rn_mkfreelist;
  if (m != nullptr)
    rn_mkfreelist = m->rm_mklist;
  else
    m = static_cast<radix_mask*>(std::malloc(sizeof(radix_mask)));
  return m;
}

// Records go back to the free list, not to the heap, linked through the same rm_mklist that
// otherwise links a node's masks.
void mk_free(radix_mask* m) {
  m->rm_mklist = rn_mkfreelist;
  rn_mkfreelist = m;
}

radix_mask* rn_new_radix_mask(radix_node* tt, radix_mask* next) {
  radix_mask* m = mk_get();
  if (m == nullptr) return nullptr;  // the route stays out of the mask lists
  // A record from the free list still has its old contents. Clearing also sets rm_refs to 0, which
  // stands for one user: the field counts only the routes beyond the first.
  std::memset(m, 0, sizeof *m);
  m->rm_bit = tt->rn_bit;
  m->rm_flags = tt->rn_flags;
  // For a contiguous mask rn_match can decide on rm_bit alone, so the leaf itself is recorded. For
  // any other mask it has to search for the leaf again, and needs the mask to do so.
  if (tt->rn_flags & RNF_NORMAL)
    m->rm_leaf = tt;
  else
    m->rm_mask = tt->rn_mask;
  m->rm_mklist = next;
  tt->rn_mklist = m;
  return m;
}

// Returns the table's leaf for a mask, entering the mask if it is new. With search set nothing is
// entered, and an unknown mask gives null. The caller holds the mask table's mutex, which also
// guards addmask_key and last_zeroed.
radix_node* rn_addmask_locked(const void* n_arg, int search, int skip) {
  const char* netmask = static_cast<const char*>(n_arg);
  int mlen = LEN(netmask);
  if (mlen > max_keylen) mlen = max_keylen;
  if (skip == 0) skip = 1;
  // A mask with nothing past skip is stood for by the mask tree's left boundary leaf, whose rn_bit
  // of -1 means index 0.
  if (mlen <= skip) return mask_rnhead->rnh_nodes;
  // The bytes before the address are set to ones, so masks that differ only there become the same
  // entry.
  if (skip > 1) std::memcpy(addmask_key + 1, rn_ones + 1, static_cast<size_t>(skip - 1));
  int m0 = mlen;
  if (m0 > skip) std::memcpy(addmask_key + skip, netmask + skip, static_cast<size_t>(mlen - skip));
  // Trim trailing zero bytes.
  char* cp = addmask_key + mlen;
  while (cp > addmask_key && cp[-1] == 0) cp--;
  mlen = static_cast<int>(cp - addmask_key);
  if (mlen <= skip) {
    if (m0 >= last_zeroed) last_zeroed = mlen;
    return mask_rnhead->rnh_nodes;
  }
  // The search may test bytes beyond this mask's length, and stale ones would lead it to the wrong
  // leaf. After a mask of 7 bytes, one of 5 has bytes 5 and 6 cleared here.
  if (m0 < last_zeroed) std::memset(addmask_key + m0, 0, static_cast<size_t>(last_zeroed - m0));
  *addmask_key = static_cast<char>(mlen);
  last_zeroed = mlen;
  radix_node* x = rn_search(addmask_key, mask_rnhead->rnh_treetop);
  if (std::memcmp(addmask_key, x->rn_key, static_cast<size_t>(mlen)) != 0) x = nullptr;
  if (x != nullptr || search) return x;

  // A new mask: two nodes and the key in one allocation.
  auto* saved_x = static_cast<radix_node*>(
      std::calloc(1, static_cast<size_t>(max_keylen) + 2 * sizeof(radix_node)));
  // The entry must stay for as long as any route's rn_mask points at its key, which lies in the
  // same allocation.
  if (saved_x == nullptr) return nullptr;
  char* mask = reinterpret_cast<char*>(saved_x + 2);
  std::memcpy(mask, addmask_key, static_cast<size_t>(mlen));
  int maskduplicated;
  x = rn_insert(mask, mask_rnhead, &maskduplicated, saved_x);
  if (maskduplicated) {
    std::free(saved_x);
    return x;
  }
  // The index of the mask (leading one bits) and whether it is contiguous.
  const char* cplim = mask + mlen;
  // With skip 4, the mask ff ff f0 ends at byte 7. The scan stops at byte 6 and counts 4 ones
  // there, so b = 4 + 48 = 52 and rn_bit = -53. It is contiguous because 0xf0 is normal_chars[4]
  // and no byte follows.
  int b = 0;
  bool isnormal = true;
  const char* p = mask + skip;
  while (p < cplim && UB(p) == 0xff) p++;
  if (p != cplim) {
    for (int j = 0x80; (j & UB(p)) != 0; j >>= 1) b++;
    if (UB(p) != normal_chars[b] || p != cplim - 1) isnormal = false;
  }
  b += static_cast<int>(p - mask) << 3;
  x->rn_bit = static_cast<int16_t>(-1 - b);
  if (isnormal) x->rn_flags |= RNF_NORMAL;
  return x;
}

}  // namespace

// 1 when mask m is strictly more specific than mask n.
int rn_refines(const void* m_arg, const void* n_arg) {
  const unsigned char* m = static_cast<const unsigned char*>(m_arg);
  const unsigned char* n = static_cast<const unsigned char*>(n_arg);
  const unsigned char* lim2 = n + LEN(n);
  const unsigned char* lim = lim2;
  // Negative when m is the longer one. For m = ff ff ff and n = ff ff with the same bytes before
  // them, it is -1: the common bytes are equal, and m's extra nonzero byte then makes the result
  // 1.
  int longer = LEN(n++) - LEN(m++);
  bool masks_are_equal = true;
  if (longer > 0) lim -= longer;
  while (n < lim) {
    // A bit set in n but not in m means that m covers addresses n does not.
    if (*n & ~(*m)) return 0;
    if (*n++ != *m++) masks_are_equal = false;
  }
  while (n < lim2)
    if (*n++) return 0;
  if (masks_are_equal && longer < 0)
    for (lim2 = m - longer; m < lim2;)
      if (*m++) return 1;
  return !masks_are_equal;
}

radix_node* rn_addmask(const void* mask, int search, int skip) {
  RADIX_NODE_HEAD_LOCK(mask_rnhead);
  radix_node* x = rn_addmask_locked(mask, search, skip);
  RADIX_NODE_HEAD_UNLOCK(mask_rnhead);
  return x;
}

// With a mask, finds the route that has exactly this mask among those sharing the key of the best
// match; without one it is the same as rn_match. A mask that is not in the table cannot belong to
// a route, hence the early null.
radix_node* rn_lookup(void* v_arg, void* m_arg, radix_node_head* head) {
  const char* netmask = nullptr;
  if (m_arg != nullptr) {
    radix_node* x = rn_addmask(m_arg, 1, head->rnh_treetop->rn_offset);
    if (x == nullptr) return nullptr;
    netmask = x->rn_key;
  }
  radix_node* x = rn_match(v_arg, head);
  if (x != nullptr && netmask != nullptr)
    while (x != nullptr && x->rn_mask != netmask) x = x->rn_dupedkey;
  return x;
}

// Descends to one leaf, tries the routes in its chain, then climbs to the top trying the masks
// hung on each node. Longer masks hang lower and come first in each list, so the first hit is the
// most specific route. Returns null when nothing matches.
radix_node* rn_match(void* v_arg, radix_node_head* head) {
  const char* v = static_cast<const char*>(v_arg);
  radix_node* t = head->rnh_treetop;
  radix_node* top = t;
  int off = t->rn_offset;
  int vlen = LEN(v);

  while (t->rn_bit >= 0) t = (t->rn_bmask & v[t->rn_offset]) ? t->rn_right : t->rn_left;

  // An exact match as a host, or else how many bits match. Limiting the
  // comparison to the mask's length is enough: a match there is genuine.
  if (t->rn_mask != nullptr) vlen = LEN(t->rn_mask);
  const char* cp = v + off;
  const char* cp2 = t->rn_key + off;
  const char* cplim = v + vlen;
  for (; cp < cplim; cp++, cp2++)
    if (*cp != *cp2) goto on1;
  // Never return a boundary node itself.
  if (t->rn_flags & RNF_ROOT) t = t->rn_dupedkey;
  return t;

on1: {
  // If byte 6 is the first to differ, by 0x10, b becomes 3 + 48 = 51 and rn_bit -52. A contiguous
  // mask with 19 ones from byte 4 has rn_bit -52 and is accepted below; one with 20 has -53 and is
  // not, as its last bit is the one that differs.
  int test = (*cp ^ *cp2) & 0xff;  // first differing bit
  int b = 7;
  while ((test >>= 1) > 0) b--;
  int matched_off = static_cast<int>(cp - v);
  b += matched_off << 3;
  int rn_bit = -1 - b;

  // A host route in a duplicate chain comes first.
  radix_node* saved_t = t;
  if (saved_t->rn_mask == nullptr) t = t->rn_dupedkey;
  for (; t != nullptr; t = t->rn_dupedkey) {
    if (t->rn_flags & RNF_NORMAL) {
      if (rn_bit <= t->rn_bit) return t;
    } else if (rn_satisfies_leaf(v, t, matched_off)) {
      return t;
    }
  }
  t = saved_t;
  // Climb towards the root, trying the masks hung on each node.
  do {
    t = t->rn_parent;
    for (radix_mask* m = t->rn_mklist; m != nullptr; m = m->rm_mklist) {
      if (m->rm_flags & RNF_NORMAL) {
        if (rn_bit <= m->rm_bit) return m->rm_leaf;
      } else {
        // Leaves below t agree in the bytes before t's offset, and v agrees with the first leaf up
        // to matched_off, so bytes before the smaller of the two need no second comparison.
        off = t->rn_offset < matched_off ? t->rn_offset : matched_off;
        radix_node* x = rn_search_m(v, t, m->rm_mask);
        while (x != nullptr && x->rn_mask != m->rm_mask) x = x->rn_dupedkey;
        if (x != nullptr && rn_satisfies_leaf(v, x, off)) return x;
      }
    }
  } while (t != top);
  return nullptr;
}
}

// Adds the route for key v and mask n_arg (null for a host route) and returns its leaf,
// treenodes[0]; null means the same key and mask are already there or the mask could not be
// entered. The key and both nodes stay the caller's memory, must remain in place while the route
// is in the tree, and the nodes must arrive zeroed.
radix_node* rn_addroute(void* v_arg, void* n_arg, radix_node_head* head,
                        radix_node treenodes[2]) {
  const char* v = static_cast<const char*>(v_arg);
  const char* netmask = static_cast<const char*>(n_arg);
  radix_node* t;
  radix_node* x = nullptr;
  radix_node* tt;
  radix_node* top = head->rnh_treetop;
  int b = 0;
  int b_leaf = 0;
  int keyduplicated;
  radix_mask* m;
  radix_mask** mp;

  // One shared copy of each mask, so masks compare by pointer.
  if (netmask != nullptr) {
    x = rn_addmask(netmask, 0, top->rn_offset);
    if (x == nullptr) return nullptr;
    b_leaf = x->rn_bit;
    b = -1 - x->rn_bit;
    netmask = x->rn_key;
  }
  radix_node* saved_tt = tt = rn_insert(v, head, &keyduplicated, treenodes);
  if (keyduplicated) {
    // Same key: join the duplicate chain, most specific mask first.
    for (t = tt; tt != nullptr; t = tt, tt = tt->rn_dupedkey) {
      if (tt->rn_mask == netmask) return nullptr;
      if (netmask == nullptr ||
          (tt->rn_mask != nullptr &&
           (b_leaf < tt->rn_bit || rn_refines(netmask, tt->rn_mask) ||
            rn_lexobetter(netmask, tt->rn_mask))))
        break;
    }
    if (tt == saved_tt) {
      // x is borrowed as the parent pointer below, but the mask's leaf that it holds is needed
      // again for rn_bit and the flags.
      radix_node* xx = x;
      // At the head of the chain.
      (tt = treenodes)->rn_dupedkey = t;
      tt->rn_flags = t->rn_flags;
      tt->rn_parent = x = t->rn_parent;
      t->rn_parent = tt;
      if (x->rn_left == t)
        x->rn_left = tt;
      else
        x->rn_right = tt;
      saved_tt = tt;
      x = xx;
    } else {
      (tt = treenodes)->rn_dupedkey = t->rn_dupedkey;
      t->rn_dupedkey = tt;
      // Only the head of a chain has an internal node as its parent; for the others rn_parent is
      // the leaf before them.
      tt->rn_parent = t;
      if (tt->rn_dupedkey != nullptr) tt->rn_dupedkey->rn_parent = tt;
    }
    tt->rn_key = v;
    tt->rn_bit = -1;
    tt->rn_flags = RNF_ACTIVE;
  }
  if (netmask != nullptr) {
    tt->rn_mask = netmask;
    tt->rn_bit = x->rn_bit;
    tt->rn_flags |= x->rn_flags & RNF_NORMAL;
  }
  t = saved_tt->rn_parent;
  if (!keyduplicated) {
    // The new internal node t now stands above the sibling subtree x, so masks there whose index
    // is not beyond t's bit cover t as well and have to move up to it. If t tests bit 52, b_leaf
    // is -53: a leaf at -53 is lifted, one at -57 is not.
    b_leaf = -1 - t->rn_bit;
    x = (t->rn_right == saved_tt) ? t->rn_left : t->rn_right;
    // Promote general routes from below.
    if (x->rn_bit < 0) {
      mp = &t->rn_mklist;
      for (; x != nullptr; x = x->rn_dupedkey) {
        if (x->rn_mask != nullptr && x->rn_bit >= b_leaf && x->rn_mklist == nullptr) {
          *mp = m = rn_new_radix_mask(x, nullptr);
          if (m != nullptr) mp = &m->rm_mklist;
        }
      }
    } else if (x->rn_mklist != nullptr) {
      // Skip masks whose index is above that of the new node.
      for (mp = &x->rn_mklist; (m = *mp) != nullptr; mp = &m->rm_mklist)
        if (m->rm_bit >= b_leaf) break;
      // The list runs from longer to shorter masks, so everything from the first one that covers t
      // onwards moves as a piece.
      t->rn_mklist = m;
      *mp = nullptr;
    }
  }
  // Hang the new route on the highest ancestor its mask covers.
  if (netmask == nullptr || b > t->rn_bit) return tt;
  b_leaf = tt->rn_bit;
  // Ends with x as the topmost node whose bit is not before the mask's index b. rn_delete climbs
  // in the same way to find the entry again, so the two loops must stay alike.
  do {
    x = t;
    t = t->rn_parent;
  } while (b <= t->rn_bit && x != top);
  for (mp = &x->rn_mklist; (m = *mp) != nullptr; mp = &m->rm_mklist) {
    if (m->rm_bit < b_leaf) continue;
    if (m->rm_bit > b_leaf) break;
    const char* mmask;
    if (m->rm_flags & RNF_NORMAL) {
      mmask = m->rm_leaf->rn_mask;
      if (tt->rn_flags & RNF_NORMAL) return tt;  // a second normal route: mask not entered
    } else {
      mmask = m->rm_mask;
    }
    if (mmask == netmask) {
      // Routes with the same non-contiguous mask share one entry on this node.
      m->rm_refs++;
      tt->rn_mklist = m;
      return tt;
    }
    if (rn_refines(netmask, mmask) || rn_lexobetter(netmask, mmask)) break;
  }
  *mp = rn_new_radix_mask(tt, *mp);
  return tt;
}

// Unlinks the route for this key and mask and returns its leaf, the start of the pair that was
// given to rn_addroute, which the caller may then dispose of; null means it was not removed. The
// mask list entry goes first, while the tree still has the shape needed to find it.
radix_node* rn_delete(void* v_arg, void* netmask_arg, radix_node_head* head) {
  const char* v = static_cast<const char*>(v_arg);
  const char* netmask = static_cast<const char*>(netmask_arg);
  radix_node* x = head->rnh_treetop;
  radix_node* tt = rn_search(v, x);
  int head_off = x->rn_offset;
  int vlen = LEN(v);
  radix_node* saved_tt = tt;
  radix_node* top = x;
  radix_node* t;
  radix_node* p;
  radix_mask* m;
  radix_mask* saved_m;
  radix_mask** mp;

  if (tt == nullptr || vlen < head_off ||
      std::memcmp(v + head_off, tt->rn_key + head_off, static_cast<size_t>(vlen - head_off)) != 0)
    return nullptr;
  // Take the route off the mask lists.
  if (netmask != nullptr) {
    x = rn_addmask(netmask, 1, head_off);
    if (x == nullptr) return nullptr;
    netmask = x->rn_key;
    // Masks from the table are single copies, so comparing pointers is enough to find the route in
    // the chain.
    while (tt->rn_mask != netmask)
      if ((tt = tt->rn_dupedkey) == nullptr) return nullptr;
  }
  if (tt->rn_mask == nullptr || (saved_m = m = tt->rn_mklist) == nullptr) goto on1;
  if (tt->rn_flags & RNF_NORMAL) {
    if (m->rm_leaf != tt || m->rm_refs > 0) return nullptr;  // a dangling reference would follow
  } else {
    if (m->rm_mask != tt->rn_mask) goto on1;
    // The count excludes one user: with two routes sharing the entry it is 1, the first delete
    // leaves 0 and keeps the entry, and the second reaches -1 and goes on to unlink it.
    if (--m->rm_refs >= 0) goto on1;
  }
  {
    int b = -1 - tt->rn_bit;
    t = saved_tt->rn_parent;
    if (b > t->rn_bit) goto on1;  // was not lifted at all
    do {
      x = t;
      t = t->rn_parent;
    } while (b <= t->rn_bit && x != top);
    for (mp = &x->rn_mklist; (m = *mp) != nullptr; mp = &m->rm_mklist) {
      if (m == saved_m) {
        *mp = m->rm_mklist;
        mk_free(m);
        break;
      }
    }
    if (m == nullptr && (tt->rn_flags & RNF_NORMAL)) return nullptr;
  }
on1:
  // Take the route out of the tree.
  if (tt->rn_flags & RNF_ROOT) return nullptr;
  t = tt->rn_parent;
  if (radix_node* dupedkey = saved_tt->rn_dupedkey; dupedkey != nullptr) {
    // tt is the target, saved_tt the head of its duplicate chain.
    if (tt == saved_tt) {
      x = dupedkey;
      x->rn_parent = t;
      if (t->rn_left == tt)
        t->rn_left = x;
      else
        t->rn_right = x;
    } else {
      for (x = p = saved_tt; p != nullptr && p->rn_dupedkey != tt;) p = p->rn_dupedkey;
      if (p != nullptr) {
        p->rn_dupedkey = tt->rn_dupedkey;
        if (tt->rn_dupedkey != nullptr) tt->rn_dupedkey->rn_parent = p;
      }
    }
    // A chain needs one internal node, which lies in the pair of one of its routes. If that is the
    // pair being given back, the node is copied into the pair of x, a leaf that stays, and its
    // parent and children are pointed at the new place.
    t = tt + 1;
    if (t->rn_flags & RNF_ACTIVE) {
      *++x = *t;
      p = t->rn_parent;
      if (p->rn_left == t)
        p->rn_left = x;
      else
        p->rn_right = x;
      x->rn_left->rn_parent = x;
      x->rn_right->rn_parent = x;
    }
    goto out;
  }
  // The key had only this leaf, so its parent t is no longer needed and the sibling takes t's
  // place.
  x = (t->rn_left == tt) ? t->rn_right : t->rn_left;
  p = t->rn_parent;
  if (p->rn_right == t)
    p->rn_right = x;
  else
    p->rn_left = x;
  x->rn_parent = p;
  // Demote the routes hung on the node that goes away.
  if (t->rn_mklist != nullptr) {
    if (x->rn_bit >= 0) {
      // Entries on t have shorter masks than those on x, so adding them at the tail keeps the
      // list's order.
      for (mp = &x->rn_mklist; (m = *mp) != nullptr;) mp = &m->rm_mklist;
      *mp = t->rn_mklist;
    } else {
      // x is a leaf chain, whose routes are found directly once t is gone, so their entries are
      // dropped instead of moved.
      for (m = t->rn_mklist; m != nullptr && x != nullptr; x = x->rn_dupedkey) {
        if (m == x->rn_mklist) {
          radix_mask* mm = m->rm_mklist;
          x->rn_mklist = nullptr;
          if (--(m->rm_refs) < 0) mk_free(m);
          m = mm;
        }
      }
    }
  }
  // The route's internal node may still be in use elsewhere in the tree.
  x = tt + 1;
  // t has just been freed from the tree but may lie in another route's pair, while tt[1] may still
  // be in use and must go back to the caller. Copying tt[1] into t solves both; when they are the
  // same node there is nothing to move.
  if (t != x) {
    *t = *x;
    t->rn_left->rn_parent = t;
    t->rn_right->rn_parent = t;
    p = x->rn_parent;
    if (p->rn_left == x)
      p->rn_left = t;
    else
      p->rn_right = t;
  }
out:
  tt->rn_flags &= static_cast<uint8_t>(~RNF_ACTIVE);
  tt[1].rn_flags &= static_cast<uint8_t>(~RNF_ACTIVE);
  return tt;
}

// Visits the leaves in key order, skipping the boundary leaves. The next
// leaf is found before f runs, since f may delete the current one.
int rn_walktree(radix_node_head* h, walktree_f_t* f, void* w) {
  // Starts at the left boundary leaf, whose chain can hold routes, and ends on reaching the right
  // one. A nonzero result from f stops the walk and is returned.
  radix_node* rn = h->rnh_treetop;
  while (rn->rn_bit >= 0) rn = rn->rn_left;
  for (;;) {
    radix_node* base = rn;
    while (rn->rn_parent->rn_right == rn && (rn->rn_flags & RNF_ROOT) == 0) rn = rn->rn_parent;
    for (rn = rn->rn_parent->rn_right; rn->rn_bit >= 0;) rn = rn->rn_left;
    // Deleting the current route may move internal nodes between pairs, but next is a leaf and
    // stays where it is. f must not remove the route that next points at.
    radix_node* next = rn;
    while ((rn = base) != nullptr) {
      base = rn->rn_dupedkey;
      if (!(rn->rn_flags & RNF_ROOT)) {
        int error = f(rn, w);
        if (error != 0) return error;
      }
    }
    rn = next;
    if (rn->rn_flags & RNF_ROOT) return 0;
  }
}

// Walks the subtree under the last node reached by following a's bits within mask m. The leaves
// are not compared with a and m here, so f may be given routes outside that prefix.
int rn_walktree_from(radix_node_head* h, void* a, void* m, walktree_f_t* f, void* w) {
  const unsigned char* xa = static_cast<const unsigned char*>(a);
  const unsigned char* xm = static_cast<const unsigned char*>(m);
  radix_node* rn;
  radix_node* last = h->rnh_treetop;
  bool stopping = false;

  // rn_search_m, keeping the last internal node seen.
  for (rn = h->rnh_treetop; rn->rn_bit >= 0;) {
    last = rn;
    if (!(rn->rn_bmask & xm[rn->rn_offset])) break;
    rn = (rn->rn_bmask & xa[rn->rn_offset]) ? rn->rn_right : rn->rn_left;
  }
  rn = last;
  int lastb = rn->rn_bit;
  while (rn->rn_bit >= 0) rn = rn->rn_left;

  while (!stopping) {
    radix_node* base = rn;
    while (rn->rn_parent->rn_right == rn && !(rn->rn_flags & RNF_ROOT)) {
      rn = rn->rn_parent;
      // Coming back to the start node from its right side means both halves are done, so equality
      // already stops. The current leaf's chain is still visited before the loop ends.
      if (rn->rn_bit <= lastb) stopping = true;  // climbed above the start
    }
    // At the top there is no right half to walk.
    if (rn->rn_parent->rn_flags & RNF_ROOT) stopping = true;
    for (rn = rn->rn_parent->rn_right; rn->rn_bit >= 0;) rn = rn->rn_left;
    radix_node* next = rn;
    while ((rn = base) != nullptr) {
      base = rn->rn_dupedkey;
      if (!(rn->rn_flags & RNF_ROOT)) {
        int error = f(rn, w);
        if (error != 0) return error;
      }
    }
    rn = next;
    if (rn->rn_flags & RNF_ROOT) stopping = true;
  }
  return 0;
}

// Makes an empty tree whose keys are compared from bit off; off = 32 gives the top node rn_offset
// 4. Returns 1 also when *head is already set, which is left as it is, and 0 only when memory runs
// out.
int rn_inithead(void** head, int off) {
  if (*head != nullptr) return 1;
  auto* rnh = static_cast<radix_node_head*>(std::calloc(1, sizeof(radix_node_head)));
  if (rnh == nullptr) return 0;
  mtx_init(&rnh->rnh_mtx, "radix node head", nullptr, MTX_DEF);
  *head = rnh;
  radix_node* t = rn_newpair(rn_zeros, off, rnh->rnh_nodes);
  radix_node* ttt = rnh->rnh_nodes + 2;
  // The top node is its own parent, so a climb cannot leave the tree, and its two boundary leaves
  // ensure that every search ends at a leaf even with no routes.
  t->rn_right = ttt;
  t->rn_parent = t;
  radix_node* tt = t->rn_left;  // rnh->rnh_nodes
  tt->rn_flags = t->rn_flags = RNF_ROOT | RNF_ACTIVE;
  tt->rn_bit = static_cast<int16_t>(-1 - off);
  *ttt = *tt;
  ttt->rn_key = rn_ones;
  rnh->rnh_addaddr = rn_addroute;
  rnh->rnh_deladdr = rn_delete;
  rnh->rnh_matchaddr = rn_match;
  rnh->rnh_lookup = rn_lookup;
  rnh->rnh_walktree = rn_walktree;
  rnh->rnh_walktree_from = rn_walktree_from;
  rnh->rnh_treetop = t;
  return 1;
}

// Must run after the domains are linked into the domains list, because the longest key among them
// sizes the shared buffers, and before any rn_inithead or rn_addmask.
void rn_init() {
  for (domain* dom = domains; dom != nullptr; dom = dom->dom_next)
    if (dom->dom_maxrtkey > max_keylen) max_keylen = dom->dom_maxrtkey;
  if (max_keylen == 0) return;  // no domain has routing keys
  // One block in three parts of max_keylen bytes: the zeros key, the ones key and the scratch
  // mask.
  rn_zeros = static_cast<char*>(std::calloc(3, static_cast<size_t>(max_keylen)));
  if (rn_zeros == nullptr) return;
  rn_ones = rn_zeros + max_keylen;
  addmask_key = rn_ones + max_keylen;
  std::memset(rn_ones, 0xff, static_cast<size_t>(max_keylen));
  rn_inithead(reinterpret_cast<void**>(&mask_rnhead), 0);
}

}  // namespace ovtcpip
