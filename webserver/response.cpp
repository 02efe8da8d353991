// The response pipeline. Runs on the connection's thread and works in that
// connection's record; the server's date texts are shared between connection
// threads and are made and copied under date_lock.

#include "webserver/response.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/etag.h"
#include "webserver/http_chunk.h"
#include "webserver/keyvalue.h"
#include "webserver/log.h"
#include "webserver/partial_file.h"
#include "webserver/stat_cache.h"

namespace {

std::mutex date_lock; // ts_date_str, last_generated_date_ts and mtime_cache

const char *const http_date_format = "%a, %d %b %Y %H:%M:%S GMT";

// English names whatever the locale.
size_t format_http_date(char *out, size_t size, time_t t) {
    // Fixed tables, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), take the place of
    // strftime, whose names follow the locale.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    // gmtime_r fails when the year does not fit in tm_year. The 0 returned is used by both callers
    // as the text length, so the unfilled array is not read.
    if (gmtime_r(&t, &tm) == nullptr) return 0;
    // Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters. snprintf returns the length it
    // wanted to write, so size has to hold the whole text; the callers pass 64 bytes.
    int n = snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n > 0 ? (size_t)n : 0;
}

bool parse_http_date(const char *text, time_t *out) {
    struct tm tm;
    // strptime sets only the fields its format names, and timegm reads others as well, so the rest
    // must start at zero.
    memset(&tm, 0, sizeof(tm));
    const char *end = strptime(text, http_date_format, &tm);
    // The whole text has to match. Anything after "GMT" makes it unparsable, which is why
    // date_rule cuts off a ";" part before calling this.
    if (end == nullptr || *end != '\0') return false;
    *out = timegm(&tm);
    return true;
}

// The count in used includes the closing NUL: 0 means no text was ever stored, 1 means an empty
// string. Tests such as used > 1 and lengths such as used - 1 in this code rest on that.
const char *buf_text(const buffer *b) { return (b && b->used) ? b->ptr : ""; }

// Filters what a module hook returned. Known results pass unchanged; an unknown one is logged and
// becomes HANDLER_GO_ON, so a module returning a stray value does not end the request.
handler_result check_hook(server *srv, handler_result r, const char *unknown_msg) {
    switch (r) {
    case HANDLER_GO_ON:
    case HANDLER_FINISHED:
    case HANDLER_COMEBACK:
    case HANDLER_WAIT_FOR_EVENT:
    case HANDLER_ERROR:
        return r;
    default:
        if (unknown_msg) log_error_write(srv, __FILE__, __LINE__, "sd", unknown_msg, (int)r);
        else log_error_write(srv, __FILE__, __LINE__, "");
        return HANDLER_GO_ON;
    }
}

// Waiting and comeback results count as stopping too: http_response_prepare hands them to its
// caller instead of going on to the next phase.
bool stops(handler_result r) { return r != HANDLER_GO_ON; }

void trace_paths(server *srv, connection *con, const char *title) {
    log_error_write(srv, __FILE__, __LINE__, "s", title);
    log_error_write(srv, __FILE__, __LINE__, "sb", "Doc-Root     :", con->physical.doc_root);
    log_error_write(srv, __FILE__, __LINE__, "sb", "Rel-Path     :", con->physical.rel_path);
    log_error_write(srv, __FILE__, __LINE__, "sb", "Path         :", con->physical.path);
}

// Ends a request that has no file to serve. The status makes phase 1 of http_response_prepare send
// the answer on a later pass, and the emptied path keeps later code from using a file that was
// refused or not found.
void set_no_path(connection *con, int status) {
    con->http_status_code = status;
    buffer_reset(con->physical.path);
}

} // namespace

const char RESERVED_NAME_REASON[] = "Names that begin with \".twk-\" are reserved for files being written.";

