#pragma once
// What every request module does the same way with its per-context settings:
// one record per entry of the server's config_context (index 0 the global
// one), kept in a calloc'd table in the module's plugin data. Each module
// keeps its own key table, record, patch function and hooks.

#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "webserver/array.h"
#include "webserver/base.h"
#include "webserver/plugin.h"

// Gives the plugin data a zeroed table with one slot per config context
// (at least one slot, so the table is never a null pointer). The count.
template <class Data>
size_t config_storage_alloc(server *srv, Data *p) {
    size_t n = srv->config_context->used;
    using record = std::remove_pointer_t<std::remove_pointer_t<decltype(p->config_storage)>>;
    p->config_storage = static_cast<record **>(calloc(n ? n : 1, sizeof(record *)));
    p->nconfig = n;
    return n;
}

// The settings written in config context i.
inline data_config *config_context_at(server *srv, size_t i) {
    return static_cast<data_config *>(srv->config_context->data[i]);
}

// For modules whose records and plugin data are calloc'd: release(record)
// gives back what one record holds, then the records, the table and the data
// are freed.
template <class Data, class Release>
handler_result plugin_data_free(Data *p, Release release) {
    if (p == nullptr) return HANDLER_GO_ON;
    for (size_t i = 0; i < p->nconfig; i++) {
        if (p->config_storage[i] == nullptr) continue;
        release(p->config_storage[i]);
        free(p->config_storage[i]);
    }
    free(p->config_storage);
    free(p);
    return HANDLER_GO_ON;
}
