// Keyed archives of a dictionary of texts: ours read back the same and are
// read by Python's plistlib; archives made by plistlib are read; crafted ones
// (cycles, depth, shared references, size, other kinds) are refused.

#include "platform/core/KeyedArchive.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

using platform::StringDictionary;

namespace {

// Folder of the script that ReadsStrictly runs to make its archives.
const std::string kTools = std::string(TARN_SOURCE_DIR) + "/tools/peer_double";

// Returns what the command prints on its standard output. The exit status is not passed on, and a
// pipe that cannot be opened gives an empty string, so callers must notice failure from the output
// or from the files the command should have made.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(KeyedArchive, RoundTripsAndPythonReadsIt) {
    struct Row {
        StringDictionary dict;
        const char *why;
    };
    // The binary property list keeps a count of up to 14 in the marker byte itself and writes a
    // larger one as a separate integer, so the 20-letter text takes the longer form. A character
    // beyond 16 bits needs a surrogate pair when stored as UTF-16.
    const Row rows[] = {
        {{}, "an empty dictionary"},
        {{{"TarnwickURL", "http://host.example/a.jpg"}}, "the payload the exchange sends"},
        {{{"k", "\xe5\x86\x99\xe7\x9c\x9f \xf0\x9f\x93\xb7"}}, "Japanese and a character beyond 16 bits"},
        {{{"a", ""}, {"b", std::string(20, 'x')}, {"c", "line\nbreak"}}, "an empty text and counts past 14"},
    };
    TempDir dir;
    for (const auto &r : rows) {
        const auto bytes = platform::archivedDataWithRootObject(r.dict);
        // The next lines dereference the result, so a refused dictionary has to end the test here.
        ASSERT_TRUE(bytes) << r.why;
        EXPECT_EQ(platform::unarchiveObjectWithData(*bytes), r.dict) << r.why;
        // Python resolves the references and prints the dictionary as JSON.
        write_file(dir.file("a.plist"), *bytes);
        // The script walks the archive as a keyed unarchiver would: $top.root is an index into
        // $objects, and the root object holds two parallel lists of indexes, one for keys and one
        // for values. A failed assert prints no JSON, which the comparison below then catches.
        write_file(dir.file("read.py"),
                   "import json,plistlib,sys\n"
                   "a=plistlib.load(open(sys.argv[1],'rb'))\n"
                   "o=a['$objects'];r=o[a['$top']['root'].data]\n"
                   "assert a['$archiver']=='NSKeyedArchiver'\n"
                   "assert o[r['$class'].data]['$classname']=='NSDictionary'\n"
                   "print(json.dumps({o[k.data]:o[v.data] for k,v in zip(r['NS.keys'],r['NS.objects'])}))\n");
        // With exceptions turned off, output that is not JSON gives a discarded value. It equals
        // no object, so a failure in Python shows up as a failed comparison and not as an
        // exception.
        const auto got = nlohmann::json::parse(run("/usr/bin/python3 " + dir.file("read.py") + " " + dir.file("a.plist")),
                                               nullptr, false);
        // Starts as an object because a default json value is null, and the empty dictionary would
        // then not match the {} that Python prints.
        nlohmann::json want = nlohmann::json::object();
        for (auto &[k, v] : r.dict) want[k] = v;
        EXPECT_EQ(got, want) << r.why;
    }
}

TEST(KeyedArchive, WriterRefusesWhatCannotBeCarried) {
    // The byte 0xFF occurs nowhere in valid UTF-8.
    EXPECT_FALSE(platform::archivedDataWithRootObject({{"k", "\xff"}})) << "not UTF-8";
    // The text alone fills 65536 bytes, so the archive around it must pass the 64 KiB that the
    // reader accepts.
    EXPECT_FALSE(platform::archivedDataWithRootObject({{"k", std::string(64 * 1024, 'x')}}))
        << "more than a reader takes";
}

TEST(KeyedArchive, ReadsStrictly) {
    TempDir dir;
    // The script's output is not needed here; a file it did not make is meant to be caught by the
    // check for empty bytes below.
    run("/usr/bin/python3 " + kTools + "/make_archives.py " + dir.path);
    struct Row {
        const char *file;
        // nullopt means the archive must be refused. It does not compare equal to an empty
        // dictionary, so a reader that returned one for a bad archive would fail its row.
        std::optional<StringDictionary> dict;
        const char *why;
    };
    // The refused rows cover wrong kinds, broken references and archives that are small but
    // costly. A cycle would never end for a reader that just follows references, and sharing
    // multiplies: 20 levels that each name the next one twice make about a million visits out of
    // some 20 objects.
    const Row rows[] = {
        {"both_keys", StringDictionary{{"MyURL", "http://a.example/my.txt"}, {"TarnwickURL", "http://b.example/photo.JPG"}},
         "both keys"},
        {"tarnwick_only", StringDictionary{{"TarnwickURL", "https://host.example/dir/pic.jpeg"}}, "one key"},
        {"javascript", StringDictionary{{"TarnwickURL", "javascript:alert(1)//x.png"}},
         "the archive is fine; the link is judged later"},
        {"japanese", StringDictionary{{"TarnwickURL", "http://h.example/\xe5\x86\x99\xe7\x9c\x9f.png"}}, "UTF-16 texts"},
        {"mutable_class", StringDictionary{{"TarnwickURL", "http://h.example/a.gif"}}, "a mutable dictionary"},
        {"not_a_dictionary", std::nullopt, "a root of another class"},
        {"number_value", std::nullopt, "a value that is not a text"},
        {"uid_out_of_range", std::nullopt, "a reference past the objects"},
        {"plain_dictionary", std::nullopt, "not in the keyed-archiver shape"},
        {"xml_form", std::nullopt, "only the binary form"},
        {"oversize", std::nullopt, "more than 64 KiB"},
        {"cycle_self", std::nullopt, "an array holding itself"},
        {"cycle_pair", std::nullopt, "two arrays holding each other"},
        {"deep", std::nullopt, "nesting past the bound"},
        {"shared_blowup", std::nullopt, "shared references that multiply"},
        {"bad_offset", std::nullopt, "an offset past the objects"},
        {"truncated", std::nullopt, "cut short"},
    };
    for (const auto &r : rows) {
        const std::string bytes = read_file(dir.file(std::string(r.file) + ".plist"));
        // The rows that expect a refusal could also pass on empty bytes, so a missing archive must
        // fail here and not look like a success.
        ASSERT_FALSE(bytes.empty()) << r.file;
        EXPECT_EQ(platform::unarchiveObjectWithData(bytes), r.dict) << r.why;
    }
}

} // namespace
