/*
 * Tests the growable text buffer: its used count and growth, number formatting, comparison,
 * escaping, URL decoding, path simplification and case handling. Two states matter throughout:
 * used 0 means no text, while the empty text has used 1 for its closing NUL. Most tests run a
 * table of rows, each on a fresh buffer from make, and compare the text and often the used count
 * too. Several pass a buffer as its own source, where growth may move the storage that is being
 * read.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "webserver/buffer.h"

namespace {

// Releases the buffer at the end of its scope, also when an ASSERT leaves the test early.
struct BufferDeleter {
    void operator()(buffer *b) const { buffer_free(b); }
};
using BufferPtr = std::unique_ptr<buffer, BufferDeleter>;

// A null argument gives a buffer without text (used 0), while "" gives one with the empty text
// (used 1).
BufferPtr make(const char *s = nullptr) { return BufferPtr(s ? buffer_init_string(s) : buffer_init()); }

// The length comes from used, so inner NUL bytes are kept. No text and empty text both give "", so
// tests that care about the difference look at used.
std::string text(const buffer *b) { return b->used ? std::string(b->ptr, b->used - 1) : std::string(); }

} // namespace

// ---- used count and growth ----

TEST(BufferUsed, AppendingNothingToNoTextKeepsNoText) {
    auto b = make();
    // Were a closing NUL written here, used would become 1 and the buffer would turn into one with
    // empty text.
    EXPECT_EQ(0, buffer_append_string_len(b.get(), "", 0));
    EXPECT_EQ(0u, b->used);
    EXPECT_TRUE(buffer_is_empty(b.get()));
    EXPECT_EQ(0, buffer_append_string(b.get(), "abc"));
    EXPECT_EQ(4u, b->used);
    EXPECT_EQ('\0', b->ptr[3]);
}

TEST(BufferUsed, NoTextAndEmptyTextAreDifferentStates) {
    auto none = make();
    auto empty = make("");
    auto src_none = make();
    EXPECT_EQ(1u, empty->used);
    EXPECT_TRUE(buffer_is_empty(none.get()));
    EXPECT_FALSE(buffer_is_empty(empty.get()));
    EXPECT_FALSE(buffer_is_equal(none.get(), empty.get()));
    // Without text the buffer equals nothing, not even a string of length 0.
    EXPECT_FALSE(buffer_is_equal_string(none.get(), "", 0));
    EXPECT_TRUE(buffer_is_equal_string(empty.get(), "", 0));

    // Copying a buffer without text gives a buffer without text, not "".
    buffer_copy_string(empty.get(), "x");
    EXPECT_EQ(0, buffer_copy_string_buffer(empty.get(), src_none.get()));
    EXPECT_EQ(0u, empty->used);
}

TEST(BufferUsed, NullArgumentsFailWithoutChange) {
    auto b = make("keep");
    EXPECT_EQ(-1, buffer_copy_string(b.get(), nullptr));
    EXPECT_EQ(-1, buffer_append_string_len(b.get(), nullptr, 3));
    EXPECT_EQ(-1, buffer_copy_string(nullptr, "x"));
    EXPECT_EQ("keep", text(b.get()));
}

TEST(BufferGrowth, AllocationsRoundAboveTheRequest) {
    struct Row {
        size_t request;
        size_t size;
        const char *why;
    } rows[] = {
        {64, 128, "a multiple of 64 still gets a further 64"},
        {100, 128, "rounded up to the next multiple"},
        {1, 64, "small requests get one step"},
        {127, 128, "just below a step"},
    };
    for (const auto &r : rows) {
        auto b = make();
        // The size is the request rounded down to a multiple of 64, plus 64: 100 gives 64 + 64 =
        // 128, and 64 also gives 128.
        buffer_prepare_copy(b.get(), r.request);
        EXPECT_EQ(r.size, b->size) << r.why;
        EXPECT_EQ(0u, b->used) << r.why;
    }
}

TEST(BufferGrowth, AppendGrowsOnTopOfTheOldCapacity) {
    auto b = make();
    buffer_prepare_append(b.get(), 10); // 64
    ASSERT_EQ(64u, b->size);
    // Set by hand to act as if 60 bytes were filled. The next 10 bytes need 70, more than the 64
    // available, so the request becomes 64 + 10 = 74 and rounds to 128.
    b->used = 60;
    buffer_prepare_append(b.get(), 10); // 64 + 10 rounded
    EXPECT_EQ(128u, b->size);
    buffer_prepare_append(b.get(), 10); // fits: no change
    EXPECT_EQ(128u, b->size);
}

TEST(BufferGrowth, ResetKeepsSmallStorageAndReleasesLarge) {
    struct Row {
        size_t request;
        bool kept;
        const char *why;
    } rows[] = {
        {4000, true, "4096 bytes of capacity are kept"},
        {4100, false, "4160 bytes are released"},
    };
    for (const auto &r : rows) {
        auto b = make();
        // The requests give capacities of 4032 and 4160 bytes, one on each side of the limit for
        // keeping storage.
        buffer_prepare_copy(b.get(), r.request);
        buffer_copy_string(b.get(), "x");
        buffer_reset(b.get());
        EXPECT_EQ(0u, b->used) << r.why;
        EXPECT_EQ(r.kept, b->ptr != nullptr) << r.why;
        // Pointer and size must go together: a size left over without storage would make the next
        // write believe that there is room.
        EXPECT_EQ(r.kept, b->size != 0) << r.why;
    }
}

TEST(BufferCopy, BinarySafeCopyKeepsInnerNul) {
    auto b = make();
    buffer_copy_string_len(b.get(), "a\0b", 3);
    EXPECT_EQ(4u, b->used);
    // Compared with memcmp because a C string comparison would stop at the inner NUL.
    EXPECT_EQ(0, memcmp(b->ptr, "a\0b\0", 4));
    auto c = make();
    buffer_copy_string_buffer(c.get(), b.get());
    EXPECT_EQ(4u, c->used);
    EXPECT_EQ(0, memcmp(c->ptr, "a\0b\0", 4));
}

TEST(BufferCopy, SourceInsideTheTargetSurvivesGrowth) {
    // Appending a buffer to itself must read the text before the storage
    // moves, not after.
    auto b = make();
    // 60 characters and the NUL fit into 64 bytes, but the doubled text needs 121, so the storage
    // must grow while it is also the source.
    std::string s(60, 'a');
    buffer_copy_string(b.get(), s.c_str());
    ASSERT_EQ(64u, b->size);
    buffer_append_string_buffer(b.get(), b.get());
    EXPECT_EQ(s + s, text(b.get()));

    auto c = make("hello world");
    // The copy writes from offset 0 while its source is bytes 6 to 10 of the same storage, so the
    // old bytes must stay readable until they are copied.
    buffer_copy_string_len(c.get(), c->ptr + 6, 5);
    EXPECT_EQ("world", text(c.get()));
}

// ---- numbers ----

TEST(BufferNumbers, DecimalFormsOfBothWidths) {
    // The wide flag picks the 64-bit functions. The two minimum values have no positive
    // counterpart in their type, so their digits cannot be found by simply negating them.
    struct Row {
        int64_t value;
        bool wide;
        const char *expect;
    } rows[] = {
        {0, false, "0"},
        {-1, false, "-1"},
        {INT32_MAX, false, "2147483647"},
        {INT32_MIN, false, "-2147483648"},
        {INT64_MAX, true, "9223372036854775807"},
        {INT64_MIN, true, "-9223372036854775808"},
        {1234567890123LL, true, "1234567890123"},
    };
    for (const auto &r : rows) {
        // The prefix shows that appending keeps the old text; the copy functions further down must
        // then replace it.
        auto b = make("x=");
        if (r.wide) buffer_append_off_t(b.get(), r.value);
        else buffer_append_long(b.get(), static_cast<int32_t>(r.value));
        EXPECT_EQ(std::string("x=") + r.expect, text(b.get()));
        if (r.wide) buffer_copy_off_t(b.get(), r.value);
        else buffer_copy_long(b.get(), static_cast<int32_t>(r.value));
        EXPECT_EQ(r.expect, text(b.get()));
    }
}

TEST(BufferNumbers, LtostrReturnsLength) {
    // Exactly enough for the longest result: the 11 characters of "-2147483648" and the NUL, which
    // the returned length leaves out.
    char buf[12];
    EXPECT_EQ(11, LI_ltostr(buf, INT32_MIN));
    EXPECT_STREQ("-2147483648", buf);
    EXPECT_EQ(1, LI_ltostr(buf, 0));
    EXPECT_STREQ("0", buf);
}

TEST(BufferNumbers, HexAlwaysEvenDigits) {
    // Digits are written in pairs: 256 is 100 in hex and gets a leading zero, and 0 gives "00"
    // rather than nothing.
    struct Row {
        uint32_t value;
        const char *expect;
    } rows[] = {
        {0, "00"}, {10, "0a"}, {255, "ff"}, {256, "0100"}, {0x12345, "012345"}, {0xffffffffu, "ffffffff"},
    };
    for (const auto &r : rows) {
        auto b = make("");
        buffer_append_long_hex(b.get(), r.value);
        EXPECT_EQ(r.expect, text(b.get())) << r.value;
    }
}

TEST(BufferNumbers, HexDigitHelpers) {
    EXPECT_EQ('a', int2hex(10));
    EXPECT_EQ('f', int2hex(0x1f)); // low four bits only
    EXPECT_EQ(11, hex2int('b'));
    EXPECT_EQ(11, hex2int('B'));
    // The cast matters where char is signed: the result is then -1 and would not equal the int
    // 0xFF.
    EXPECT_EQ(static_cast<char>(0xFF), hex2int('g'));
    EXPECT_EQ(static_cast<char>(0xFF), hex2int('\0'));
}

// ---- comparisons ----

TEST(BufferCompare, CaselessOrder) {
    struct Row {
        const char *a;
        const char *b;
        int sign;
        const char *why;
    } rows[] = {
        {"Content-Type", "content-type", 0, "ASCII case is folded"},
        {"abc", "abcd", -1, "a prefix sorts first (NUL takes part)"},
        {"abd", "abc", 1, "first differing byte decides"},
        {"A", "b", -1, "folded capital against small"},
        {"[", "a", -1, "non-letters are not folded: '[' (0x5b) < 'a'"},
        {"B", "^", 1, "a capital is folded whatever it meets: 'b' > '^', as for 'b' itself"},
        {"\xc3", "a", -1, "bytes compare as signed"},
    };
    for (const auto &r : rows) {
        // The lengths include the NUL, so in "abc" against "abcd" the NUL meets 'd' and the
        // shorter text sorts first.
        int c = buffer_caseless_compare(r.a, strlen(r.a) + 1, r.b, strlen(r.b) + 1);
        // Reduces the result to -1, 0 or 1, since only its sign is tested and not its size.
        EXPECT_EQ(r.sign, (c > 0) - (c < 0)) << r.why;
    }
}

TEST(BufferCompare, RightLen) {
    auto a = make("/www/index.html");
    auto b = make(".html");
    auto none = make();
    EXPECT_TRUE(buffer_is_equal_right_len(a.get(), b.get(), 5));
    // Six bytes would need a character in front of ".html", which the second text does not have.
    EXPECT_FALSE(buffer_is_equal_right_len(a.get(), b.get(), 6)) << "second text shorter than len";
    EXPECT_TRUE(buffer_is_equal_right_len(a.get(), none.get(), 0)) << "len 0 is always true";
    EXPECT_FALSE(buffer_is_equal_right_len(a.get(), none.get(), 1)) << "no text";
}

// ---- escaping ----

TEST(BufferEncode, EveryEncoding) {
    struct Row {
        // A std::string rather than a C string, because one row contains a NUL byte and passes its
        // length explicitly.
        std::string in;
        buffer_encoding enc;
        const char *expect;
        const char *why;
    } rows[] = {
        {"a b/c", ENCODING_REL_URI, "a%20b/c", "blank escaped, slash kept"},
        {"a b/c", ENCODING_REL_URI_PART, "a%20b%2fc", "slash escaped, lower-case hex"},
        {"\"#$%&'+,:;<=>?", ENCODING_REL_URI, "%22%23%24%25%26%27%2b%2c%3a%3b%3c%3d%3e%3f", "every reserved sign"},
        {"!()*-._~@[]", ENCODING_REL_URI, "!()*-._~@[]", "unreserved and other signs pass"},
        {"\\\\h\\x", ENCODING_REL_URI, "%5c%5ch%5cx", "backslash escaped: browsers read it as a slash"},
        {"a\\b/c", ENCODING_REL_URI_PART, "a%5cb%2fc", "backslash and slash both escaped in a segment"},
        {std::string("\x00\x1f\x7f\xff", 4), ENCODING_REL_URI, "%00%1f%7f%ff", "controls and high bytes"},
        {"<\xc3\xa9>", ENCODING_HTML, "&#x3c;&#xc3;&#xa9;&#x3e;", "HTML escapes UTF-8 bytes"},
        {"<\xc3\xa9>", ENCODING_MINIMAL_XML, "&#x3c;\xc3\xa9&#x3e;", "minimal XML keeps UTF-8 bytes"},
        {"a&\"'\x7f", ENCODING_MINIMAL_XML, "a&#x26;\"'&#x7f;", "quotes pass, 0x7f escaped"},
        {"AB", ENCODING_HEX, "4142", "two digits per byte"},
        {"a\nb\rc", ENCODING_HTTP_HEADER, "a\n\tb\rc", "only line feed gets a continuation tab"},
    };
    for (const auto &r : rows) {
        auto b = make("");
        // Each encoding has its own set of bytes to escape and its own form: '<' becomes "%3c" in
        // a URI and "&#x3c;" in HTML. In a header the tab after a line feed makes the rest a
        // continuation line instead of a new header.
        EXPECT_EQ(0, buffer_append_string_encoded(b.get(), r.in.data(), r.in.size(), r.enc));
        EXPECT_EQ(r.expect, text(b.get())) << r.why;
        // strlen is enough here because a NUL in the input comes out as "%00", so no expected text
        // contains one.
        EXPECT_EQ(strlen(r.expect) + 1, b->used) << r.why;
    }
}

TEST(BufferEncode, AppendsAfterExistingTextAndToNoText) {
    auto b = make("x=");
    buffer_append_string_encoded(b.get(), "a b", 3, ENCODING_REL_URI);
    EXPECT_EQ("x=a%20b", text(b.get()));

    // A buffer without text is taken as the empty text rather than read
    // before its storage.
    auto none = make();
    buffer_append_string_encoded(none.get(), "<", 1, ENCODING_HTML);
    EXPECT_EQ("&#x3c;", text(none.get()));
}

// The source may be the target's own text, whether or not the target has to
// grow (growing moves its storage).
TEST(BufferEncode, SourceInsideTheTargetItself) {
    struct Row {
        std::string start;
        size_t from, len;  // the part of the target's text to encode
        buffer_encoding enc;
        // Null where the result is long; such rows are checked only against the reference buffer.
        const char *expect;
        const char *why;
    } rows[] = {
        {"abc def", 0, 7, ENCODING_HEX, "abc def61626320646566", "fits without growing"},
        {std::string(50, '7'), 0, 50, ENCODING_HEX, nullptr, "grows: the storage moves"},
        {"x<y>", 1, 3, ENCODING_HTML, "x<y>&#x3c;y&#x3e;", "a part of the text, escapes longer than it"},
        {std::string(60, ' '), 10, 40, ENCODING_REL_URI, nullptr, "a middle part, tripled"},
    };
    for (const auto &r : rows) {
        auto b = make(r.start.c_str());
        // The reference encodes the same bytes from r.start, a separate string, so its source
        // cannot move during the call.
        auto expected = make(r.start.c_str());
        buffer_append_string_encoded(expected.get(), r.start.data() + r.from, r.len, r.enc);
        // The source pointer is computed before the call. In the second row 50 characters gain 100
        // hex digits, which exceeds the 64 bytes of storage and moves the text under that pointer.
        EXPECT_EQ(0, buffer_append_string_encoded(b.get(), b->ptr + r.from, r.len, r.enc)) << r.why;
        EXPECT_EQ(text(expected.get()), text(b.get())) << r.why;
        // Comparing a std::string with a null pointer is undefined, so rows without a fixed text
        // skip this.
        if (r.expect) {
            EXPECT_EQ(r.expect, text(b.get())) << r.why;
        }
    }
}

TEST(BufferEncodeDeathTest, UnterminatedTargetAborts) {
    auto b = make("abc");
    // Overwrites the closing NUL, which the encoder requires at the end of the existing text.
    b->ptr[b->used - 1] = 'x';
    EXPECT_DEATH(buffer_append_string_encoded(b.get(), "a", 1, ENCODING_HEX), "aborted");
    // Only the child process of the death test aborts. This process still has the altered buffer,
    // so the NUL is put back.
    b->ptr[b->used - 1] = '\0';
}

// ---- URL decoding ----

TEST(BufferUrlDecode, PathAndQuery) {
    struct Row {
        const char *in;
        const char *path;
        const char *query;
        const char *why;
    } rows[] = {
        {"%41%2", "A%2", "A%2", "a cut escape stays"},
        {"%zz", "%zz", "%zz", "no hex digits: kept"},
        {"a+b", "a+b", "a b", "plus is a blank only in queries"},
        {"%00", "_", "_", "NUL never enters the text"},
        {"%0a%0D%1f", "___", "___", "control bytes become underscores"},
        {"%7f%7F", "__", "__", "DEL becomes an underscore"},
        {"%20%2F%c3%a9", " /\xc3\xa9", " /\xc3\xa9", "either case of digits"},
        {"%", "%", "%", "lone percent at the end"},
        {"%4", "%4", "%4", "one digit at the end"},
        {"%2B", "+", "+", "an escaped plus is a plus"},
    };
    for (const auto &r : rows) {
        // Decoding works in place, so the path and query forms each need a buffer of their own.
        auto p = make(r.in);
        auto q = make(r.in);
        EXPECT_EQ(0, buffer_urldecode_path(p.get()));
        EXPECT_EQ(0, buffer_urldecode_query(q.get()));
        EXPECT_EQ(r.path, text(p.get())) << r.why;
        // A plus is turned into a blank only where it stands in the input: "%2B" decodes to a plus
        // that stays one.
        EXPECT_EQ(r.query, text(q.get())) << r.why;
        // Three input bytes shrink to one, so used has to follow the shorter text.
        EXPECT_EQ(strlen(r.path) + 1, p->used) << r.why;
    }
}

TEST(BufferUrlDecode, NoStorageFailsAndNoTextStaysNoText) {
    auto none = make();
    // A buffer that never had storage is an error, while the reset one below still has storage and
    // only lacks text, which succeeds.
    EXPECT_EQ(-1, buffer_urldecode_path(none.get()));
    EXPECT_EQ(-1, buffer_urldecode_path(nullptr));

    // Old bytes left in kept storage must not come back as text.
    auto reset = make("%41old");
    buffer_reset(reset.get());
    EXPECT_EQ(0, buffer_urldecode_query(reset.get()));
    EXPECT_EQ(0u, reset->used);
}

// ---- path simplification ----

TEST(BufferPathSimplify, Table) {
    // In "/a/b/../c" the dot-dot takes the output back to "/a/", and "c" follows there. At the
    // root there is nothing left to remove, so a further dot-dot has no effect.
    struct Row {
        const char *in;
        const char *out;
        const char *why;
    } rows[] = {
        {"", "/", "empty source"},
        {"   ", "/", "blanks only"},
        {"  /a", "/a", "leading blanks skipped"},
        {"a/b", "/a/b", "a slash is added"},
        {"/a/b/../c", "/a/c", "dot-dot removes the segment before"},
        {"/a/./b", "/a/b", "dot removed"},
        {"/a//b", "/a/b", "repeated slashes collapse"},
        {"/..", "/", "dot-dot above root stays at root"},
        {"/../", "/", "dot-dot above root with slash"},
        {"/./", "/", "dot at root"},
        {"//", "/", "double slash"},
        {"/../a", "/a", "dot-dot at root then a name"},
        {"/../../../etc/passwd", "/etc/passwd", "cannot climb out of the root"},
        {"/a/..", "/", "back to root"},
        {"/a/b/..", "/a/", "trailing slash kept after dot-dot"},
        {"/a/.", "/a/", "trailing slash kept after dot"},
        {"/a/b/c/../../d", "/a/d", "two levels"},
        {"/.a", "/.a", "dotted name kept"},
        {"/..a", "/..a", "dotted name kept"},
        {"/a..", "/a..", "trailing dots kept"},
        {"/...", "/...", "three dots are a name"},
        {"\t/a", "/\t/a", "only 0x20 counts as a blank"},
    };
    for (const auto &r : rows) {
        auto src = make(r.in);
        // Starts with other text to show that the result replaces the target instead of being
        // added to it.
        auto dst = make("previous");
        EXPECT_EQ(0, buffer_path_simplify(dst.get(), src.get())) << r.why;
        EXPECT_EQ(r.out, text(dst.get())) << r.why;
        EXPECT_EQ(strlen(r.out) + 1, dst->used) << r.why;

        // The same row again with source and target in one buffer, where the output overwrites
        // text that is still being read.
        auto same = make(r.in);
        EXPECT_EQ(0, buffer_path_simplify(same.get(), same.get())) << r.why;
        EXPECT_EQ(r.out, text(same.get())) << "in place: " << r.why;
    }
}

TEST(BufferPathSimplify, InPlaceGrowthAndBadSources) {
    // The added slash makes the result one byte longer than the source:
    // a source that fills its storage exactly must still fit.
    auto b = make();
    buffer_prepare_copy(b.get(), 63); // 64 bytes
    std::string s(63, 'x');
    buffer_copy_string(b.get(), s.c_str());
    // 63 characters and the NUL fill the storage completely. With the added slash the result needs
    // 65 bytes, so the buffer must grow during the call although it is also the source.
    ASSERT_EQ(64u, b->used);
    ASSERT_EQ(64u, b->size);
    EXPECT_EQ(0, buffer_path_simplify(b.get(), b.get()));
    EXPECT_EQ("/" + s, text(b.get()));

    auto none = make();
    auto dst = make();
    // A source without text is an error, unlike the empty text, which gives "/".
    EXPECT_EQ(-1, buffer_path_simplify(dst.get(), none.get()));
    EXPECT_EQ(-1, buffer_path_simplify(nullptr, dst.get()));
}

// ---- case and classification ----

TEST(BufferCase, LowerUpperStopAtNul) {
    auto b = make();
    // The length of 6 takes in the bytes after the NUL. They are part of the buffer but must keep
    // their case, as conversion ends at the first NUL.
    buffer_copy_string_len(b.get(), "AbC\0Dz", 6);
    buffer_to_lower(b.get());
    EXPECT_EQ(0, memcmp(b->ptr, "abc\0Dz", 6));
    buffer_to_upper(b.get());
    EXPECT_EQ(0, memcmp(b->ptr, "ABC\0Dz", 6));
    auto none = make();
    // Without storage this still reports success, whereas URL decoding returns -1 for such a
    // buffer.
    EXPECT_EQ(0, buffer_to_lower(none.get()));
}

TEST(BufferClass, AsciiOnly) {
    EXPECT_TRUE(light_isdigit('7'));
    EXPECT_FALSE(light_isdigit('a'));
    EXPECT_TRUE(light_isxdigit('F'));
    EXPECT_FALSE(light_isxdigit('g'));
    EXPECT_TRUE(light_isalpha('Z'));
    EXPECT_FALSE(light_isalpha('@')); // 0x40, just below 'A'
    // '[' (0x5b) directly follows 'Z', so this and the line above check both ends of the capital
    // range.
    EXPECT_FALSE(light_isalpha('['));
    // A letter in Latin-1 but not in ASCII, so the answer must not depend on the locale.
    EXPECT_FALSE(light_isalpha(0xe9));
    EXPECT_TRUE(light_isalnum('0'));
}
