// Access log: the first module. One line per finished request, in a
// configurable format, to a file, to a piped command's input, or to syslog.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/inet_ntop_cache.h"
#include "webserver/keyvalue.h"
#include "webserver/log.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/modules_util.h"

namespace {

const char ACCESSLOG_FILENAME[] = "accesslog.filename";
const char ACCESSLOG_USE_SYSLOG[] = "accesslog.use-syslog";
const char ACCESSLOG_FORMAT[] = "accesslog.format";
// Used only for the global context when it sets no format; log_access_open leaves the format of
// other contexts empty.
const char DEFAULT_FORMAT[] = "%h %V %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"";

// Lines gather in the target's buffer until they exceed this size, unless log_access_write has
// another reason to send them earlier.
enum { ACCESSLOG_FLUSH_BYTES = 4096 };

// Specifiers that write something, then those accepted and left empty.
const char KNOWN_SPECIFIERS[] = "%hlutrsbBiofHmpqTUvVXIOaADenPC";

// One piece of a parsed format. "%h %>s" becomes three of them: the field h, the literal " " and
// the field s. The writer walks this list for each request and never looks at the format text
// again.
struct format_field {
    bool literal;
    char letter;      // the field's format letter
    std::string text; // literal text, or the field's {name}
};

// The settings and output state of one configuration context. The line buffer and the time stamp
// belong to the context that owns the destination, so requests from several contexts can share
// them when they log to the same target.
struct plugin_config {
    buffer *access_logfile;
    unsigned short use_syslog;
    buffer *format;

    std::vector<format_field> parsed_format;
    int log_access_fd; // -1 when none
    // Set for a command's input: such lines are flushed at once, and log_access_cycle does not
    // reopen the descriptor.
    bool piped;
    buffer *access_logbuffer;
    buffer *ts_accesslog_str;
    time_t last_generated_accesslog_ts;
};

struct plugin_data {
    int id;
    plugin_config **config_storage;
    size_t nconfig;
    // Shared by every context: held from the patch to the flush of a line,
    // so lines of different connection threads never interleave.
    std::mutex lock;
};

// A request's merged view: where its line goes and how it is written.
struct merged_config {
    // May come from a different context than format does: a context that sets only the format
    // still writes to the destination it inherits.
    plugin_config *target; // descriptor, line buffer and time-stamp cache
    const std::vector<format_field> *format;
    unsigned short use_syslog;
};

// The zero byte is ruled out first because strchr also finds the string's own terminator and would
// report it as known.
bool is_known(char c) { return c != '\0' && strchr(KNOWN_SPECIFIERS, c) != nullptr; }

void *mod_accesslog_init(void) { return new plugin_data{}; }

// Sends what the buffer holds and empties it, whether or not there was a destination or the write
// succeeded. During request handling and cycling the caller holds the plugin's lock, as the buffer
// is shared.
void accesslog_flush(plugin_config *s) {
    buffer *b = s->access_logbuffer;
    // The terminating zero byte is counted in used, so 0 and 1 both mean there is no text.
    if (b->used <= 1) return;
    if (s->use_syslog) {
        size_t len = b->used - 1;
        // A system log entry needs no line end of its own, so a trailing one is left out of the
        // length.
        if (len > 0 && b->ptr[len - 1] == '\n') len--;
        syslog(LOG_INFO, "%.*s", (int)len, b->ptr);
    } else if (s->log_access_fd >= 0) {
        ssize_t w = write(s->log_access_fd, b->ptr, b->used - 1);
        (void)w; // a failed write loses the lines; nothing better to do
    }
    buffer_reset(b);
}

handler_result mod_accesslog_free(server *srv, void *p_d) {
    (void)srv;
    plugin_data *p = static_cast<plugin_data *>(p_d);
    if (p == nullptr) return HANDLER_GO_ON;
    for (size_t i = 0; i < p->nconfig; i++) {
        plugin_config *s = p->config_storage[i];
        // log_access_open fills the slots one at a time and can stop early on an error, so a slot
        // without a record is passed over.
        if (s == nullptr) continue;
        // Lines still waiting in the buffer must go out before the descriptor is closed and the
        // buffer freed.
        accesslog_flush(s);
        if (s->log_access_fd >= 0) close(s->log_access_fd);
        buffer_free(s->access_logfile);
        buffer_free(s->format);
        buffer_free(s->access_logbuffer);
        buffer_free(s->ts_accesslog_str);
        delete s;
    }
    free(p->config_storage);
    delete p;
    return HANDLER_GO_ON;
}

} // namespace

