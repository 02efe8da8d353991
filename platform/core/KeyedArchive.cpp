/*
 * Writes a dictionary of strings as a binary property list in the keyed-archive layout, and reads
 * such bytes back. Writer encodes values one by one and finish() joins them with an offset table
 * and a trailer; Reader starts from the trailer and follows the offsets to build a tree of Nodes.
 * The two functions at the end add a second level, in which Uid values point into the $objects
 * array. Input that breaks a rule makes the whole call return nothing, never a partial dictionary.
 */
#include "platform/core/KeyedArchive.h"

#include "platform/core/Utf8.h"

#include <cstdint>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace platform {

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr size_t kTrailerBytes = 32;
constexpr uint64_t kMaxObjects = 4096;
// Bounds the recursion of Reader::object. The archives written here reach depth 4: top dictionary,
// $objects, the root dictionary, NS.keys, and a Uid in it.
constexpr int kMaxDepth = 16;
// Shared references may make a small file a huge tree: bound what is built.
constexpr size_t kMaxNodes = 8192;

// ---- values ----

struct Node;
using NodePtr = std::shared_ptr<Node>;
// A position in the $objects array. Reader follows the format's own object references itself, but
// leaves a Uid for unarchiveObjectWithData to resolve.
struct Uid {
    uint64_t index;
};
struct Node {
    // monostate: null, booleans and the kinds the archives never need.
    std::variant<std::monostate, int64_t, std::string, Uid, std::vector<NodePtr>, std::map<std::string, NodePtr>> v;
};

// ---- UTF-8 and UTF-16 ----

bool utf8ToUtf16(std::string_view s, std::u16string &out) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        if (!nextCodePoint(s, i, cp)) return false;
        if (cp >= 0x10000) {
            // Above 0xFFFF a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its upper
            // ten bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
}

// Expects a code point that is not half of a surrogate pair; Reader joins or refuses those before
// calling. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// ---- writer ----

class Writer {
public:
    // Each call adds one object and gives its index.
    size_t string(std::string_view s) {
        std::string o;
        // Pure ASCII is stored at one byte a character. Other text becomes big-endian UTF-16, and
        // its marker counts 16-bit units, neither bytes nor characters.
        bool ascii = true;
        for (unsigned char c : s) ascii = ascii && c < 0x80;
        if (ascii) {
            marker(o, 0x50, s.size());
            o.append(s);
        } else {
            std::u16string u;
            // Bad UTF-8 is only noted here, so that callers can go on using the returned index;
            // finish() then refuses the whole archive.
            if (!utf8ToUtf16(s, u)) ok_ = false;
            marker(o, 0x60, u.size());
            for (char16_t c : u) {
                o.push_back(static_cast<char>(c >> 8));
                o.push_back(static_cast<char>(c & 0xFF));
            }
        }
        return add(std::move(o));
    }
    size_t integer(int64_t v) {
        // The low nibble of an integer marker is a power of two: 3 means 8 bytes. Negative values
        // are stored in two's complement.
        std::string o(1, '\x13');
        be(o, static_cast<uint64_t>(v), 8);
        return add(std::move(o));
    }
    size_t uid(uint64_t v) {
        // For a Uid the low nibble is the byte count less one, so 3 means four.
        std::string o(1, '\x83'); // four bytes
        be(o, v, 4);
        return add(std::move(o));
    }
    size_t array(const std::vector<size_t> &refs) {
        std::string o;
        marker(o, 0xA0, refs.size());
        // References take two bytes, as the trailer says. finish() turns down more than 0xFFFF
        // objects, so no archive goes out with an index cut short.
        for (auto r : refs) be(o, r, 2);
        return add(std::move(o));
    }
    size_t dict(const std::vector<std::pair<size_t, size_t>> &entries) {
        std::string o;
        marker(o, 0xD0, entries.size());
        // All key references come first and all value references after them; Reader expects this
        // layout, not alternating pairs.
        for (auto &e : entries) be(o, e.first, 2);
        for (auto &e : entries) be(o, e.second, 2);
        return add(std::move(o));
    }
    // Objects are placed in index order; top names the root.
    std::optional<std::string> finish(size_t top) {
        if (!ok_ || objects_.size() > 0xFFFF) return std::nullopt;
        std::string out(kMagic);
        std::vector<uint64_t> offsets;
        for (auto &o : objects_) {
            // An offset counts from the start of the file, so the first object is at 8, just after
            // the magic.
            offsets.push_back(out.size());
            out += o;
        }
        const uint64_t tableAt = out.size();
        for (auto off : offsets) be(out, off, 4);
        // The trailer is 6 zero bytes, two size bytes and three 8-byte numbers: 6 + 2 + 24 = 32,
        // which is kTrailerBytes.
        out.append(6, '\0');
        out.push_back(4); // offset size
        out.push_back(2); // reference size
        be(out, objects_.size(), 8);
        be(out, top, 8);
        be(out, tableAt, 8);
        if (out.size() > kMaxKeyedArchiveBytes) return std::nullopt;
        return out;
    }

private:
    // Writes the lowest bytes of v, most significant first: 0x0102 in two bytes is 01 02.
    static void be(std::string &o, uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) o.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
    }
    static void marker(std::string &o, int kind, size_t count) {
        // Counts up to 14 fit in the low nibble, and 15 there says that an integer with the count
        // follows. Three ASCII characters start with 0x53; twenty start with 0x5F 0x13 and then 20
        // in eight bytes.
        if (count < 15) {
            o.push_back(static_cast<char>(kind | static_cast<int>(count)));
        } else {
            o.push_back(static_cast<char>(kind | 0x0F));
            o.push_back('\x13');
            be(o, count, 8);
        }
    }
    // Equal values are not merged: each call makes a new object, whose index stays fixed because
    // objects are only appended.
    size_t add(std::string o) {
        objects_.push_back(std::move(o));
        return objects_.size() - 1;
    }
    std::vector<std::string> objects_;
    bool ok_ = true;
};

