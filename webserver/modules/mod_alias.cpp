// Alias: the third module, in handle_physical. Maps a URL prefix to another
// folder.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "webserver/base.h"
#include "webserver/configfile.h"
#include "webserver/log.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/modules_util.h"

namespace {

// Redirects a request whose URL begins with a configured prefix into that prefix's target folder.
// At startup one plugin_config is filled per configuration context, and prefixes that could never
// match stop the server. For a request, the settings that hold are picked first; then alias_map
// joins, simplifies and checks the path. Its result of 1, 0 or -1 becomes a new physical path, no
// change or a 403. The same mapping is open to callers that bring a path of their own.
const char ALIAS_URL[] = "alias.url";

struct plugin_config {
    array *alias;
};

struct plugin_data {
    int id;
    plugin_config **config_storage;
    size_t nconfig;
};

void *mod_alias_init(void) { return calloc(1, sizeof(plugin_data)); }

handler_result mod_alias_free(server *srv, void *p_d) {
    (void)srv;
    return plugin_data_free(static_cast<plugin_data *>(p_d),
                            [](plugin_config *s) { array_free(s->alias); });
}

handler_result mod_alias_set_defaults(server *srv, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    size_t n = config_storage_alloc(srv, p);
    for (size_t i = 0; i < n; i++) {
        plugin_config *s = static_cast<plugin_config *>(calloc(1, sizeof(plugin_config)));
        s->alias = array_init();
        // Stored before the configuration is read, so that the array stays reachable from the
        // plugin data after an error return.
        p->config_storage[i] = s;
        config_key_entry cv[] = {
            {ALIAS_URL, s->alias, T_CONFIG_ARRAY, T_CONFIG_SCOPE_CONNECTION},
            {nullptr, nullptr, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET},
        };
        data_config *dc = config_context_at(srv, i);
        if (config_insert_values_global(srv, dc->value, cv) != 0) return HANDLER_ERROR;

        // A prefix that begins with an earlier one is shadowed by it for good.
        for (size_t j = 0; j < s->alias->used; j++) {
            const buffer *later = s->alias->data[j]->key;
            for (size_t k = 0; k < j; k++) {
                const buffer *earlier = s->alias->data[k]->key;
                // used counts the closing NUL, so used - 1 is the text length. With "/doc/" listed
                // before "/doc/img/" the first five characters agree and startup fails; the
                // reverse order is accepted, because the longer prefix is then tried first.
                if (earlier->used == 0 || later->used < earlier->used) continue;
                if (strncmp(later->ptr, earlier->ptr, earlier->used - 1) == 0) {
                    fprintf(stderr, "url.alias: `%s' will never match as `%s' matched first\n", later->ptr,
                            earlier->ptr);
                    return HANDLER_ERROR;
                }
            }
        }
    }
    return HANDLER_GO_ON;
}

int mod_alias_patch_connection(server *srv, connection *con, const plugin_data *p, plugin_config *out) {
    *out = *p->config_storage[0];
    for (size_t i = 1; i < p->nconfig && i < srv->config_context->used; i++) {
        data_config *dc = config_context_at(srv, i);
        if (!config_check_cond(srv, con, dc)) continue;
        for (size_t j = 0; j < dc->value->used; j++)
            if (buffer_is_equal_string(dc->value->data[j]->key, CONST_STR_LEN(ALIAS_URL)))
                out->alias = p->config_storage[i]->alias;
    }
    return 0;
}

// Maps uri through the first alias of conf whose prefix begins it: 1 with
// basedir and path set, 0 when none does, -1 when the mapped path would
// leave the alias target.
int alias_map(const connection *con, const plugin_config &conf, const char *uri, size_t uri_len, buffer *basedir,
              buffer *path) {
    for (size_t k = 0; k < conf.alias->used; k++) {
        const data_string *ds = static_cast<const data_string *>(conf.alias->data[k]);
        size_t alias_len = ds->key->used ? ds->key->used - 1 : 0;
        // The length test also keeps the comparison inside uri, which need not end in NUL.
        if (alias_len == 0 || alias_len > uri_len) continue;
        int differ = con->conf.force_lowercase_filenames ? strncasecmp(uri, ds->key->ptr, alias_len)
                                                         : strncmp(uri, ds->key->ptr, alias_len);
        if (differ) continue;

        buffer *joined = buffer_init();
        buffer_copy_string_buffer(joined, ds->value);
        // No slash is added at the joint: "/doc/" => "/srv/doc/" turns "/doc/a.html" into
        // "/srv/doc/a.html", while the target "/srv/doc" would give "/srv/doca.html", which the
        // check below refuses.
        buffer_append_string_len(joined, uri + alias_len, uri_len - alias_len);
        // Simplified again so that no "..", however it got here, leaves the
        // target folder.
        buffer *simple = buffer_init();
        buffer_path_simplify(simple, joined);
        buffer *target = buffer_init();
        buffer_path_simplify(target, ds->value);
        size_t tlen = target->used - 1;
        if (tlen > 1 && target->ptr[tlen - 1] == '/') tlen--;
        // The character after the target must end the path or be a slash, otherwise "/srv/docs/x"
        // would pass as lying in "/srv/doc". For the target "/" (tlen 1) the slash is already part
        // of what was compared.
        bool inside = simple->used - 1 >= tlen && strncmp(simple->ptr, target->ptr, tlen) == 0 &&
                      (tlen == 1 || simple->ptr[tlen] == '\0' || simple->ptr[tlen] == '/');
        if (inside) {
            // Keep a closing slash the join had: it marks a folder request.
            if (joined->used > 1 && joined->ptr[joined->used - 2] == '/' && simple->ptr[simple->used - 2] != '/')
                buffer_append_string_len(simple, CONST_STR_LEN("/"));
            buffer_copy_string_buffer(basedir, ds->value);
            buffer_copy_string_buffer(path, simple);
        }
        buffer_free(joined);
        buffer_free(simple);
        buffer_free(target);
        // The first matching prefix decides; on -1 basedir and path keep their old contents.
        return inside ? 1 : -1;
    }
    return 0;
}

handler_result mod_alias_physical_handler(server *srv, connection *con, void *p_d) {
    plugin_data *p = static_cast<plugin_data *>(p_d);
    if (buffer_string_is_empty(con->physical.path)) return HANDLER_GO_ON;
    plugin_config conf;
    mod_alias_patch_connection(srv, con, p, &conf);

    // The part after the base folder, from the base folder's closing slash on.
    size_t base = con->physical.basedir->used ? con->physical.basedir->used - 1 : 0;
    // The slash has to stay in uri for the prefixes to match: basedir "/srv/www/" gives base 9,
    // then 8, and "/srv/www/doc/a.html" yields "/doc/a.html".
    if (base > 0 && con->physical.basedir->ptr[base - 1] == '/') base--;
    if (base > con->physical.path->used - 1) return HANDLER_GO_ON;
    std::string uri(con->physical.path->ptr + base, con->physical.path->used - 1 - base);
    if (alias_map(con, conf, uri.data(), uri.size(), con->physical.basedir, con->physical.path) < 0) {
        con->http_status_code = 403;
        buffer_reset(con->physical.path);
        return HANDLER_FINISHED;
    }
    return HANDLER_GO_ON;
}

int alias_map_path(server *srv, connection *con, const char *uri, size_t uri_len, buffer *basedir, buffer *path) {
    // Finds the module by its handler's address, so the caller needs no plugin_data; when it is
    // not loaded, the result is 0, as for no alias.
    for (size_t i = 0; i < srv->plugins.used; i++) {
        plugin *pl = srv->plugins.ptr[i];
        if (pl->handle_physical != mod_alias_physical_handler || pl->data == nullptr) continue;
        plugin_config conf;
        mod_alias_patch_connection(srv, con, static_cast<plugin_data *>(pl->data), &conf);
        return alias_map(con, conf, uri, uri_len, basedir, path);
    }
    return 0;
}

} // namespace

int mod_alias_map_path(server *srv, connection *con, const char *uri, size_t uri_len, buffer *basedir, buffer *path) {
    return alias_map_path(srv, con, uri, uri_len, basedir, path);
}

int mod_alias_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("alias");
    p->init = mod_alias_init;
    p->set_defaults = mod_alias_set_defaults;
    p->cleanup = mod_alias_free;
    p->handle_physical = mod_alias_physical_handler;
    p->data = nullptr;
    return 0;
}
