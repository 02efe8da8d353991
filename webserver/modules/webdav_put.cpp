// WebDAV streamed PUT. The body goes to a temporary file beside the target
// and is renamed over it only when the zero-size chunk arrives, so a cut or
// malformed body never damages what was there.

#include "webserver/modules/webdav_put.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qnlib/qnsdk.h"
#include "webserver/chunk.h"
#include "webserver/connections.h"
#include "webserver/log.h"
#include "webserver/modules/file_replace.h"
#include "webserver/modules/webdav_private.h"

namespace {

enum chunk_state {
    CS_SIZE,    // hexadecimal digits of a size line
    CS_EXT,     // chunk extensions, up to the line end
    CS_SIZE_LF, // the LF of a size line
    CS_DATA,
    CS_DATA_CR, // the line end after the data
    CS_DATA_LF,
    CS_END,         // the zero-size chunk's line has ended; a trailer line begins
    CS_TR_FIELD,    // a trailer field line
    CS_TR_FIELD_LF, // the LF of a trailer field line
    CS_TR_END_LF,   // the LF of the empty line that ends the trailer
    CS_TR_DONE,
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr uint64_t kMaxChunk = (uint64_t)INT64_MAX; // a size must fit in off_t

} // namespace

void webdav_chunk_init(webdav_chunk_parser *p) { *p = webdav_chunk_parser{CS_SIZE, 0, 0, 0}; }

size_t webdav_chunk_want(const webdav_chunk_parser *p, size_t cap) {
    // The fewest bytes any well-formed rest of the body still has: a size
    // line is at least one digit and CRLF.
    size_t want = 1;
    switch (p->state) {
    case CS_SIZE: want = p->digits == 0 ? 3 : 2; break;
    case CS_EXT: want = 2; break;
    case CS_SIZE_LF: want = 1; break;
    case CS_DATA_CR: want = 5; break;
    case CS_DATA_LF: want = 4; break;
    case CS_DATA:
        // The data, and the line end plus the next size line when they fit.
        want = p->remaining + 5 <= cap ? (size_t)p->remaining + 5 : (size_t)(p->remaining < cap ? p->remaining : cap);
        break;
    default: return 0;
    }
    return want < cap ? want : cap;
}

webdav_chunk_status webdav_chunk_parse(webdav_chunk_parser *p, const char *in, size_t len, size_t *used,
                                       size_t *data_off, size_t *data_len) {
    *data_off = 0;
    *data_len = 0;
    size_t i = 0;
    auto bad = [&] {
        *used = i;
        return WEBDAV_CHUNK_BAD;
    };
    while (i < len) {
        char c = in[i];
        switch (p->state) {
        case CS_SIZE: {
            int v = hex_digit(c);
            if (v >= 0) {
                if (++p->digits > WEBDAV_CHUNK_SIZE_DIGITS) return bad();
                if (p->remaining > (kMaxChunk - (uint64_t)v) / 16) return bad();
                p->remaining = p->remaining * 16 + (uint64_t)v;
            } else if (p->digits == 0) {
                return bad();
            } else if (c == ';' || c == ' ' || c == '\t') {
                p->state = CS_EXT;
            } else if (c == '\r') {
                p->state = CS_SIZE_LF;
            } else {
                return bad();
            }
            break;
        }
        case CS_EXT:
            if (c == '\r') {
                p->state = CS_SIZE_LF;
            } else if ((unsigned char)c < 0x20 && c != '\t') {
                return bad();
            }
            break;
        case CS_SIZE_LF:
            if (c != '\n') return bad();
            if (p->remaining == 0) {
                p->state = CS_END;
                p->line_len = 0; // from here on: bytes of the trailer
                *used = i + 1;
                return WEBDAV_CHUNK_END;
            }
            p->state = CS_DATA;
            break;
        case CS_DATA: {
            size_t n = len - i;
            if ((uint64_t)n > p->remaining) n = (size_t)p->remaining;
            *data_off = i;
            *data_len = n;
            p->remaining -= n;
            if (p->remaining == 0) p->state = CS_DATA_CR;
            *used = i + n;
            return WEBDAV_CHUNK_MORE;
        }
        case CS_DATA_CR:
            if (c != '\r') return bad();
            p->state = CS_DATA_LF;
            break;
        case CS_DATA_LF:
            if (c != '\n') return bad();
            p->state = CS_SIZE;
            p->digits = 0;
            p->line_len = 0;
            break;
        default:
            *used = i;
            return WEBDAV_CHUNK_END;
        }
        if (p->state == CS_SIZE || p->state == CS_EXT || p->state == CS_SIZE_LF) {
            if (++p->line_len > WEBDAV_CHUNK_LINE_MAX) return bad();
        }
        i++;
    }
    *used = i;
    return p->state >= CS_END ? WEBDAV_CHUNK_END : WEBDAV_CHUNK_MORE;
}

size_t webdav_trailer_want(const webdav_chunk_parser *p) {
    // The fewest bytes the rest of the section still has: the empty line at
    // least, after the line end of a field line under way.
    switch (p->state) {
    case CS_END: return 2;
    case CS_TR_FIELD: return 4;
    case CS_TR_FIELD_LF: return 3;
    case CS_TR_END_LF: return 1;
    default: return 0;
    }
}

webdav_chunk_status webdav_trailer_parse(webdav_chunk_parser *p, const char *in, size_t len, size_t *used) {
    size_t i = 0;
    auto bad = [&] {
        *used = i;
        return WEBDAV_CHUNK_BAD;
    };
    for (; i < len && p->state != CS_TR_DONE; i++) {
        if (p->state < CS_END || ++p->line_len > WEBDAV_TRAILER_MAX) return bad();
        unsigned char c = (unsigned char)in[i];
        bool control = (c < 0x20 && c != '\t') || c == 0x7f;
        switch (p->state) {
        case CS_END:
            if (c == '\r') p->state = CS_TR_END_LF;
            else if (control) return bad();
            else p->state = CS_TR_FIELD;
            break;
        case CS_TR_FIELD:
            if (c == '\r') p->state = CS_TR_FIELD_LF;
            else if (control) return bad();
            break;
        case CS_TR_FIELD_LF:
            if (c != '\n') return bad();
            p->state = CS_END;
            break;
        default: // CS_TR_END_LF
            if (c != '\n') return bad();
            p->state = CS_TR_DONE;
            *used = i + 1;
            return WEBDAV_CHUNK_END;
        }
    }
    *used = i;
    return p->state == CS_TR_DONE ? WEBDAV_CHUNK_END : WEBDAV_CHUNK_MORE;
}

namespace {

// The connection's own limit, as the core applies to a body it reads: a
// context may have one of its own.
int read_idle_seconds(const connection *con) {
    int idle = con->conf.max_read_idle;
    return idle > 0 ? idle : 1;
}

// A system socket: read what is there, and only when nothing is wait for
// input a second at a time, up to the idle limit counted from the last byte
// that arrived. During a bulk upload input is nearly always waiting, and a
// wait before every read would double the system calls per piece.
int read_os(connection *con, char *buffer, size_t least, size_t most, int idle) {
    const int fd = con->fd;
    size_t got = 0;
    int silent = 0, failures = 0;
    while (got < least) {
        ssize_t n = recv(fd, buffer + got, most - got, MSG_DONTWAIT);
        if (n == 0) return -1; // the client closed before the body ended
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                if (++failures >= 5) return -1;
                usleep(12000);
                continue;
            }
            if (con->thread_stop) return -1;
            fd_set rfds;
            FD_ZERO(&rfds);
            FD_SET(fd, &rfds);
            struct timeval tv = {1, 0};
            int r = select(fd + 1, &rfds, nullptr, nullptr, &tv);
            if (r < 0 && errno != EINTR) return -1;
            if (r == 0 && ++silent >= idle) return -1;
            continue;
        }
        got += (size_t)n;
        silent = 0;
    }
    return (int)got;
}

