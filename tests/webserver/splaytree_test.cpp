/*
 * Exercises the splay tree through small fixed cases and a long random run compared with a
 * std::set. Each operation may change the root, so every test stores the returned pointer back
 * before going on. A recursive walk verifies key order and the size kept in each node, and trees
 * are emptied at the end by repeated deletion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "webserver/splaytree.h"

namespace {

// Checks order and sizes of every subtree; returns the node count.
int check(const splay_tree *t, long lo, long hi) {
    if (!t) return 0;
    EXPECT_GT(t->key, lo);
    EXPECT_LT(t->key, hi);
    // The bounds are exclusive, so a duplicate key fails too: under root 5 with limits -1 and
    // 1000, the left side must lie in 1000 > 5 > key > -1 and the right in 5 < key < 1000.
    int n = 1 + check(t->left, lo, t->key) + check(t->right, t->key, hi);
    EXPECT_EQ(n, t->size) << "size of node " << t->key;
    return n;
}

// Deleting the root's own key removes one node per pass; the data pointers are not freed, as they
// are null or point at test locals.
void free_tree(splay_tree *t) {
    while (t) t = splaytree_delete(t, t->key);
}

} // namespace

TEST(SplayTree, InsertSplayDelete) {
    int p5 = 5, p3 = 3, p8 = 8;
    splay_tree *t = nullptr;
    EXPECT_EQ(nullptr, splaytree_splay(t, 1));
    EXPECT_EQ(0, splaytree_size(t));
    t = splaytree_insert(t, 5, &p5);
    t = splaytree_insert(t, 3, &p3);
    t = splaytree_insert(t, 8, &p8);

    t = splaytree_splay(t, 3);
    EXPECT_EQ(3, t->key);
    EXPECT_EQ(&p3, t->data);
    EXPECT_EQ(3, splaytree_size(t));

    t = splaytree_delete(t, 5);
    EXPECT_EQ(2, splaytree_size(t));
    check(t, -1, 1000);

    t = splaytree_delete(t, 42);
    EXPECT_EQ(2, splaytree_size(t)) << "absent key leaves the size";
    free_tree(t);
}

TEST(SplayTree, DuplicateInsertKeepsExistingData) {
    int first = 1, second = 2;
    splay_tree *t = splaytree_insert(nullptr, 7, &first);
    t = splaytree_insert(t, 9, &second);
    t = splaytree_insert(t, 7, &second);
    EXPECT_EQ(7, t->key);
    EXPECT_EQ(&first, t->data);
    EXPECT_EQ(2, splaytree_size(t));
    free_tree(t);
}

TEST(SplayTree, SizesStayRightUnderRandomWork) {
    // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::set<int> model;
    splay_tree *t = nullptr;
    for (int step = 0; step < 4000; step++) {
        // Only 500 keys over 4000 steps makes duplicate inserts and deletes of absent keys common.
        int key = static_cast<int>(rng() % 500);
        switch (rng() % 3) {
        case 0:
            t = splaytree_insert(t, key, nullptr);
            model.insert(key);
            break;
        case 1:
            t = splaytree_delete(t, key);
            model.erase(key);
            break;
        default:
            t = splaytree_splay(t, key);
            // Splaying an absent key cannot bring it to the root, and the tree may be empty, so
            // the root is read only for keys in the model.
            if (model.count(key)) {
                ASSERT_EQ(key, t->key);
            }
            break;
        }
        ASSERT_EQ(static_cast<int>(model.size()), splaytree_size(t));
        if (step % 200 == 0) {
            ASSERT_EQ(static_cast<int>(model.size()), check(t, -1, 1000));
        }
    }
    check(t, -1, 1000);
    free_tree(t);
}
