#pragma once
// Entity tags: the base text made from a file's status, and the quoted form
// sent to clients.

#include <sys/stat.h>

struct buffer;

// Bits of a connection's etag_flags.
enum {
    ETAG_USE_INODE = 1,
    ETAG_USE_MTIME = 2,
    ETAG_USE_SIZE = 4,
};

// Base text "<inode>-<size>-<mtime>" with the parts the flags select; flags 0
// leaves etag unchanged. Always 0.
int etag_create(buffer *etag, const struct stat *st, int flags);

// mut becomes '"' + signed 32-bit hash of etag (its NUL included) + '"'.
// Always 0.
int etag_mutate(buffer *mut, const buffer *etag);

// 1 when etag holds text and it equals matches exactly, else 0.
int etag_is_equal(const buffer *etag, const char *matches);