// A relay socket: its own event queue for the length of the call. Nothing
// shuts a relay socket down under its reader, so the wait goes a second at a
// time to see a stop (the end of the run or of the session that carries the
// socket, or its slot given to another client), and the idle limit counts
// across those waits.
int read_relay(connection *con, char *buffer, size_t least, size_t most, int idle) {
    const int fd = con->fd;
    int kq = QNS_kqueue();
    if (kq < 0) return -1;
    int result = -1;
    if (QNS_eventAdd(kq, fd, 1) == 0) {
        size_t got = 0;
        int64_t last_input = steady_now_ms();
        while (got < least && !con->thread_stop) {
            qns_event_mask mask = 0;
            const int64_t before = steady_now_ms();
            if (QNS_kevent(kq, &mask, 1000) < 0) {
                // A wait that ends early without an event is the link going
                // down or a failure, not a time-out.
                const int64_t now = steady_now_ms();
                if (QNS_GetConnectionStatus() != QNS_STATUS_CONNECTED || now - before < 500) break;
                if (now - last_input >= (int64_t)idle * 1000) break;
                continue;
            }
            int n = QNS_read(fd, buffer + got, most - got);
            if (n <= 0) break;
            got += (size_t)n;
            last_input = steady_now_ms();
        }
        if (got >= least && !con->thread_stop) result = (int)got;
        QNS_eventDel(kq, fd, 1);
    }
    QNS_closeKqueue(kq);
    return result;
}

