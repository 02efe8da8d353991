#include "Classes/ClientFile/TextEncoding.h"

#include <cerrno>
#include <iconv.h>

namespace tarn {

namespace {

// Shift_JIS is read as Microsoft's code page 932: its lower half is ASCII
// (0x5C is a backslash, not a yen sign), which is what archives made on
// Japanese systems mean by it, and it is a superset of plain Shift_JIS.
struct Known {
    int number;
    const char *iconvName;
};
constexpr Known kKnown[] = {
    {kASCIIStringEncoding, "ASCII"},
    {kUTF8StringEncoding, "UTF-8"},
    {kShiftJISStringEncoding, "CP932"},
    {kJapaneseEUCStringEncoding, "EUC-JP"},
    {kISO2022JPStringEncoding, "ISO-2022-JP"},
    {kUnicodeStringEncoding, "UTF-16"},
    {kWindowsCP1252StringEncoding, "CP1252"},
    {kMacOSRomanStringEncoding, "MACINTOSH"},
    {kISOLatin1StringEncoding, "ISO-8859-1"},
};

struct Iconv {
    iconv_t cd;
    Iconv(const char *to, const char *from) : cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

std::optional<std::string> convert(std::string_view bytes, const char *to, const char *from) {
    Iconv cv(to, from);
    if (!cv.ok()) return std::nullopt;
    std::string out;
    char *in = const_cast<char *>(bytes.data());
    size_t inLeft = bytes.size();
    char buf[4096];
    for (;;) {
        char *o = buf;
        size_t oLeft = sizeof buf;
        size_t r = iconv(cv.cd, inLeft ? &in : nullptr, &inLeft, &o, &oLeft);
        out.append(buf, static_cast<size_t>(o - buf));
        if (r != static_cast<size_t>(-1)) {
            if (inLeft == 0) {
                // Flush any shift state.
                o = buf;
                oLeft = sizeof buf;
                if (iconv(cv.cd, nullptr, nullptr, &o, &oLeft) == static_cast<size_t>(-1)) return std::nullopt;
                out.append(buf, static_cast<size_t>(o - buf));
                return out;
            }
            continue;
        }
        if (errno != E2BIG) return std::nullopt; // EILSEQ or an incomplete sequence at the end
    }
}

} // namespace

const char *iconvNameOfEncoding(int encoding) {
    for (auto &k : kKnown)
        if (k.number == encoding) return k.iconvName;
    return nullptr;
}

// The last resort ends with single-byte encodings that accept every byte, so
// it always finds one.
const std::vector<int> &availableStringEncodings() {
    static const std::vector<int> list = [] {
        std::vector<int> v;
        for (auto &k : kKnown) v.push_back(k.number);
        return v;
    }();
    return list;
}

std::optional<std::string> decodeText(std::string_view bytes, int encoding) {
    const char *name = iconvNameOfEncoding(encoding);
    if (!name) return std::nullopt;
    return convert(bytes, "UTF-8", name);
}

std::optional<std::string> encodeText(std::string_view utf8, int encoding) {
    const char *name = iconvNameOfEncoding(encoding);
    if (!name) return std::nullopt;
    return convert(utf8, name, "UTF-8");
}

bool decodesUnder(std::string_view bytes, int encoding) { return decodeText(bytes, encoding).has_value(); }

int encodingFromTextEncoding(std::string_view bytes, FallbackOrder order) {
    int guess = 0;
    for (size_t i = 0; i < 3 && i < bytes.size() && !guess; ++i)
        if (static_cast<unsigned char>(bytes[i]) == 0xEF) guess = kUTF8StringEncoding;
    for (size_t i = 0; i < 2 && i < bytes.size() && !guess; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0xFE || c == 0xFF) guess = kUnicodeStringEncoding;
    }
    if (!guess && bytes.find('\x1b') != std::string_view::npos) guess = kISO2022JPStringEncoding;

    if (guess && decodesUnder(bytes, guess)) return guess;
    for (int e : {order.first, order.second, order.third})
        if (decodesUnder(bytes, e)) return e;
    for (int e : availableStringEncodings())
        if (decodesUnder(bytes, e)) return e;
    return 0;
}

} // namespace tarn
