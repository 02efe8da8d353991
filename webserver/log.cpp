// The error log. Every server thread reports through log_error_write; the
// line buffer and the cached time text live in the server record, so one lock
// covers building and writing a line, and lines never mix.
//
// The log does not touch the process's standard descriptors or its signal
// handling: pointing standard error elsewhere is the hosting program's call.

#include "webserver/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include "webserver/base.h"
#include "webserver/buffer.h"

namespace {

// A plain mutex cannot be taken twice by one thread, and log_error_write takes it for the whole
// line. Code that holds it must therefore never report an error: log_error_open and
// log_error_cycle report first and lock only around the change of mode and descriptor.
std::mutex log_lock;

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Append mode puts each write at the current end of the file, and close-on-exec keeps the
// descriptor out of programs the server starts. The owner-only mode counts only when the call
// creates the file; an existing one keeps its permissions.
int open_logfile(const buffer *path) {
    return open(path->ptr, O_APPEND | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
}

void open_syslog() { openlog("twkhttpd", LOG_CONS | LOG_PID, LOG_DAEMON); }

// Writes the whole line; a short write is continued, errors are ignored.
void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            // An interrupted write took nothing, so the same bytes are tried again; any other
            // error drops the rest of the line.
            if (errno == EINTR) continue;
            return;
        }
        // If 60 of 100 bytes were taken, the next round starts at byte 60 with 40 left.
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Each value letter takes exactly one argument, so the letters and arguments must agree in number,
// order and type; nothing checks this at run time. Lower-case letters add a blank after the value:
// "sd" with "port" and 80 gives "port 80 ", while "SD" gives "port80".
void append_args(buffer *b, const char *fmt, va_list ap) {
    for (const char *f = fmt; *f; ++f) {
        switch (*f) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            buffer_append_string(b, s ? s : "(null)");
            buffer_append_string_len(b, CONST_STR_LEN(" "));
            break;
        }
        case 'b': {
            const buffer *v = va_arg(ap, const buffer *);
            // A null buffer adds no text, unlike a null string, which shows as "(null)".
            if (v != nullptr) buffer_append_string_buffer(b, v);
            buffer_append_string_len(b, CONST_STR_LEN(" "));
            break;
        }
        case 'd':
            buffer_append_long(b, va_arg(ap, int));
            buffer_append_string_len(b, CONST_STR_LEN(" "));
            break;
        case 'o':
            buffer_append_off_t(b, va_arg(ap, int64_t));
            buffer_append_string_len(b, CONST_STR_LEN(" "));
            break;
        case 'x':
            buffer_append_string_len(b, CONST_STR_LEN("0x"));
            // The cast keeps a negative int at 32 bits: -1 is passed on as 0xffffffff and is not
            // widened with further sign bits.
            buffer_append_long_hex(b, static_cast<uint32_t>(va_arg(ap, int)));
            buffer_append_string_len(b, CONST_STR_LEN(" "));
            break;
        case 'S': {
            const char *s = va_arg(ap, const char *);
            buffer_append_string(b, s ? s : "(null)");
            break;
        }
        case 'B': {
            const buffer *v = va_arg(ap, const buffer *);
            if (v != nullptr) buffer_append_string_buffer(b, v);
            break;
        }
        case 'D':
            buffer_append_long(b, va_arg(ap, int));
            break;
        case ' ':
        case '(':
        case ')':
        case ',':
        case '<':
        case '>':
            buffer_append_string_len(b, f, 1);
            break;
        default:
            break;
        }
    }
}

} // namespace

int log_error_open(server *srv) {
    if (srv->srvconf.errorlog_use_syslog) {
        open_syslog();
        std::lock_guard<std::mutex> g(log_lock);
        srv->errorlog_mode = ERRORLOG_SYSLOG;
    } else if (!buffer_is_empty(srv->srvconf.errorlog_file)) {
        const buffer *path = srv->srvconf.errorlog_file;
        int fd = open_logfile(path);
        if (fd == -1) {
            // The text is made from errno before any other call can change it. The mode has not
            // been switched yet, so the report goes wherever the log pointed before.
            std::string err = error_text(errno);
            log_error_write(srv, __FILE__, __LINE__, "SSSS", "opening errorlog '", path->ptr, "' failed: ",
                            err.c_str());
            return -1;
        }
        std::lock_guard<std::mutex> g(log_lock);
        // Descriptor and mode change under one lock, so no writer can see file mode with the
        // descriptor still unset.
        srv->errorlog_fd = fd;
        srv->errorlog_mode = ERRORLOG_FILE;
    } else {
        std::lock_guard<std::mutex> g(log_lock);
        srv->errorlog_mode = ERRORLOG_STDERR;
    }

    log_error_write(srv, __FILE__, __LINE__, "s", "server started");
    return 0;
}

