/*
 * Keeps a queue of byte ranges, held in memory or in files, as a singly linked list that can be
 * filled at either end and is drained from the front. Adding data takes a chunk from the spare
 * list, or allocates one, sets its type and links it in. A consumer advances the chunk's offset;
 * chunkqueue_remove_finished_chunks then unlinks finished chunks at the front, clears them and
 * keeps up to five as spares. A chunk sits in one list at a time, since both lists share its next
 * pointer.
 */
#include "webserver/chunk.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "webserver/httpd_api.h" // getUploadTempDir

namespace {

// Value initialisation leaves the descriptor at 0, which is a valid one, so fd must become -1 or
// chunk_release_file would close descriptor 0.
chunk *chunk_init(void) {
    chunk *c = new chunk();
    c->type = UNUSED_CHUNK;
    c->mem = buffer_init();
    c->file.name = buffer_init();
    c->file.fd = -1;
    c->file.mmap.start = nullptr;
    c->next = nullptr;
    return c;
}

// Releases what a finished chunk holds on the system side: its mapping and
// its descriptor.
void chunk_release_file(chunk *c) {
    if (c->file.mmap.start) {
        munmap(c->file.mmap.start, c->file.mmap.length);
        c->file.mmap.start = nullptr;
        c->file.mmap.length = 0;
    }
    if (c->file.fd != -1) {
        close(c->file.fd);
        c->file.fd = -1;
    }
}

// Unmaps and closes the file but does not delete a temporary one; chunk_reset does that.
void chunk_free(chunk *c) {
    if (!c) return;
    chunk_release_file(c);
    buffer_free(c->mem);
    buffer_free(c->file.name);
    delete c;
}

void chunk_reset(chunk *c) {
    buffer_reset(c->mem);
    // The unlink needs the name, which buffer_reset empties, so it comes first.
    if (c->file.is_temp && c->file.name->used > 1) unlink(c->file.name->ptr);
    buffer_reset(c->file.name);
    chunk_release_file(c);
    c->file.is_temp = 0;
    c->file.start = 0;
    c->file.length = 0;
    c->offset = 0;
    c->type = UNUSED_CHUNK;
    c->next = nullptr;
}

off_t chunk_length(const chunk *c) {
    switch (c->type) {
    case MEM_CHUNK: return c->mem->used ? static_cast<off_t>(c->mem->used - 1) : 0;
    case FILE_CHUNK: return c->file.length;
    default: return 0;
    }
}

// The test is for equality, so a consumer must stop exactly at the chunk's length: an offset past
// it would not count as finished. A chunk of length zero is finished at once.
bool chunk_is_finished(const chunk *c) {
    switch (c->type) {
    case MEM_CHUNK: return c->mem->used == 0 || c->offset == static_cast<off_t>(c->mem->used - 1);
    case FILE_CHUNK: return c->offset == c->file.length;
    default: return false;
    }
}

chunk *chunkqueue_get_unused_chunk(chunkqueue *cq, chunk_type type) {
    chunk *c;
    if (cq->unused) {
        c = cq->unused;
        cq->unused = c->next;
        c->next = nullptr;
        cq->unused_chunks--;
    } else {
        c = chunk_init();
    }
    c->type = type;
    c->offset = 0;
    return c;
}

void chunkqueue_append_chunk(chunkqueue *cq, chunk *c) {
    if (cq->last) cq->last->next = c;
    cq->last = c;
    if (!cq->first) cq->first = c;
}

void chunkqueue_prepend_chunk(chunkqueue *cq, chunk *c) {
    c->next = cq->first;
    cq->first = c;
    if (!cq->last) cq->last = c;
}

} // namespace

chunkqueue *chunkqueue_init(void) {
    chunkqueue *cq = new chunkqueue();
    return cq;
}

void chunkqueue_free(chunkqueue *cq) {
    if (!cq) return;
    for (chunk *c = cq->first; c;) {
        chunk *next = c->next;
        chunk_free(c);
        c = next;
    }
    for (chunk *c = cq->unused; c;) {
        chunk *next = c->next;
        chunk_free(c);
        c = next;
    }
    delete cq;
}

void chunkqueue_reset(chunkqueue *cq) {
    if (!cq) return;
    // Marking each chunk as fully consumed lets the normal removal delete temporary files and
    // refill the spare list.
    for (chunk *c = cq->first; c; c = c->next) c->offset = chunk_length(c);
    chunkqueue_remove_finished_chunks(cq);
    cq->bytes_in = 0;
    cq->bytes_out = 0;
}

