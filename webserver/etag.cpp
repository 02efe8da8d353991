// Entity tags: a base text from a file's status, hashed into the quoted form
// clients see.

#include "webserver/etag.h"

#include <cstdint>
#include <cstring>

#include "webserver/buffer.h"

int etag_create(buffer *etag, const struct stat *st, int flags) {
    if (flags == 0) return 0;

    buffer_copy_string(etag, "");
    if (flags & ETAG_USE_INODE) {
        buffer_append_off_t(etag, static_cast<int64_t>(st->st_ino));
        buffer_append_string_len(etag, CONST_STR_LEN("-"));
    }
    if (flags & ETAG_USE_SIZE) {
        buffer_append_off_t(etag, static_cast<int64_t>(st->st_size));
        buffer_append_string_len(etag, CONST_STR_LEN("-"));
    }
    if (flags & ETAG_USE_MTIME) {
        buffer_append_off_t(etag, static_cast<int64_t>(st->st_mtime));
    }
    return 0;
}

int etag_mutate(buffer *mut, const buffer *etag) {
    uint32_t h = 0;
    // The terminating NUL takes part: the hash runs over all `used` bytes.
    for (size_t i = 0; i < etag->used; ++i) {
        uint32_t byte = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(etag->ptr[i])));
        h = ((h << 5) | (h >> 27)) ^ byte;
    }
    buffer_copy_string_len(mut, CONST_STR_LEN("\""));
    buffer_append_long(mut, static_cast<int32_t>(h));
    buffer_append_string_len(mut, CONST_STR_LEN("\""));
    return 0;
}

int etag_is_equal(const buffer *etag, const char *matches) {
    if (etag == nullptr || matches == nullptr || etag->used == 0) return 0;
    return strcmp(etag->ptr, matches) == 0;
}
