/*
 * Checks that a kana followed by a separate voiced mark (U+3099) or semi-voiced mark (U+309A)
 * becomes one composed character in UTF-8, and that other text is copied. One table of rows is run
 * twice, into a separate buffer and in place. The last test then goes below toNFC and asks the two
 * pair lookups directly about each base.
 */
#include "webserver/kana.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct KanaRow {
    std::string in;
    std::string expected;
    const char *why;
};

// In the first row E3 81 8B is U+304B and E3 82 99 the voiced mark; together they give E3 81 8C,
// U+304C. The rows that end in the middle of a character check that the bytes left over are
// copied.
const KanaRow kRows[] = {
    {"\xE3\x81\x8B\xE3\x82\x99", "\xE3\x81\x8C", "ka + voiced mark -> ga"},
    {"\xE3\x82\xA6\xE3\x82\x99", "\xE3\x83\xB4", "katakana u + voiced mark -> vu"},
    {"\xE3\x81\xAF\xE3\x82\x9A", "\xE3\x81\xB1", "ha + semi-voiced mark -> pa"},
    {"\xE3\x83\x9B\xE3\x82\x9A", "\xE3\x83\x9D", "katakana ho + semi-voiced mark -> po"},
    {"\xE3\x83\x9B\xE3\x82\x99", "\xE3\x83\x9C", "katakana ho + voiced mark -> bo"},
    {"\xE3\x81\x82\xE3\x82\x99", "\xE3\x81\x82", "a has no voiced form: the mark is dropped"},
    {"\xE3\x81\x8B\xE3\x82\x9A", "\xE3\x81\x8B", "ka has no semi-voiced form: the mark is dropped"},
    {"\xE3\x81\x86\xE3\x82\x99", "\xE3\x81\x86", "hiragana u is not in the table"},
    {"a\xE3\x82\x99", "a\xE3\x82\x99", "a Latin base keeps its mark"},
    {"\xC3\xA9\xE3\x82\x99", "\xC3\xA9\xE3\x82\x99", "a two-byte base keeps its mark"},
    {"x/\xE3\x81\x8B\xE3\x82\x99.txt", "x/\xE3\x81\x8C.txt", "pair in the middle of a name"},
    {"\xE3\x81\x8B\xE3\x82\x99\xE3\x81\x8D\xE3\x82\x99", "\xE3\x81\x8C\xE3\x81\x8E", "two pairs in a row"},
    {"\xE3\x81\x8C\xE3\x81\x82", "\xE3\x81\x8C\xE3\x81\x82", "already composed text is unchanged"},
    {"plain.txt", "plain.txt", "no marks"},
    {"", "", "empty input"},
    {"\xE3\x81\x8B\xE3\x82", "\xE3\x81\x8B\xE3\x82", "a truncated mark at the end is copied"},
    {"\xE3\x81\x8B\xE3", "\xE3\x81\x8B\xE3", "a lone lead byte at the end is copied"},
    {"\xE3\x81", "\xE3\x81", "a truncated base at the end is copied"},
    {"\xE3\x41\x42\xE3\x82\x99", "\xE3\x41\x42", "any three bytes after E3 are a base: an unknown one drops the mark"},
    {"\xE3\x82\x99", "\xE3\x82\x99", "a mark on its own stays"},
};

TEST(KanaCompose, PairsComposeAndEverythingElseIsCopied) {
    for (const KanaRow &row : kRows) {
        // The input size plus a NUL is enough, as the result is never longer than the input: a
        // composed pair shrinks from six bytes to three. The non-zero filling means the terminator
        // has to come from toNFC.
        std::vector<char> out(row.in.size() + 1, '\x7f');
        toNFC(out.data(), row.in.c_str());
        EXPECT_EQ(std::string(out.data()), row.expected) << row.why;
    }
}

TEST(KanaCompose, WorksInPlace) {
    for (const KanaRow &row : kRows) {
        // Source and target are the same buffer, which works only while writing never gets ahead
        // of reading.
        std::vector<char> buf(row.in.begin(), row.in.end());
        buf.push_back('\0');
        toNFC(buf.data(), buf.data());
        EXPECT_EQ(std::string(buf.data()), row.expected) << row.why;
    }
}

TEST(KanaCompose, EveryTableBaseComposesToItsNeighbour) {
    // Voiced: each base composes to base + 1, and U+30A6 to U+30F4.
    const unsigned voiced[] = {0x304B, 0x304D, 0x304F, 0x3051, 0x3053, 0x3055, 0x3057, 0x3059, 0x305B,
                               0x305D, 0x305F, 0x3061, 0x3064, 0x3066, 0x3068, 0x306F, 0x3072, 0x3075,
                               0x3078, 0x307B, 0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3, 0x30B5, 0x30B7,
                               0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CF,
                               0x30D2, 0x30D5, 0x30D8, 0x30DB};
    const unsigned semi[] = {0x306F, 0x3072, 0x3075, 0x3078, 0x307B, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB};
    // The second and third UTF-8 bytes of a code point. The lookups take only these two, since the
    // lead byte is E3 for everything from U+3000 to U+3FFF.
    auto b2 = [](unsigned cp) { return static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)); };
    auto b3 = [](unsigned cp) { return static_cast<unsigned char>(0x80 | (cp & 0x3F)); };
    unsigned char o2 = 0, o3 = 0;
    for (unsigned cp : voiced) {
        ASSERT_EQ(findCombinedKana(b2(cp), b3(cp), &o2, &o3), 1) << std::hex << cp;
        // Both bytes can change: U+30BF is 82 BF, and its neighbour U+30C0 is 83 80.
        EXPECT_EQ(o2, b2(cp + 1)) << std::hex << cp;
        EXPECT_EQ(o3, b3(cp + 1)) << std::hex << cp;
    }
    // Tested apart from the loop because the composed form lies 78 code points away, not one.
    ASSERT_EQ(findCombinedKana(b2(0x30A6), b3(0x30A6), &o2, &o3), 1);
    EXPECT_EQ(o2, b2(0x30F4));
    EXPECT_EQ(o3, b3(0x30F4));
    for (unsigned cp : semi) {
        ASSERT_EQ(findCombinedKanaSemi(b2(cp), b3(cp), &o2, &o3), 1) << std::hex << cp;
        // The semi-voiced form comes two after the base, behind the voiced one: U+306F, U+3070,
        // U+3071.
        EXPECT_EQ(o2, b2(cp + 2)) << std::hex << cp;
        EXPECT_EQ(o3, b3(cp + 2)) << std::hex << cp;
    }
    // Kana Unicode also composes but the tables leave out.
    for (unsigned cp : {0x3046u, 0x309Du, 0x30EFu, 0x30F0u, 0x30F1u, 0x30F2u, 0x30FDu}) {
        EXPECT_EQ(findCombinedKana(b2(cp), b3(cp), &o2, &o3), 0) << std::hex << cp;
    }
    // A base known to the voiced table must not be found in the semi-voiced one.
    EXPECT_EQ(findCombinedKanaSemi(b2(0x304B), b3(0x304B), &o2, &o3), 0);
}

} // namespace
