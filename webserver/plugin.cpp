// The module framework: registration in a fixed order, the per-hook lists and
// the dispatchers that walk them.
//
// The hook lists are built by plugins_call_init before any connection exists
// and only read afterwards, so the per-connection dispatchers run on many
// connection threads at once without a lock.

#include "webserver/plugin.h"

#include <cstdlib>
#include <cstring>

#include "webserver/base.h"
#include "webserver/buffer.h"
#include "webserver/log.h"

// Registration functions of the compiled-in modules.
// (Each module's mod_<name>_plugin_init is declared here when it is built.)

namespace {

// The fixed load order: accesslog, rewrite, alias, percent, auth, indexfile,
// postfile, dirlisting, staticfile, webdav. A module is entered here, in its
// place in that order, once it exists; the last row ends the list.
const plugin_registration builtin_modules[] = {
    {nullptr, nullptr},
};

typedef plugin **plugin_list; // NULL-terminated, in load order

plugin_list *slot_table(server *srv) { return static_cast<plugin_list *>(srv->plugin_slots); }

plugin *module_at(server *srv, size_t i) { return srv->plugins.ptr[i]; }

// Whether the module fills the slot of a hook id.
bool module_has_hook(const plugin *p, int id) {
    switch (id) {
    case PLUGIN_FUNC_HANDLE_URI_CLEAN: return p->handle_uri_clean != nullptr;
    case PLUGIN_FUNC_HANDLE_URI_RAW: return p->handle_uri_raw != nullptr;
    case PLUGIN_FUNC_HANDLE_REQUEST_DONE: return p->handle_request_done != nullptr;
    case PLUGIN_FUNC_HANDLE_CONNECTION_CLOSE: return p->handle_connection_close != nullptr;
    case PLUGIN_FUNC_HANDLE_TRIGGER: return p->handle_trigger != nullptr;
    case PLUGIN_FUNC_HANDLE_SIGHUP: return p->handle_sighup != nullptr;
    case PLUGIN_FUNC_HANDLE_SUBREQUEST: return p->handle_subrequest != nullptr;
    case PLUGIN_FUNC_HANDLE_SUBREQUEST_START: return p->handle_subrequest_start != nullptr;
    case PLUGIN_FUNC_HANDLE_JOBLIST: return p->handle_joblist != nullptr;
    case PLUGIN_FUNC_HANDLE_DOCROOT: return p->handle_docroot != nullptr;
    case PLUGIN_FUNC_HANDLE_PHYSICAL: return p->handle_physical != nullptr;
    case PLUGIN_FUNC_HANDLE_READ_POST: return p->handle_read_post != nullptr;
    case PLUGIN_FUNC_HANDLE_REQUEST_HEADER: return p->handle_request_header != nullptr;
    case PLUGIN_FUNC_CONNECTION_RESET: return p->connection_reset != nullptr;
    case PLUGIN_FUNC_CLEANUP: return p->cleanup != nullptr;
    case PLUGIN_FUNC_SET_DEFAULTS: return p->set_defaults != nullptr;
    default: return false;
    }
}

bool is_known_result(handler_result r) { return r >= HANDLER_GO_ON && r <= HANDLER_WAIT_FOR_FD; }

// Calls `call` for each module of the hook's list in load order and stops at
// the first answer other than HANDLER_GO_ON. An answer outside the six known
// ones is logged and becomes HANDLER_ERROR.
template <typename Call>
handler_result dispatch(server *srv, int id, const char *hook_name, bool server_wide, Call call) {
    plugin_list *table = slot_table(srv);
    if (table == nullptr || table[id] == nullptr) return HANDLER_GO_ON;

    for (plugin **pp = table[id]; *pp != nullptr; ++pp) {
        plugin *p = *pp;
        handler_result r = call(p);
        if (r == HANDLER_GO_ON) continue;
        if (is_known_result(r)) return r;
        if (server_wide) {
            log_error_write(srv, __FILE__, __LINE__, "sbsd", hook_name, p->name, "unknown state:", static_cast<int>(r));
        } else {
            log_error_write(srv, __FILE__, __LINE__, "sbs", hook_name, p->name, "unknown state");
        }
        return HANDLER_ERROR;
    }
    return HANDLER_GO_ON;
}

} // namespace

plugin *plugin_init(void) { return static_cast<plugin *>(calloc(1, sizeof(plugin))); }

void plugin_free(plugin *p) {
    if (p == nullptr) return;
    buffer_free(p->name);
    free(p);
}

int plugins_register(server *srv, plugin *p) {
    if (srv->plugins.used == srv->plugins.size) {
        size_t n = srv->plugins.size + 4;
        plugin **ptr = static_cast<plugin **>(realloc(srv->plugins.ptr, n * sizeof(plugin *)));
        if (ptr == nullptr) abort(); // allocation failure is fatal in the server
        srv->plugins.ptr = ptr;
        srv->plugins.size = n;
    }
    srv->plugins.ptr[srv->plugins.used++] = p;
    return 0;
}

int plugins_load_list(server *srv, const plugin_registration *list, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        plugin *p = plugin_init();
        if (p == nullptr) abort();
        if (list[i].reg(p) != 0) {
            log_error_write(srv, __FILE__, __LINE__, "Sss", "mod_", list[i].name, "plugin init failed");
            plugin_free(p);
            return -1;
        }
        plugins_register(srv, p);
    }
    return 0;
}