// ---- reader ----

class Reader {
public:
    // Keeps a view only, so the bytes must outlive the Reader. The Nodes hold copies of their text
    // and do not depend on them.
    explicit Reader(std::string_view b) : b_(b) {}

    // Meant for one call per Reader, since offsets_ and nodes_ are not reset. Null stands for any
    // failure.
    NodePtr parseAll() {
        // The minimum size also keeps the subtraction that finds the trailer from wrapping below
        // zero.
        if (b_.size() > kMaxKeyedArchiveBytes || b_.size() < kMagic.size() + kTrailerBytes ||
            b_.substr(0, kMagic.size()) != kMagic)
            return nullptr;
        const size_t t = b_.size() - kTrailerBytes;
        offsetSize_ = byte(t + 6);
        refSize_ = byte(t + 7);
        const uint64_t count = be(t + 8, 8), top = be(t + 16, 8), tableAt = be(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return nullptr;
        if (count == 0 || count > kMaxObjects || top >= count) return nullptr;
        // The test of tableAt against t must come before the subtraction. The last part checks
        // that count entries fit between the table's start and the trailer.
        if (tableAt < kMagic.size() || tableAt > t || (t - tableAt) / offsetSize_ < count) return nullptr;
        objectsEnd_ = tableAt;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t off = be(tableAt + i * offsetSize_, offsetSize_);
            // With this check done for the whole table, object() can read a marker byte without
            // testing its position.
            if (off < kMagic.size() || off >= objectsEnd_) return nullptr;
            offsets_.push_back(off);
        }
        onPath_.assign(count, false);
        return object(top, 0);
    }

private:
    unsigned byte(size_t at) const { return static_cast<unsigned char>(b_[at]); }
    // Does no range check of its own: callers first make sure that the n bytes are there.
    uint64_t be(size_t at, size_t n) const {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v << 8 | byte(at + i);
        return v;
    }
    // Bytes [at, at + n) lie among the objects.
    bool fits(uint64_t at, uint64_t n) const { return at <= objectsEnd_ && n <= objectsEnd_ - at; }

    // The count of a marker's low nibble, following an integer when 0xF;
    // at moves past the marker.
    std::optional<uint64_t> count(uint64_t &at, unsigned low) const {
        ++at;
        if (low != 0x0F) return low;
        if (!fits(at, 1)) return std::nullopt;
        const unsigned m = byte(at);
        // Only an integer marker of 1, 2, 4 or 8 bytes (0x10 to 0x13) may carry the count.
        if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return std::nullopt;
        const uint64_t n = uint64_t{1} << (m & 0x0F);
        if (!fits(at + 1, n)) return std::nullopt;
        const uint64_t v = be(at + 1, n);
        at += 1 + n;
        return v;
    }

