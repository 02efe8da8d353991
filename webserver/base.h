#pragma once
// The two records every function of the server core and every module hook
// works on: `server` (one per run) and `connection` (one per client
// connection), with the settings records they carry.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "webserver/array.h"
#include "webserver/buffer.h"
#include "webserver/chunk.h"
#include "webserver/inet_ntop_cache.h"
#include "webserver/joblist.h"
#include "webserver/keyvalue.h"
#include "webserver/plugin.h" // handler_result, plugin

struct fdevents; // event instances
struct stat_cache;
struct stat_cache_entry;

// A socket address as accept returns it.
union sock_addr {
    struct sockaddr plain;
    struct sockaddr_in ipv4;
    struct sockaddr_in6 ipv6;
    struct sockaddr_un un;
};

// One listening socket (relay or OS).
struct server_socket {
    sock_addr addr;          // bound address; its port serves the Host port rule
    int fd;                  // -1 when the socket could not be opened
    int fde_ndx;             // -1 until registered
    unsigned short is_ssl;   // nothing can be written to an encrypted socket
    buffer *srv_token;       // the host:port text the socket was made for
    // A relay socket of the tunnel's stack rather than a system socket. Kept
    // with the socket because a system descriptor may well be 128 or more.
    int is_relay;
    unsigned relay_session;  // the relay session a relay socket belongs to
    // Set while the socket is left unwatched because the connection limit
    // is reached; only the thread that polls the socket's instance changes it.
    int unwatched;
    // Set while a system listener hands over only clients whose request has
    // begun to arrive; changed under sel_mutex by the accept that decides it
    // (adapt_accept_deferral).
    int defers_accept;
    // After an accept that failed with a lasting error (descriptors or
    // sockets short), the listener is left unwatched until accept_resume_ms
    // (steady clock); the pause doubles with each failure in a row, from
    // ACCEPT_PAUSE_MIN_MS to ACCEPT_PAUSE_MAX_MS, and ends with the next
    // accept. Only the thread that accepts from the socket touches these.
    int accept_pause_ms;
    long long accept_resume_ms;
};
enum { ACCEPT_PAUSE_MIN_MS = 10, ACCEPT_PAUSE_MAX_MS = 1000 };

enum connection_state {
    CON_STATE_CONNECT = 0,
    CON_STATE_REQ_START = 1,
    CON_STATE_READ = 2,
    CON_STATE_REQ_END = 3,
    CON_STATE_READPOST = 4,
    CON_STATE_HANDLE_REQ = 5,
    CON_STATE_RESP_START = 6,
    CON_STATE_WRITE = 7,
    CON_STATE_RESP_END = 8,
    CON_STATE_ERROR = 9,
    CON_STATE_CLOSE = 10,
};

// Settings of one condition context; also a connection's working settings
// (`conf`), where the buffers and arrays are references to a context's.
struct context_config {
    array *mimetypes;               // mimetype.assign: suffix -> content type
    buffer *document_root;          // server.document-root
    buffer *server_name;            // server.name
    buffer *error_handler;          // server.error-handler-404
    buffer *server_tag;             // server.tag
    buffer *errorfile_prefix;       // server.errorfile-prefix

    unsigned short max_keep_alive_requests; // 16
    unsigned short max_keep_alive_idle;     // 5 s
    unsigned short max_read_idle;           // 60 s
    unsigned short max_write_idle;          // 360 s
    unsigned short use_xattr;
    unsigned short follow_symlink;          // 1
    unsigned short range_requests;          // 1

    unsigned short log_file_not_found;
    unsigned short log_request_header;
    unsigned short log_request_handling;
    unsigned short log_response_header;
    unsigned short log_condition_handling;

    buffer *ssl_pemfile;
    buffer *ssl_ca_file;
    buffer *ssl_cipher_list;
    unsigned short ssl_use_sslv2;           // 1
    unsigned short use_ipv6;
    unsigned short is_ssl;                  // ssl.engine
    unsigned short allow_http11;            // 1

    unsigned short etag_use_inode;          // 1
    unsigned short etag_use_mtime;          // 1
    unsigned short etag_use_size;           // 1
    unsigned short force_lowercase_filenames;

