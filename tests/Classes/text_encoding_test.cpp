// The encoding guess over Japanese and Unicode samples, in both fallback
// orders.

#include "Classes/ClientFile/TextEncoding.h"

#include <gtest/gtest.h>

using namespace tarn;

namespace {

// Values come in as int so that bytes above 0x7F and NUL can be listed plainly. They are appended
// one by one, since a string literal used as a C string would end at its first zero.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// "日本語のテキスト" in each encoding, made from the UTF-8 text.
const std::string kJapanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88";

// value() throws when the text cannot be written in that encoding, so a broken conversion fails
// the test and never hands an empty sample to the guess.
std::string in(int encoding, const std::string &utf8 = kJapanese) { return encodeText(utf8, encoding).value(); }

} // namespace

TEST(EncodingGuess, SamplesInBothOrders) {
    struct Row {
        const char *what;
        std::string data;
        int textFileOrder;
        int nameAndTagOrder;
    };
    // Only "abc" tells the two orders apart, giving 8 in one and 4 in the other. The other rows
    // carry enough evidence in their bytes that both orders must agree.
    const Row rows[] = {
        {"plain ASCII has no guess and takes the first fallback", "abc", 8, 4},
        {"UTF-8 with a byte-order mark", bytes({0xEF, 0xBB, 0xBF}) + "hello", 4, 4},
        {"UTF-8 without a mark: the viewer order reaches UTF-8 after both Japanese sets fail",
         kJapanese, 4, 4},
        {"UTF-16 little-endian with its mark", bytes({0xFF, 0xFE, 'a', 0, 'b', 0}), 10, 10},
        {"UTF-16 big-endian with its mark", bytes({0xFE, 0xFF, 0, 'a', 0, 'b'}), 10, 10},
        {"Shift_JIS text", in(kShiftJISStringEncoding), 8, 8},
        {"EUC-JP text is not valid Shift_JIS here", in(kJapaneseEUCStringEncoding), 3, 3},
        {"ISO-2022-JP is guessed from its escape byte", in(kISO2022JPStringEncoding), 21, 21},
        {"Shift_JIS starting 82 EF is tried as UTF-8 first, then found", bytes({0x82, 0xEF, 0x82, 0xA0}), 8, 8},
        {"a mark byte without valid UTF-16 (odd length) ends in Windows Latin", bytes({0xFF, 'a', 'b'}), 12, 12},
        {"one byte is tested on that byte alone", bytes({0xEF}), 12, 12},
        {"an escape byte before 8-bit bytes is not ISO-2022-JP", bytes({0x1B, 0x82, 0xA0}), 8, 8},
        {"bytes Windows Latin leaves undefined end in Mac Roman", bytes({0x80, 0x81, 0xFF}), 30, 30},
    };
    for (auto &r : rows) {
        EXPECT_EQ(encodingFromTextEncoding(r.data, kTextFileOrder), r.textFileOrder) << r.what;
        EXPECT_EQ(encodingFromTextEncoding(r.data, kNameAndTagOrder), r.nameAndTagOrder) << r.what;
        int e = encodingFromTextEncoding(r.data, kNameAndTagOrder);
        // A guess is of use only if the same bytes then decode under it, so even the odd samples,
        // such as a lone 0xEF, must end in an encoding that accepts them.
        EXPECT_TRUE(decodeText(r.data, e).has_value()) << r.what << ": the result always decodes";
    }
}

TEST(EncodingGuess, DecodedTextMatchesTheOriginal) {
    for (int e : {kShiftJISStringEncoding, kJapaneseEUCStringEncoding, kISO2022JPStringEncoding, kUTF8StringEncoding}) {
        const std::string data = in(e);
        const int guessed = encodingFromTextEncoding(data, kNameAndTagOrder);
        // A failed decode becomes an empty string, which differs from the sample and shows up as a
        // mismatch for that encoding.
        EXPECT_EQ(decodeText(data, guessed).value_or(""), kJapanese) << "encoding " << e;
    }
    // A Shift_JIS backslash is a backslash, not a yen sign.
    EXPECT_EQ(decodeText("dir\\a.txt", kShiftJISStringEncoding).value_or(""), "dir\\a.txt");
    // Six bytes give two characters: the mark FF FE sets the byte order and is not part of the
    // decoded text.
    EXPECT_EQ(decodeText(bytes({0xFF, 0xFE, 'h', 0, 'i', 0}), kUnicodeStringEncoding).value_or(""), "hi");
}

TEST(EncodingGuess, FailedConversionsAreRefused) {
    struct Row {
        std::string data;
        int encoding;
    };
    const Row rows[] = {
        {bytes({0xC3}), kUTF8StringEncoding},               // cut multi-byte sequence
        {bytes({0xED, 0xA0, 0x80}), kUTF8StringEncoding},   // an encoded surrogate
        {bytes({0x82}), kShiftJISStringEncoding},           // lead byte without trail
        {bytes({0xFF, 0xFE, 'a'}), kUnicodeStringEncoding}, // half a unit
        {"abc", 9999},                                      // unknown number
    };
    // These inputs must be refused outright. Decoding them with the bad part dropped or replaced
    // would let a later save write other bytes than were read.
    for (auto &r : rows) EXPECT_FALSE(decodesUnder(r.data, r.encoding)) << r.encoding;
}
