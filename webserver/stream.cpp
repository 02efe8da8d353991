/*
 * Maps a named file read-only into memory and unmaps it again, with the caller's stream carrying
 * address and length from open to close.
 */
#include "webserver/stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "webserver/buffer.h"

int stream_open(stream *f, const buffer *fn) {
    if (!f) return -1;
    // Cleared before anything can fail, so stream_close after a failed open unmaps nothing.
    f->start = nullptr;
    f->size = 0;
    if (!fn || fn->used == 0) return -1;

    struct stat st;
    if (stat(fn->ptr, &st) == -1) return -1;
    f->size = st.st_size;

    int fd = open(fn->ptr, O_RDONLY);
    if (fd == -1) return -1;
    // mmap rejects a zero length, so size 0 takes the failure path directly.
    void *p = f->size > 0 ? mmap(nullptr, static_cast<size_t>(f->size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd); // the mapping stays valid without it
    if (p == MAP_FAILED) return -1;
    f->start = static_cast<char *>(p);
    return 0;
}

int stream_close(stream *f) {
    if (!f) return -1;
    if (f->start) munmap(f->start, static_cast<size_t>(f->size));
    // Makes a repeated close harmless; size keeps its old value.
    f->start = nullptr;
    return 0;
}