int plugins_load(server *srv) {
    return plugins_load_list(srv, builtin_modules, sizeof(builtin_modules) / sizeof(builtin_modules[0]) - 1);
}

handler_result plugins_call_init(server *srv) {
    plugin_list *table = static_cast<plugin_list *>(calloc(PLUGIN_FUNC_SIZEOF, sizeof(plugin_list)));
    if (table == nullptr) abort();
    srv->plugin_slots = table;

    size_t nmodules = srv->plugins.used;
    for (size_t i = 0; i < nmodules; ++i) {
        plugin *p = module_at(srv, i);

        for (int id = PLUGIN_FUNC_HANDLE_URI_CLEAN; id < PLUGIN_FUNC_SIZEOF; ++id) {
            if (!module_has_hook(p, id)) continue;
            if (table[id] == nullptr) {
                // Room for every module plus the terminating NULL.
                table[id] = static_cast<plugin **>(calloc(nmodules + 1, sizeof(plugin *)));
                if (table[id] == nullptr) abort();
            }
            plugin **list = table[id];
            size_t k = 0;
            while (list[k] != nullptr) ++k;
            list[k] = p;
        }

        if (p->init != nullptr) {
            void *data = p->init();
            if (data == nullptr) {
                log_error_write(srv, __FILE__, __LINE__, "sb", "plugin-init failed for module", p->name);
                return HANDLER_ERROR;
            }
            int id = static_cast<int>(i) + 1;
            memcpy(data, &id, sizeof(id));
            p->data = data;

            if (p->version != PLUGIN_VERSION) {
                log_error_write(srv, __FILE__, __LINE__, "sb", "plugin-version doesn't match twkhttpd-version for",
                                p->name);
                return HANDLER_ERROR;
            }
        }
    }
    return HANDLER_GO_ON;
}

void plugins_free(server *srv) {
    plugins_call_cleanup(srv);

    for (size_t i = 0; i < srv->plugins.used; ++i) plugin_free(module_at(srv, i));

    plugin_list *table = slot_table(srv);
    if (table != nullptr) {
        for (int id = 0; id < PLUGIN_FUNC_SIZEOF; ++id) free(table[id]);
        free(table);
        srv->plugin_slots = nullptr;
    }

    free(srv->plugins.ptr);
    srv->plugins.ptr = nullptr;
    srv->plugins.used = 0;
    srv->plugins.size = 0;
}

#define PLUGIN_CALL_CONNECTION(hook, id)                                                                   \
    handler_result plugins_call_##hook(server *srv, connection *con) {                                     \
        return dispatch(srv, id, #id, false, [&](plugin *p) { return p->hook(srv, con, p->data); });       \
    }

PLUGIN_CALL_CONNECTION(handle_uri_clean, PLUGIN_FUNC_HANDLE_URI_CLEAN)
PLUGIN_CALL_CONNECTION(handle_uri_raw, PLUGIN_FUNC_HANDLE_URI_RAW)
PLUGIN_CALL_CONNECTION(handle_request_header, PLUGIN_FUNC_HANDLE_REQUEST_HEADER)
PLUGIN_CALL_CONNECTION(handle_request_done, PLUGIN_FUNC_HANDLE_REQUEST_DONE)
PLUGIN_CALL_CONNECTION(handle_connection_close, PLUGIN_FUNC_HANDLE_CONNECTION_CLOSE)
PLUGIN_CALL_CONNECTION(handle_subrequest, PLUGIN_FUNC_HANDLE_SUBREQUEST)
PLUGIN_CALL_CONNECTION(handle_subrequest_start, PLUGIN_FUNC_HANDLE_SUBREQUEST_START)
PLUGIN_CALL_CONNECTION(handle_docroot, PLUGIN_FUNC_HANDLE_DOCROOT)
PLUGIN_CALL_CONNECTION(handle_physical, PLUGIN_FUNC_HANDLE_PHYSICAL)
PLUGIN_CALL_CONNECTION(connection_reset, PLUGIN_FUNC_CONNECTION_RESET)

#undef PLUGIN_CALL_CONNECTION

handler_result plugins_call_handle_read_post(server *srv, connection *con, const char *bytes, size_t len) {
    return dispatch(srv, PLUGIN_FUNC_HANDLE_READ_POST, "PLUGIN_FUNC_HANDLE_READ_POST", false,
                    [&](plugin *p) { return p->handle_read_post(srv, con, p->data, bytes, len); });
}

#define PLUGIN_CALL_SERVER(hook, id)                                                                       \
    handler_result plugins_call_##hook(server *srv) {                                                      \
        return dispatch(srv, id, #id, true, [&](plugin *p) { return p->hook(srv, p->data); });             \
    }

PLUGIN_CALL_SERVER(handle_trigger, PLUGIN_FUNC_HANDLE_TRIGGER)
PLUGIN_CALL_SERVER(handle_sighup, PLUGIN_FUNC_HANDLE_SIGHUP)
PLUGIN_CALL_SERVER(cleanup, PLUGIN_FUNC_CLEANUP)
PLUGIN_CALL_SERVER(set_defaults, PLUGIN_FUNC_SET_DEFAULTS)

#undef PLUGIN_CALL_SERVER