// While a body is read here, its wait is marked as a body's so that a
// client trickling it may lose its slot; the mark goes however the read ends
// (nothing of the request is left to wait for then).
struct body_wait {
    connection *con;
    explicit body_wait(connection *c) : con(c) { connection_note_body_progress(con, 0); }
    body_wait(const body_wait &) = delete;
    body_wait &operator=(const body_wait &) = delete;
    ~body_wait() { connection_end_body_progress(con); }
};

enum put_status {
    PUT_OK = 200,
    PUT_BAD_BODY = 400,
    PUT_FORBIDDEN = 403,
    PUT_READ_FAILED = 500,
    PUT_DISK_FULL = 507,
};

// A failed write or commit of the new content: a full disk, or refused.
put_status put_write_status(int e) { return e == ENOSPC ? PUT_DISK_FULL : PUT_FORBIDDEN; }

// The folder (owned) and the new content of the target in it; the content is
// dropped before the folder's descriptor closes.
struct put_target {
    int dirfd = -1;
    replace_file file;

    put_target() = default;
    put_target(const put_target &) = delete;
    put_target &operator=(const put_target &) = delete;
    ~put_target() {
        replace_file_discard(&file);
        if (dirfd >= 0) close(dirfd);
    }
};

// Opens the folder and a new temporary file in it. The folder is reached
// from basedir without following any link, so nothing outside it is
// written. Refuses a target that is a symbolic link, a folder or anything
// but a regular file.
put_status open_target(const connection *con, put_target *t) {
    webdav_resource r;
    r.path.assign(CONST_BUF_LEN(con->physical.path));
    r.basedir.assign(CONST_BUF_LEN(con->physical.basedir));
    if (r.path.empty() || r.path.back() == '/') return PUT_FORBIDDEN;
    webdav_at at;
    if (webdav_open_at(r, &at) != 0 || at.name == "." || at.name == "..") return PUT_FORBIDDEN;
    t->dirfd = at.dirfd;
    at.dirfd = -1;
    struct stat old;
    if (fstatat(t->dirfd, at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(old.st_mode)) return PUT_FORBIDDEN;
    } else if (errno != ENOENT) {
        return PUT_FORBIDDEN;
    }
    // A replaced file keeps its permissions, as an overwrite in place would.
    if (replace_file_open(&t->file, t->dirfd, at.name) != 0) return PUT_FORBIDDEN;
    return PUT_OK;
}

