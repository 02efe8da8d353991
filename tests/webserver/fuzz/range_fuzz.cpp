// The byte-range reader on arbitrary Range texts. The first two bytes give
// the file size; every accepted list must lie inside the file, in order of
// asking, with no byte twice and no more bytes than the file holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webserver/modules/mod_staticfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    off_t file_size = (off_t)(data[0] | (data[1] << 8));
    std::string_view text(reinterpret_cast<const char *>(data + 2), size - 2);
    byte_range ranges[RANGE_PARSE_MAX];
    int count = 0;
    bool multipart = false;
    range_result r = staticfile_parse_ranges(text, file_size, ranges, &count, &multipart);
    if (r != RANGE_OK) return 0;
    if (count < 1 || count > RANGE_PARSE_MAX) abort();
    off_t total = 0;
    for (int i = 0; i < count; i++) {
        if (ranges[i].start < 0 || ranges[i].start > ranges[i].end || ranges[i].end >= file_size) abort();
        total += ranges[i].end - ranges[i].start + 1;
        for (int j = 0; j < i; j++)
            if (ranges[i].start <= ranges[j].end && ranges[j].start <= ranges[i].end) abort();
    }
    if (total > file_size) abort();
    if (count > 1 && !multipart) abort();
    return 0;
}
