#pragma once
// The request modules and their fixed registration order: accesslog,
// rewrite, alias, percent, auth, indexfile, postfile, dirlisting,
// staticfile, webdav. A module not built yet simply has no row.

#include <cstddef>
#include <sys/types.h>

#include "webserver/buffer.h"
#include "webserver/plugin.h"

int mod_accesslog_plugin_init(plugin *p);
int mod_rewrite_plugin_init(plugin *p);
int mod_alias_plugin_init(plugin *p);
int mod_percent_plugin_init(plugin *p);
int mod_auth_plugin_init(plugin *p);
int mod_indexfile_plugin_init(plugin *p);
int mod_postfile_plugin_init(plugin *p);
int mod_dirlisting_plugin_init(plugin *p);
int mod_staticfile_plugin_init(plugin *p);
int mod_webdav_plugin_init(plugin *p);

// Maps a URI path through the aliases that apply to the connection, as the
// alias module maps a request: 1 with basedir and path set, 0 when no alias
// applies, -1 when the mapped path would leave the alias target.
int mod_alias_map_path(server *srv, connection *con, const char *uri, size_t uri_len, buffer *basedir, buffer *path);

// The modules in load order, for httpd_set_extra_modules.
extern const plugin_registration webserver_modules[];
extern const size_t webserver_module_count;

// The directory page's size text ("1.5K"); buf holds 32 bytes. Its length.
int http_list_directory_sizefmt(char *buf, off_t size);

// True when the buffer holds no text: NULL, never set, or set to "".
inline bool buffer_string_is_empty(const buffer *b) { return b == nullptr || b->used <= 1; }