put_status write_all(replace_file *f, const char *p, size_t n) {
    int e = replace_file_write(f, p, n);
    if (e == 0) return PUT_OK;
    return put_write_status(e);
}

// Feeds bytes through the parser, writing the data, up to the end of the
// body. PUT_OK with *done set when the zero-size chunk ended the body; *used
// tells how many bytes were taken.
put_status feed(webdav_chunk_parser *parser, replace_file *f, const char *in, size_t len, bool *done, size_t *used) {
    size_t pos = 0;
    while (pos < len && !*done) {
        size_t n_used = 0, off = 0, n = 0;
        webdav_chunk_status st = webdav_chunk_parse(parser, in + pos, len - pos, &n_used, &off, &n);
        if (n > 0) {
            put_status w = write_all(f, in + pos + off, n);
            if (w != PUT_OK) return w;
        }
        pos += n_used;
        if (st == WEBDAV_CHUNK_BAD) return PUT_BAD_BODY;
        if (st == WEBDAV_CHUNK_END) *done = true;
    }
    *used = pos;
    return PUT_OK;
}

// The trailer after the body. true once its empty line was read.
bool read_trailer(connection *con, webdav_chunk_parser *parser) {
    for (chunk *c = con->read_queue->first; c; c = c->next) {
        if (c->type != MEM_CHUNK || c->mem->used < 2) continue;
        size_t end = c->mem->used - 1;
        size_t start = (size_t)c->offset;
        if (start >= end) continue;
        size_t used = 0;
        webdav_chunk_status st = webdav_trailer_parse(parser, c->mem->ptr + start, end - start, &used);
        c->offset = (off_t)(start + used);
        if (st == WEBDAV_CHUNK_BAD) return false;
        if (st == WEBDAV_CHUNK_END) return true;
    }
    char buf[8];
    while (size_t want = webdav_trailer_want(parser)) {
        int n = read_both(con, buf, want);
        if (n < 0) return false;
        con->bytes_read += n;
        size_t used = 0;
        webdav_chunk_status st = webdav_trailer_parse(parser, buf, (size_t)n, &used);
        if (st == WEBDAV_CHUNK_BAD) return false;
        if (st == WEBDAV_CHUNK_END) return true;
    }
    return true;
}

// *consumed tells whether the request was read to its end, so that the
// connection may go on.
put_status put_body(connection *con, bool *consumed) {
    *consumed = false;
    put_target t;
    put_status st = open_target(con, &t);
    if (st != PUT_OK) return st;

    webdav_chunk_parser parser;
    webdav_chunk_init(&parser);
    bool done = false;

    // The bytes that arrived with the request header come first; what
    // follows the body there belongs to the next request.
    for (chunk *c = con->read_queue->first; c && !done; c = c->next) {
        if (c->type != MEM_CHUNK || c->mem->used < 2) continue;
        size_t end = c->mem->used - 1;
        size_t start = (size_t)c->offset;
        if (start >= end) continue;
        size_t used = 0;
        st = feed(&parser, &t.file, c->mem->ptr + start, end - start, &done, &used);
        if (st != PUT_OK) return st;
        c->offset = (off_t)(start + used);
    }

    // A read waits for no more than the rest of the body surely has, but
    // takes whatever else has arrived, up to a whole buffer: a client
    // sending small chunks costs a read per buffer, not one per chunk. What
    // it took beyond the zero-size chunk's line goes back to the read queue,
    // where the trailer and a next request are looked for first.
    static_assert(WEBDAV_PUT_BUFFER > 5, "room for a line end and the next size line");
    std::vector<char> buf(WEBDAV_PUT_BUFFER);
    int64_t got = 0;
    std::optional<body_wait> waiting;
    if (!done) waiting.emplace(con);
    while (!done) {
        size_t want = webdav_chunk_want(&parser, buf.size());
        int n = read_some(con, buf.data(), want, buf.size());
        if (n < 0) return PUT_READ_FAILED;
        con->bytes_read += n;
        got += n;
        connection_note_body_progress(con, got);
        size_t used = 0;
        st = feed(&parser, &t.file, buf.data(), (size_t)n, &done, &used);
        if (st != PUT_OK) return st;
        if (done && used < (size_t)n)
            chunkqueue_append_mem(con->read_queue, buf.data() + used, (size_t)n - used + 1);
    }

    waiting.reset();
    if (int e = replace_file_commit(&t.file)) return put_write_status(e);
    // The body is complete and kept whatever the trailer holds; only the
    // connection depends on it.
    *consumed = read_trailer(con, &parser);
    return PUT_OK;
}

} // namespace

