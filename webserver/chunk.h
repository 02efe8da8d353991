#pragma once
// Chunk queues: the bytes a connection reads, the request body (in memory or
// spooled to temporary files) and the response (memory chunks and file
// ranges read only when sent).

#include <cstdint>
#include <sys/types.h>

#include "webserver/buffer.h"

struct array;

enum chunk_type {
    UNUSED_CHUNK = 0,
    MEM_CHUNK = 1,
    FILE_CHUNK = 2,
};

struct chunk {
    chunk_type type;
    buffer *mem; // a memory chunk's bytes; its text length is the chunk length

    struct {
        buffer *name;
        off_t start;  // offset in the file where the range starts
        off_t length; // the chunk length of a file chunk
        int fd;       // open descriptor, -1 when none; closed when the chunk is finished
        int is_temp;  // a temporary file of this queue: deleted when the chunk is finished
        // A whole-file mapping a consumer made of the file; unmapped when the
        // chunk is finished. start is NULL when nothing is mapped.
        struct {
            char *start;
            size_t length;
        } mmap;
    } file;

    off_t offset; // bytes of the chunk already consumed
    chunk *next;
};

struct chunkqueue {
    chunk *first, *last;
    chunk *unused;     // spares kept for reuse
    int unused_chunks; // at most CHUNKQUEUE_MAX_UNUSED
    array *tempdirs;   // server.upload-dirs, not owned; recorded only
    int64_t bytes_in, bytes_out; // kept by the connection's reader and writer
};

enum { CHUNKQUEUE_MAX_UNUSED = 5 };

chunkqueue *chunkqueue_init(void);
// Frees the chunks and the queue; temporary files stay on disk and their
// descriptors open (reset the queue first to remove them).
void chunkqueue_free(chunkqueue *cq);
void chunkqueue_reset(chunkqueue *cq);

int chunkqueue_append_buffer(chunkqueue *cq, const buffer *mem);
// len counts one terminating byte: len - 1 bytes are queued.
int chunkqueue_append_mem(chunkqueue *cq, const char *mem, size_t len);
int chunkqueue_append_file(chunkqueue *cq, const buffer *fn, off_t offset, off_t len);
buffer *chunkqueue_get_append_buffer(chunkqueue *cq);
buffer *chunkqueue_get_prepend_buffer(chunkqueue *cq);
// A new temporary file in the app's upload folder (getUploadTempDir). On
// failure the chunk is still appended with file.fd -1.
chunk *chunkqueue_get_append_tempfile(chunkqueue *cq);
int chunkqueue_set_tempdirs(chunkqueue *cq, array *tempdirs);

off_t chunkqueue_length(const chunkqueue *cq); // every chunk in full, offsets ignored
int chunkqueue_is_empty(const chunkqueue *cq);
int chunkqueue_remove_finished_chunks(chunkqueue *cq);

// The file-name template of temporary upload files.
#define CHUNKQUEUE_TEMPFILE_TEMPLATE "twkhttpd-upload-XXXXXX"