int chunkqueue_append_buffer(chunkqueue *cq, const buffer *mem) {
    if (!cq || !mem) return -1;
    if (mem->used == 0) return 0;
    chunk *c = chunkqueue_get_unused_chunk(cq, MEM_CHUNK);
    buffer_copy_string_buffer(c->mem, mem);
    chunkqueue_append_chunk(cq, c);
    return 0;
}

int chunkqueue_append_mem(chunkqueue *cq, const char *mem, size_t len) {
    if (!cq || !mem) return -1;
    if (len == 0) return 0;
    chunk *c = chunkqueue_get_unused_chunk(cq, MEM_CHUNK);
    buffer_copy_string_len(c->mem, mem, len - 1);
    chunkqueue_append_chunk(cq, c);
    return 0;
}

int chunkqueue_append_file(chunkqueue *cq, const buffer *fn, off_t offset, off_t len) {
    if (!cq || !fn) return -1;
    if (len == 0) return 0;
    chunk *c = chunkqueue_get_unused_chunk(cq, FILE_CHUNK);
    buffer_copy_string_buffer(c->file.name, fn);
    c->file.start = offset;
    c->file.length = len;
    c->file.is_temp = 0;
    chunkqueue_append_chunk(cq, c);
    return 0;
}

// The returned buffer stays owned by the queue and has no text yet, so the caller must fill it
// before finished chunks are removed, or it is recycled.
buffer *chunkqueue_get_append_buffer(chunkqueue *cq) {
    if (!cq) return nullptr;
    chunk *c = chunkqueue_get_unused_chunk(cq, MEM_CHUNK);
    buffer_reset(c->mem);
    chunkqueue_append_chunk(cq, c);
    return c->mem;
}

buffer *chunkqueue_get_prepend_buffer(chunkqueue *cq) {
    if (!cq) return nullptr;
    chunk *c = chunkqueue_get_unused_chunk(cq, MEM_CHUNK);
    buffer_reset(c->mem);
    chunkqueue_prepend_chunk(cq, c);
    return c->mem;
}

chunk *chunkqueue_get_append_tempfile(chunkqueue *cq) {
    if (!cq) return nullptr;
    chunk *c = chunkqueue_get_unused_chunk(cq, FILE_CHUNK);

    const char *dir = getUploadTempDir();
    buffer *template_path = buffer_init_string(dir ? dir : "");
    // used counts the NUL, so the last character is at used - 2: for "/tmp" used is 5 and ptr[3]
    // is 'p', so a slash is added.
    if (template_path->used > 1 && template_path->ptr[template_path->used - 2] != '/')
        buffer_append_string_len(template_path, "/", 1);
    buffer_append_string_len(template_path, CONST_STR_LEN(CHUNKQUEUE_TEMPFILE_TEMPLATE));

    buffer_copy_string_buffer(c->file.name, template_path);
    // mkstemp replaces the X's in place, so the name then holds the path that chunk_reset unlinks.
    int fd = mkstemp(c->file.name->ptr);
    if (fd == -1) {
        // The caller sees fd -1 and reports; keep the path as it was asked for.
        buffer_copy_string_buffer(c->file.name, template_path);
        c->file.fd = -1;
        c->file.is_temp = 0;
    } else {
        c->file.fd = fd;
        c->file.is_temp = 1;
    }
    buffer_free(template_path);

    c->file.start = 0;
    // The chunk counts as finished while its length is 0, so the writer must raise file.length
    // before finished chunks are removed, or the new file is deleted.
    c->file.length = 0;
    chunkqueue_append_chunk(cq, c);
    return c;
}

int chunkqueue_set_tempdirs(chunkqueue *cq, array *tempdirs) {
    if (!cq) return -1;
    cq->tempdirs = tempdirs;
    return 0;
}

off_t chunkqueue_length(const chunkqueue *cq) {
    if (!cq) return 0;
    off_t len = 0;
    for (const chunk *c = cq->first; c; c = c->next) len += chunk_length(c);
    return len;
}

int chunkqueue_is_empty(const chunkqueue *cq) { return !cq || cq->first == nullptr; }

int chunkqueue_remove_finished_chunks(chunkqueue *cq) {
    if (!cq) return 0;
    while (cq->first && chunk_is_finished(cq->first)) {
        chunk *c = cq->first;
        // next is read before chunk_reset clears it. The reset runs even for a chunk that is then
        // freed, because it is what deletes the temporary file.
        cq->first = c->next;
        if (c == cq->last) cq->last = nullptr;
        chunk_reset(c);
        if (cq->unused_chunks < CHUNKQUEUE_MAX_UNUSED) {
            c->next = cq->unused;
            cq->unused = c;
            cq->unused_chunks++;
        } else {
            chunk_free(c);
        }
    }
    return 0;
}
