// Radix tree with masks (PATRICIA with netmasks), the routing table's index.
//
// Keys and masks are socket addresses whose first byte is their length. The
// tree tests single bits from the head's bit offset on; leaves carry masks and
// a lookup returns the most specific leaf whose masked key matches.
#pragma once

#include <cstdint>

#include "ovtcpip/sys/mutex.h"

namespace ovtcpip {

struct radix_mask;

struct radix_node {
  radix_mask* rn_mklist;   // masks contained in the subtree
  radix_node* rn_parent;
  int16_t rn_bit;          // internal node: bit tested; leaf: -1 - index of the mask
  char rn_bmask;           // internal node: mask of the tested bit in its byte
  uint8_t rn_flags;        // RNF_ bits
  union {
    struct {               // leaf
      const char* rn_Key;  // object of search
      const char* rn_Mask; // netmask, if any
      radix_node* rn_Dupedkey;
    } rn_leaf;
    struct {               // internal node
      int rn_Off;          // byte where the comparison starts
      radix_node* rn_L;
      radix_node* rn_R;
    } rn_node;
  } rn_u;
};

inline constexpr uint8_t RNF_NORMAL = 1;  // leaf holds a normal route
inline constexpr uint8_t RNF_ROOT = 2;    // boundary node of the tree
inline constexpr uint8_t RNF_ACTIVE = 4;  // node is in use

#define rn_dupedkey rn_u.rn_leaf.rn_Dupedkey
#define rn_key rn_u.rn_leaf.rn_Key
#define rn_mask rn_u.rn_leaf.rn_Mask
#define rn_offset rn_u.rn_node.rn_Off
#define rn_left rn_u.rn_node.rn_L
#define rn_right rn_u.rn_node.rn_R

// A mask hung on an internal node: the masks of the leaves below it.
struct radix_mask {
  int16_t rm_bit;       // -1 - index of the mask
  char rm_unused;
  uint8_t rm_flags;     // RNF_NORMAL: rm_leaf is valid
  radix_mask* rm_mklist;
  union {
    const char* rmu_mask;
    radix_node* rmu_leaf;  // for normal routes
  } rm_rmu;
  int rm_refs;
};
#define rm_mask rm_rmu.rmu_mask
#define rm_leaf rm_rmu.rmu_leaf

using walktree_f_t = int(radix_node* rn, void* arg);

struct radix_node_head {
  radix_node* rnh_treetop;
  int rnh_addrsize;
  int rnh_pktsize;
  radix_node* (*rnh_addaddr)(void* v, void* mask, radix_node_head* head, radix_node nodes[]);
  radix_node* (*rnh_addpkt)(void* v, void* mask, radix_node_head* head, radix_node nodes[]);
  radix_node* (*rnh_deladdr)(void* v, void* mask, radix_node_head* head);
  radix_node* (*rnh_delpkt)(void* v, void* mask, radix_node_head* head);
  radix_node* (*rnh_matchaddr)(void* v, radix_node_head* head);
  radix_node* (*rnh_lookup)(void* v, void* mask, radix_node_head* head);
  radix_node* (*rnh_matchpkt)(void* v, radix_node_head* head);
  int (*rnh_walktree)(radix_node_head* head, walktree_f_t* f, void* w);
  int (*rnh_walktree_from)(radix_node_head* head, void* a, void* m, walktree_f_t* f, void* w);
  void (*rnh_close)(radix_node* rn, radix_node_head* head);
  radix_node rnh_nodes[3];  // left end, root, right end
  mtx rnh_mtx;              // "radix node head"
};

inline void RADIX_NODE_HEAD_LOCK(radix_node_head* rnh) { mtx_lock(&rnh->rnh_mtx); }
inline void RADIX_NODE_HEAD_UNLOCK(radix_node_head* rnh) { mtx_unlock(&rnh->rnh_mtx); }

extern int max_keylen;  // bytes of the longest routing key of all domains
extern radix_node_head* mask_rnhead;

void rn_init();
int rn_inithead(void** head, int off);
int rn_refines(const void* m, const void* n);
radix_node* rn_addmask(const void* mask, int search, int skip);
radix_node* rn_addroute(void* v, void* netmask, radix_node_head* head, radix_node treenodes[2]);
radix_node* rn_delete(void* v, void* netmask, radix_node_head* head);
radix_node* rn_lookup(void* v, void* m, radix_node_head* head);
radix_node* rn_match(void* v, radix_node_head* head);
int rn_walktree(radix_node_head* h, walktree_f_t* f, void* w);
int rn_walktree_from(radix_node_head* h, void* a, void* m, walktree_f_t* f, void* w);

}  // namespace ovtcpip