// Splits the format into literal text and fields. start marks the first character not yet stored,
// i the one being looked at; literal text is stored when the next percent sign or the end is
// reached. Returns 0, or -1 with the list empty, so a half-parsed format is never left behind. An
// empty text is an error too, so log_access_open calls this only for a format that is set.
int accesslog_parse_format(server *srv, std::vector<format_field> *fields, const char *text, size_t len) {
    fields->clear();
    if (len == 0) return -1;
    size_t start = 0;
    auto fail = [&](const char *why) {
        log_error_write(srv, __FILE__, __LINE__, "s", why);
        fields->clear();
        return -1;
    };
    size_t i = 0;
    while (i < len) {
        if (text[i] != '%') {
            i++;
            continue;
        }
        if (i > start) fields->push_back({true, 0, std::string(text + start, i - start)});
        size_t k = i + 1;
        std::string name;
        // The < or > is skipped and not stored, so "%>s" and "%s" give the same field.
        if (k < len && (text[k] == '<' || text[k] == '>')) {
            k++;
            if (k >= len) return fail("%< and %> have to be followed by a format-specifier");
            if (!is_known(text[k])) return fail("%< and %> have to be followed by a valid format-specifier");
        } else if (k < len && text[k] == '{') {
            size_t close = k + 1;
            while (close < len && text[close] != '}') close++;
            if (close >= len) return fail("%{ has to be terminated by a }");
            if (close == k + 1) return fail("%{...} has to be contain a string");
            // For "%{Referer}i" at position 0, k is 1 and close is 9, so the name is the 7
            // characters from position 2, and the letter is read at position 10.
            name.assign(text + k + 1, close - k - 1);
            k = close + 1;
            if (k >= len) return fail("%{...} has to be followed by a format-specifier");
            if (!is_known(text[k])) return fail("%{...} has to be followed by a valid format-specifier");
        } else {
            if (k >= len) return fail("% has to be followed by a format-specifier");
            if (!is_known(text[k])) return fail("% has to be followed by a valid format-specifier");
        }
        // A doubled percent sign becomes literal text here, which is why log_access_write has no
        // case for it.
        if (text[k] == '%') fields->push_back({true, 0, "%"});
        else fields->push_back({false, text[k], name});
        // Both positions move past the letter, so the characters of the field do not turn up again
        // as literal text.
        i = k + 1;
        start = i;
    }
    if (len > start) fields->push_back({true, 0, std::string(text + start, len - start)});
    return 0;
}

namespace {

// Starts "sh -c command" with a new pipe as its only descriptor besides
// nothing-at-all on its output: no listening socket, client connection or
// log file of ours reaches the child. The write end, or -1.
int accesslog_spawn(server *srv, const char *command) {
    int to_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "pipe failed: ", strerror(errno));
        // The caller treats -2 as fatal and stops the start-up. A failed fork or exec gives -1,
        // with which the server goes on without a descriptor for this log.
        return -2;
    }
    // The write end closes itself when exec succeeds, so the parent reads end of file; when exec
    // fails, the child sends its errno through it. Only the start of the shell is checked this
    // way: a command the shell cannot find is not reported here.
    int status[2]; // tells the parent that exec failed
    if (pipe2(status, O_CLOEXEC) != 0) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "pipe failed: ", strerror(errno));
        close(to_child[0]);
        close(to_child[1]);
        return -2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int in = to_child[0], report = status[1];
        // The pipe can land on descriptor 0 when the server runs with standard input closed. dup2
        // onto the same number would do nothing and leave close-on-exec set, so the flag is
        // cleared by hand; in the other case the copy made by dup2 has it clear already.
        if (in == STDIN_FILENO) {
            fcntl(in, F_SETFD, 0);
        } else {
            dup2(in, STDIN_FILENO);
        }
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        } else {
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
        }
        // Everything but 0-2 and the close-on-exec status pipe goes.
        for (int fd = 3; fd < 65536; fd++)
            if (fd != report) close(fd);
        execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
        int err = errno;
        ssize_t w = write(report, &err, sizeof(err));
        (void)w;
        // Unlike exit, _exit runs no exit handlers and flushes no stdio buffers copied from the
        // server.
        _exit(127);
    }
    close(to_child[0]);
    // The parent must give up its own write end first, or the read below would never see end of
    // file after a successful exec.
    close(status[1]);
    if (pid < 0) {
        log_error_write(srv, __FILE__, __LINE__, "ss", "fork failed: ", strerror(errno));
        close(to_child[1]);
        close(status[0]);
        return -1;
    }
    int err = 0;
    ssize_t n;
    do n = read(status[0], &err, sizeof(err));
    while (n < 0 && errno == EINTR);
    close(status[0]);
    // A full int means exec failed. The child is then on its way out, so waiting for it is short
    // and leaves no zombie.
    if (n == (ssize_t)sizeof(err)) {
        log_error_write(srv, __FILE__, __LINE__, "sss", "spawning log-process failed: ", strerror(err), command);
        waitpid(pid, nullptr, 0);
        close(to_child[1]);
        return -1;
    }
    return to_child[1];
}