    unsigned short kbytes_per_second;        // per connection; 0 = no limit
    unsigned short global_kbytes_per_second; // per context; 0 = no limit
    off_t global_bytes_per_second_cnt;       // this context's bytes of the current second
    // The counter of the context whose limit applies; a context record points
    // at its own counter.
    off_t *global_bytes_per_second_cnt_ptr;
};

// Frees a context record with its buffers and arrays; NULL is ignored.
// Only for context records (config_storage), not for a connection's `conf`.
void context_config_free(context_config *s);

// Server-wide settings. All start empty or 0.
struct server_config {
    unsigned short port;
    buffer *bindhost;
    buffer *errorlog_file;
    unsigned short errorlog_use_syslog;
    unsigned short dont_daemonize;
    buffer *changeroot;
    buffer *username;
    buffer *groupname;
    buffer *pid_file;
    buffer *event_handler;
    buffer *modules_dir;      // "/usr/local/lib"
    buffer *network_backend;
    array *modules;
    array *upload_tempdirs;   // server.upload-dirs
    unsigned short max_worker;
    unsigned short max_fds;
    unsigned short max_conns;
    unsigned short max_request_size; // KiB
    unsigned short log_request_header_on_error;
    unsigned short log_state_handling;
    unsigned short enable_cores;
    int stat_cache_engine;    // STAT_CACHE_ENGINE_*
};

enum {
    STAT_CACHE_ENGINE_UNSET = 0,
    STAT_CACHE_ENGINE_NONE = 1,
    STAT_CACHE_ENGINE_SIMPLE = 2,
};

enum cond_result {
    COND_UNDECIDED = 0,
    COND_FALSE = 1,
    COND_TRUE = 2,
};

// Cached outcome of one condition context for the current request.
struct cond_cache_t {
    cond_result result;
    int capture_count;    // the match's return value; 0 or below when none
    int captures[30];     // start/end offsets of up to 10 captures, whole match first
    // The text the captures index into: the match's own copy (comp_value),
    // so that later writes to the connection's scratch text cannot change
    // what a context already matched.
    const buffer *compared_text;
    cond_kind compared_kind;
    buffer *comp_value; // owned; created at the first match
};

struct server_socket_array {
    server_socket **ptr;
    size_t size;
    size_t used;
};

struct server_plugins {
    plugin **ptr;
    size_t used;
    size_t size;
};

struct mtime_cache_type {
    time_t mtime; // -1 while unused
    buffer *str;
};

enum { SERVER_MTIME_CACHE_MAX = 16 };

struct server {
    server_socket_array srv_sockets; // grows by 4

    int errorlog_fd;   // -1 when none
    int errorlog_mode; // ERRORLOG_*
    buffer *errorlog_buf;

    fdevents *ev; // the OS listening sockets

    server_plugins plugins; // load order
    void *plugin_slots;     // hook lists, built by plugins_call_init

    int max_fds;
    std::atomic<int> cur_fds; // accept adds 1 (main loop or relay thread), close removes 1 (connection threads)
    int want_fds;
    int sockets_disabled;
    size_t max_conns;

    buffer *parse_full_path;
    buffer *response_header;
    buffer *response_range;
    buffer *tmp_buf;
    buffer *tmp_chunk_len;
    buffer *empty_string; // the empty text
    buffer *cond_check_buf;

    inet_ntop_cache_entry inet_ntop_cache[INET_NTOP_CACHE_MAX];
    mtime_cache_type mtime_cache[SERVER_MTIME_CACHE_MAX];

    array *split_vals;

    // Written by the main loop, read by every connection thread.
    std::atomic<time_t> cur_ts;
    time_t last_generated_date_ts;
    time_t last_generated_debug_ts;
    time_t startup_ts;

    buffer *ts_debug_str;
    buffer *ts_date_str;

    array *config;          // settings of the global context: a reference to
                            // config_context[0]'s values, not owned
    array *config_touched;  // keys some key table asked for
    array *config_context;  // data_config, index 0 = global
    // One record per entry of config_context, same index: a calloc'd vector
    // of calloc'd records; server_free frees config_context->used of them.
    context_config **config_storage;

    server_config srvconf;

    short config_deprecated;
    short config_unsupported;

    connections *conns;
    // Clients accepted while every slot was taken, waiting for one (under
    // sel_mutex; made on first use, freed by connections_free).
    struct held_clients *held;
    connections *joblist;
    connections *fdwaitqueue;

    struct stat_cache *stat_cache;

    int event_handler; // 1 select, 2 poll