// Writes only the body and its Content-Type. con->http_status_code must be set before the call
// because the page prints it, and marking the content as finished is left to the caller.
void http_response_append_error_page(server *srv, connection *con, const char *reason) {
    buffer *b = chunkqueue_get_append_buffer(con->write_queue);
    const char *status_name = get_http_status_name(con->http_status_code);
    if (status_name == nullptr) status_name = "";
    buffer_copy_string_len(b, CONST_STR_LEN("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
                                            "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"\n"
                                            "         \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
                                            "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n"
                                            " <head>\n"
                                            "  <title>"));
    // "404 - Not Found", in the title and the heading.
    auto append_status = [&] {
        buffer_append_long(b, con->http_status_code);
        buffer_append_string_len(b, CONST_STR_LEN(" - "));
        buffer_append_string(b, status_name);
    };
    append_status();
    buffer_append_string_len(b, CONST_STR_LEN("</title>\n"
                                              " </head>\n"
                                              " <body>\n"
                                              "  <h1>"));
    append_status();
    buffer_append_string_len(b, CONST_STR_LEN("</h1>\n"));
    if (reason != nullptr) {
        buffer_append_string_len(b, CONST_STR_LEN("  <p>"));
        // The reason is plain text, so it is encoded here; its quotes or angle brackets would
        // otherwise be read as markup.
        buffer_append_string_encoded(b, reason, strlen(reason), ENCODING_MINIMAL_XML);
        buffer_append_string_len(b, CONST_STR_LEN("</p>\n"));
    }
    buffer_append_string_len(b, CONST_STR_LEN(" </body>\n"
                                              "</html>\n"));
    // Overwriting replaces a Content-Type that a module may have set for the body this page stands
    // in for.
    response_header_overwrite(srv, con, CONST_STR_LEN("Content-Type"), CONST_STR_LEN("text/html"));
}

// Gives a complete answer with an explanation. The status comes first because the page prints it,
// and the queue is emptied before the page is added so that no earlier body is sent with it.
// content_finished then makes phase 1 of http_response_prepare keep the page instead of dropping
// it.
handler_result http_response_refuse(server *srv, connection *con, int status, const char *reason) {
    con->http_status_code = status;
    chunkqueue_reset(con->write_queue);
    http_response_append_error_page(srv, con, reason);
    con->content_finished = 1;
    buffer_reset(con->physical.path);
    return HANDLER_FINISHED;
}

// These are the sizes of sockaddr_in6 and sockaddr_in on Linux. Every family other than AF_INET6
// gets the IPv4 size.
int get_sa_len(const sock_addr *addr) { return addr->plain.sa_family == AF_INET6 ? 28 : 16; }

// Returns the HTTP date text for t. The buffer belongs to the calling thread: the caller must not
// free it, and the thread's next call overwrites it, so a text needed for longer has to be copied.
buffer *strftime_cache_get(server *srv, time_t t) {
    // Freed when the thread ends.
    struct ThreadCopy {
        buffer *b = buffer_init();
        ~ThreadCopy() { buffer_free(b); }
    };
    thread_local ThreadCopy copy;
    std::lock_guard<std::mutex> g(date_lock);
    int slot = -1;
    for (int i = 0; i < SERVER_MTIME_CACHE_MAX; i++) {
        // An mtime of -1 marks a free slot. A request for time -1 therefore never hits the cache
        // and is formatted anew on each call.
        if (srv->mtime_cache[i].mtime != -1 && srv->mtime_cache[i].mtime == t) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        // A free slot is used if there is one; otherwise slot 0 is replaced and the others keep
        // their dates. Once the cache is full, two new times asked for in turn push each other out
        // of slot 0.
        slot = 0;
        for (int i = 0; i < SERVER_MTIME_CACHE_MAX; i++) {
            if (srv->mtime_cache[i].mtime == -1) {
                slot = i;
                break;
            }
        }
        char text[64];
        size_t n = format_http_date(text, sizeof(text), t);
        srv->mtime_cache[slot].mtime = t;
        buffer_copy_string_len(srv->mtime_cache[slot].str, text, n);
    }
    // Copied while date_lock is still held: after its release another thread may put a different
    // date in this slot, so a pointer into the cache cannot be returned.
    buffer_copy_string_buffer(copy.b, srv->mtime_cache[slot].str);
    return copy.b;
}

// Adds a header line, while response_header_overwrite replaces the value of an existing one. Use
// this for names that may occur more than once, since the header array joins their lines.
int response_header_insert(server *srv, connection *con, const char *key, size_t keylen, const char *value,
                           size_t vallen) {
    (void)srv;
    // Takes back an element the array has kept from earlier use, if there is one, and allocates
    // only when there is none.
    data_response *ds = static_cast<data_response *>(array_get_unused_element(con->response.headers));
    if (ds == nullptr) ds = data_response_init();
    buffer_copy_string_len(ds->key, key, keylen);
    buffer_copy_string_len(ds->value, value, vallen);
    // The element belongs to the header array from here on, so it is neither freed nor used again
    // in this function.
    array_insert_unique(con->response.headers, ds);
    return 0;
}

int response_header_overwrite(server *srv, connection *con, const char *key, size_t keylen, const char *value,
                              size_t vallen) {
    // The key comes as pointer and length, but the lookup takes a NUL-terminated string, so a
    // temporary copy is made and freed right after the lookup.
    buffer *k = buffer_init();
    buffer_copy_string_len(k, key, keylen);
    data_string *ds = static_cast<data_string *>(array_get_element(con->response.headers, k->ptr));
    buffer_free(k);
    if (ds != nullptr) {
        buffer_copy_string_len(ds->value, value, vallen);
        return 0;
    }
    return response_header_insert(srv, con, key, keylen, value, vallen);
}