int log_error_cycle(server *srv) {
    if (srv->errorlog_mode != ERRORLOG_FILE) return 0;

    const buffer *path = srv->srvconf.errorlog_file;
    // The new file is opened before the old one is closed, so a failure can still be reported to
    // the old file.
    int new_fd = open_logfile(path);
    if (new_fd == -1) {
        std::string err = error_text(errno);
        // Still written to the old file, which is the last place anyone looks.
        log_error_write(srv, __FILE__, __LINE__, "SSSSS", "cycling errorlog '", path->ptr, "' failed: ", err.c_str(),
                        ", falling back to syslog()");
        open_syslog();
        std::lock_guard<std::mutex> g(log_lock);
        close(srv->errorlog_fd);
        srv->errorlog_fd = -1;
        srv->errorlog_mode = ERRORLOG_SYSLOG;
        return 0;
    }

    // Without the lock, another thread could be writing to the old descriptor while it is closed,
    // and its number could be reused for an unrelated file or socket that would then receive the
    // line.
    std::lock_guard<std::mutex> g(log_lock);
    close(srv->errorlog_fd);
    srv->errorlog_fd = new_fd;
    return 0;
}

int log_error_close(server *srv) {
    std::lock_guard<std::mutex> g(log_lock);
    switch (srv->errorlog_mode) {
    case ERRORLOG_FILE:
        if (srv->errorlog_fd != -1) close(srv->errorlog_fd);
        // With -1 stored, a second call does not close a number that may by then belong to
        // something else.
        srv->errorlog_fd = -1;
        break;
    case ERRORLOG_SYSLOG:
        closelog();
        break;
    default:
        break;
    }
    return 0;
}

int log_error_write(server *srv, const char *filename, unsigned int line, const char *fmt, ...) {
    std::lock_guard<std::mutex> g(log_lock);
    buffer *b = srv->errorlog_buf;

    if (srv->errorlog_mode == ERRORLOG_SYSLOG) {
        buffer_copy_string_len(b, CONST_STR_LEN("("));
    } else {
        const time_t now = srv->cur_ts; // read once: the main loop may advance it
        // The time text is rebuilt only when the second changes. The test for an empty text covers
        // the first line and a time that could not be formatted, which leaves n at 0.
        if (now != srv->last_generated_debug_ts || buffer_is_empty(srv->ts_debug_str)) {
            char ts[64];
            struct tm tm;
            size_t n = 0;
            if (localtime_r(&now, &tm) != nullptr) n = strftime(ts, sizeof(ts), "%Y-%m-%d %H:%M:%S", &tm);
            buffer_copy_string_len(srv->ts_debug_str, ts, n);
            srv->last_generated_debug_ts = now;
        }
        buffer_copy_string_buffer(b, srv->ts_debug_str);
        buffer_append_string_len(b, CONST_STR_LEN(": ("));
    }
    buffer_append_string(b, filename);
    buffer_append_string_len(b, CONST_STR_LEN("."));
    buffer_append_long(b, static_cast<int32_t>(line));
    buffer_append_string_len(b, CONST_STR_LEN(") "));

    va_list ap;
    va_start(ap, fmt);
    append_args(b, fmt, ap);
    va_end(ap);

    switch (srv->errorlog_mode) {
    case ERRORLOG_FILE:
        buffer_append_string_len(b, CONST_STR_LEN("\n"));
        // The count in used includes the terminating zero byte, which must not reach the file.
        write_all(srv->errorlog_fd, b->ptr, b->used - 1);
        break;
    case ERRORLOG_SYSLOG:
        // The line is passed as an argument and not as the format, so percent signs in a logged
        // URL are not read as conversions.
        syslog(LOG_ERR, "%s", b->ptr);
        break;
    default:
        buffer_append_string_len(b, CONST_STR_LEN("\n"));
        write_all(STDERR_FILENO, b->ptr, b->used - 1);
        break;
    }
    return 0;
}

// A new key takes the place of the one written longest ago (a burst of
// many different errors is not what this guards against).
enum { REPEAT_WINDOW_MS = 1000 };

int log_repeat_due(log_repeats *r, int key, long long now_ms, unsigned *left_out) {
    std::lock_guard<std::mutex> g(r->lock);
    log_repeats::entry *e = nullptr;
    for (int i = 0; i < r->used && e == nullptr; i++)
        if (r->entries[i].key == key) e = &r->entries[i];
    if (e == nullptr) {
        if (r->used < log_repeats::KEYS) {
            e = &r->entries[r->used++];
        } else {
            // All slots are taken, so the entry with the smallest written_ms is reused, and its
            // count of left out reports goes with it.
            e = &r->entries[0];
            for (int i = 1; i < log_repeats::KEYS; i++)
                if (r->entries[i].written_ms < e->written_ms) e = &r->entries[i];
        }
        *e = {key, now_ms, 0};
        *left_out = 0;
        return 1;
    }
    // With a report written at 5000, those at 5200 and 5900 are only counted; one at 6000 is due,
    // since 1000 is not below the window, and gets *left_out = 2. When 0 is returned, *left_out is
    // not set.
    if (now_ms - e->written_ms < REPEAT_WINDOW_MS) {
        e->left_out++;
        return 0;
    }
    *left_out = e->left_out;
    e->written_ms = now_ms;
    e->left_out = 0;
    return 1;
}
