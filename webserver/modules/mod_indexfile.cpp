// Index files: the sixth module, in handle_subrequest_start. A request for a
// folder becomes a request for its first existing index file.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/log.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/modules_util.h"
#include "webserver/stat_cache.h"

namespace {

// Maps folder requests to index files by probing the configured names in order. Setup builds one
// name list per config context. For each request whose URI path ends in a slash, the subrequest
// hook picks the list that applies to the connection and tests each candidate through the stat
// cache. A hit rewrites both the URI path and the physical path and lets processing go on, while
// an error other than a missing file ends the request with a status code.
const char INDEXFILE_NAMES[] = "index-file.names";
const char SERVER_INDEXFILES[] = "server.indexfiles";

struct plugin_config {
    array *indexfiles;
};

struct plugin_data {
    int id;
    plugin_config **config_storage;
    size_t nconfig;
};

void *mod_indexfile_init(void) { return calloc(1, sizeof(plugin_data)); }

handler_result mod_indexfile_free(server *srv, void *p_d) {
    (void)srv;
    return plugin_data_free(static_cast<plugin_data *>(p_d),
                            [](plugin_config *s) { array_free(s->indexfiles); });
}

handler_result mod_indexfile_set_defaults(server *srv, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    size_t n = config_storage_alloc(srv, p);
    for (size_t i = 0; i < n; i++) {
        plugin_config *s = static_cast<plugin_config *>(calloc(1, sizeof(plugin_config)));
        // Both config keys below fill this one array, so either spelling gives the same list.
        s->indexfiles = array_init();
        // Stored before the values are read, so the block stays reachable from the plugin data if
        // the insert fails and the function returns early.
        p->config_storage[i] = s;
        config_key_entry cv[] = {
            {INDEXFILE_NAMES, s->indexfiles, T_CONFIG_ARRAY, T_CONFIG_SCOPE_CONNECTION},
            {SERVER_INDEXFILES, s->indexfiles, T_CONFIG_ARRAY, T_CONFIG_SCOPE_CONNECTION},
            {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
        };
        data_config *dc = config_context_at(srv, i);
        if (config_insert_values_global(srv, dc->value, cv) != 0) return HANDLER_ERROR;
    }
    return HANDLER_GO_ON;
}

// Starts from context 0 and lets each later matching context replace the list, so the last match
// wins and lists are not merged. The copy is shallow: out borrows the array from config_storage
// and must not free it.
int mod_indexfile_patch_connection(server *srv, connection *con, const plugin_data *p, plugin_config *out) {
    *out = *p->config_storage[0];
    for (size_t i = 1; i < p->nconfig && i < srv->config_context->used; i++) {
        data_config *dc = config_context_at(srv, i);
        if (!config_check_cond(srv, con, dc)) continue;
        for (size_t j = 0; j < dc->value->used; j++) {
            const buffer *key = dc->value->data[j]->key;
            // Requires the key to be present, because a matching context without it holds an empty
            // array that would otherwise hide the inherited list.
            if (buffer_is_equal_string(key, CONST_STR_LEN(INDEXFILE_NAMES)) ||
                buffer_is_equal_string(key, CONST_STR_LEN(SERVER_INDEXFILES)))
                out->indexfiles = p->config_storage[i]->indexfiles;
        }
    }
    return 0;
}

// The used count includes the terminating NUL, so the last character sits at used - 2. For "/a/"
// used is 4 and ptr[2] is the slash.
bool ends_in_slash(const buffer *b) { return b->used > 1 && b->ptr[b->used - 2] == '/'; }

handler_result mod_indexfile_subrequest(server *srv, connection *con, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    if (con->uri.path->used == 0 || !ends_in_slash(con->uri.path)) return HANDLER_GO_ON;
    if (buffer_string_is_empty(con->physical.path)) return HANDLER_GO_ON;

    plugin_config conf;
    mod_indexfile_patch_connection(srv, con, p, &conf);
    if (con->conf.log_request_handling) {
        log_error_write(srv, __FILE__, __LINE__, "s", "-- handling the request as Indexfile");
        log_error_write(srv, __FILE__, __LINE__, "sb", "URI          :", con->uri.path);
    }

    buffer *candidate = buffer_init();
    handler_result result = HANDLER_GO_ON;
    for (size_t k = 0; k < conf.indexfiles->used; k++) {
        const buffer *name = static_cast<const data_string *>(conf.indexfiles->data[k])->value;
        if (buffer_string_is_empty(name)) continue;
        // A name with a leading slash is looked up under the document root instead of the
        // requested folder.
        if (name->ptr[0] == '/') {
            buffer_copy_string_buffer(candidate, con->physical.doc_root);
            // Drops the root's trailing slash, since the name brings its own. "/srv/www/" has used
            // 10, which becomes 9, and the NUL lands on index 8.
            if (ends_in_slash(candidate)) candidate->ptr[--candidate->used - 1] = '\0';
        } else {
            buffer_copy_string_buffer(candidate, con->physical.path);
        }
        buffer_append_string_buffer(candidate, name);

        stat_cache_held sce(srv);
        // Paths change only on a hit, so if no name matches, the request goes on with its folder
        // paths intact.
        if (sce.get(con, candidate) == HANDLER_GO_ON) {
            buffer_append_string_buffer(con->uri.path, name);
            buffer_copy_string_buffer(con->physical.path, candidate);
            break;
        }
        // Saved at once, because later calls such as logging may overwrite errno.
        int err = errno;
        // Only a missing file or path component moves on to the next name; any other error stops
        // the search.
        if (err == ENOENT || err == ENOTDIR) continue;
        if (err == EACCES) {
            con->http_status_code = 403;
        } else {
            con->http_status_code = 500;
            log_error_write(srv, __FILE__, __LINE__, "sssbsb", "file not found ... or so: ", strerror(err),
                            "", con->uri.path, "->", con->physical.path);
        }
        // Cleared after the log call above, which still prints the old path.
        buffer_reset(con->physical.path);
        result = HANDLER_FINISHED;
        break;
    }
    buffer_free(candidate);
    return result;
}

} // namespace

int mod_indexfile_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("indexfile");
    p->init = mod_indexfile_init;
    p->set_defaults = mod_indexfile_set_defaults;
    p->cleanup = mod_indexfile_free;
    p->handle_subrequest_start = mod_indexfile_subrequest;
    p->data = nullptr;
    return 0;
}