int accesslog_open_file(const buffer *name) {
    return open(name->ptr, O_APPEND | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
}

// Builds one record per configuration context, reads its settings, parses its format and opens its
// destination. A bad format, a file that cannot be opened or a failed pipe stops the start-up; the
// records made so far stay in config_storage for mod_accesslog_free.
handler_result log_access_open(server *srv, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    size_t n = config_storage_alloc(srv, p);
    for (size_t i = 0; i < n; i++) {
        plugin_config *s = new plugin_config{};
        s->access_logfile = buffer_init();
        s->format = buffer_init();
        s->access_logbuffer = buffer_init();
        s->ts_accesslog_str = buffer_init();
        s->log_access_fd = -1;
        // No real clock value equals -1, so the first use of the time stamp builds it.
        s->last_generated_accesslog_ts = -1;
        // Stored before anything can fail, so that the clean-up finds the record after an early
        // return.
        p->config_storage[i] = s;
        config_key_entry cv[] = {
            {ACCESSLOG_FILENAME, s->access_logfile, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {ACCESSLOG_USE_SYSLOG, &s->use_syslog, T_CONFIG_BOOLEAN, T_CONFIG_SCOPE_CONNECTION},
            {ACCESSLOG_FORMAT, s->format, T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
            {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
        };
        data_config *dc = config_context_at(srv, i);
        if (config_insert_values_global(srv, dc->value, cv) != 0) return HANDLER_ERROR;

        if (i == 0 && buffer_string_is_empty(s->format)) buffer_copy_string(s->format, DEFAULT_FORMAT);
        if (!buffer_string_is_empty(s->format) &&
            accesslog_parse_format(srv, &s->parsed_format, s->format->ptr, s->format->used - 1) != 0) {
            log_error_write(srv, __FILE__, __LINE__, "sb", "parsing accesslog-definition failed:", s->format);
            return HANDLER_ERROR;
        }
        // Syslog wins over a file name in the same context: the file is then not opened and the
        // command not started.
        if (s->use_syslog || buffer_string_is_empty(s->access_logfile)) continue;

        // "|cmd args" runs "cmd args" through the shell; without the bar the value is a path.
        if (s->access_logfile->ptr[0] == '|') {
            int fd = accesslog_spawn(srv, s->access_logfile->ptr + 1);
            if (fd == -2) return HANDLER_ERROR;
            s->log_access_fd = fd;
            s->piped = true;
        } else {
            s->log_access_fd = accesslog_open_file(s->access_logfile);
            if (s->log_access_fd < 0) {
                log_error_write(srv, __FILE__, __LINE__, "ssb", "opening access-log failed:", strerror(errno),
                                s->access_logfile);
                return HANDLER_ERROR;
            }
        }
        if (s->log_access_fd >= 0) fcntl(s->log_access_fd, F_SETFD, FD_CLOEXEC);
    }
    return HANDLER_GO_ON;
}

handler_result log_access_cycle(server *srv, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    // Keeps request threads from writing to a descriptor while it is being closed and replaced.
    std::lock_guard<std::mutex> g(p->lock);
    for (size_t i = 0; i < p->nconfig; i++) {
        plugin_config *s = p->config_storage[i];
        // Done before the reopening, so lines gathered so far end up in the old file, which may
        // have been renamed by now.
        accesslog_flush(s);
        if (s->use_syslog || s->piped || buffer_string_is_empty(s->access_logfile)) continue;
        if (s->log_access_fd >= 0) close(s->log_access_fd);
        s->log_access_fd = accesslog_open_file(s->access_logfile);
        if (s->log_access_fd < 0) {
            log_error_write(srv, __FILE__, __LINE__, "ss", "cycling access-log failed:", strerror(errno));
            return HANDLER_ERROR;
        }
    }
    return HANDLER_GO_ON;
}

// Starts from the global context and lets each later context whose condition holds override it, so
// the last match wins. It tests which keys a context contains and not their values, as an unset
// value looks the same as an empty or false one.
void mod_accesslog_patch_connection(server *srv, connection *con, plugin_data *p, merged_config *out) {
    plugin_config *g = p->config_storage[0];
    out->target = g;
    out->format = &g->parsed_format;
    out->use_syslog = g->use_syslog;
    for (size_t i = 1; i < p->nconfig && i < srv->config_context->used; i++) {
        data_config *dc = config_context_at(srv, i);
        if (!config_check_cond(srv, con, dc)) continue;
        plugin_config *s = p->config_storage[i];
        for (size_t j = 0; j < dc->value->used; j++) {
            const buffer *key = dc->value->data[j]->key;
            if (buffer_is_equal_string(key, CONST_STR_LEN(ACCESSLOG_FILENAME))) {
                out->target = s;
            } else if (buffer_is_equal_string(key, CONST_STR_LEN(ACCESSLOG_FORMAT))) {
                out->format = &s->parsed_format;
            } else if (buffer_is_equal_string(key, CONST_STR_LEN(ACCESSLOG_USE_SYSLOG))) {
                out->use_syslog = s->use_syslog;
                // Switching syslog on or off also moves the target, so the line is built in the
                // buffer of the context that made the choice.
                out->target = s;
            }
        }
    }
}

// Header fields that carry credentials: their values never reach a log.
bool is_secret_header(const std::string &name) {
    // Field names are compared without regard to case, as HTTP defines them. The writer puts "-"
    // in place of the value, the same as for a field that was not sent.
    return strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0;
}

void append_or_dash(buffer *b, const buffer *v) {
    if (buffer_string_is_empty(v)) buffer_append_string_len(b, CONST_STR_LEN("-"));
    else buffer_append_string_buffer(b, v);
}

void append_header(buffer *b, const array *headers, const std::string &name) {
    const data_string *ds = static_cast<const data_string *>(array_get_element(headers, name.c_str()));
    append_or_dash(b, ds ? ds->value : nullptr);
}

// Rebuilds the bracketed local time stamp; true when it changed.
bool refresh_time_stamp(server *srv, plugin_config *s) {
    time_t now = srv->cur_ts;
    // The stamp is kept per target, so a target sees a new second the first time one of its own
    // lines asks for the time.
    if (now == s->last_generated_accesslog_ts) return false;
    struct tm tm;
    localtime_r(&now, &tm);
    char text[64];
    size_t n = strftime(text, sizeof(text), "[%d/%b/%Y:%H:%M:%S ", &tm);
    long off = tm.tm_gmtoff;
    char sign = off >= 0 ? '+' : '-';
    if (off < 0) off = -off;
    // The sign is written apart so that the divisions work on a positive offset. 19800 seconds
    // gives 5 hours and 1800 / 60 = 30 minutes, so "+0530"; -12600 gives "-0330".
    n += (size_t)snprintf(text + n, sizeof(text) - n, "%c%02ld%02ld]", sign, off / 3600, (off % 3600) / 60);
    buffer_copy_string_len(s->ts_accesslog_str, text, n);
    s->last_generated_accesslog_ts = now;
    return true;
}

// Builds the line for one finished request by walking the parsed format, then decides whether to
// send the buffer now or let it wait for more lines.
handler_result log_access_write(server *srv, connection *con, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    merged_config conf;
    mod_accesslog_patch_connection(srv, con, p, &conf);
    plugin_config *s = conf.target;
    // A line with nowhere to go (no file, pipe or syslog configured for the
    // request) is not made at all. The settings are fixed for the run.
    if (!conf.use_syslog && !s->use_syslog && buffer_string_is_empty(s->access_logfile)) return HANDLER_GO_ON;
    // Up to here only fixed settings and the local merged view were used. The target's buffer,
    // time stamp and descriptor are shared with other threads and need the lock until the line is
    // complete and any flush is done.
    std::lock_guard<std::mutex> g(p->lock);
    buffer *b = s->access_logbuffer;
    if (b->used == 0) buffer_copy_string_len(b, "", 0);

    bool new_second = false;
    for (const format_field &f : *conf.format) {
        if (f.literal) {
            buffer_append_string_len(b, f.text.data(), f.text.size());
            continue;
        }
        switch (f.letter) {
        case 'h': {
            buffer *ip = inet_ntop_cache_get_ip(srv, &con->remote_addr); // a copy of our own
            buffer_append_string_buffer(b, ip);
            buffer_free(ip);
            break;
        }
        case 'l': buffer_append_string_len(b, CONST_STR_LEN("-")); break;
        case 'u': append_or_dash(b, con->authed_user); break;
        case 't':
            // The refresh stands on the left of the || so that it runs each time, and a second %t
            // in the same format, which finds the stamp current, does not undo the flag.
            new_second = refresh_time_stamp(srv, s) || new_second;
            buffer_append_string_buffer(b, s->ts_accesslog_str);
            break;
        case 'r':
            if (!buffer_string_is_empty(con->request.request_line)) buffer_append_string_buffer(b, con->request.request_line);
            break;
        case 's': buffer_append_long(b, con->http_status_code); break;
        case 'b':
        case 'B':
            if (con->bytes_written > 0) {
                // With 1200 bytes written, 200 of them header, this logs 1000. A response cut off
                // within its header would give a negative size and is logged as 0; "-" means that
                // nothing was written at all.
                off_t body = con->bytes_written - con->response_header_bytes;
                buffer_append_off_t(b, body > 0 ? body : 0);
            } else {
                buffer_append_string_len(b, CONST_STR_LEN("-"));
            }
            break;
        case 'i':
            if (is_secret_header(f.text)) buffer_append_string_len(b, CONST_STR_LEN("-"));
            else append_header(b, con->request.headers, f.text);
            break;
        case 'o': append_header(b, con->response.headers, f.text); break;
        case 'f': append_or_dash(b, con->physical.path); break;
        case 'H':
            buffer_append_string(b, con->request.http_version == HTTP_VERSION_1_1 ? "HTTP/1.1" : "HTTP/1.0");
            break;
        case 'm': {
            const char *m = get_http_method_name(con->request.http_method);
            if (m) buffer_append_string(b, m);
            break;
        }
        case 'p': buffer_append_long(b, srv->srvconf.port); break;
        case 'q':
            if (!buffer_string_is_empty(con->uri.query)) buffer_append_string_buffer(b, con->uri.query);
            break;
        // Both times are in whole seconds, so a request that ends in the second it began logs 0.
        case 'T': buffer_append_off_t(b, (off_t)(srv->cur_ts - con->request_start)); break;
        case 'U':
            if (!buffer_string_is_empty(con->uri.path_raw)) buffer_append_string_buffer(b, con->uri.path_raw);
            break;
        case 'v': append_or_dash(b, con->server_name); break;
        case 'V': append_or_dash(b, con->uri.authority); break;
        case 'X': buffer_append_string_len(b, con->keep_alive ? "+" : "-", 1); break;
        case 'I':
            if (con->bytes_read > 0) buffer_append_off_t(b, con->bytes_read);
            else buffer_append_string_len(b, CONST_STR_LEN("-"));
            break;
        case 'O':
            if (con->bytes_written > 0) buffer_append_off_t(b, con->bytes_written);
            else buffer_append_string_len(b, CONST_STR_LEN("-"));
            break;
        default: break; // accepted specifiers that write nothing
        }
    }
    buffer_append_string_len(b, CONST_STR_LEN("\n"));

    // A line waits in the buffer only for a plain file. The first line stamped with a new second
    // takes the waiting ones out with it; a format without %t never sets new_second, so its lines
    // wait for the size limit, a cycle or the shutdown.
    if (conf.use_syslog || s->use_syslog || s->piped || new_second || b->used - 1 > ACCESSLOG_FLUSH_BYTES) {
        // The request asks for syslog but its target is a context without it, for example when a
        // later context overrides only the file name. accesslog_flush looks at the target's own
        // setting and would choose the file, so the text is sent from here.
        if (conf.use_syslog && !s->use_syslog) {
            // Two bytes come off: the terminating zero byte and the line end just added.
            size_t len = b->used - 2;
            syslog(LOG_INFO, "%.*s", (int)len, b->ptr);
            buffer_reset(b);
        } else {
            accesslog_flush(s);
        }
    }
    return HANDLER_GO_ON;
}

} // namespace

int mod_accesslog_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("accesslog");
    p->init = mod_accesslog_init;
    // This hook creates the per-context records that the request, hang-up and clean-up handlers
    // work on, so it has to run before requests are logged.
    p->set_defaults = log_access_open;
    p->cleanup = mod_accesslog_free;
    p->handle_sighup = log_access_cycle;
    p->handle_request_done = log_access_write;
    p->data = nullptr;
    return 0;
}