// Builds the whole header block in a buffer placed ahead of the body already queued. Status,
// keep_alive, transfer encoding and response headers must be final by now, as they are turned into
// text here.
int http_response_write_header(server *srv, connection *con) {
    buffer *b = chunkqueue_get_prepend_buffer(con->write_queue);

    if (con->request.http_version == HTTP_VERSION_1_1) buffer_copy_string_len(b, CONST_STR_LEN("HTTP/1.1 "));
    else buffer_copy_string_len(b, CONST_STR_LEN("HTTP/1.0 "));
    buffer_append_long(b, con->http_status_code);
    buffer_append_string_len(b, CONST_STR_LEN(" "));
    const char *reason = get_http_status_name(con->http_status_code);
    // A status without a known name leaves the status line ending after the space that follows the
    // number.
    if (reason) buffer_append_string(b, reason);

    // HTTP/1.1 connections persist by default, so that case needs no line. HTTP/1.0 with
    // keep_alive set gets "keep-alive"; both versions get "close" when keep_alive is 0.
    if (con->request.http_version != HTTP_VERSION_1_1 || con->keep_alive == 0) {
        buffer_append_string_len(b, CONST_STR_LEN("\r\nConnection: "));
        if (con->keep_alive) buffer_append_string_len(b, CONST_STR_LEN("keep-alive"));
        else buffer_append_string_len(b, CONST_STR_LEN("close"));
    }
    if (con->response.transfer_encoding & HTTP_TRANSFER_ENCODING_CHUNKED)
        buffer_append_string_len(b, CONST_STR_LEN("\r\nTransfer-Encoding: chunked"));

    bool have_date = false, have_server = false;
    for (size_t i = 0; i < con->response.headers->used; i++) {
        const data_string *ds = static_cast<const data_string *>(con->response.headers->data[i]);
        // Entries with an empty name or value are left out. As this comes before the flags are
        // set, an empty Date or Server entry does not hold back the default line written below.
        if (ds->value->used < 2 || ds->key->used < 2) continue;
        // A header may carry several lines of the same name, joined by the
        // header array; each becomes a header line of its own.
        if (strncmp(ds->key->ptr, "X-TWKHTTPD-", 11) == 0) continue;
        // Only the first ten characters are compared, so longer names such as X-Sendfile2 are kept
        // from the client as well.
        if (strncmp(ds->key->ptr, "X-Sendfile", 10) == 0) continue;
        if (strcmp(ds->key->ptr, "Date") == 0) have_date = true;
        if (strcmp(ds->key->ptr, "Server") == 0) have_server = true;
        buffer_append_string_len(b, CONST_STR_LEN("\r\n"));
        buffer_append_string_buffer(b, ds->key);
        buffer_append_string_len(b, CONST_STR_LEN(": "));
        buffer_append_string_buffer(b, ds->value);
    }

    if (!have_date) {
        time_t now = srv->cur_ts;
        // Held to the end of the block, because the shared text is not only renewed but also
        // copied into this response.
        std::lock_guard<std::mutex> g(date_lock);
        // The text is made at most once per value of cur_ts, and responses within the same second
        // reuse it. The test for an empty buffer covers the first response.
        if (now != srv->last_generated_date_ts || buffer_is_empty(srv->ts_date_str)) {
            char text[64];
            size_t n = format_http_date(text, sizeof(text), now);
            buffer_copy_string_len(srv->ts_date_str, text, n);
            srv->last_generated_date_ts = now;
        }
        buffer_append_string_len(b, CONST_STR_LEN("\r\nDate: "));
        buffer_append_string_buffer(b, srv->ts_date_str);
    }
    if (!have_server) {
        if (buffer_is_empty(con->conf.server_tag)) {
            buffer_append_string_len(b, CONST_STR_LEN("\r\nServer: twkhttpd/1.4.19"));
        } else {
            buffer_append_string_len(b, CONST_STR_LEN("\r\nServer: "));
            // The tag is configured text and goes through the header encoding, unlike the fixed
            // default above.
            buffer_append_string_encoded(b, CONST_BUF_LEN(con->conf.server_tag), ENCODING_HTTP_HEADER);
        }
    }
    // The first line break ends the last header line and the second makes the empty line that
    // separates the header from the body.
    buffer_append_string_len(b, CONST_STR_LEN("\r\n\r\n"));
    // The closing NUL is not sent, so it is not counted. The buffer holds nothing but the header,
    // which makes this the exact header size.
    con->response_header_bytes = b->used - 1;

    if (con->conf.log_response_header)
        log_error_write(srv, __FILE__, __LINE__, "sSb", "Response-Header:", "\n", b);
    return 0;
}

