// The browser-upload module's body readers on their own: every body of the
// tables is read whole, cut in two at every byte, and fed a byte at a time,
// and must read the same each way.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/webserver/modules/postfile_support.h"
#include "webserver/modules/postfile_parse.h"

namespace postfile_test {
namespace {

// What one run of the parser reported, gathered through the callbacks below, so that two ways of
// feeding the same body can be compared field by field.
struct Seen {
    std::vector<std::string> names;
    std::vector<std::string> skipped; // later files, named only
    std::string data;
    // Counts the end callbacks, so that a missing end (0) and a doubled one (2) both show; a file
    // read to its delimiter gives 1.
    int ends = 0;
    // Set before feeding, it makes seen_begin turn the file down.
    bool refuse = false;
};

// The name arrives as a view, so it is copied into a string of the record's own. It is recorded
// before the refusal is returned, which lets a test see that a refused file was still offered.
int seen_begin(void *ctx, std::string_view name) {
    Seen *s = static_cast<Seen *>(ctx);
    s->names.emplace_back(name);
    return s->refuse ? -1 : 0;
}
void seen_data(void *ctx, const char *b, size_t n) { static_cast<Seen *>(ctx)->data.append(b, n); }
void seen_end(void *ctx) { static_cast<Seen *>(ctx)->ends++; }
void seen_skipped(void *ctx, std::string_view name) { static_cast<Seen *>(ctx)->skipped.emplace_back(name); }
// The initializers go by position: begin, data, end, skipped. The middle two differ in signature,
// but begin and skipped must not be mistaken for each other, as only begin returns a verdict.
const upload_parser_events EVENTS = {seen_begin, seen_data, seen_end, seen_skipped};

// Feeds body in the given pieces (sizes; the last piece takes the rest).
Seen read_in_pieces(const std::string &boundary, const std::string &body, const std::vector<size_t> &cuts,
                    bool refuse = false) {
    // Parser and record live for one call only, so no state passes from one way of cutting to the
    // next.
    upload_parser p;
    upload_parser_init(&p, boundary);
    Seen s;
    s.refuse = refuse;
    size_t at = 0;
    for (size_t cut : cuts) {
        // The cut is clamped to what is left. As at never passes body.size(), the unsigned
        // subtraction cannot wrap, and cuts beyond the end become feeds of zero bytes.
        size_t n = cut < body.size() - at ? cut : body.size() - at;
        upload_parser_feed(&p, body.data() + at, n, &EVENTS, &s);
        at += n;
    }
    // With no cuts this feeds the whole body at once. After a byte-by-byte run nothing is left, so
    // the parser also gets an empty feed and must not report anything twice.
    upload_parser_feed(&p, body.data() + at, body.size() - at, &EVENTS, &s);
    return s;
}

// One body and what the parser must report for it, whichever way the body is cut.
struct UploadRow {
    const char *why;
    std::string body;
    std::string name; // "" when no file part is taken
    std::string data;
    std::vector<std::string> skipped = {}; // the form's later files
};

std::vector<UploadRow> upload_rows() {
    std::string b = BOUNDARY;
    // The first stretch matches the delimiter up to its last character and then fails, so the
    // parser must give back what it held as data. The closing "\r" stands right before the real
    // "\r\n--", so the first of two carriage returns has to come out as data too.
    std::string near = "\r\n--" + b.substr(0, b.size() - 1) + "X\r\n-\r\n--\r";
    // The length is given because the text begins with a NUL, at which a plain C string would end.
    std::string binary("\0\r\n\0--\xff", 7);
    // The rows fix which parts count: the first part with a non-empty file name is the file, later
    // ones are only named, and an empty file name is passed over in either place. Nothing after
    // the closing delimiter is reported, so "late.txt" appears in neither list.
    return {
        {"empty file", upload_body("empty.txt", ""), "empty.txt", ""},
        {"one byte", upload_body("one.txt", "x"), "one.txt", "x"},
        {"data that nearly holds the delimiter", upload_body("near.bin", near), "near.bin", near},
        {"bytes with NULs and line ends", upload_body("bin.dat", binary), "bin.dat", binary},
        {"a field before the file", field_part("note", "hello") + upload_body("after.txt", "abc"), "after.txt", "abc"},
        {"an empty field before the file", field_part("note", "") + upload_body("e.txt", "q"), "e.txt", "q"},
        {"a preamble", "preamble text\r\n" + upload_body("pre.txt", "p"), "pre.txt", "p"},
        {"a whole Windows path", upload_body("C:\\Users\\me\\photo.jpg", "jpg"), "photo.jpg", "jpg"},
        {"no file part", field_part("a", "b") + "--" + b + "--\r\n", "", ""},
        {"closing delimiter only", "--" + b + "--\r\n", "", ""},
        {"a second file", file_part("one.txt", "1") + upload_body("two.txt", "2"), "one.txt", "1", {"two.txt"}},
        {"later files around a field and an empty file field",
         file_part("a.txt", near) + field_part("note", "n") + file_part("b.txt", binary) + file_part("", "") +
             upload_body("C:\\x\\c.txt", "c"),
         "a.txt", near, {"b.txt", "c.txt"}},
        {"an empty file field before the file", file_part("", "") + upload_body("f.txt", "f"), "f.txt", "f"},
        {"a file part after the closing delimiter", upload_body("only.txt", "o") + file_part("late.txt", "l"),
         "only.txt", "o"},
    };
}

TEST(UploadParser, ReadsTheSameWholeCutAnywhereAndByteByByte) {
    for (const UploadRow &row : upload_rows()) {
        // The list starts with one empty entry, the uncut body. A body of n bytes then adds n - 1
        // single cuts and one run of n one-byte pieces, n + 1 ways together.
        std::vector<std::vector<size_t>> ways = {{}};
        for (size_t k = 1; k < row.body.size(); k++) ways.push_back({k});
        ways.push_back(std::vector<size_t>(row.body.size(), 1));
        for (const auto &cuts : ways) {
            Seen s = read_in_pieces(BOUNDARY, row.body, cuts);
            std::string how = cuts.empty() ? "whole" : cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : "bytewise";
            EXPECT_EQ(s.skipped, row.skipped) << row.why << ", " << how;
            // Without a file part there must be neither a name nor data; the checks below would
            // index an empty list.
            if (row.name.empty()) {
                EXPECT_TRUE(s.names.empty()) << row.why << ", " << how;
                EXPECT_EQ(s.data, "") << row.why << ", " << how;
                continue;
            }
            // Fatal on purpose, as the next line reads names[0].
            ASSERT_EQ(s.names.size(), 1u) << row.why << ", " << how;
            EXPECT_EQ(s.names[0], row.name) << row.why << ", " << how;
            EXPECT_EQ(s.data, row.data) << row.why << ", " << how;
            EXPECT_EQ(s.ends, 1) << row.why << ", " << how;
        }
    }
}

// The first file is offered once and turned down. Its bytes and its end must then stay unreported,
// while the parser goes on through the body far enough to name the second file.
TEST(UploadParser, RefusedNameHandsOutNothing) {
    Seen s = read_in_pieces(BOUNDARY, file_part("x.txt", "data") + upload_body("y.txt", "more"), {}, true);
    EXPECT_EQ(s.names.size(), 1u);
    EXPECT_EQ(s.data, "");
    EXPECT_EQ(s.ends, 0);
    EXPECT_EQ(s.skipped, std::vector<std::string>{"y.txt"}) << "a later file is still named";
}

TEST(UploadParser, OversizedPartHeaderIsGivenUp) {
    // The header line runs to twice the limit before any blank line. As the first 3000 bytes come
    // in three feeds, the limit has to hold across feeds. The well-formed file behind it must not
    // be picked up either.
    std::string body = "--" + std::string(BOUNDARY) + "\r\nX-Long: " + std::string(UPLOAD_PART_HEADER_MAX * 2, 'a');
    Seen s = read_in_pieces(BOUNDARY, body + "\r\n\r\n" + upload_body("late.txt", "z"), {1000, 1000, 1000});
    EXPECT_TRUE(s.names.empty());
}

// The result separates "no file name at all" (false) from "an empty one" (true with an empty
// view), a difference the parser's rows for empty file fields depend on. The doubled backslashes
// stand for two on the wire, and the name is still cut down to "b.txt".
TEST(UploadParser, FileNameOfAPartHeader) {
    struct Row {
        const char *header;
        bool found;
        const char *name;
    } rows[] = {
        {"Content-Disposition: form-data; name=\"File\"; filename=\"a.txt\"", true, "a.txt"},
        {"Content-Disposition: form-data; name=\"File\"; filename=\"\"", true, ""},
        {"Content-Disposition: form-data; name=\"File\"; filename=\"dir\\\\sub\\\\b.txt\"", true, "b.txt"},
        {"Content-Disposition: form-data; name=\"note\"", false, ""},
        {"Content-Disposition: form-data; filename=\"unterminated", false, ""},
    };
    for (const Row &row : rows) {
        std::string_view name;
        EXPECT_EQ(upload_part_filename(row.header, &name), row.found) << row.header;
        if (row.found) {
            EXPECT_EQ(std::string(name), row.name) << row.header;
        }
    }
}

TEST(BinaryStr, FindsTheWholeTextAcrossNuls) {
    // The explicit length of 15 keeps the bytes behind the first NUL. "--xyz" fills offsets 5 to
    // 9, so a search that ends at offset 9 sees only "--xy" and must fail, as must the partial
    // match at the very end.
    std::string hay("ab\0cd--xyz\0--xy", 15);
    EXPECT_EQ(binary_str(hay.data(), hay.data() + hay.size(), "--xyz"), hay.data() + 5);
    EXPECT_EQ(binary_str(hay.data(), hay.data() + hay.size(), "--xyzz"), nullptr);
    EXPECT_EQ(binary_str(hay.data(), hay.data() + 9, "--xyz"), nullptr) << "a match must lie wholly inside";
}

// The value is copied into the list, so it does not matter how long the reader keeps its own.
void collect(void *ctx, const std::string &v) { static_cast<std::vector<std::string> *>(ctx)->push_back(v); }

// Only a field named exactly "eid" with a non-empty value counts. Decoding happens once: "p%2520q"
// becomes "p%20q" and not "p q". The reader does not judge names, so "../x" comes out as it is and
// the caller must refuse it.
TEST(FormReader, HandsOutEachCompleteValueWhereverTheBodyIsCut) {
    struct Row {
        const char *why;
        std::string body;
        std::vector<std::string> values;
    } rows[] = {
        {"two values and the button", "eid=a.txt&eid=b%20c.txt&delete=Delete", {"a.txt", "b c.txt"}},
        {"plus is a blank, escapes decode once", "eid=x+y.txt&eid=p%2520q&eid=%22q%22", {"x y.txt", "p%20q", "\"q\""}},
        {"a value ends the body", "delete=Delete&eid=last.txt", {"last.txt"}},
        {"other fields and empty values", "xeid=no&eid=&eidx=no&=eid", {}},
        {"a traversal value is handed out as it decodes", "eid=..%2Fx", {"../x"}},
    };
    for (const Row &row : rows) {
        // Each pair a <= b splits the body in three, with empty pieces where the cuts meet or
        // touch an end. Cuts therefore fall inside "eid=", and between a percent sign and its
        // digits. Only the third feed is marked as the last, even when it is empty, and that mark
        // completes a value with no "&" behind it.
        for (size_t a = 0; a <= row.body.size(); a++) {
            for (size_t b = a; b <= row.body.size(); b++) {
                form_reader r;
                std::vector<std::string> got;
                form_reader_feed(&r, row.body.data(), a, false, collect, &got);
                form_reader_feed(&r, row.body.data() + a, b - a, false, collect, &got);
                form_reader_feed(&r, row.body.data() + b, row.body.size() - b, true, collect, &got);
                EXPECT_EQ(got, row.values) << row.why << ", cut at " << a << " and " << b;
            }
        }
    }
}

TEST(FormReader, OverlongValueIsSkippedAndTheNextOneStillCounts) {
    std::string body = "eid=" + std::string(FORM_FIELD_MAX + 10, 'a') + "&eid=ok.txt";
    form_reader r;
    std::vector<std::string> got;
    // The last piece is the one that reaches the end, i + 100 >= size, and it alone carries the
    // end mark. The long value spans many feeds and must be dropped as a whole, not handed out
    // shortened, and the skipping must stop at the next "&".
    for (size_t i = 0; i < body.size(); i += 100)
        form_reader_feed(&r, body.data() + i, std::min<size_t>(100, body.size() - i), i + 100 >= body.size(), collect,
                         &got);
    EXPECT_EQ(got, std::vector<std::string>{"ok.txt"});
}

} // namespace
} // namespace postfile_test
