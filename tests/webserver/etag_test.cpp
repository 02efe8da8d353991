/*
 * Checks the two steps that make an entity tag: etag_create joins chosen stat fields into a base
 * text, and etag_mutate turns that text into a quoted signed 32-bit hash, the form etag_is_equal
 * is then tried on. Expected hashes come from hand-worked rows and from a second implementation
 * kept here, so the two can be compared on longer texts. A small scope-bound owner frees the
 * buffers even when an assertion ends a test early.
 */
#include "webserver/etag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "webserver/buffer.h"

namespace {

// Copying one would make two destructors free the same buffer, so objects are declared in place
// and not passed by value.
struct BufferPtr {
    buffer *b;
    explicit BufferPtr(const char *s = nullptr) : b(s ? buffer_init_string(s) : buffer_init()) {}
    ~BufferPtr() { buffer_free(b); }
    // A used count of 0 means no text was stored, so an output left unwritten can't pass for an
    // empty text.
    std::string text() const { return b->used ? std::string(b->ptr) : std::string("<no text>"); }
};

struct CreateRow {
    int flags;
    const char *expected;
    const char *why;
};

TEST(ETag, BaseTextHasTheSelectedPartsInFixedOrder) {
    struct stat st = {};
    st.st_ino = 12;
    st.st_size = 345;
    st.st_mtime = 678;
    const CreateRow rows[] = {
        {ETAG_USE_INODE | ETAG_USE_MTIME | ETAG_USE_SIZE, "12-345-678", "inode, size, mtime"},
        {ETAG_USE_INODE, "12-", "inode alone keeps its hyphen"},
        {ETAG_USE_SIZE, "345-", "size alone keeps its hyphen"},
        {ETAG_USE_MTIME, "678", "mtime alone"},
        {ETAG_USE_MTIME | ETAG_USE_SIZE, "345-678", "etag.use-inode disabled"},
        {0, "previous", "no flags leaves the text as it was"},
    };
    for (const CreateRow &row : rows) {
        BufferPtr etag("previous");
        EXPECT_EQ(etag_create(etag.b, &st, row.flags), 0);
        EXPECT_EQ(etag.text(), row.expected) << row.why;
    }
}

// The hash of the sent form, worked by hand: h = rotl(h, 5) ^ signed byte,
// over every byte including the terminating NUL.
int32_t reference_hash(const std::string &s) {
    uint32_t h = 0;
    // Index s.size() reads the NUL. XOR with 0 changes nothing, but the rotation before it does:
    // "a" goes from 97 to 3104.
    for (size_t i = 0; i <= s.size(); ++i) {
        int32_t c = static_cast<signed char>(s.c_str()[i]);
        h = ((h << 5) | (h >> 27)) ^ static_cast<uint32_t>(c);
    }
    return static_cast<int32_t>(h);
}

struct MutateRow {
    const char *base;
    const char *expected;
    const char *why;
};

TEST(ETag, SentFormIsTheQuotedSignedHash) {
    const MutateRow rows[] = {
        // "a": 0 ^ 97 = 97; then rotl(97, 5) = 3104 ^ 0 (the NUL) = 3104.
        {"a", "\"3104\"", "one byte and its NUL"},
        {"", "\"0\"", "the empty text hashes only its NUL"},
        // A high byte is sign-extended: 0 ^ 0xFFFFFFFF = -1; rotl(-1, 5) = -1; ^ 0 = -1.
        {"\xff", "\"-1\"", "sign-extended byte"},
    };
    for (const MutateRow &row : rows) {
        BufferPtr base(row.base), out("junk");
        EXPECT_EQ(etag_mutate(out.b, base.b), 0);
        EXPECT_EQ(out.text(), row.expected) << row.why;
    }

    const char *bases[] = {"12-345-678", "1099511627776-0-1714557600", "9-", "abcdefghijklmnopqrstuvwxyz"};
    for (const char *s : bases) {
        BufferPtr base(s), out;
        etag_mutate(out.b, base.b);
        EXPECT_EQ(out.text(), "\"" + std::to_string(reference_hash(s)) + "\"") << s;
    }
}

TEST(ETag, SentFormCanBeNegative) {
    // Long enough that the top bit of the hash gets set.
    bool saw_negative = false;
    // 'z' is 122, whose top set bit is 6. Each further step, the NUL's included, moves it up five,
    // so five letters bring it to 6 + 25 = 31, the sign bit, and the loop ends there.
    for (int n = 1; n < 64 && !saw_negative; ++n) {
        std::string s(n, 'z');
        BufferPtr base(s.c_str()), out;
        etag_mutate(out.b, base.b);
        std::string t = out.text();
        ASSERT_EQ(t.front(), '"');
        ASSERT_EQ(t.back(), '"');
        saw_negative = t[1] == '-';
    }
    EXPECT_TRUE(saw_negative);
}

TEST(ETag, IsEqualNeedsTextAndAnExactMatch) {
    BufferPtr tag("\"3104\""), none;
    EXPECT_TRUE(etag_is_equal(tag.b, "\"3104\""));
    EXPECT_FALSE(etag_is_equal(tag.b, "\"3104"));
    EXPECT_FALSE(etag_is_equal(tag.b, "\"3104\" "));
    // A buffer without text equals nothing, not even the empty string.
    EXPECT_FALSE(etag_is_equal(none.b, ""));
}

} // namespace