int http_response_redirect_to_directory(server *srv, connection *con) {
    buffer *o = buffer_init();
    buffer_copy_string(o, con->conf.is_ssl ? "https://" : "http://");

    // The authority comes from the client's Host header and already holds any port it used, so the
    // port step below belongs only to the other branch.
    if (!buffer_is_empty(con->uri.authority) && con->uri.authority->used > 1) {
        buffer_append_string_buffer(o, con->uri.authority);
    } else {
        sock_addr our_addr;
        socklen_t our_addr_len = sizeof(our_addr);
        // A relay connection has no local address the system knows: it is
        // answered with the configured host and port.
        if (con->is_relay || getsockname(con->fd, &our_addr.plain, &our_addr_len) == -1) {
            // our_addr has not been filled on either way into this branch. Only the relay case can
            // go on, as it needs no address.
            if (con->is_relay) {
                buffer_append_string_buffer(o, srv->srvconf.bindhost);
            } else {
                con->http_status_code = 500;
                log_error_write(srv, __FILE__, __LINE__, "ss", "can't get sockname", strerror(errno));
                buffer_free(o);
                return 0;
            }
        } else if (our_addr.plain.sa_family == AF_INET || our_addr.plain.sa_family == AF_INET6) {
            char host[NI_MAXHOST];
            // NI_NAMEREQD makes the call fail when the address has no name, instead of giving back
            // the number as text. The fallback below then logs this and writes the address itself.
            int rc = getnameinfo(&our_addr.plain, our_addr_len, host, sizeof(host), nullptr, 0, NI_NAMEREQD);
            if (rc != 0) {
                char text[INET6_ADDRSTRLEN] = "";
                if (our_addr.plain.sa_family == AF_INET) {
                    log_error_write(srv, __FILE__, __LINE__, "SSS", "NOTICE: gethostbyaddr failed: ", gai_strerror(rc),
                                    ", using ip-address instead");
                    inet_ntop(AF_INET, &our_addr.ipv4.sin_addr, text, sizeof(text));
                    buffer_append_string(o, text);
                } else {
                    log_error_write(srv, __FILE__, __LINE__, "SSS", "NOTICE: getnameinfo failed: ", gai_strerror(rc),
                                    ", using ip-address instead");
                    inet_ntop(AF_INET6, &our_addr.ipv6.sin6_addr, text, sizeof(text));
                    buffer_append_string(o, text);
                }
            } else {
                buffer_append_string(o, host);
            }
        } else {
            log_error_write(srv, __FILE__, __LINE__, "s", "ERROR: unsupported address-type");
            buffer_free(o);
            return -1;
        }
        unsigned short port = srv->srvconf.port;
        // The port is left out only when it is the default of the scheme: 80 for http, 443 for
        // https. Plain http on port 443 still gets ":443".
        if (!((con->conf.is_ssl == 0 && port == 80) || (con->conf.is_ssl != 0 && port == 443))) {
            buffer_append_string_len(o, CONST_STR_LEN(":"));
            buffer_append_long(o, port);
        }
    }
    // The slash can be added without a test because http_response_prepare calls this only for a
    // directory whose physical path does not end in one.
    buffer_append_string_buffer(o, con->uri.path);
    buffer_append_string_len(o, CONST_STR_LEN("/"));
    if (!buffer_is_empty(con->uri.query) && con->uri.query->used > 1) {
        buffer_append_string_len(o, CONST_STR_LEN("?"));
        buffer_append_string_buffer(o, con->uri.query);
    }
    response_header_insert(srv, con, CONST_STR_LEN("Location"), CONST_BUF_LEN(o));
    con->http_status_code = 301;
    con->content_finished = 1;
    buffer_free(o);
    return 0;
}

namespace {

// Result of comparing an If-Modified-Since value with the file's date. newer means that the file
// changed after the client's date; the last two mean that no comparison could be made.
enum class DateRule { equal, not_newer, newer, too_long, unparsable };

DateRule date_rule(server *srv, const char *received, const buffer *mtime) {
    const char *semi = strchr(received, ';');
    // Some clients add a parameter to the date, as in "...GMT; length=1234". Only the part before
    // the semicolon is compared.
    size_t used = semi ? (size_t)(semi - received) : strlen(received);
    size_t mlen = mtime && mtime->used ? mtime->used - 1 : 0;
    // Clients usually send back the very text they were given, so this match saves parsing both
    // dates.
    if (used <= mlen && strncmp(received, mtime->ptr, used) == 0) return DateRule::equal;
    // An HTTP date has 29 characters. Longer input is turned away before the copy, so text and its
    // NUL fit in the 32 bytes with at most index 29 written.
    if (used >= 30) return DateRule::too_long;
    char text[32];
    memcpy(text, received, used);
    text[used] = '\0';
    time_t t_header, t_file;
    // An empty or null mtime becomes "" in buf_text and fails to parse, so a file without a date
    // ends up here too.
    if (!parse_http_date(text, &t_header) || !parse_http_date(buf_text(mtime), &t_file)) return DateRule::unparsable;
    (void)srv;
    return t_file > t_header ? DateRule::newer : DateRule::not_newer;
}

} // namespace

