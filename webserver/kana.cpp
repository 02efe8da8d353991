// Composition of decomposed kana (base + U+3099 / U+309A) in UTF-8 names.
// File systems hand names back in decomposed form; clients expect the
// precomposed one.

#include "webserver/kana.h"

#include <cstddef>
#include <cstdint>

namespace {

struct kana_pair {
    uint16_t base;
    uint16_t composed;
};

// Bases that take the voiced sound mark U+3099.
const kana_pair combinedKanaSMark[] = {
    {0x304B, 0x304C}, {0x304D, 0x304E}, {0x304F, 0x3050}, {0x3051, 0x3052}, {0x3053, 0x3054},
    {0x3055, 0x3056}, {0x3057, 0x3058}, {0x3059, 0x305A}, {0x305B, 0x305C}, {0x305D, 0x305E},
    {0x305F, 0x3060}, {0x3061, 0x3062}, {0x3064, 0x3065}, {0x3066, 0x3067}, {0x3068, 0x3069},
    {0x306F, 0x3070}, {0x3072, 0x3073}, {0x3075, 0x3076}, {0x3078, 0x3079}, {0x307B, 0x307C},
    {0x30AB, 0x30AC}, {0x30AD, 0x30AE}, {0x30AF, 0x30B0}, {0x30B1, 0x30B2}, {0x30B3, 0x30B4},
    {0x30B5, 0x30B6}, {0x30B7, 0x30B8}, {0x30B9, 0x30BA}, {0x30BB, 0x30BC}, {0x30BD, 0x30BE},
    {0x30BF, 0x30C0}, {0x30C1, 0x30C2}, {0x30C4, 0x30C5}, {0x30C6, 0x30C7}, {0x30C8, 0x30C9},
    {0x30CF, 0x30D0}, {0x30D2, 0x30D3}, {0x30D5, 0x30D6}, {0x30D8, 0x30D9}, {0x30DB, 0x30DC},
    {0x30A6, 0x30F4},
};

// Bases that take the semi-voiced sound mark U+309A.
const kana_pair combinedKanaSemiSMark[] = {
    {0x306F, 0x3071}, {0x3072, 0x3074}, {0x3075, 0x3077}, {0x3078, 0x307A}, {0x307B, 0x307D},
    {0x30CF, 0x30D1}, {0x30D2, 0x30D4}, {0x30D5, 0x30D7}, {0x30D8, 0x30DA}, {0x30DB, 0x30DD},
};

// Every table entry lies in U+3000..U+3FFF, whose UTF-8 form is E3 b2 b3 with
// b2 = 0x80 | (cp >> 6 & 0x3F) and b3 = 0x80 | (cp & 0x3F).
template <size_t N>
int find_pair(const kana_pair (&table)[N], unsigned char b2, unsigned char b3, unsigned char *out2,
              unsigned char *out3) {
    if ((b2 & 0xC0) != 0x80 || (b3 & 0xC0) != 0x80) return 0;
    unsigned cp = 0x3000u | ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu);
    for (const kana_pair &k : table) {
        if (k.base == cp) {
            *out2 = static_cast<unsigned char>(0x80 | ((k.composed >> 6) & 0x3F));
            *out3 = static_cast<unsigned char>(0x80 | (k.composed & 0x3F));
            return 1;
        }
    }
    return 0;
}

} // namespace

int findCombinedKana(unsigned char b2, unsigned char b3, unsigned char *out2, unsigned char *out3) {
    return find_pair(combinedKanaSMark, b2, b3, out2, out3);
}

int findCombinedKanaSemi(unsigned char b2, unsigned char b3, unsigned char *out2, unsigned char *out3) {
    return find_pair(combinedKanaSemiSMark, b2, b3, out2, out3);
}

int toNFC(char *output, const char *input) {
    // Reading never falls behind writing (each step writes at most what it
    // read), so output may be input itself.
    const unsigned char *in = reinterpret_cast<const unsigned char *>(input);
    unsigned char *out = reinterpret_cast<unsigned char *>(output);
    size_t r = 0, w = 0;

    while (in[r] != 0) {
        // E3 and any two bytes that are not NUL count as one character of
        // U+3000..U+3FFF, well formed or not: a mark after it is composed or
        // dropped. Checking each byte for NUL before the next keeps every read
        // inside the text.
        if (in[r] == 0xE3 && in[r + 1] != 0 && in[r + 2] != 0 && in[r + 3] == 0xE3) {
            unsigned char b2 = in[r + 1], b3 = in[r + 2];
            unsigned char m2 = in[r + 4];
            unsigned char m3 = (m2 != 0) ? in[r + 5] : 0;
            int semi = -1;
            if (m2 == 0x82 && m3 == 0x99) semi = 0;
            else if (m2 == 0x82 && m3 == 0x9A) semi = 1;

            if (semi >= 0) {
                unsigned char c2 = 0, c3 = 0;
                int found = semi ? findCombinedKanaSemi(b2, b3, &c2, &c3) : findCombinedKana(b2, b3, &c2, &c3);
                out[w++] = 0xE3;
                out[w++] = found ? c2 : b2;
                out[w++] = found ? c3 : b3;
                r += 6;
                continue;
            }
            out[w++] = in[r];
            out[w++] = b2;
            out[w++] = b3;
            r += 3;
            continue;
        }
        out[w++] = in[r++];
    }
    out[w] = 0;
    return 0;
}
