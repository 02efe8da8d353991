// The connection state machine: reading the request header, parsing it,
// reading the body (in memory or temporary files), preparing and writing the
// response, then the next request on the same connection or the close. Runs
// only on the connection's own thread.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "webserver/connections.h"
#include "webserver/fdevent.h"
#include "webserver/http_chunk.h"
#include "webserver/keyvalue.h"
#include "webserver/log.h"
#include "webserver/network.h"
#include "webserver/request.h"
#include "webserver/response.h"
#include "webserver/stat_cache.h"

namespace {

// A request header longer than this, complete or still without its end, is
// refused (414).
enum { MAX_HEADER_BYTES = 65536 };
// Bodies up to this stay in memory; larger ones go to temporary files.
enum { MAX_MEMORY_BODY = 65536 };
// A temporary file is not appended to once it holds this much.
enum { TEMPFILE_MAX = 1048576 };

const char *const state_names[] = {"connect",    "req-start",  "read",  "req-end",  "readpost", "handle-req",
                                   "resp-start", "write",      "resp-end", "error", "close"};

// Searches the unread input for "\r\n\r\n", resuming where the last search
// stopped. On success copies the header into request.request and consumes it.
bool find_header_end(connection *con) {
    chunkqueue *cq = con->read_queue;
    size_t skip = con->header_scan_done;
    int match = con->header_scan_match;
    size_t seen = 0;
    for (chunk *c = cq->first; c; c = c->next) {
        if (c->type != MEM_CHUNK || c->mem->used < 2) continue;
        size_t start = (size_t)c->offset;
        size_t len = c->mem->used - 1;
        size_t avail = len - start;
        if (seen + avail <= skip) {
            seen += avail;
            continue;
        }
        size_t i = start + (skip > seen ? skip - seen : 0);
        for (; i < len; i++) {
            char ch = c->mem->ptr[i];
            static const char pattern[] = "\r\n\r\n";
            if (ch == pattern[match]) {
                match++;
            } else {
                match = ch == '\r' ? 1 : 0;
            }
            if (match == 4) {
                // Copy every byte up to and including the blank line.
                buffer_reset(con->request.request);
                for (chunk *d = cq->first; d; d = d->next) {
                    if (d->type != MEM_CHUNK || d->mem->used < 2) continue;
                    size_t dlen = d->mem->used - 1;
                    if (d == c) {
                        buffer_append_string_len(con->request.request, d->mem->ptr + d->offset, i + 1 - (size_t)d->offset);
                        d->offset = (off_t)(i + 1);
                        break;
                    }
                    buffer_append_string_len(con->request.request, d->mem->ptr + d->offset, dlen - (size_t)d->offset);
                    d->offset = (off_t)dlen;
                }
                con->header_scan_done = 0;
                con->header_scan_match = 0;
                return true;
            }
        }
        seen += avail;
    }
    con->header_scan_done = seen;
    con->header_scan_match = match;
    return false;
}

// Writes one piece of the body to the temporary files. 0, or -1 after
// setting 413.
int store_in_tempfile(server *srv, connection *con, const char *piece, size_t len, bool body_complete_after) {
    chunkqueue *cq = con->request_content_queue;
    chunk *c = cq->last;
    bool reuse = c && c->type == FILE_CHUNK && c->file.is_temp && c->offset == 0 && c->file.length < TEMPFILE_MAX;
    if (reuse && c->file.fd == -1) {
        c->file.fd = open(c->file.name->ptr, O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (!reuse) {
        if (c && c->type == FILE_CHUNK && c->file.fd != -1) {
            close(c->file.fd);
            c->file.fd = -1;
        }
        c = chunkqueue_get_append_tempfile(cq);
    }
    if (c->file.fd == -1) {
        log_error_write(srv, __FILE__, __LINE__, "sbs", "denying upload as opening to temp-file for upload failed:",
                        c->file.name, strerror(errno));
        con->http_status_code = 413;
        con->keep_alive = 0;
        con->state = CON_STATE_HANDLE_REQ;
        return -1;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(c->file.fd, piece + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            log_error_write(srv, __FILE__, __LINE__, "sbs", "denying upload as writing to file failed:", c->file.name,
                            strerror(errno));
            con->http_status_code = 413;
            con->keep_alive = 0;
            con->state = CON_STATE_HANDLE_REQ;
            close(c->file.fd);
            c->file.fd = -1;
            return -1;
        }
        done += (size_t)w;
    }
    c->file.length += (off_t)len;
    if (body_complete_after) {
        close(c->file.fd);
        c->file.fd = -1;
    }
    return 0;
}

void watch_for_next(server *srv, connection *con) {
    (void)srv;
    fdevents *ev = con->is_relay ? con->ev_qn : con->ev;
    if (ev == nullptr || con->fd < 0) return;
    switch ((connection_state)con->state) {
    case CON_STATE_READ:
    case CON_STATE_READPOST:
    case CON_STATE_CLOSE:
        fdevent_event_add(ev, &con->fde_ndx, con->fd, FDEVENT_IN);
        break;
    case CON_STATE_WRITE:
        if (chunkqueue_is_empty(con->write_queue) || con->is_writable || con->traffic_limit_reached) {
            if (con->is_relay) fdevent_event_add(ev, &con->fde_ndx, con->fd, FDEVENT_IN);
            else fdevent_event_del(ev, &con->fde_ndx, con->fd);
        } else {
            fdevent_event_add(ev, &con->fde_ndx, con->fd, FDEVENT_OUT);
        }
        break;
    default:
        // A relay socket stays watched for input: its watch is only removed
        // when the socket is unregistered.
        if (!con->is_relay) fdevent_event_del(ev, &con->fde_ndx, con->fd);
        break;
    }
}

// Sends the interim "100 Continue"; false when the connection failed.
bool send_continue(server *srv, connection *con) {
    // Under a traffic limit the writer may hold bytes back for a later call;
    // the client then sends its body after its own short wait instead.
    if (con->conf.kbytes_per_second || con->conf.global_kbytes_per_second) return true;
    buffer *b = chunkqueue_get_append_buffer(con->write_queue);
    buffer_copy_string_len(b, CONST_STR_LEN("HTTP/1.1 100 Continue\r\n\r\n"));
    int r = network_write_chunkqueue(srv, con, con->write_queue);
    chunkqueue_reset(con->write_queue);
    return r >= 0;
}

// Passes over a body that nobody reads when all of it came with the header,
// so that the connection serves the next request; the rest of one still on
// its way would be taken for that request, so the connection ends instead.
void skip_unread_body(connection *con) {
    off_t left = (off_t)con->request.content_length;
    if (con->is_chunked_request || unread_bytes(con->read_queue) < left) {
        con->keep_alive = 0;
        return;
    }
    for (chunk *c = con->read_queue->first; c != nullptr && left > 0; c = c->next) {
        if (c->type != MEM_CHUNK || c->mem->used < 2) continue;
        const off_t here = std::min<off_t>(left, (off_t)(c->mem->used - 1) - c->offset);
        c->offset += here;
        left -= here;
    }
    chunkqueue_remove_finished_chunks(con->read_queue);
    con->request_fully_read = 0;
}

// The header is complete and a body follows, read here or (a chunked PUT) by
// its handler. The modules decide now whether the request may go on, so that
// a refused one is answered without its body being read and a client waiting
// to send it learns the outcome first.
connection_state decide_before_body(server *srv, connection *con, bool core_reads_body) {
    http_response_split_uri(srv, con);
    http_response_clean_uri(srv, con);
    handler_result r = plugins_call_handle_request_header(srv, con);
    if (r == HANDLER_ERROR) return CON_STATE_ERROR;
    if (r == HANDLER_WAIT_FOR_EVENT) {
        // A module holds its answer: the request goes to handling without its
        // body, where the same module answers it when its time has come.
        con->keep_alive = 0;
        return CON_STATE_HANDLE_REQ;
    }
    if (r != HANDLER_GO_ON) {
        // The unread body would be taken for the next request.
        con->keep_alive = 0;
        if (con->http_status_code == 0) con->http_status_code = 403;
        return CON_STATE_HANDLE_REQ;
    }
    // A body that no module takes (one sent to a file or a folder's page)
    // is not waited for: the answer goes at once, without "100 Continue".
    if (!con->body_wanted && !con->body_left_to_handler) {
        skip_unread_body(con);
        return CON_STATE_HANDLE_REQ;
    }
    // A module that reads the body itself sends "100 Continue" once its own
    // checks have passed: a request it refuses gets its answer without one.
    if (con->expect_100_continue && con->request.http_version == HTTP_VERSION_1_1 && !con->request_fully_read &&
        !con->body_left_to_handler && unread_bytes(con->read_queue) == 0 && !send_continue(srv, con))
        return CON_STATE_ERROR;
    // A module may have taken the body on to read it itself.
    return core_reads_body && !con->body_left_to_handler ? CON_STATE_READPOST : CON_STATE_HANDLE_REQ;
}

} // namespace

off_t unread_bytes(const chunkqueue *cq) {
    off_t n = 0;
    for (const chunk *c = cq->first; c; c = c->next)
        if (c->type == MEM_CHUNK && c->mem->used > 1) n += (off_t)(c->mem->used - 1) - c->offset;
    return n;
}

int connection_send_continue(server *srv, connection *con) { return send_continue(srv, con) ? 0 : -1; }

const char *connection_get_state(connection_state state) {
    if ((int)state < 0 || (int)state > CON_STATE_CLOSE) return "(unknown)";
    return state_names[state];
}

int connection_set_state(server *srv, connection *con, connection_state state) {
    (void)srv;
    con->state = state;
    return 0;
}

int connection_handle_read_state(server *srv, connection *con) {
    connection_state ostate = con->state;
    bool closed_by_client = false;

    // Requests already buffered (pipelining) are served before reading again.
    bool header_ready = false;
    if (ostate == CON_STATE_READ) header_ready = find_header_end(con);

    if (!header_ready && con->is_readable) {
        if (ostate == CON_STATE_READPOST) con->read_idle_ts = srv->cur_ts;
        int r = connection_handle_read(srv, con);
        if (r == -1) return -1;
        if (r == -2) closed_by_client = true;
        if (ostate == CON_STATE_READ) header_ready = find_header_end(con);
    }

    if (ostate == CON_STATE_READ) {
        // The limit holds for a complete header too: how the bytes were cut
        // into reads must not decide whether an oversized header is served.
        if (header_ready && con->request.request->used - 1 > MAX_HEADER_BYTES) {
            log_error_write(srv, __FILE__, __LINE__, "s", "oversized request-header -> sending Status 414");
            con->http_status_code = 414;
            con->keep_alive = 0;
            con->state = CON_STATE_HANDLE_REQ;
        } else if (header_ready) {
            con->state = CON_STATE_REQ_END;
        } else if (unread_bytes(con->read_queue) > MAX_HEADER_BYTES) {
            log_error_write(srv, __FILE__, __LINE__, "s", "oversized request-header -> sending Status 414");
            con->http_status_code = 414;
            con->keep_alive = 0;
            con->state = CON_STATE_HANDLE_REQ;
        }
    } else if (ostate == CON_STATE_READPOST) {
        chunkqueue *dst = con->request_content_queue;
        for (chunk *c = con->read_queue->first; c; c = c->next) {
            if ((size_t)dst->bytes_in == con->request.content_length) break;
            if (c->type != MEM_CHUNK || c->mem->used < 2) continue;
            size_t left_in_chunk = (c->mem->used - 1) - (size_t)c->offset;
            if (left_in_chunk == 0) continue;
            size_t wanted = con->request.content_length - (size_t)dst->bytes_in;
            size_t piece = wanted < left_in_chunk ? wanted : left_in_chunk;
            const char *bytes = c->mem->ptr + c->offset;

            if (plugins_call_handle_read_post(srv, con, bytes, piece) != HANDLER_GO_ON) {
                chunkqueue_remove_finished_chunks(con->read_queue);
                return 1;
            }
            if (con->request.content_length <= MAX_MEMORY_BODY) {
                chunkqueue_append_mem(dst, bytes, piece + 1);
            } else {
                bool complete = (size_t)dst->bytes_in + piece == con->request.content_length;
                if (store_in_tempfile(srv, con, bytes, piece, complete) != 0) break;
            }
            c->offset += (off_t)piece;
            dst->bytes_in += (int64_t)piece;
            if ((size_t)dst->bytes_in == con->request.content_length) {
                con->state = CON_STATE_HANDLE_REQ;
                break;
            }
        }
    }

    if (closed_by_client && con->state == ostate) con->state = CON_STATE_ERROR;
    chunkqueue_remove_finished_chunks(con->read_queue);
    return 0;
}

int connection_handle_write_prepare(server *srv, connection *con) {
    if (con->mode == 0) {
        switch (con->request.http_method) {
        case HTTP_METHOD_GET: case HTTP_METHOD_POST: case HTTP_METHOD_HEAD: case HTTP_METHOD_PUT:
        case HTTP_METHOD_MKCOL: case HTTP_METHOD_DELETE: case HTTP_METHOD_COPY: case HTTP_METHOD_MOVE:
        case HTTP_METHOD_PROPFIND: case HTTP_METHOD_PROPPATCH: case HTTP_METHOD_LOCK: case HTTP_METHOD_UNLOCK:
            break;
        case HTTP_METHOD_OPTIONS:
            if ((con->http_status_code == 0 || con->http_status_code == 200) && con->uri.path->used > 1 &&
                con->uri.path->ptr[0] != '*') {
                response_header_insert(srv, con, CONST_STR_LEN("Allow"), CONST_STR_LEN("OPTIONS, GET, HEAD, POST"));
                con->response.transfer_encoding &= ~HTTP_TRANSFER_ENCODING_CHUNKED;
                con->parsed_response &= ~HTTP_CONTENT_LENGTH;
                con->http_status_code = 200;
                con->content_finished = 1;
                chunkqueue_reset(con->write_queue);
            }
            break;
        default:
            switch (con->http_status_code) {
            case 400: case 414: case 505: case 207: break;
            default: con->http_status_code = 501;
            }
            break;
        }
    }

    if (con->http_status_code == 0) con->http_status_code = 403;

    switch (con->http_status_code) {
    case 403: case 423:
        // A page a module finished for it (the folder's listing saying why
        // an upload was not stored) goes with the status.
        if (con->mode == 0 && con->content_finished && !chunkqueue_is_empty(con->write_queue)) break;
        [[fallthrough]];
    case 400: case 401: case 404: case 408: case 409: case 411: case 416: case 500:
    case 501: case 503: case 505:
        if (con->mode != 0) break;
        con->content_finished = 0;
        buffer_reset(con->physical.path);
        chunkqueue_reset(con->write_queue);
        if (!buffer_is_empty(con->conf.errorfile_prefix) && con->conf.errorfile_prefix->used > 1) {
            stat_cache_held sce(srv);
            buffer_copy_string_buffer(con->physical.path, con->conf.errorfile_prefix);
            const char *name = get_http_status_body_name(con->http_status_code);
            buffer_append_string(con->physical.path, name ? name : "");
            if (sce.get(con, con->physical.path) == HANDLER_GO_ON) {
                http_chunk_append_file(srv, con, con->physical.path, 0, sce->st.st_size);
                response_header_overwrite(srv, con, CONST_STR_LEN("Content-Type"), CONST_BUF_LEN(sce->content_type));
                // The writer sends the file this entry describes.
                connection_hold_file_entry(srv, con, sce.take());
                con->content_finished = 1;
            }
        }
        if (!con->content_finished) {
            buffer_reset(con->physical.path);
            con->content_finished = 1;
            http_response_append_error_page(srv, con, nullptr);
        }
        break;
    case 200: case 201: case 206: case 207: case 300: case 301: case 302: case 303: case 307:
        break;
    case 507:
        // A page a module finished for it (the folder's listing with its
        // full-disk notice after a failed upload) goes with the status.
        if (con->content_finished && !chunkqueue_is_empty(con->write_queue)) break;
        [[fallthrough]];
    default:
        con->response.transfer_encoding &= ~HTTP_TRANSFER_ENCODING_CHUNKED;
        con->parsed_response &= ~HTTP_CONTENT_LENGTH;
        chunkqueue_reset(con->write_queue);
        con->content_finished = 1;
        break;
    }

    if (con->content_finished) {
        if (!(con->parsed_response & HTTP_CONTENT_LENGTH) &&
            !(con->response.transfer_encoding & HTTP_TRANSFER_ENCODING_CHUNKED)) {
            int st = con->http_status_code;
            if ((st >= 100 && st < 200) || st == 204 || st == 304) {
                data_string *ds = static_cast<data_string *>(array_get_element(con->response.headers, "Content-Length"));
                if (ds) buffer_reset(ds->value);
            } else if (!chunkqueue_is_empty(con->write_queue) || con->request.http_method != HTTP_METHOD_HEAD) {
                buffer_reset(con->scratch_buf);
                buffer_append_off_t(con->scratch_buf, chunkqueue_length(con->write_queue));
                response_header_overwrite(srv, con, CONST_STR_LEN("Content-Length"), CONST_BUF_LEN(con->scratch_buf));
            }
        }
    } else {
        if (!(con->parsed_response & HTTP_CONTENT_LENGTH) &&
            !(con->response.transfer_encoding & HTTP_TRANSFER_ENCODING_CHUNKED))
            con->keep_alive = 0;
        if ((con->parsed_response & HTTP_CONNECTION) && con->response.keep_alive == 0) con->keep_alive = 0;
    }

    // A chunked body nobody read, or one left to a handler that did not read
    // it, would be taken for the next request. The streamed PUT clears the
    // marks once it has read the body to its end.
    if (con->is_chunked_request || con->body_left_to_handler) con->keep_alive = 0;

    if (con->request.http_method == HTTP_METHOD_HEAD) {
        con->content_finished = 1;
        chunkqueue_reset(con->write_queue);
        con->response.transfer_encoding &= ~HTTP_TRANSFER_ENCODING_CHUNKED;
    }

    http_response_write_header(srv, con);
    return 0;
}

int connection_handle_write(server *srv, connection *con) {
    switch (network_write_chunkqueue(srv, con, con->write_queue)) {
    case 0:
        if (con->content_finished) {
            con->state = CON_STATE_RESP_END;
        }
        break;
    case 1:
        con->is_writable = 0;
        break;
    case -1:
        // A connection told to give its slot up fails its write on purpose.
        if (!con->thread_stop)
            log_error_write(srv, __FILE__, __LINE__, "sd", "connection closed: write failed on fd", con->fd);
        con->response_cut = 1;
        con->state = CON_STATE_ERROR;
        break;
    default:
        con->response_cut = 1;
        con->state = CON_STATE_ERROR;
        break;
    }
    return 0;
}

int connection_state_machine(server *srv, connection *con) {
    const bool trace = srv->srvconf.log_state_handling != 0;
    if (trace) log_error_write(srv, __FILE__, __LINE__, "sds", "state at start", con->fd, connection_get_state(con->state));

    bool done = false;
    while (!done) {
        connection_state ostate = con->state;
        bool run_again = false;
        if (trace) log_error_write(srv, __FILE__, __LINE__, "sds", "state for fd", con->fd, connection_get_state(ostate));

        switch (ostate) {
        case CON_STATE_REQ_START:
            con->request_start = srv->cur_ts;
            con->read_idle_ts = srv->cur_ts;
            con->request_count++;
            con->loops_per_request = 0;
            con->state = CON_STATE_READ;
            connection_update_idle_mark(con, true);
            break;
        case CON_STATE_READ:
        case CON_STATE_READPOST:
            connection_handle_read_state(srv, con);
            break;
        case CON_STATE_REQ_END: {
            bool body = http_request_parse(srv, con) != 0;
            bool streamed = !body && con->http_status_code == 0 && con->is_chunked_request &&
                            con->request.http_method == HTTP_METHOD_PUT;
            con->state = body || streamed ? decide_before_body(srv, con, body) : CON_STATE_HANDLE_REQ;
            if (con->state == CON_STATE_READPOST) con->read_idle_ts = srv->cur_ts;
            break;
        }
        case CON_STATE_HANDLE_REQ: {
            handler_result r = http_response_prepare(srv, con);
            switch (r) {
            case HANDLER_FINISHED:
                if (con->mode == 0 && (con->http_status_code == 404 || con->http_status_code == 403)) {
                    const buffer *handler = !buffer_is_empty(con->error_handler) && con->error_handler->used > 1
                                                ? con->error_handler
                                                : con->conf.error_handler;
                    if (!con->in_error_handler && handler && handler->used > 1) {
                        con->error_handler_saved_status = con->http_status_code;
                        con->http_status_code = 0;
                        buffer_copy_string_buffer(con->request.uri, handler);
                        buffer_reset(con->physical.path);
                        con->in_error_handler = 1;
                        run_again = true;
                        break;
                    }
                    if (con->in_error_handler) con->http_status_code = con->error_handler_saved_status;
                }
                if (con->http_status_code == 0) con->http_status_code = 200;
                con->state = CON_STATE_RESP_START;
                break;
            case HANDLER_COMEBACK:
                run_again = true;
                break;
            case HANDLER_WAIT_FOR_EVENT:
                done = true;
                break;
            case HANDLER_ERROR:
                con->state = CON_STATE_ERROR;
                break;
            case HANDLER_WAIT_FOR_FD:
                srv->want_fds++;
                done = true;
                break;
            default:
                log_error_write(srv, __FILE__, __LINE__, "sdd", "unknown ret-value: ", con->fd, (int)r);
                done = true;
                break;
            }
            break;
        }
        case CON_STATE_RESP_START:
            connection_handle_write_prepare(srv, con);
            con->state = CON_STATE_WRITE;
            break;
        case CON_STATE_WRITE:
            if (!chunkqueue_is_empty(con->write_queue) && con->is_writable) {
                connection_handle_write(srv, con);
                if (con->state == CON_STATE_WRITE) con->write_request_ts = srv->cur_ts;
            } else if (chunkqueue_is_empty(con->write_queue) && con->content_finished) {
                con->state = CON_STATE_RESP_END;
            }
            break;
        case CON_STATE_RESP_END:
            plugins_call_handle_request_done(srv, con);
            if (con->keep_alive) {
                connection_reset(srv, con);
                con->state = CON_STATE_REQ_START;
            } else {
                handler_result r = plugins_call_handle_connection_close(srv, con);
                if (r != HANDLER_GO_ON && r != HANDLER_FINISHED)
                    log_error_write(srv, __FILE__, __LINE__, "sd", "unhandling return value", (int)r);
                connection_close(srv, con);
                connection_reset(srv, con);
                done = true;
            }
            break;
        case CON_STATE_ERROR:
            if (con->http_status_code) plugins_call_handle_request_done(srv, con);
            if (con->mode != 0) {
                handler_result r = plugins_call_handle_connection_close(srv, con);
                if (r != HANDLER_GO_ON && r != HANDLER_FINISHED) log_error_write(srv, __FILE__, __LINE__, "");
            }
            connection_reset(srv, con);
            connection_close(srv, con);
            con->keep_alive = 0;
            done = true;
            break;
        case CON_STATE_CLOSE:
            if (trace) log_error_write(srv, __FILE__, __LINE__, "sd", "connection closed for fd", con->fd);
            con->close_timeout_ts = 0;
            connection_close(srv, con);
            done = true;
            break;
        case CON_STATE_CONNECT:
            chunkqueue_reset(con->read_queue);
            con->request_count = 0;
            done = true;
            break;
        default:
            log_error_write(srv, __FILE__, __LINE__, "sdd", "unknown state:", con->fd, (int)ostate);
            done = true;
            break;
        }
        if (ostate != CON_STATE_REQ_START) connection_update_idle_mark(con, false);
        if (!done && !run_again && con->state == ostate) done = true;
    }

    if (trace) log_error_write(srv, __FILE__, __LINE__, "sds", "state at exit:", con->fd, connection_get_state(con->state));
    watch_for_next(srv, con);
    return 0;
}
