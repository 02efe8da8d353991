// The registry of running uploads. One mutex; the table holds at most one
// entry per live connection, so a linear scan is enough.

#include "webserver/modules/upload_registry.h"

#include <mutex>
#include <string>
#include <vector>

#include "webserver/base.h"

namespace {

struct upload_entry {
    const connection *con;
    std::string path;
    size_t content_length;
};

std::mutex registry_lock;
std::vector<upload_entry> registry; // under registry_lock

} // namespace

void upload_registry_set(const connection *con, std::string_view target_path, size_t content_length) {
    std::lock_guard<std::mutex> g(registry_lock);
    for (upload_entry &e : registry) {
        if (e.con != con) continue;
        e.path.assign(target_path);
        e.content_length = content_length;
        return;
    }
    registry.push_back({con, std::string(target_path), content_length});
}

void upload_registry_clear(const connection *con) {
    std::lock_guard<std::mutex> g(registry_lock);
    for (size_t i = 0; i < registry.size(); i++) {
        if (registry[i].con != con) continue;
        registry[i] = std::move(registry.back());
        registry.pop_back();
        return;
    }
}

int upload_registry_percent(const connection *self, std::string_view path) {
    std::lock_guard<std::mutex> g(registry_lock);
    for (const upload_entry &e : registry) {
        if (e.con == self || e.path != path) continue;
        // The entry is removed before its connection is reset or freed, so
        // the record is alive while the lock is held.
        if (e.content_length == 0) return 100;
        off_t written = e.con->upload_bytes_written.load(std::memory_order_relaxed);
        if (written < 0) written = 0;
        if ((size_t)written >= e.content_length) return 100;
        unsigned long long pct = (unsigned long long)written * 100ULL / e.content_length;
        return pct > 100 ? 100 : (int)pct;
    }
    return -1;
}
