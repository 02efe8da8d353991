/*
 * Tests the keyed array: lookup, its two orders, merging of repeated keys, generated keys,
 * copying, spares, replacing, popping and printing. Small builders make one heap element each;
 * array_insert_unique takes it over, and the ArrayPtr holding the array releases it at the end of
 * the test. Elements handed back by array_replace, array_pop or array_get_unused_element belong to
 * the test again, which frees or reinserts them. Results are read back as std::string, by key
 * through value_of or by position through the two key listings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "webserver/array.h"

namespace {

// Ties array_free to scope, so an ASSERT that returns early from a test still releases the array.
struct ArrayDeleter {
    void operator()(array *a) const { array_free(a); }
};
using ArrayPtr = std::unique_ptr<array, ArrayDeleter>;

// The used count includes the closing NUL: "abc" has used 4 and length 3. Without the check, used
// 0 would turn into a huge length. No text and empty text both come out as "" here.
std::string text(const buffer *b) { return b->used ? std::string(b->ptr, b->used - 1) : std::string(); }

// A null key leaves the element's key without text, which makes array_insert_unique generate one.
// The caller owns the element until it is inserted.
data_string *str(const char *key, const char *value) {
    data_string *ds = data_string_init();
    if (key) buffer_copy_string(ds->key, key);
    buffer_copy_string(ds->value, value);
    return ds;
}

// Response elements also report TYPE_STRING, so value_of can read them; they differ from str
// elements in how a repeated key is merged.
data_response *resp(const char *key, const char *value) {
    data_response *ds = data_response_init();
    buffer_copy_string(ds->key, key);
    buffer_copy_string(ds->value, value);
    return ds;
}

data_integer *integer(const char *key, int v) {
    data_integer *di = data_integer_init();
    if (key) buffer_copy_string(di->key, key);
    di->value = v;
    return di;
}

std::string value_of(const array *a, const char *key) {
    const data_value *d = array_get_element(a, key);
    if (!d || d->type != TYPE_STRING) return "<none>";
    return text(static_cast<const data_string *>(d)->value);
}

std::vector<std::string> keys_in_insertion_order(const array *a) {
    std::vector<std::string> v;
    for (size_t i = 0; i < a->used; i++) v.push_back(text(a->data[i]->key));
    return v;
}

// Each sorted entry is an index into data, not a pointer, so the key order is read through two
// steps.
std::vector<std::string> keys_in_key_order(const array *a) {
    std::vector<std::string> v;
    for (size_t i = 0; i < a->used; i++) v.push_back(text(a->data[a->sorted[i]]->key));
    return v;
}

} // namespace

TEST(ArrayLookup, KeysAreCaseInsensitive) {
    ArrayPtr a(array_init());
    array_insert_unique(a.get(), str("Content-Type", "text/html"));
    array_insert_unique(a.get(), str("Host", "h"));
    // The last three rows are near misses: one character short, one too many, and the empty key. A
    // lookup that accepted a common prefix would fail on them.
    struct Row {
        const char *key;
        const char *expect;
    } rows[] = {
        {"content-type", "text/html"}, {"CONTENT-TYPE", "text/html"}, {"host", "h"},
        {"Content-Typ", "<none>"},     {"Content-Type2", "<none>"},    {"", "<none>"},
    };
    for (const auto &r : rows) EXPECT_EQ(r.expect, value_of(a.get(), r.key)) << r.key;
    EXPECT_EQ(nullptr, array_get_element(nullptr, "x"));
}

TEST(ArrayOrder, IterationFollowsInsertionLookupFollowsKeys) {
    ArrayPtr a(array_init());
    const char *keys[] = {"zeta", "Alpha", "mid", "beta", "alphabet", "Z", "a"};
    for (const char *k : keys) array_insert_unique(a.get(), str(k, k));
    EXPECT_EQ((std::vector<std::string>{"zeta", "Alpha", "mid", "beta", "alphabet", "Z", "a"}),
              keys_in_insertion_order(a.get()));
    // Here sorted holds 6, 1, 4, 3, 2, 5, 0. A key that is a prefix of another comes first, so "a"
    // precedes "Alpha" and "Z" precedes "zeta".
    EXPECT_EQ((std::vector<std::string>{"a", "Alpha", "alphabet", "beta", "mid", "Z", "zeta"}),
              keys_in_key_order(a.get()));
    for (const char *k : keys) EXPECT_EQ(k, value_of(a.get(), k));
}

TEST(ArrayOrder, ManyKeysStaySearchable) {
    ArrayPtr a(array_init());
    for (int i = 0; i < 100; i++) {
        // 37 and 100 have no common factor, so this visits each number from 0 to 99 once in
        // scattered order (0, 37, 74, 11, ...) and insertions land all over the key order.
        std::string k = "k" + std::to_string((i * 37) % 100);
        array_insert_unique(a.get(), str(k.c_str(), k.c_str()));
    }
    ASSERT_EQ(100u, a->used);
    // Seven steps of 16 make 112, the first multiple that holds 100 elements.
    EXPECT_EQ(112u, a->size);      // grows by 16
    EXPECT_EQ(128u, a->pow2_size); // a power of two not below used
    for (int i = 0; i < 100; i++) {
        std::string k = "K" + std::to_string(i);
        EXPECT_NE(nullptr, array_get_element(a.get(), k.c_str())) << k;
    }
}

// The six bytes between 'Z' and 'a' ([ \ ] ^ _ `) must not sit between a
// capital and its small letter in the key order: a bisection that passes one
// of them misses a key equal up to case, and a repeated header (a second
// Host, say) would be kept apart instead of merged.
TEST(ArrayRepeatedKeys, KeysEqualUpToCaseMeetWhateverSortsBetween) {
    // In the first row 'B' has to be compared as 'b' (0x62), above '^' (0x5e). Compared as 0x42 it
    // would be stored below '^', while a search for "b" would turn to the upper side and miss it.
    struct Row {
        std::vector<const char *> keys; // inserted in order, with their own names as values
        const char *lookup;
        const char *expect;
        const char *why;
    } rows[] = {
        {{"^", "B"}, "b", "B", "'^' above 'B' and below 'b'"},
        {{"_", "HOST"}, "host", "HOST", "a header named '_' before Host"},
        {{"x[", "X]", "x_"}, "X_", "x_", "punctuation after a letter"},
        {{"`", "A"}, "a", "A", "the byte just below 'a'"},
    };
    for (const auto &r : rows) {
        ArrayPtr a(array_init());
        for (const char *k : r.keys) array_insert_unique(a.get(), str(k, k));
        EXPECT_EQ(r.expect, value_of(a.get(), r.lookup)) << r.why;
        // The looked-up spelling differs in case from the stored one, so the count stays the same
        // only if insertion finds the element just as lookup did.
        array_insert_unique(a.get(), str(r.lookup, "again"));
        EXPECT_EQ(r.keys.size(), a->used) << r.why << ": the repeat joins the element it repeats";
    }
}

TEST(ArrayRepeatedKeys, MergeByKind) {
    ArrayPtr req(array_init());
    array_insert_unique(req.get(), str("Accept", "a"));
    array_insert_unique(req.get(), str("accept", "b"));
    EXPECT_EQ(1u, req->used);
    EXPECT_EQ("a, b", value_of(req.get(), "Accept")) << "request headers join with a comma";

    ArrayPtr res(array_init());
    array_insert_unique(res.get(), resp("Set-Cookie", "x"));
    array_insert_unique(res.get(), resp("set-cookie", "y"));
    EXPECT_EQ(1u, res->used);
    // The value carries the line break and the repeated name itself, so writing key, colon and
    // value once yields two complete header lines.
    EXPECT_EQ("x\r\nSet-Cookie: y", value_of(res.get(), "Set-Cookie"))
        << "response headers become a second line with the first spelling";

    ArrayPtr ints(array_init());
    array_insert_unique(ints.get(), integer("n", 1));
    array_insert_unique(ints.get(), integer("n", 2));
    EXPECT_EQ(1, static_cast<data_integer *>(array_get_element(ints.get(), "n"))->value) << "first integer stays";

    // An existing value without text takes the new one.
    ArrayPtr empty(array_init());
    // Built by hand because str always copies a value. Here the value is never written, and the
    // result must be "v", without a leading comma.
    data_string *e = data_string_init();
    buffer_copy_string(e->key, "k");
    array_insert_unique(empty.get(), e);
    array_insert_unique(empty.get(), str("k", "v"));
    EXPECT_EQ("v", value_of(empty.get(), "k"));
}

TEST(ArrayRepeatedKeys, DifferentKindIsDropped) {
    ArrayPtr a(array_init());
    data_array *da = data_array_init();
    buffer_copy_string(da->key, "list");
    array_insert_unique(da->value, str(nullptr, "x"));
    array_insert_unique(a.get(), da);
    // Returns 0 although the string is not stored: dropping an element of another kind does not
    // count as a failure.
    EXPECT_EQ(0, array_insert_unique(a.get(), str("list", "s")));
    ASSERT_EQ(1u, a->used);
    EXPECT_EQ(TYPE_ARRAY, array_get_element(a.get(), "list")->type);
}

// The number comes from a count of unkeyed elements, not from the position: "second" sits at index
// 1 but gets the key "0".
TEST(ArrayIndexKeys, GeneratedKeysCountOnlyUnkeyedElements) {
    ArrayPtr a(array_init());
    array_insert_unique(a.get(), str("x", "first"));
    array_insert_unique(a.get(), str(nullptr, "second"));
    array_insert_unique(a.get(), str(nullptr, "third"));
    EXPECT_EQ((std::vector<std::string>{"x", "0", "1"}), keys_in_insertion_order(a.get()));
    EXPECT_TRUE(a->data[1]->is_index_key);
    EXPECT_FALSE(a->data[0]->is_index_key);

    // An explicit key equal to a later generated one is merged by kind.
    ArrayPtr b(array_init());
    array_insert_unique(b.get(), str("1", "explicit"));
    array_insert_unique(b.get(), str(nullptr, "g0"));
    array_insert_unique(b.get(), str(nullptr, "g1"));
    EXPECT_EQ(2u, b->used);
    // "g0" gets the key "0" and "g1" the key "1", which already exists. Both are strings, so they
    // join with a comma and only two elements remain.
    EXPECT_EQ("explicit, g1", value_of(b.get(), "1"));
}

// The copy takes over the counter for generated keys. If it restarted at 0, the new element would
// get the key "0" and merge with "a" instead of becoming "2".
TEST(ArrayCopy, DeepCopyContinuesNumbering) {
    ArrayPtr a(array_init());
    array_insert_unique(a.get(), str(nullptr, "a"));
    array_insert_unique(a.get(), str(nullptr, "b"));
    ArrayPtr c(array_init_array(a.get()));
    ASSERT_EQ(2u, c->used);
    EXPECT_NE(a->data[0], c->data[0]);
    array_insert_unique(c.get(), str(nullptr, "c"));
    EXPECT_EQ("c", value_of(c.get(), "2"));
    EXPECT_EQ(2u, a->used) << "the original is untouched";

    // A copied response header keeps its merge rule.
    ArrayPtr r(array_init());
    array_insert_unique(r.get(), resp("Vary", "a"));
    ArrayPtr rc(array_init_array(r.get()));
    array_insert_unique(rc.get(), resp("Vary", "b"));
    // With the rule for plain strings this would read "a, b".
    EXPECT_EQ("a\r\nVary: b", value_of(rc.get(), "vary"));
}

TEST(ArraySpares, ResetParksElementsForReuse) {
    ArrayPtr a(array_init());
    array_insert_unique(a.get(), str("A", "1"));
    array_insert_unique(a.get(), str("B", "2"));
    array_insert_unique(a.get(), str("C", "3"));
    // Kept across the reset to show by address that the same elements come back.
    data_value *slot0 = a->data[0];
    data_value *slot1 = a->data[1];
    array_reset(a.get());
    EXPECT_EQ(0u, a->used);
    EXPECT_EQ(nullptr, array_get_element(a.get(), "A"));

    // The spare offered is the one in the slot at index used: slot 0 right after the reset, slot 1
    // once "D" has gone back in.
    data_value *spare = array_get_unused_element(a.get());
    ASSERT_EQ(slot0, spare);
    EXPECT_EQ(0u, spare->key->used) << "reset emptied the key";
    buffer_copy_string(spare->key, "D");
    buffer_copy_string(static_cast<data_string *>(spare)->value, "4");
    array_insert_unique(a.get(), spare);
    EXPECT_EQ(slot1, array_get_unused_element(a.get()));
    // A spare that was taken belongs to the taker, so it is released here through its own free
    // function.
    slot1->free(slot1);

    // Slot 2 still holds a spare nobody took; inserting over it must not leak it.
    array_insert_unique(a.get(), str("E", "5"));
    array_insert_unique(a.get(), str("F", "6"));
    EXPECT_EQ("6", value_of(a.get(), "F"));
    EXPECT_EQ(nullptr, array_get_unused_element(a.get())) << "empty slot";
}

TEST(ArrayReplace, SameSlotAndOldReturned) {
    ArrayPtr a(array_init());
    array_insert_unique(a.get(), str("a", "1"));
    array_insert_unique(a.get(), str("b", "2"));
    // The key matches up to case, but nothing is merged: the new element takes slot 0 with its own
    // spelling, and the old one goes to the caller to free.
    data_value *old = array_replace(a.get(), str("A", "new"));
    ASSERT_NE(nullptr, old);
    EXPECT_EQ("1", text(static_cast<data_string *>(old)->value));
    old->free(old);
    EXPECT_EQ("new", value_of(a.get(), "a"));
    EXPECT_EQ("A", text(a->data[0]->key)) << "same index";
    // Without a matching key the element is simply added, and null says that there is no old one
    // to free.
    EXPECT_EQ(nullptr, array_replace(a.get(), str("c", "3")));
    EXPECT_EQ(3u, a->used);
}

TEST(ArrayPop, RemovesLastAndKeepsIndexConsistent) {
    ArrayPtr a(array_init());
    array_insert_unique(a.get(), str("b", "1"));
    array_insert_unique(a.get(), str("a", "2"));
    // "a" was inserted last but is first in key order, so sorted goes from 1, 0 to 0. Cutting off
    // its tail instead would leave an index to the removed slot.
    data_value *d = array_pop(a.get());
    EXPECT_EQ("a", text(d->key));
    d->free(d);
    EXPECT_EQ(1u, a->used);
    EXPECT_EQ("1", value_of(a.get(), "b"));
    EXPECT_EQ("<none>", value_of(a.get(), "a"));
}

TEST(ArrayPopDeathTest, EmptyArrayAborts) {
    ArrayPtr a(array_init());
    // The statement runs in a child process, and the text is matched against what that process
    // writes to standard error.
    EXPECT_DEATH(array_pop(a.get()), "a->used != 0");
}

TEST(ArrayBorrowed, FreeLeavesElementsAlone) {
    data_config *parent = data_config_init();
    data_config *child = data_config_init();
    buffer_copy_string(child->key, "child");
    array_insert_unique(parent->children, child);
    child->parent = parent;
    parent->free(parent); // the borrowed children list goes, the child stays
    EXPECT_EQ("child", text(child->key));
    child->free(child);
}

TEST(DataConfig, CopyTakesKeyCondKeyAndValues) {
    data_config *dc = data_config_init();
    buffer_copy_string(dc->key, "HTTP[\"url\"] =~ \"^/x\"");
    buffer_copy_string(dc->cond_key, "HTTP[\"url\"]");
    buffer_copy_string(dc->op_text, "=~");
    // Set to a value other than the initial 0, as op_text is set above, so that the copy shows
    // whether they were carried over.
    dc->context_ndx = 3;
    array_insert_unique(dc->value, str("server.name", "n"));
    data_config *cp = static_cast<data_config *>(dc->copy(dc));
    EXPECT_EQ(TYPE_CONFIG, cp->type);
    EXPECT_EQ(text(dc->key), text(cp->key));
    EXPECT_EQ("HTTP[\"url\"]", text(cp->cond_key));
    EXPECT_EQ("n", value_of(cp->value, "server.name"));
    EXPECT_EQ(0, cp->context_ndx) << "nothing else is copied";
    EXPECT_EQ(0u, cp->op_text->used);
    EXPECT_TRUE(cp->children->borrowed);
    cp->free(cp);
    dc->free(dc);
}

TEST(ArrayPrint, ShortListOnOneLine) {
    ArrayPtr a(array_init());
    array_insert_unique(a.get(), str(nullptr, "a"));
    array_insert_unique(a.get(), integer(nullptr, 2));
    testing::internal::CaptureStdout();
    array_print(a.get(), 0);
    // Generated keys are not printed; strings are quoted and integers are bare.
    EXPECT_EQ("(\"a\", 2)", testing::internal::GetCapturedStdout());
}

TEST(ArrayPrint, KeyedListOnePerLine) {
    ArrayPtr a(array_init());
    array_insert_unique(a.get(), str(".html", "text/html"));
    array_insert_unique(a.get(), str(".c", "text/plain"));
    testing::internal::CaptureStdout();
    array_print(a.get(), 0);
    // Keys are padded to the longest one: ".html" with quotes takes seven columns and ".c" four,
    // so three extra blanks line up the arrows.
    EXPECT_EQ("(\n    \".html\" => \"text/html\",\n    \".c\"    => \"text/plain\",\n    # 2 elements\n)",
              testing::internal::GetCapturedStdout());
}