// Decides whether the client's copy is still good. HANDLER_GO_ON means send the file as usual;
// HANDLER_FINISHED means the status is set to 304 or 412 and no file is needed. If-None-Match is
// judged first, and If-Modified-Since can then only confirm or overrule a matching tag.
handler_result http_response_handle_cachable(server *srv, connection *con, buffer *mtime) {
    const char *inm = con->request.http_if_none_match;
    const char *ims = con->request.http_if_modified_since;
    if (inm != nullptr) {
        // A different tag settles the matter: the file is sent and the date is not looked at.
        if (!etag_is_equal(con->physical.etag, inm)) return HANDLER_GO_ON;
        // 304 suits only requests that read. Other methods with a matching tag have failed their
        // precondition.
        if (con->request.http_method != HTTP_METHOD_GET && con->request.http_method != HTTP_METHOD_HEAD) {
            con->http_status_code = 412;
            return HANDLER_FINISHED;
        }
        if (ims == nullptr) {
            con->http_status_code = 304;
            return HANDLER_FINISHED;
        }
        // The tag matched, so the date must agree as well. A newer file is sent in full, and a
        // date that cannot be judged gives 412.
        switch (date_rule(srv, ims, mtime)) {
        case DateRule::equal:
        case DateRule::not_newer:
            con->http_status_code = 304;
            return HANDLER_FINISHED;
        case DateRule::newer:
            return HANDLER_GO_ON;
        case DateRule::too_long:
            log_error_write(srv, __FILE__, __LINE__, "ssdd",
                            "DEBUG: Last-Modified check failed as the received timestamp was too long:", ims,
                            (int)strlen(ims), 29);
            con->http_status_code = 412;
            return HANDLER_FINISHED;
        case DateRule::unparsable:
            con->http_status_code = 412;
            return HANDLER_FINISHED;
        }
    } else if (ims != nullptr) {
        switch (date_rule(srv, ims, mtime)) {
        case DateRule::equal:
        case DateRule::not_newer:
            con->http_status_code = 304;
            return HANDLER_FINISHED;
        case DateRule::unparsable:
            log_error_write(srv, __FILE__, __LINE__, "ss", "strptime() failed on", ims);
            return HANDLER_GO_ON;
        // Without a tag, a date that is too long is ignored just like an unparsable one, and the
        // file is sent, as it is for a newer file.
        default:
            return HANDLER_GO_ON;
        }
    }
    return HANDLER_GO_ON;
}

