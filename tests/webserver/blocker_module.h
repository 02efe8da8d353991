// A request module for tests: a handler for /block that does not return
// until the test lets it, so that a connection thread can be held in a run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "webserver/base.h"
#include "webserver/chunk.h"
#include "webserver/plugin.h"
#include "webserver/response.h"

namespace httpd_test {

inline std::atomic<bool> block_entered{false};
inline std::atomic<bool> block_released{false};

inline void *blocker_init(void) { return calloc(1, sizeof(plugin_data)); }
inline handler_result blocker_cleanup(server *, void *p_d) {
    free(p_d);
    return HANDLER_GO_ON;
}
inline handler_result blocker_uri_clean(server *srv, connection *con, void *) {
    if (!buffer_is_equal_string(con->uri.path, CONST_STR_LEN("/block"))) return HANDLER_GO_ON;
    block_entered = true;
    while (!block_released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    buffer *b = chunkqueue_get_append_buffer(con->write_queue);
    buffer_copy_string_len(b, CONST_STR_LEN("released\n"));
    response_header_overwrite(srv, con, CONST_STR_LEN("Content-Type"), CONST_STR_LEN("text/plain"));
    con->http_status_code = 200;
    con->content_finished = 1;
    return HANDLER_FINISHED;
}
inline int blocker_plugin_init(plugin *p) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string("blocker");
    p->init = blocker_init;
    p->cleanup = blocker_cleanup;
    p->handle_uri_clean = blocker_uri_clean;
    return 0;
}

} // namespace httpd_test
