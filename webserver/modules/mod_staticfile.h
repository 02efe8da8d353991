#pragma once
// Static files: GET, HEAD and POST of a regular file, with ETag,
// Last-Modified, conditional answers and single or multipart byte ranges.

#include <sys/types.h>

#include <string_view>

#include "webserver/plugin.h"

int mod_staticfile_plugin_init(plugin *p);

// One inclusive byte range of a file.
struct byte_range {
    off_t start;
    off_t end;
};

enum {
    RANGE_PARSE_MAX = 16, // more ranges than this answer the whole file
};

// Outcome of reading a Range text (what follows "bytes=").
enum range_result {
    RANGE_OK = 0,            // ranges[0..*count) are valid, clipped to the file
    RANGE_NOT_PARSED = -1,   // the list does not parse: the header is ignored
    RANGE_UNSATISFIABLE = -2, // a range starts beyond the end, or a suffix of 0: 416
    RANGE_WHOLE_FILE = -3,   // too many, overlapping or together larger than the file: 200
};

// Reads the range list against a file of `size` bytes. `ranges` has room for
// RANGE_PARSE_MAX entries; *multipart tells a list (a comma followed) from a
// single range. Pure: touches nothing but its outputs.
range_result staticfile_parse_ranges(std::string_view text, off_t size, byte_range *ranges, int *count,
                                     bool *multipart);