int read_some(connection *con, char *buffer, size_t least, size_t most) {
    if (most > WEBDAV_PUT_BUFFER || least > most) return -1;
    if (least == 0) return 0;
    int idle = read_idle_seconds(con);
    // By the connection's kind, not its number: a system socket may be
    // numbered past QNS_FD_BASE when many descriptors are open.
    return con->is_relay ? read_relay(con, buffer, least, most, idle) : read_os(con, buffer, least, most, idle);
}

int read_both(connection *con, char *buffer, size_t count) { return read_some(con, buffer, count, count); }

int webdav_body_from_client(server *srv, connection *con, const std::function<int(const char *, size_t)> &fn) {
    size_t left = con->request.content_length;
    // The bytes that arrived with the request header come first; what
    // follows the body there belongs to the next request.
    for (chunk *c = con->read_queue->first; c && left > 0; c = c->next) {
        if (c->type != MEM_CHUNK || c->mem->used < 2) continue;
        size_t end = c->mem->used - 1;
        size_t start = (size_t)c->offset;
        if (start >= end) continue;
        size_t n = end - start < left ? end - start : left;
        if (int rc = fn(c->mem->ptr + start, n)) return rc;
        c->offset = (off_t)(start + n);
        left -= n;
    }
    chunkqueue_remove_finished_chunks(con->read_queue);
    if (left > 0) {
        // A client that waits for "100 Continue" before its body gets it only
        // now that the PUT's checks have passed, and only while none of the
        // body has come without it.
        if (left == con->request.content_length && con->expect_100_continue &&
            con->request.http_version == HTTP_VERSION_1_1 && connection_send_continue(srv, con) != 0)
            return -1;
        std::vector<char> buf(left < WEBDAV_PUT_BUFFER ? left : WEBDAV_PUT_BUFFER);
        body_wait waiting(con);
        while (left > 0) {
            size_t want = left < buf.size() ? left : buf.size();
            // Whatever has arrived is written at once rather than after a
            // whole buffer: the socket's receive window stays open meanwhile.
            int n = read_some(con, buf.data(), 1, want);
            if (n <= 0) return -1;
            con->bytes_read += n;
            connection_note_body_progress(con, (int64_t)(con->request.content_length - left) + n);
            if (int rc = fn(buf.data(), (size_t)n)) return rc;
            left -= (size_t)n;
        }
    }
    con->body_left_to_handler = 0;
    // Nothing of the body waits in the socket any more: the next request is
    // read from it as usual.
    con->request_fully_read = 0;
    return 0;
}

handler_result webdav_streamed_put(server *srv, connection *con) {
    bool consumed = false;
    put_status st = put_body(con, &consumed);
    if (st == PUT_BAD_BODY)
        log_error_write(srv, __FILE__, __LINE__, "sb", "chunked PUT: malformed chunked body for", con->physical.path);
    srv->chunked_request_count--;
    con->http_status_code = st;
    if (st == PUT_OK) con->content_finished = 1;
    if (consumed) {
        con->is_chunked_request = 0;
        return HANDLER_FINISHED;
    }
    // The rest of the body is unread: is_chunked_request stays set, so the
    // core closes the connection after the answer. This lets the rest of the
    // client's last line end arrive before the close, so the close does not
    // reset the connection under the answer.
    usleep(400000);
    return HANDLER_FINISHED;
}