// Fills scheme, authority, raw path and query from the request, and applies the configuration
// conditions that do not depend on the URL. http_response_clean_uri must follow, since it needs
// path_raw and applies the remaining conditions.
void http_response_split_uri(server *srv, connection *con) {
    const bool trace = con->conf.log_request_handling != 0;
    // Cached condition results and patched settings may stem from an earlier request on this
    // connection, so both are renewed before any condition is applied.
    config_cond_cache_reset(srv, con);
    config_setup_connection(srv, con);
    // Socket conditions go first because the scheme below is taken from is_ssl, which a socket's
    // settings may change.
    config_patch_connection(srv, con, COND_SERVER_SOCKET);
    if (con->conf.log_condition_handling) log_error_write(srv, __FILE__, __LINE__, "s", "run condition");

    buffer_copy_string(con->uri.scheme, con->conf.is_ssl ? "https" : "http");
    if (con->request.http_host != nullptr && con->request.http_host->used > 1) {
        buffer_copy_string_buffer(con->uri.authority, con->request.http_host);
        // Host names are case-insensitive. Only this copy is lowered; request.http_host keeps the
        // client's spelling.
        buffer_to_lower(con->uri.authority);
    } else {
        buffer_reset(con->uri.authority);
    }
    static const cond_kind early[] = {COND_HTTP_SCHEME,   COND_HTTP_HOST,      COND_HTTP_REMOTEIP,
                                      COND_HTTP_REFERER,  COND_HTTP_USERAGENT, COND_HTTP_COOKIE,
                                      COND_HTTP_REQUEST_METHOD};
    // Applied only after scheme and authority are filled in, so that conditions on them see this
    // request's values.
    for (cond_kind k : early) config_patch_connection(srv, con, k);

    // The fragment never reaches the server's view of the request.
    if (con->request.uri->used > 1) {
        char *hash = (char *)memchr(con->request.uri->ptr, '#', con->request.uri->used - 1);
        if (hash) {
            *hash = '\0';
            // Keeps used in step with the shortened text, NUL included: "/a#b" is cut at offset 2,
            // so used goes from 5 to 3.
            con->request.uri->used = (size_t)(hash - con->request.uri->ptr) + 1;
        }
    }
    // Searched after the fragment is gone, so "/a#b?c" has no query. The first question mark
    // splits: "/a?b?c" gives path "/a" and query "b?c".
    const char *q = con->request.uri->used > 1 ? strchr(con->request.uri->ptr, '?') : nullptr;
    if (q) {
        buffer_copy_string(con->uri.query, q + 1);
        buffer_copy_string_len(con->uri.path_raw, con->request.uri->ptr, (size_t)(q - con->request.uri->ptr));
    } else {
        buffer_reset(con->uri.query);
        buffer_copy_string_buffer(con->uri.path_raw, con->request.uri);
    }
    if (trace) {
        log_error_write(srv, __FILE__, __LINE__, "s", "-- splitting Request-URI");
        log_error_write(srv, __FILE__, __LINE__, "sb", "Request-URI  : ", con->request.uri);
        log_error_write(srv, __FILE__, __LINE__, "sb", "URI-scheme   : ", con->uri.scheme);
        log_error_write(srv, __FILE__, __LINE__, "sb", "URI-authority: ", con->uri.authority);
        log_error_write(srv, __FILE__, __LINE__, "sb", "URI-path     : ", con->uri.path_raw);
        log_error_write(srv, __FILE__, __LINE__, "sb", "URI-query    : ", con->uri.query);
    }
}

void http_response_clean_uri(server *srv, connection *con) {
    const bool trace = con->conf.log_request_handling != 0;
    // The asterisk of "OPTIONS *" stands for the server as a whole and is no path, so it is
    // neither decoded nor simplified.
    if (con->request.http_method == HTTP_METHOD_OPTIONS && buffer_is_equal_string(con->uri.path_raw, CONST_STR_LEN("*"))) {
        buffer_copy_string_len(con->uri.path, CONST_STR_LEN("*"));
    } else {
        // Decoding works in place, so it is done on a scratch copy; path_raw stays as sent and is
        // compared again in http_response_prepare.
        buffer_copy_string_buffer(con->scratch_buf, con->uri.path_raw);
        // Must come before simplifying, so that dots and slashes written as escapes, such as
        // "%2e%2e", are seen there as the characters they stand for.
        buffer_urldecode_path(con->scratch_buf);
        buffer_path_simplify(con->uri.path, con->scratch_buf);
    }
    if (trace) {
        log_error_write(srv, __FILE__, __LINE__, "s", "-- sanatising URI");
        log_error_write(srv, __FILE__, __LINE__, "sb", "URI-path     : ", con->uri.path);
    }

    // These two conditions had to wait for the cleaned path and are applied before the
    // handle_uri_clean hook runs.
    config_patch_connection(srv, con, COND_HTTP_URL);
    config_patch_connection(srv, con, COND_HTTP_QUERYSTRING);
}

