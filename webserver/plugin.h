#pragma once
// Modules and their hooks. Modules are compiled in and registered in a fixed
// order; the core calls each hook list in that order and stops at the first
// module that answers anything but HANDLER_GO_ON.

#include <cstddef>

struct buffer;
struct server;
struct connection;

// The fixed underlying type lets a misbehaving hook's out-of-range answer
// (say 7) be carried and reported rather than being undefined.
enum handler_result : int {
    HANDLER_UNSET = 0,
    HANDLER_GO_ON = 1,
    HANDLER_FINISHED = 2,
    HANDLER_COMEBACK = 3,
    HANDLER_WAIT_FOR_EVENT = 4,
    HANDLER_ERROR = 5,
    HANDLER_WAIT_FOR_FD = 6,
};

// Every module with an init function must carry this version.
enum { PLUGIN_VERSION = 0x10413 };

// The first member of every module's private record: the module's id
// (load position + 1), written by plugins_call_init. It indexes the
// connection's plugin_ctx slots.
struct plugin_data {
    int id;
};

struct plugin {
    unsigned int version;
    buffer *name;

    void *(*init)(void);
    handler_result (*set_defaults)(server *srv, void *p_d);
    handler_result (*cleanup)(server *srv, void *p_d);
    handler_result (*handle_trigger)(server *srv, void *p_d);
    handler_result (*handle_sighup)(server *srv, void *p_d);
    handler_result (*handle_uri_raw)(server *srv, connection *con, void *p_d);
    handler_result (*handle_uri_clean)(server *srv, connection *con, void *p_d);
    handler_result (*handle_docroot)(server *srv, connection *con, void *p_d);
    handler_result (*handle_physical)(server *srv, connection *con, void *p_d);
    // The request header is complete and a body follows: a module may refuse
    // the request here (HANDLER_FINISHED with the status set), and the body
    // is then never read. A module that will read the body says so here
    // (connection body_wanted); a body no module wants is not read either.
    handler_result (*handle_request_header)(server *srv, connection *con, void *p_d);
    // One piece of the request body, before the core stores it.
    handler_result (*handle_read_post)(server *srv, connection *con, void *p_d, const char *bytes, size_t len);
    handler_result (*handle_request_done)(server *srv, connection *con, void *p_d);
    handler_result (*handle_connection_close)(server *srv, connection *con, void *p_d);
    handler_result (*handle_joblist)(server *srv, connection *con, void *p_d);
    handler_result (*handle_subrequest_start)(server *srv, connection *con, void *p_d);
    handler_result (*handle_subrequest)(server *srv, connection *con, void *p_d);
    handler_result (*connection_reset)(server *srv, connection *con, void *p_d);

    void *data;
    void *lib; // unused: nothing is loaded from files
};

// Hook ids: index into the server's plugin_slots table.
enum plugin_slot_id {
    PLUGIN_FUNC_UNSET = 0,
    PLUGIN_FUNC_HANDLE_URI_CLEAN = 1,
    PLUGIN_FUNC_HANDLE_URI_RAW = 2,
    PLUGIN_FUNC_HANDLE_REQUEST_DONE = 3,
    PLUGIN_FUNC_HANDLE_CONNECTION_CLOSE = 4,
    PLUGIN_FUNC_HANDLE_TRIGGER = 5,
    PLUGIN_FUNC_HANDLE_SIGHUP = 6,
    PLUGIN_FUNC_HANDLE_SUBREQUEST = 7,
    PLUGIN_FUNC_HANDLE_SUBREQUEST_START = 8,
    PLUGIN_FUNC_HANDLE_JOBLIST = 9,
    PLUGIN_FUNC_HANDLE_DOCROOT = 10,
    PLUGIN_FUNC_HANDLE_PHYSICAL = 11,
    PLUGIN_FUNC_HANDLE_READ_POST = 12,
    PLUGIN_FUNC_CONNECTION_RESET = 13,
    PLUGIN_FUNC_INIT = 14,
    PLUGIN_FUNC_CLEANUP = 15,
    PLUGIN_FUNC_SET_DEFAULTS = 16,
    PLUGIN_FUNC_HANDLE_REQUEST_HEADER = 17,
    PLUGIN_FUNC_SIZEOF = 18,
};

// A module's registration: fills a zeroed record; 0 on success.
typedef int (*plugin_register_fn)(plugin *p);

struct plugin_registration {
    const char *name;           // without the "mod_" prefix, e.g. "accesslog"
    plugin_register_fn reg;
};

plugin *plugin_init(void);
void plugin_free(plugin *p);
int plugins_register(server *srv, plugin *p);

// Registers the compiled-in modules in their fixed order. 0, or -1 when a
// registration fails (modules registered before it stay).
int plugins_load(server *srv);
// The same for an explicit list (plugins_load passes the built-in one).
int plugins_load_list(server *srv, const plugin_registration *list, size_t n);

handler_result plugins_call_init(server *srv);
void plugins_free(server *srv);

handler_result plugins_call_handle_uri_raw(server *srv, connection *con);
handler_result plugins_call_handle_uri_clean(server *srv, connection *con);
handler_result plugins_call_handle_request_header(server *srv, connection *con);
handler_result plugins_call_handle_docroot(server *srv, connection *con);
handler_result plugins_call_handle_physical(server *srv, connection *con);
handler_result plugins_call_handle_request_done(server *srv, connection *con);
handler_result plugins_call_handle_connection_close(server *srv, connection *con);
handler_result plugins_call_handle_subrequest_start(server *srv, connection *con);
handler_result plugins_call_handle_subrequest(server *srv, connection *con);
handler_result plugins_call_connection_reset(server *srv, connection *con);
handler_result plugins_call_handle_read_post(server *srv, connection *con, const char *bytes, size_t len);

handler_result plugins_call_handle_trigger(server *srv);
handler_result plugins_call_handle_sighup(server *srv);
handler_result plugins_call_cleanup(server *srv);
handler_result plugins_call_set_defaults(server *srv);
