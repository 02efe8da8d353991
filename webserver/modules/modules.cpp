/*
 * Ties each request module's name to its init function in one constant table.
 */
#include "webserver/modules/modules.h"

const plugin_registration webserver_modules[] = {
    {"accesslog", mod_accesslog_plugin_init},
    {"rewrite", mod_rewrite_plugin_init},
    {"alias", mod_alias_plugin_init},
    {"percent", mod_percent_plugin_init},
    {"auth", mod_auth_plugin_init},
    {"indexfile", mod_indexfile_plugin_init},
    {"postfile", mod_postfile_plugin_init},
    {"dirlisting", mod_dirlisting_plugin_init},
    {"staticfile", mod_staticfile_plugin_init},
    {"webdav", mod_webdav_plugin_init},
};
// Counted here, where the array's size is known; the header's extern declarations give both consts
// external linkage.
const size_t webserver_module_count = sizeof(webserver_modules) / sizeof(webserver_modules[0]);
