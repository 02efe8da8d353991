// The byte-range list reader, against a 10-byte file unless a row says
// otherwise.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webserver/modules/mod_staticfile.h"

namespace {

// One call to the parser and what it must give back. The ranges and multipart fields are compared
// only when RANGE_OK is both expected and returned, so in the other rows they are just fillers.
struct RangeRow {
    std::string text;
    off_t size;
    range_result expect;
    // Both ends are inclusive, and the order matters because the comparison goes index by index.
    // For "-3" on 10 bytes the start is 10 - 3 = 7 and the end is the last byte, 9.
    std::vector<byte_range> ranges;
    // Follows the comma in the text, not the number of ranges: "0-1," yields one range and still
    // expects true.
    bool multipart;
    const char *why;
};

TEST(RangeParse, ListsAgainstFileSize) {
    const RangeRow rows[] = {
        {"0-0", 10, RANGE_OK, {{0, 0}}, false, "first byte"},
        {"-3", 10, RANGE_OK, {{7, 9}}, false, "suffix"},
        {"-0", 10, RANGE_UNSATISFIABLE, {}, false, "empty suffix"},
        {"-20", 10, RANGE_OK, {{0, 9}}, false, "suffix longer than the file is the whole file"},
        {"5-", 10, RANGE_OK, {{5, 9}}, false, "open range"},
        {"5-2", 10, RANGE_NOT_PARSED, {}, false, "start after end"},
        {"a-2", 10, RANGE_NOT_PARSED, {}, false, "start without digits"},
        {"20-30", 10, RANGE_UNSATISFIABLE, {}, false, "starts beyond the end"},
        {"10-", 10, RANGE_UNSATISFIABLE, {}, false, "starts exactly at the end"},
        {"5-100", 10, RANGE_OK, {{5, 9}}, false, "clipped end"},
        {"0-1,4-5", 10, RANGE_OK, {{0, 1}, {4, 5}}, true, "two ranges"},
        {"4-5,0-1", 10, RANGE_OK, {{4, 5}, {0, 1}}, true, "kept in the asked order"},
        {"0-1,", 10, RANGE_OK, {{0, 1}}, true, "trailing comma still asks for a list"},
        {"0-1,x", 10, RANGE_OK, {{0, 1}}, true, "text after the last comma without a minus is ignored"},
        {"0-1x", 10, RANGE_NOT_PARSED, {}, false, "junk after the end"},
        {"-3x", 10, RANGE_NOT_PARSED, {}, false, "junk after a suffix"},
        {" 0-1", 10, RANGE_NOT_PARSED, {}, false, "blank before the start"},
        {"-", 10, RANGE_NOT_PARSED, {}, false, "a bare minus"},
        {"0-0", 0, RANGE_UNSATISFIABLE, {}, false, "nothing to give from an empty file"},
        {"0-4,3-6", 10, RANGE_WHOLE_FILE, {}, false, "overlapping ranges"},
        {"0-4,4-6", 10, RANGE_WHOLE_FILE, {}, false, "ranges sharing a byte"},
        {"5-9,-6", 10, RANGE_WHOLE_FILE, {}, false, "overlap through a suffix"},
        {"0-,0-", 10, RANGE_WHOLE_FILE, {}, false, "the file twice"},
        {"0-0,2-2,4-4,6-6", 10, RANGE_OK, {{0, 0}, {2, 2}, {4, 4}, {6, 6}}, true, "four disjoint ranges"},
        {"9223372036854775807-", 10, RANGE_UNSATISFIABLE, {}, false, "largest 64-bit start"},
        {"9223372036854775808-", 10, RANGE_NOT_PARSED, {}, false, "start overflows 64 bits"},
        {"0-99999999999999999999", 10, RANGE_NOT_PARSED, {}, false, "end overflows 64 bits"},
        {"-99999999999999999999", 10, RANGE_NOT_PARSED, {}, false, "suffix overflows 64 bits"},
        {"-9223372036854775807", 10, RANGE_OK, {{0, 9}}, false, "largest suffix"},
    };
    for (const RangeRow &row : rows) {
        // The call passes no array length, so the buffer is sized by the parser's own constant.
        byte_range got[RANGE_PARSE_MAX];
        // An impossible count: if a call returned RANGE_OK without setting it, the cast to size_t
        // below would make it huge and the size check would fail.
        int count = -1;
        bool multipart = false;
        range_result r = staticfile_parse_ranges(row.text, row.size, got, &count, &multipart);
        EXPECT_EQ(r, row.expect) << row.text << ": " << row.why;
        // After a wrong or non-OK result the outputs are not compared; the mismatch itself is
        // already reported above.
        if (r != RANGE_OK || row.expect != RANGE_OK) continue;
        // ASSERT rather than EXPECT, because the loop below indexes row.ranges by count. A
        // mismatch leaves the whole test, so later rows are not run.
        ASSERT_EQ((size_t)count, row.ranges.size()) << row.text << ": " << row.why;
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(got[i].start, row.ranges[i].start) << row.text << ": " << row.why;
            EXPECT_EQ(got[i].end, row.ranges[i].end) << row.text << ": " << row.why;
        }
        EXPECT_EQ(multipart, row.multipart) << row.text << ": " << row.why;
    }
}

TEST(RangeParse, MoreThanSixteenRangesServeWholeFile) {
    std::string sixteen, seventeen;
    for (int i = 0; i < 17; i++) {
        // Even offsets leave a free byte between neighbours, and the last piece, 32-32, fits in
        // 100 bytes. Neither overlap nor file size can then explain the result, only the number of
        // ranges.
        std::string piece = std::to_string(i * 2) + "-" + std::to_string(i * 2);
        if (i < 16) sixteen += (i ? "," : "") + piece;
        seventeen += (i ? "," : "") + piece;
    }
    byte_range got[RANGE_PARSE_MAX];
    int count = 0;
    bool multipart = false;
    EXPECT_EQ(staticfile_parse_ranges(sixteen, 100, got, &count, &multipart), RANGE_OK);
    EXPECT_EQ(staticfile_parse_ranges(seventeen, 100, got, &count, &multipart), RANGE_WHOLE_FILE);
}

} // namespace
