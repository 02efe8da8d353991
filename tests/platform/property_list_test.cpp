// Property lists in both forms: hostile texts survive a round trip or are
// refused whole, and Python's plistlib reads what we write (and we read what
// it writes).

#include "platform/core/AtomicFile.h"
#include "platform/core/PropertyList.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <string>

using namespace platform;

namespace {

// One row: what names it in failures, and the two flags say which form must carry the text. The
// text is a std::string because the last row has a NUL in the middle, which a plain C string would
// end at.
struct Text {
    const char *what;
    std::string text;
    bool xml, binary; // carried by each form
};

// In this table a text that XML carries is also carried by the binary form; three rows pass in
// binary alone and the last four in neither. Literals such as "a\x7f" "b" are split because a hex
// escape takes in every hex digit after it, so \x7fb would be read as one character.
const Text kTexts[] = {
    {"markup", "a&b<c>\"d'e", true, true},
    {"CDATA end", "x]]>y<![CDATA[z", true, true},
    {"an entity spelled out", "&amp;&#13;&lt;", true, true},
    {"line ends and tab", "one\r\ntwo\rthree\n\tfour", true, true},
    {"a lone carriage return", "\r", true, true},
    {"leading and trailing blanks", "  \n  padded  \t", true, true},
    {"Japanese", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.mp3", true, true},
    {"four-byte character", "\xf0\x9f\x8e\xb5 song", true, true},
    {"delete character", "a\x7f" "b", true, true},
    {"empty", "", true, true},
    {"control character", "a\x01" "b", false, true},
    {"escape and unit separator", "\x1b[0m\x1f", false, true},
    {"U+FFFE", "a\xef\xbf\xbe", false, true},
    {"not UTF-8", "\x82\xa0.txt", false, false},
    {"a surrogate in UTF-8", "\xed\xa0\x80", false, false},
    {"overlong slash", "\xc0\xaf", false, false},
    {"embedded NUL", std::string("a\0b", 3), false, false},
};

// Gives both encoders one signature so the test can loop over the forms. An empty optional means
// the dictionary was refused.
std::optional<std::string> encode(const StringDictionary &d, PropertyListFormat f) {
    return f == PropertyListFormat::Xml ? propertyListXml(d) : propertyListBinary(d);
}

// Runs python3 with a script; its standard output.
std::string python(const std::string &script) {
    // Declared first so that the directory object lives until the function returns, after the
    // interpreter has ended.
    TempDir dir;
    const std::string file = dir.file("run.py");
    // Failures come back as an empty string. The caller compares the output with "same\n", so a
    // script that could not be written or started shows up as a mismatch.
    if (writeFileAtomically(file, script) != 0) return "";
    FILE *p = ::popen(("/usr/bin/python3 " + file).c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // pclose has waited for the interpreter to end, so the files the script wrote are complete
    // when the caller reads them.
    return out;
}

} // namespace

// The format is chosen outside and the texts inside, so each text meets both encoders. For one
// that a form cannot carry, the encoder must return nothing at all, not a list with the bad entry
// left out; the plain second entry is there to show this.
TEST(PropertyLists, HostileTextsRoundTripOrAreRefusedWhole) {
    for (auto format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
        const bool xml = format == PropertyListFormat::Xml;
        for (const Text &t : kTexts) {
            SCOPED_TRACE(std::string(t.what) + (xml ? " in XML" : " in binary"));
            const bool carried = xml ? t.xml : t.binary;
            // Each text is tried as a value and as a key, since both places have to escape and
            // check it. The empty text must survive as a key too.
            for (const StringDictionary &d :
                 {StringDictionary{{"key", t.text}, {"other", "plain"}}, StringDictionary{{t.text, "as a key"}}}) {
                auto bytes = encode(d, format);
                // An assertion, not an expectation, because *bytes below must not be read from an
                // empty optional.
                ASSERT_EQ(bytes.has_value(), carried);
                if (!carried) continue;
                // parsePropertyList finds out the form by itself, while parsePropertyListXml takes
                // XML alone and must refuse the binary bytes.
                EXPECT_EQ(parsePropertyList(*bytes), d);
                if (xml) {
                    EXPECT_EQ(parsePropertyListXml(*bytes), d);
                } else {
                    // rfind with position 0 can match only at the start, so this is a prefix test.
                    EXPECT_EQ(bytes->rfind("bplist00", 0), 0u);
                    EXPECT_FALSE(parsePropertyListXml(*bytes).has_value()) << "not XML";
                }
            }
        }
    }
}

// The order matters: each write goes over the file the one before left, so the read after the
// refused write proves that the refusal came before the file was touched.
TEST(PropertyLists, ARefusedDictionaryLeavesTheOldFile) {
    TempDir dir;
    const std::string file = dir.file("cache.plist");
    ASSERT_EQ(writePropertyList(file, {{"a.mp3", "old"}}), 0);
    // No format is given and the control character is refused, as XML cannot hold it. Two lines
    // on, the same dictionary is written as binary and succeeds.
    EXPECT_EQ(writePropertyList(file, {{"a.mp3", "new\x01"}}), EILSEQ);
    EXPECT_EQ(readPropertyList(file), (StringDictionary{{"a.mp3", "old"}}));
    EXPECT_EQ(writePropertyList(file, {{"a.mp3", "new\x01"}}, PropertyListFormat::Binary), 0);
    EXPECT_EQ(readPropertyList(file), (StringDictionary{{"a.mp3", "new\x01"}})) << "the reader takes either form";
}

TEST(PropertyLists, WhatIsNotADictionaryOfTextsIsRefused) {
    struct Row {
        const char *what;
        std::string bytes;
    };
    // The valid start shared by the XML rows, so that each of them is wrong only in what follows.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    // A valid binary list to be cut. value() throws if the encoder refuses it, which ends the test
    // here instead of giving empty bytes that would be refused for another reason.
    const std::string good = propertyListBinary({{"a", "b"}, {"c", "d"}}).value();
    // The same list with a NUL written into a key or a value ("\x51" marks
    // a one-byte ASCII text; the key "k" and the value "v" are unique bytes).
    const std::string keyed = propertyListBinary({{"k", "v"}}).value();
    auto withNul = [&](char which) {
        std::string b = keyed;
        const size_t at = b.find(std::string("\x51") + which);
        // An expectation because an ASSERT returns without a value, which a lambda returning a
        // string cannot do. The check below then keeps the write inside the string.
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) b[at + 1] = '\0';
        return b;
    };
    // Cutting nine bytes from the good list falls inside the 32-byte trailer that ends a binary
    // property list, so its offsets can no longer be read from the right place.
    const Row rows[] = {
        {"empty", ""},
        {"not a plist", "not a plist"},
        {"a key without a value", head + "<dict><key>a</key></dict></plist>"},
        {"an array at the top", head + "<array><string>a</string></array></plist>"},
        {"an integer value", head + "<dict><key>a</key><integer>1</integer></dict></plist>"},
        {"a nested dictionary", head + "<dict><key>a</key><dict/></dict></plist>"},
        {"unclosed", head + "<dict><key>a</key><string>b"},
        {"binary cut short", good.substr(0, good.size() - 9)},
        {"binary magic only", "bplist00"},
        {"binary with a NUL in a key", withNul('k')},
        {"binary with a NUL in a value", withNul('v')},
    };
    for (const Row &r : rows) EXPECT_FALSE(parsePropertyList(r.bytes).has_value()) << r.what;
    // The counterpart of the refusals: an optional holding an empty dictionary is not the same as
    // an empty optional.
    EXPECT_EQ(parsePropertyList(head + "<dict/></plist>"), StringDictionary{}) << "an empty dictionary is one";
}

// Another reader and writer of the same forms: Python's plistlib.
TEST(PropertyLists, PythonReadsWhatWeWriteAndWeReadWhatItWrites) {
    for (auto format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
        const bool xml = format == PropertyListFormat::Xml;
        SCOPED_TRACE(xml ? "XML" : "binary");
        // Filled with every text this form carries, as a value and, unless empty, as a key. The
        // counter goes up between the two: the first text is stored under "value 0" and as a key
        // it holds "key 1".
        StringDictionary d;
        int i = 0;
        for (const Text &t : kTexts)
            if (xml ? t.xml : t.binary) {
                d["value " + std::to_string(i++)] = t.text;
                if (!t.text.empty()) d[t.text] = "key " + std::to_string(i);
            }
        TempDir dir;
        const std::string ours = dir.file("ours.plist"), theirs = dir.file("theirs.plist");
        ASSERT_EQ(writePropertyList(ours, d, format), 0);
        // The expected contents travel to Python as JSON, which escapes control characters and
        // quotes, so no text has to be spliced into the script. dump() throws on invalid UTF-8,
        // but such texts are carried by neither form and so are not in d.
        nlohmann::json expected = d;
        ASSERT_EQ(writeFileAtomically(dir.file("expected.json"), expected.dump()), 0);
        // plistlib writes a carriage return raw into XML, where any reader
        // takes it for a line feed: its copy leaves those texts out.
        StringDictionary theirsExpected;
        // In binary all entries stay. In XML an entry goes if either its key or its value holds a
        // carriage return.
        for (const auto &[k, v] : d)
            if (!xml || (k.find('\r') == std::string::npos && v.find('\r') == std::string::npos)) theirsExpected[k] = v;
        ASSERT_EQ(writeFileAtomically(dir.file("theirs.json"), nlohmann::json(theirsExpected).dump()), 0);
        // The script first compares our file with the expected JSON and prints one line, then
        // writes its own file from the reduced dictionary. The second step runs even when the
        // comparison fails.
        const std::string out = python("import json, plistlib, sys\n"
                                       "got = plistlib.load(open('" + ours + "', 'rb'))\n"
                                       "want = json.load(open('" + dir.file("expected.json") + "'))\n"
                                       "print('same' if got == want else 'differs: %r' % got)\n"
                                       "plistlib.dump(json.load(open('" + dir.file("theirs.json") + "')), open('" + theirs + "', 'wb'), fmt=plistlib." +
                                       (xml ? "FMT_XML" : "FMT_BINARY") + ")\n");
        EXPECT_EQ(out, "same\n");
        // No format is passed: the reader has to tell from the bytes which form Python wrote.
        EXPECT_EQ(readPropertyList(theirs), theirsExpected);
    }
}