    int (*network_backend_write)(server *srv, connection *con, int fd, chunkqueue *cq);

    uid_t uid;
    gid_t gid;

    fdevents *ev_qn; // the relay listening sockets

    std::atomic<int> chunked_request_count;
    std::atomic<int> connection_threads;
};

enum {
    ERRORLOG_STDERR = 0,
    ERRORLOG_FILE = 1,
    ERRORLOG_SYSLOG = 2,
};

// Bits of connection.parsed_response.
enum {
    HTTP_CONNECTION = 2,
    HTTP_CONTENT_LENGTH = 4,
};

struct connection_request {
    buffer *request;       // raw header up to and including the blank line
    buffer *uri;
    buffer *orig_uri;
    int http_method;       // http_method; -1 while unset
    int http_version;      // http_version; -1 while unset
    buffer *request_line;

    // References into the header values, not owned.
    buffer *http_host;
    const char *http_range;
    const char *http_content_type;
    const char *http_if_modified_since;
    const char *http_if_none_match;

    array *headers;        // data_string
    size_t content_length;
    buffer *pathinfo;
};

struct connection_uri {
    buffer *scheme;
    buffer *authority;
    buffer *path;
    buffer *path_raw;
    buffer *query;
};

struct connection_physical {
    buffer *path;
    buffer *basedir;
    buffer *doc_root;
    buffer *rel_path;
    buffer *etag;
};

struct connection_response {
    off_t content_length; // -1 while unknown
    int keep_alive;
    array *headers;       // data_response
    int transfer_encoding; // HTTP_TRANSFER_ENCODING_CHUNKED
};

// Kinds of wait in which a connection may give its slot up (idle_mark):
// the low CON_IDLE_KIND_BITS bits of the mark, the time above them.
enum { CON_IDLE_KEEP_ALIVE = 1, CON_IDLE_HEAD = 2, CON_IDLE_BODY = 3, CON_IDLE_REFUSAL = 4, CON_IDLE_WRITE = 5 };
enum { CON_IDLE_KIND_BITS = 3, CON_IDLE_KIND_MASK = 7 };

struct connection {
    // The main loop's per-second check may move it to CON_STATE_ERROR while
    // the connection's thread runs.
    std::atomic<connection_state> state;

    time_t read_idle_ts;
    time_t close_timeout_ts;
    time_t write_request_ts;
    time_t connection_start;
    time_t request_start;

    size_t request_count;
    size_t loops_per_request;

    int fd;
    int is_relay; // a relay socket of the tunnel's stack, not a system socket
    unsigned relay_session; // the relay session a relay socket belongs to
    int fde_ndx;  // -1 when unset
    int ndx;      // position in the pool's used part, -1 when not in it

    int is_readable;
    int is_writable;
    // Its own thread's: the next read of a system socket waits for input
    // (up to the receive time-out the socket takes over from its listener)
    // instead of returning at once when none is there. Cleared by that read.
    int read_waits;
    // The stat cache entry of the file the response sends, held until the
    // connection is reset (connection_hold_file_entry): the writer sends
    // that file, whose length and ETag the header gave, whatever the path
    // names by then.
    stat_cache_entry *file_entry;
    int keep_alive;
    int content_finished;

    chunkqueue *write_queue;
    chunkqueue *read_queue;
    chunkqueue *request_content_queue;

    std::atomic<int> traffic_limit_reached; // also cleared by the main loop

    off_t bytes_written;
    std::atomic<off_t> bytes_written_cur_second; // also reset by the main loop
    off_t bytes_read;
    off_t response_header_bytes;

    int http_status_code; // 0 while unset

    sock_addr remote_addr;
    buffer *remote_addr_buf;

    buffer *parse_request;
    int parsed_response; // HTTP_CONNECTION, HTTP_CONTENT_LENGTH

    connection_request request;
    connection_uri uri;
    connection_physical physical;
    connection_response response;

    size_t header_len;

    buffer *authed_user;

    int in_joblist;

    int mode; // 0 = the core answers, else the owning module's id

    void **plugin_ctx; // one slot per module plus one, indexed by module id

    context_config conf;

    cond_cache_t *cond_cache; // one per condition context

    buffer *server_name;
    buffer *error_handler;
    int error_handler_saved_status;
    int in_error_handler;

    server_socket *srv_socket;

    int etag_flags;

