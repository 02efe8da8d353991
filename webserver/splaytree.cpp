#include "webserver/splaytree.h"

#include <cstdio>
#include <cstdlib>

// Top-down splaying (Sleator and Tarjan) that keeps subtree sizes. Keys
// are compared, not subtracted, so no key value can overflow.

namespace {

int node_size(const splay_tree *x) { return x ? x->size : 0; }

int compare(int i, int key) { return i < key ? -1 : (i > key ? 1 : 0); }

} // namespace

splay_tree *splaytree_splay(splay_tree *t, int i) {
    if (!t) return nullptr;

    splay_tree header;
    header.left = header.right = nullptr;
    splay_tree *l = &header; // right spine of the left tree
    splay_tree *r = &header; // left spine of the right tree
    int l_size = 0, r_size = 0;

    for (;;) {
        int comp = compare(i, t->key);
        if (comp < 0) {
            if (!t->left) break;
            if (compare(i, t->left->key) < 0) { // zig-zig: rotate right
                splay_tree *y = t->left;
                t->left = y->right;
                y->right = t;
                t->size = node_size(t->left) + node_size(t->right) + 1;
                t = y;
                if (!t->left) break;
            }
            r->left = t; // link right
            r = t;
            t = t->left;
            r_size += 1 + node_size(r->right);
        } else if (comp > 0) {
            if (!t->right) break;
            if (compare(i, t->right->key) > 0) { // zig-zig: rotate left
                splay_tree *y = t->right;
                t->right = y->left;
                y->left = t;
                t->size = node_size(t->left) + node_size(t->right) + 1;
                t = y;
                if (!t->right) break;
            }
            l->right = t; // link left
            l = t;
            t = t->right;
            l_size += 1 + node_size(l->left);
        } else {
            break;
        }
    }

    l_size += node_size(t->left);
    r_size += node_size(t->right);
    t->size = l_size + r_size + 1;

    // Every node on the two spines lost or gained the middle tree's parts:
    // recompute their sizes from the root of each side downwards.
    l->right = nullptr;
    r->left = nullptr;
    for (splay_tree *y = header.right; y; y = y->right) {
        y->size = l_size;
        l_size -= 1 + node_size(y->left);
    }
    for (splay_tree *y = header.left; y; y = y->left) {
        y->size = r_size;
        r_size -= 1 + node_size(y->right);
    }

    // Assemble.
    l->right = t->left;
    r->left = t->right;
    t->left = header.right;
    t->right = header.left;
    return t;
}

splay_tree *splaytree_insert(splay_tree *t, int i, void *data) {
    if (t) {
        t = splaytree_splay(t, i);
        if (compare(i, t->key) == 0) return t; // already there
    }
    splay_tree *n = static_cast<splay_tree *>(malloc(sizeof(splay_tree)));
    if (!n) {
        fputs("out of memory\n", stderr);
        abort();
    }
    n->key = i;
    n->data = data;
    if (!t) {
        n->left = n->right = nullptr;
    } else if (compare(i, t->key) < 0) {
        n->left = t->left;
        n->right = t;
        t->left = nullptr;
        t->size = 1 + node_size(t->right);
    } else {
        n->right = t->right;
        n->left = t;
        t->right = nullptr;
        t->size = 1 + node_size(t->left);
    }
    n->size = 1 + node_size(n->left) + node_size(n->right);
    return n;
}

splay_tree *splaytree_delete(splay_tree *t, int i) {
    if (!t) return nullptr;
    int size = t->size;
    t = splaytree_splay(t, i);
    if (compare(i, t->key) != 0) return t;

    splay_tree *x;
    if (!t->left) {
        x = t->right;
    } else {
        x = splaytree_splay(t->left, i);
        x->right = t->right;
    }
    free(t);
    if (x) x->size = size - 1;
    return x;
}