    std::optional<std::vector<uint64_t>> refs(uint64_t at, uint64_t n) const {
        // The limit on n is tested first because a file can claim a count near 2^64, and n *
        // refSize_ would then overflow and could pass fits().
        if (n > offsets_.size() * 2 || !fits(at, n * refSize_)) return std::nullopt;
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t r = be(at + i * refSize_, refSize_);
            // References that pass can index offsets_ and onPath_ directly.
            if (r >= offsets_.size()) return std::nullopt;
            out.push_back(r);
        }
        return out;
    }

    NodePtr object(uint64_t index, int depth) {
        // Counts visits, not distinct objects: one that is referenced twice is built twice and
        // counted twice.
        if (depth > kMaxDepth || ++nodes_ > kMaxNodes) return nullptr;
        // A container that holds itself, directly or further down.
        if (onPath_[index]) return nullptr;
        uint64_t at = offsets_[index];
        const unsigned m = byte(at);
        const unsigned kind = m >> 4, low = m & 0x0F;
        auto node = std::make_shared<Node>();
        switch (kind) {
        case 0x0:
            // Null, false and true are accepted but not told apart: the node keeps its monostate.
            if (m != 0x00 && m != 0x08 && m != 0x09) return nullptr;
            return node;
        case 0x1: {
            if (low > 3) return nullptr;
            const uint64_t n = uint64_t{1} << low;
            if (!fits(at + 1, n)) return nullptr;
            // Shorter integers are read as unsigned, so the single byte 0xFF is 255; only
            // eight-byte values can be negative.
            node->v = static_cast<int64_t>(be(at + 1, n));
            return node;
        }
        case 0x5: {
            // count() moves at past the marker and any length bytes, so at is then the first byte
            // of the content.
            const auto n = count(at, low);
            if (!n || !fits(at, *n)) return nullptr;
            std::string s(b_.substr(at, *n));
            for (unsigned char c : s)
                if (c >= 0x80) return nullptr;
            node->v = std::move(s);
            return node;
        }
        case 0x6: {
            const auto n = count(at, low);
            // Comparing *n with objectsEnd_ first keeps *n * 2 from overflowing.
            if (!n || *n > objectsEnd_ || !fits(at, *n * 2)) return nullptr;
            std::string s;
            for (uint64_t i = 0; i < *n; ++i) {
                uint32_t u = static_cast<uint32_t>(be(at + 2 * i, 2));
                if (u >= 0xD800 && u <= 0xDBFF) {
                    if (i + 1 >= *n) return nullptr;
                    const uint32_t lo = static_cast<uint32_t>(be(at + 2 * (i + 1), 2));
                    if (lo < 0xDC00 || lo > 0xDFFF) return nullptr;
                    // Undoes the split made by utf8ToUtf16: 0xD83D and 0xDE00 give 0x10000 +
                    // 0xF400 + 0x200 = 0x1F600. The extra step of i passes over the second unit; a
                    // half without its partner is refused.
                    u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    return nullptr;
                }
                appendUtf8(s, u);
            }
            node->v = std::move(s);
            return node;
        }
        case 0x8: {
            if (!fits(at + 1, low + 1)) return nullptr;
            node->v = Uid{be(at + 1, low + 1)};
            return node;
        }
        case 0xA: {
            const auto n = count(at, low);
            if (!n) return nullptr;
            const auto r = refs(at, *n);
            if (!r) return nullptr;
            // Marks this container only while its children are built, so two siblings may share a
            // child but none may lead back here. An early return leaves the mark set, which does
            // no harm because a null child ends the whole parse.
            onPath_[index] = true;
            std::vector<NodePtr> items;
            for (auto ref : *r) {
                auto child = object(ref, depth + 1);
                if (!child) return nullptr;
                items.push_back(std::move(child));
            }
            onPath_[index] = false;
            node->v = std::move(items);
            return node;
        }
        case 0xD: {
            const auto n = count(at, low);
            if (!n) return nullptr;
            const auto keys = refs(at, *n);
            if (!keys) return nullptr;
            // The values start right after the n key references. The product cannot overflow,
            // since refs() has already accepted the same n.
            const auto values = refs(at + *n * refSize_, *n);
            if (!values) return nullptr;
            onPath_[index] = true;
            std::map<std::string, NodePtr> entries;
            for (uint64_t i = 0; i < *n; ++i) {
                auto k = object((*keys)[i], depth + 1);
                // A key must be a string, because entries is keyed by text.
                if (!k || !std::holds_alternative<std::string>(k->v)) return nullptr;
                auto v = object((*values)[i], depth + 1);
                if (!v) return nullptr;
                // A repeated key fails the parse instead of letting one of the two values win.
                if (!entries.emplace(std::get<std::string>(k->v), std::move(v)).second) return nullptr;
            }
            onPath_[index] = false;
            node->v = std::move(entries);
            return node;
        }
        default:
            // Reals, dates, data and sets never appear in these archives.
            return nullptr;
        }
    }

    std::string_view b_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t objectsEnd_ = 0;
    std::vector<uint64_t> offsets_;
    std::vector<bool> onPath_;
    size_t nodes_ = 0;
};

// These helpers accept null and give null for the wrong kind, so lookups can be chained through
// member() and checked once at the end. The pointers lead into the node and hold only while the
// tree lives.
const std::map<std::string, NodePtr> *asDict(const NodePtr &n) {
    return n ? std::get_if<std::map<std::string, NodePtr>>(&n->v) : nullptr;
}
const std::vector<NodePtr> *asArray(const NodePtr &n) { return n ? std::get_if<std::vector<NodePtr>>(&n->v) : nullptr; }
const std::string *asString(const NodePtr &n) { return n ? std::get_if<std::string>(&n->v) : nullptr; }
const Uid *asUid(const NodePtr &n) { return n ? std::get_if<Uid>(&n->v) : nullptr; }

