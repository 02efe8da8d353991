#pragma once
// Guessing the encoding of text that carries none (text files, zip entry
// names, music tags), and decoding it. Encodings are the app's string
// encoding numbers, the values the "default_textencoding" setting stores.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

enum StringEncoding : int {
    kASCIIStringEncoding = 1,
    kJapaneseEUCStringEncoding = 3,
    kUTF8StringEncoding = 4,
    kISOLatin1StringEncoding = 5,
    kShiftJISStringEncoding = 8,
    kUnicodeStringEncoding = 10, // UTF-16, byte order from a leading mark
    kWindowsCP1252StringEncoding = 12,
    kISO2022JPStringEncoding = 21,
    kMacOSRomanStringEncoding = 30,
};

// The first three encodings tried when the guess fails.
struct FallbackOrder {
    int first, second, third;
};
// Text viewers and editors: Shift_JIS, EUC-JP, UTF-8.
inline constexpr FallbackOrder kTextFileOrder{kShiftJISStringEncoding, kJapaneseEUCStringEncoding,
                                              kUTF8StringEncoding};
// Zip entry names and music tags: UTF-8, Shift_JIS, EUC-JP.
inline constexpr FallbackOrder kNameAndTagOrder{kUTF8StringEncoding, kShiftJISStringEncoding,
                                                kJapaneseEUCStringEncoding};

// The encoding under which bytes decode: the byte-test guess when it decodes,
// else the first of the fallbacks, else the first of the available
// encodings. 0 only when nothing decodes (never while Latin-1 is available).
int encodingFromTextEncoding(std::string_view bytes, FallbackOrder order);

// Every encoding the app knows, in the order the last resort tries them.
const std::vector<int> &availableStringEncodings();
// The iconv name of an encoding number, or nullptr for an unknown number.
const char *iconvNameOfEncoding(int encoding);

bool decodesUnder(std::string_view bytes, int encoding);
// The bytes as UTF-8 text, or nothing when they do not decode.
std::optional<std::string> decodeText(std::string_view bytes, int encoding);
// UTF-8 text in encoding, or nothing when it cannot be represented.
std::optional<std::string> encodeText(std::string_view utf8, int encoding);

} // namespace tarn