// Takes a request from its URI to a module that serves it, and may be called again for the same
// request. Phases 1 to 3 run only while con->mode is 0; once a module has claimed the connection,
// control goes straight to phase 4. It never returns HANDLER_GO_ON: HANDLER_FINISHED means the
// answer is settled, other values come from a hook.
handler_result http_response_prepare(server *srv, connection *con) {
    handler_result r;

    // Phase 1: a status decided before (by the parser or a module) is sent.
    if (con->mode == 0 && con->http_status_code != 0 && con->http_status_code != 200) {
        // A finished body, such as the page from http_response_refuse, is kept; a partly built one
        // is dropped.
        if (!con->content_finished) chunkqueue_reset(con->write_queue);
        return HANDLER_FINISHED;
    }

    // Phase 2: the request's view, once per pass.
    if (con->mode == 0 && buffer_is_empty(con->physical.path)) {
        const bool trace = con->conf.log_request_handling != 0;

        http_response_split_uri(srv, con);

        // Checked after the split because the limit may be set by a condition. With a limit of 16,
        // a request_count of 17 is the first to close the connection.
        if (con->request_count > con->conf.max_keep_alive_requests) con->keep_alive = 0;

        r = check_hook(srv, plugins_call_handle_uri_raw(srv, con), "handle_uri_raw: unknown return value");
        if (stops(r)) return r;

        http_response_clean_uri(srv, con);

        // A file still being written under a name reserved for it is no
        // resource: no method, module or page reaches it. A method that
        // would make a file or folder under such a name is told why it
        // cannot.
        if (con->uri.path->used > 1 &&
            path_names_partial_file(std::string_view(con->uri.path->ptr, con->uri.path->used - 1))) {
            const int m = con->request.http_method;
            if (m == HTTP_METHOD_PUT || m == HTTP_METHOD_MKCOL)
                return http_response_refuse(srv, con, 403, RESERVED_NAME_REASON);
            set_no_path(con, 404);
            return HANDLER_FINISHED;
        }

        // Placed after the URL conditions, which may change the setting.
        // http_response_write_header then uses the lowered version for the status and Connection
        // lines.
        if (con->conf.allow_http11 == 0) con->request.http_version = HTTP_VERSION_1_0;

        r = check_hook(srv, plugins_call_handle_uri_clean(srv, con), nullptr);
        if (stops(r)) return r;

        // The raw path is compared too, so that an escaped "%2a" that merely decodes to an
        // asterisk is not taken for the server-wide request.
        if (con->request.http_method == HTTP_METHOD_OPTIONS && con->uri.path->used > 1 && con->uri.path->ptr[0] == '*' &&
            buffer_is_equal_string(con->uri.path_raw, CONST_STR_LEN("*"))) {
            response_header_insert(srv, con, CONST_STR_LEN("Allow"), CONST_STR_LEN("OPTIONS, GET, HEAD, POST"));
            con->http_status_code = 200;
            con->content_finished = 1;
            return HANDLER_FINISHED;
        }

        // Root and relative path get their defaults before the docroot hook, which can then change
        // either one; the physical path is put together only afterwards.
        buffer_copy_string_buffer(con->physical.doc_root, con->conf.document_root);
        buffer_copy_string_buffer(con->physical.rel_path, con->uri.path);
        if (trace) trace_paths(srv, con, "-- before doc_root");

        r = check_hook(srv, plugins_call_handle_docroot(srv, con), nullptr);
        if (stops(r)) return r;

        if (buffer_is_empty(con->server_name) || con->server_name->used < 2)
            buffer_copy_string_buffer(con->server_name, con->uri.authority);

        buffer_copy_string_buffer(con->physical.path, con->physical.doc_root);
        if (con->physical.path->used > 1 && con->physical.path->ptr[con->physical.path->used - 2] != '/')
            buffer_append_string_len(con->physical.path, CONST_STR_LEN("/"));
        // basedir is saved before the relative path is added. Root "/srv/www" and path "/a/b" give
        // basedir "/srv/www/" and physical path "/srv/www/a/b"; the path-info search below does
        // not go above basedir.
        buffer_copy_string_buffer(con->physical.basedir, con->physical.path);
        if (con->physical.rel_path->used > 1) {
            const char *rp = con->physical.rel_path->ptr;
            if (*rp == '/') rp++;
            buffer_append_string(con->physical.path, rp);
        }
        if (trace) trace_paths(srv, con, "-- after doc_root");

        r = check_hook(srv, plugins_call_handle_physical(srv, con), nullptr);
        if (stops(r)) return r;
        if (trace) trace_paths(srv, con, "-- logical -> physical");
    }

    // Phase 3: the file.
    if (con->mode == 0) {
        const bool trace = con->conf.log_request_handling != 0;
        if (trace) {
            log_error_write(srv, __FILE__, __LINE__, "s", "-- handling physical path");
            log_error_write(srv, __FILE__, __LINE__, "sb", "Path         :", con->physical.path);
        }
        // Declared outside the if because the path-info search refills it, and the checks after
        // that search read the entry found last.
        stat_cache_held sce(srv);
        if (sce.get(con, con->physical.path) == HANDLER_GO_ON) {
            if (trace) log_error_write(srv, __FILE__, __LINE__, "s", "-- file found");
            if (sce->is_symlink && !con->conf.follow_symlink) {
                if (trace) log_error_write(srv, __FILE__, __LINE__, "s", "-- access denied due symlink restriction");
                set_no_path(con, 403);
                return HANDLER_FINISHED;
            }
            // The character at used - 2 is the last one before the NUL. A directory without a
            // final slash is redirected so that the client resolves relative links inside it.
            if (S_ISDIR(sce->st.st_mode) && con->physical.path->used > 1 &&
                con->physical.path->ptr[con->physical.path->used - 2] != '/') {
                http_response_redirect_to_directory(srv, con);
                return HANDLER_FINISHED;
            }
        } else {
            // Saved at once, because the log calls below may change errno.
            int err = errno;
            switch (err) {
            case EACCES:
                if (trace) log_error_write(srv, __FILE__, __LINE__, "s", "-- access denied");
                set_no_path(con, 403);
                return HANDLER_FINISHED;
            case ENOENT:
                if (trace) log_error_write(srv, __FILE__, __LINE__, "s", "-- file not found");
                set_no_path(con, 404);
                return HANDLER_FINISHED;
            // Part of the path is a file used as if it were a directory, as in "/app.cgi/x/y". The
            // search looks for that file and treats the rest as path info.
            case ENOTDIR: {
                buffer_copy_string_buffer(con->scratch_buf, con->physical.path);
                size_t cut = con->scratch_buf->used - 1;
                size_t base_len = con->physical.basedir->used ? con->physical.basedir->used - 1 : 0;
                bool found = false;
                // Cuts one segment from the right per round until something exists. With basedir
                // "/srv/www/" (9 characters) and path "/srv/www/app.cgi/x/y", cut goes 20, 18, 16
                // and stops at "/srv/www/app.cgi".
                while (true) {
                    buffer_copy_string_len(con->physical.path, con->scratch_buf->ptr, cut);
                    if (sce.get(con, con->physical.path) == HANDLER_GO_ON) {
                        // The first entry that exists ends the search, and only a regular file can
                        // carry path info. Anything else leads to the 404 below.
                        found = S_ISREG(sce->st.st_mode);
                        break;
                    }
                    size_t slash = cut;
                    while (slash > 0 && con->scratch_buf->ptr[slash - 1] != '/') slash--;
                    if (slash == 0) break;
                    size_t new_cut = slash - 1;
                    // Stops before the path gets shorter than basedir, so nothing above the
                    // document root is looked up.
                    if (new_cut < base_len) break;
                    cut = new_cut;
                }
                if (!found) {
                    if (con->conf.log_file_not_found)
                        log_error_write(srv, __FILE__, __LINE__, "sbsb", "file not found:", con->uri.path, "->",
                                        con->physical.path);
                    set_no_path(con, 404);
                    return HANDLER_FINISHED;
                }
                // The symlink test above ran only for paths found at the first lookup, so the file
                // found by the search needs its own.
                if (sce->is_symlink && !con->conf.follow_symlink) {
                    set_no_path(con, 403);
                    return HANDLER_FINISHED;
                }
                // In the example, 20 - 16 leaves 4 characters: pathinfo becomes "/x/y" and
                // uri.path shrinks from "/app.cgi/x/y" to "/app.cgi".
                size_t info_len = con->scratch_buf->used - 1 - cut;
                buffer_copy_string_len(con->request.pathinfo, con->scratch_buf->ptr + cut, info_len);
                // A hook may have given a physical path unlike the URI; if uri.path is shorter
                // than the path info it is left alone, as the subtraction would wrap around.
                if (con->uri.path->used - 1 >= info_len) {
                    con->uri.path->used -= info_len;
                    con->uri.path->ptr[con->uri.path->used - 1] = '\0';
                }
                if (trace) {
                    log_error_write(srv, __FILE__, __LINE__, "s", "-- after pathinfo check");
                    log_error_write(srv, __FILE__, __LINE__, "sb", "Path         :", con->physical.path);
                    log_error_write(srv, __FILE__, __LINE__, "sb", "URI          :", con->uri.path);
                    log_error_write(srv, __FILE__, __LINE__, "sb", "Pathinfo     :", con->request.pathinfo);
                }
                break;
            }
            default:
                log_error_write(srv, __FILE__, __LINE__, "sssbsb", "file not found ... or so: ", strerror(err),
                                "", con->uri.path, "->", con->physical.path);
                set_no_path(con, 500);
                return HANDLER_FINISHED;
            }
        }

        if (trace) log_error_write(srv, __FILE__, __LINE__, "s", "-- handling subrequest");
        r = check_hook(srv, plugins_call_handle_subrequest_start(srv, con), nullptr);
        if (stops(r)) {
            if (trace) log_error_write(srv, __FILE__, __LINE__, "s", "-- subrequest finished");
            return r;
        }
        // No module claimed the file or set a status. OPTIONS is answered with 200, and other
        // methods get 403 because nothing here can serve them.
        if (con->mode == 0 && con->http_status_code == 0) {
            con->http_status_code = con->request.http_method == HTTP_METHOD_OPTIONS ? 200 : 403;
            return HANDLER_FINISHED;
        }
    }

    // Phase 4.
    r = check_hook(srv, plugins_call_handle_subrequest(srv, con), nullptr);
    // The modules have nothing more to do, so the caller is told that the response is complete.
    if (r == HANDLER_GO_ON) return HANDLER_FINISHED;
    return r;
}