NodePtr member(const std::map<std::string, NodePtr> &d, const std::string &key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second;
}

} // namespace

std::optional<std::string> archivedDataWithRootObject(const StringDictionary &dict) {
    Writer w;
    // $objects: "$null", the dictionary, its keys, its values, its class.
    const size_t n = dict.size();
    // Positions in $objects, fixed before the entries exist. With n = 2 the dictionary is 1, the
    // keys 2 and 3, the values 4 and 5, and the class 6; the push_back calls below must keep
    // exactly this order.
    const uint64_t rootUid = 1, firstKey = 2, firstValue = 2 + n, classUid = 2 + 2 * n;
    std::vector<size_t> objects;
    objects.push_back(w.string("$null"));
    std::vector<size_t> keyRefs, valueRefs;
    // Two numberings meet here: the Uid contains a position in $objects, while keyRefs collects
    // the Writer indices of the Uid objects themselves.
    for (size_t i = 0; i < n; ++i) keyRefs.push_back(w.uid(firstKey + i));
    for (size_t i = 0; i < n; ++i) valueRefs.push_back(w.uid(firstValue + i));
    const size_t keysArray = w.array(keyRefs), valuesArray = w.array(valueRefs);
    objects.push_back(w.dict({{w.string("NS.keys"), keysArray},
                              {w.string("NS.objects"), valuesArray},
                              {w.string("$class"), w.uid(classUid)}}));
    // Both loops walk the same unchanged dictionary, so the i-th key and the i-th value belong
    // together.
    for (auto &[k, v] : dict) objects.push_back(w.string(k));
    for (auto &[k, v] : dict) objects.push_back(w.string(v));
    const size_t classes = w.array({w.string("NSDictionary"), w.string("NSObject")});
    objects.push_back(w.dict({{w.string("$classes"), classes}, {w.string("$classname"), w.string("NSDictionary")}}));
    // A container stores the indices of its children, so it can only be added after them; the root
    // therefore comes last.
    const size_t objectsArray = w.array(objects);
    const size_t topDict = w.dict({{w.string("root"), w.uid(rootUid)}});
    const size_t top = w.dict({{w.string("$version"), w.integer(100000)},
                               {w.string("$archiver"), w.string("NSKeyedArchiver")},
                               {w.string("$top"), topDict},
                               {w.string("$objects"), objectsArray}});
    return w.finish(top);
}

std::optional<StringDictionary> unarchiveObjectWithData(std::string_view bytes) {
    Reader reader(bytes);
    const NodePtr tree = reader.parseAll(); // keeps what the pointers below point into
    const auto top = asDict(tree);
    if (!top) return std::nullopt;
    const auto archiver = asString(member(*top, "$archiver"));
    const auto topEntry = asDict(member(*top, "$top"));
    const auto objects = asArray(member(*top, "$objects"));
    if (!archiver || *archiver != "NSKeyedArchiver" || !topEntry || !objects) return std::nullopt;
    // Resolves a Uid to its entry in $objects. Null comes back for a missing member, another kind
    // of node or a position past the end, and the as... helpers pass it on.
    const auto object = [&](const NodePtr &ref) -> NodePtr {
        const auto uid = asUid(ref);
        if (!uid || uid->index >= objects->size()) return nullptr;
        return (*objects)[uid->index];
    };
    // The NodePtr returned by the lambda is gone after this statement, but the tree still owns the
    // same node, so the pointer stays good.
    const auto root = asDict(object(member(*topEntry, "root")));
    if (!root) return std::nullopt;
    const auto cls = asDict(object(member(*root, "$class")));
    const auto className = cls ? asString(member(*cls, "$classname")) : nullptr;
    // The mutable class is accepted as well, as its entries are read in the same way.
    if (!className || (*className != "NSDictionary" && *className != "NSMutableDictionary")) return std::nullopt;
    const auto keys = asArray(member(*root, "NS.keys"));
    const auto values = asArray(member(*root, "NS.objects"));
    // Equal lengths let the loop below index both arrays with one counter.
    if (!keys || !values || keys->size() != values->size()) return std::nullopt;
    StringDictionary out;
    for (size_t i = 0; i < keys->size(); ++i) {
        const auto k = asString(object((*keys)[i]));
        const auto v = asString(object((*values)[i]));
        // One entry that is not a string, or a key seen twice, refuses the whole archive.
        if (!k || !v || !out.emplace(*k, *v).second) return std::nullopt;
    }
    return out;
}

} // namespace platform
