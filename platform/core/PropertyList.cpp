#include "platform/core/PropertyList.h"

#include "platform/core/AtomicFile.h"
#include "platform/core/Utf8.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <plist/plist.h>

namespace platform {

namespace {

struct PlistFree {
    void operator()(void *p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

bool carriable(std::string_view s, PropertyListFormat format) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        if (!nextCodePoint(s, i, cp) || cp == 0) return false;
        if (format == PropertyListFormat::Xml &&
            ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF))
            return false;
    }
    return true;
}

Plist build(const StringDictionary &dict, PropertyListFormat format) {
    Plist root(plist_new_dict());
    for (const auto &[k, v] : dict) {
        if (!carriable(k, format) || !carriable(v, format)) return nullptr;
        plist_dict_set_item(root.get(), k.c_str(), plist_new_string(v.c_str()));
    }
    return root;
}

std::optional<StringDictionary> toDictionary(plist_t root) {
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    if (!it) return std::nullopt;
    std::optional<StringDictionary> result = StringDictionary{};
    for (;;) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (!key) break;
        std::unique_ptr<char, decltype(&std::free)> keyHold(key, std::free); // libplist allocates with malloc
        if (!value || plist_get_node_type(value) != PLIST_STRING) {
            result.reset();
            break;
        }
        uint64_t length = 0;
        const char *text = plist_get_string_ptr(value, &length);
        (*result)[key] = text ? std::string(text, length) : std::string();
    }
    std::free(it);
    return result;
}

constexpr std::string_view kBinaryMagic = "bplist00";

uint64_t bigEndian(std::string_view b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// libplist stops the process (an assertion) on a dictionary key that holds
// a NUL, and a binary list can carry one; no text of ours may hold one. So
// the binary form's texts are looked over first: the trailer gives the
// offset table, each text object its length. False when one holds a NUL or
// the layout is out of bounds.
bool binaryTextsFreeOfNul(std::string_view b) {
    constexpr size_t kTrailer = 32;
    if (b.size() < kBinaryMagic.size() + kTrailer) return false;
    const size_t t = b.size() - kTrailer;
    const size_t offsetSize = static_cast<unsigned char>(b[t + 6]);
    const uint64_t count = bigEndian(b, t + 8, 8), table = bigEndian(b, t + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || table > t || count > (t - table) / offsetSize) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = bigEndian(b, static_cast<size_t>(table + i * offsetSize), offsetSize);
        if (at >= t) return false;
        const unsigned char marker = static_cast<unsigned char>(b[at]);
        const unsigned kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) continue; // ASCII and UTF-16 texts
        uint64_t length = marker & 0x0F;
        size_t start = static_cast<size_t>(at) + 1;
        if (length == 0x0F) {
            if (start >= t) return false;
            const unsigned char intMarker = static_cast<unsigned char>(b[start]);
            const size_t n = size_t{1} << (intMarker & 0x0F);
            if ((intMarker >> 4) != 0x1 || n > 8 || start + 1 + n > t) return false;
            length = bigEndian(b, start + 1, n);
            start += 1 + n;
        }
        const uint64_t unit = kind == 0x6 ? 2 : 1;
        if (length > (t - start) / unit) return false;
        for (uint64_t k = 0; k < length; ++k) {
            const size_t c = start + static_cast<size_t>(k * unit);
            if (b[c] == '\0' && (unit == 1 || b[c + 1] == '\0')) return false;
        }
    }
    return true;
}

size_t countKeyTags(std::string_view xml) {
    size_t n = 0;
    for (std::string_view tag : {std::string_view("<key>"), std::string_view("<key/>")})
        for (size_t at = xml.find(tag); at != std::string_view::npos; at = xml.find(tag, at + tag.size())) ++n;
    return n;
}

} // namespace

std::optional<std::string> propertyListXml(const StringDictionary &dict) {
    Plist root = build(dict, PropertyListFormat::Xml);
    if (!root) return std::nullopt;
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) return std::nullopt;
    std::string out;
    out.reserve(length);
    // A raw carriage return would reach any XML reader as a line feed; the
    // writer's own layout uses only line feeds and tabs.
    for (uint32_t i = 0; i < length; ++i) {
        if (xml[i] == '\r') out += "&#13;";
        else out += xml[i];
    }
    plist_to_xml_free(xml);
    return out;
}

std::optional<std::string> propertyListBinary(const StringDictionary &dict) {
    Plist root = build(dict, PropertyListFormat::Binary);
    if (!root) return std::nullopt;
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    if (!bin) return std::nullopt;
    std::string out(bin, length);
    plist_to_bin_free(bin);
    return out;
}

std::optional<StringDictionary> parsePropertyList(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
        if (!binaryTextsFreeOfNul(bytes)) return std::nullopt;
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    Plist hold(root);
    auto dict = toDictionary(root);
    // libplist drops a key that has no value after it; such a file is
    // damaged, not a smaller dictionary. Every key tag must have become an
    // entry (a dictionary of texts has no other level that holds keys).
    if (dict && bytes.substr(0, kBinaryMagic.size()) != kBinaryMagic &&
        countKeyTags(bytes) != dict->size())
        return std::nullopt;
    return dict;
}

std::optional<StringDictionary> parsePropertyListXml(std::string_view xml) {
    if (xml.substr(0, kBinaryMagic.size()) == kBinaryMagic) return std::nullopt;
    return parsePropertyList(xml);
}

int writePropertyList(const std::string &path, const StringDictionary &dict, PropertyListFormat format) {
    auto bytes = format == PropertyListFormat::Xml ? propertyListXml(dict) : propertyListBinary(dict);
    if (!bytes) return EILSEQ;
    return writeFileAtomically(path, *bytes, 0600);
}

std::optional<StringDictionary> readPropertyList(const std::string &path) {
    std::string bytes;
    if (readWholeFile(path, bytes) != 0) return std::nullopt;
    return parsePropertyList(bytes);
}

} // namespace platform