    int conditional_is_valid[COND_LAST_ELEMENT];

    int is_chunked_request;
    int chunked_body_offset;
    // The client waits for "100 Continue" before it sends the body
    // ("Expect: 100-continue" on an HTTP/1.1 request).
    int expect_100_continue;
    // A body with a length that its handler reads from the socket straight
    // into place (a WebDAV PUT) instead of the core collecting it first; set
    // until the handler has read all of it, and the connection closes after
    // the answer when it has not.
    int body_left_to_handler;
    // A module takes the request body (set in handle_request_header): a body
    // that none takes is never read, and the request is answered at the end
    // of its header.
    int body_wanted;

    pthread_t thread;
    fdevents *ev;
    fdevents *ev_qn;
    std::atomic<int> thread_stop;
    // Whether the connection could give its slot to a waiting client,
    // written by its own thread: 0 while busy, else
    // (since_ms << CON_IDLE_KIND_BITS) | kind, kind CON_IDLE_KEEP_ALIVE
    // (waiting for a next request, no byte of it yet), CON_IDLE_HEAD (a
    // request head incomplete since since_ms), CON_IDLE_BODY (reading a
    // request body that has not brought BODY_PROGRESS_BYTES since since_ms),
    // CON_IDLE_WRITE (a response its client has not taken SLOW_BYTES of
    // since since_ms) or CON_IDLE_REFUSAL (a refusal
    // held back by the brake on password guessing since since_ms); steady
    // clock.
    std::atomic<int64_t> idle_mark;
    // For a body or a response (CON_IDLE_BODY, CON_IDLE_WRITE): the time
    // since which it has not moved SLOW_BYTES (admission.h); steady-clock
    // milliseconds, stored before the mark that it goes with.
    std::atomic<int64_t> slow_since_ms;
    // Set by the module that holds back a refusal of credentials while it
    // holds it: all that is left to lose is the refusal itself, so the
    // connection may give its slot up at once. Cleared, with the mark, by
    // connection_release_refusal before the refusal is sent. Its own
    // thread's.
    int refusal_held;
    // Steady-clock milliseconds at which the connection took its slot.
    int64_t slot_ms;
    // For a body or a response: when it began, and the bytes it has moved
    // since (of a response, those its client has acknowledged); and when it
    // began or last moved SLOW_FIRST_BYTES, so that one younger than the
    // slow window is judged by its last SLOW_FIRST_MS. Stored by its own
    // thread before the mark that goes with them.
    std::atomic<int64_t> stream_start_ms;
    std::atomic<int64_t> stream_moved;
    std::atomic<int64_t> recent_since_ms;
    // The bytes of the body or response moved when it began, and when its
    // mark, its slow_since_ms and its recent_since_ms were last moved on;
    // the bytes of responses handed to the socket, and of those its client
    // has acknowledged (sent less what the socket still holds to send). Its
    // own thread's.
    int64_t stream_base_bytes;
    int64_t body_progress_bytes;
    int64_t slow_progress_bytes;
    int64_t recent_progress_bytes;
    int64_t response_bytes_sent;
    int64_t response_bytes_taken;
    // A response failed on its way (its client gone, too slow or told to
    // give its slot up): the connection ends unanswered, whatever it
    // answered before. Its own thread's; cleared when it is closed.
    int response_cut;
    // Under sel_mutex: the record is filled (its address may be read under
    // the lock), and it has been told to give its slot up.
    int slot_ready;
    int reclaimed;
    // Held while the socket is closed and while the shutdown pass shuts it
    // down, so that the pass never reaches a number handed out again.
    std::mutex fd_lock;
    // Where the search for the end of the request header resumes: bytes of
    // unread input already searched and how much of "\r\n\r\n" they ended with.
    size_t header_scan_done;
    int header_scan_match;
    // The second in which bytes_written_cur_second was last reset.
    time_t traffic_second;

    buffer *scratch_buf;
    int request_fully_read;
    buffer *upload_target_path;
    // File bytes written by a running browser upload: written by the
    // connection's thread, read by the progress answer on another one.
    std::atomic<off_t> upload_bytes_written;
    buffer *delete_failed_path;
};

// A new server record, or the run ends ("did this really happen?").
server *server_init(void);
// Frees what the record owns; waits first while connection threads run.
// The listening sockets, the event instances and the modules are released by
// their own code before this.
void server_free(server *srv);
