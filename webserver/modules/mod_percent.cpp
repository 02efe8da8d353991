// Upload progress: the fourth module, in handle_uri_clean. A request for
// "<file>.progb" is answered with the percentage of the running upload of
// <file> in the same folder, as a bare decimal number; 100 when there is no
// such upload, which stops the directory page's poller.

#include <cstdlib>
#include <string>
#include <string_view>

#include "webserver/base.h"
#include "webserver/chunk.h"
#include "webserver/modules/modules.h"
#include "webserver/modules/upload_registry.h"

namespace {

struct plugin_data {
    int id;
};

void *mod_percent_init(void) { return calloc(1, sizeof(plugin_data)); }

handler_result mod_percent_free(server *srv, void *p_d) {
    (void)srv;
    free(p_d);
    return HANDLER_GO_ON;
}

handler_result mod_percent_set_defaults(server *srv, void *p_d) {
    (void)srv;
    (void)p_d;
    return HANDLER_GO_ON;
}

handler_result mod_percent_uri_handler(server *srv, connection *con, void *p_d) {
    (void)srv;
    (void)p_d;
    if (buffer_string_is_empty(con->uri.path)) return HANDLER_GO_ON;
    std::string path(con->uri.path->ptr, con->uri.path->used - 1);

    // A poll built from a whole Windows path: the folder, then the name
    // after the last backslash.
    size_t bs = path.rfind('\\');
    if (bs != std::string::npos) {
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        path = folder + path.substr(bs + 1);
    }
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || std::string_view(path).substr(dot + 1) != "progb") return HANDLER_GO_ON;
    path.resize(dot);
    buffer_copy_string_len(con->scratch_buf, path.data(), path.size());

    int pct = upload_registry_percent(con, path);
    if (pct < 0) pct = 100;
    buffer *b = chunkqueue_get_append_buffer(con->write_queue);
    buffer_copy_string(b, std::to_string(pct).c_str());
    con->content_finished = 1;
    return HANDLER_FINISHED;
}

} // namespace

int mod_percent_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("percent");
    p->init = mod_percent_init;
    p->set_defaults = mod_percent_set_defaults;
    p->cleanup = mod_percent_free;
    p->handle_uri_clean = mod_percent_uri_handler;
    p->data = nullptr;
    return 0;
}
