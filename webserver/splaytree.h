#pragma once
// Top-down splay tree keyed by a non-negative int, with subtree sizes. The
// tree does not own the payloads; its user guards it.

struct splay_tree {
    splay_tree *left, *right;
    int key;
    int size; // nodes in the subtree rooted here
    void *data;
};

// Each returns the new root (NULL for an empty tree).
splay_tree *splaytree_splay(splay_tree *t, int key);
// An existing key keeps its node and data (the node is splayed to the root).
splay_tree *splaytree_insert(splay_tree *t, int key, void *data);
// Frees the node, not its payload; an absent key only splays.
splay_tree *splaytree_delete(splay_tree *t, int key);

inline int splaytree_size(const splay_tree *t) { return t ? t->size : 0; }
