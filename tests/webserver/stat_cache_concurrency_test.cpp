#include "webserver/stat_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/webserver/services_fixture.h"
#include "webserver/array.h"
#include "webserver/base.h"
#include "webserver/etag.h"

namespace {

// Connection threads look paths up while the main loop's cleanup runs; every
// thread must always see the entry of the path it asked for.
TEST(StatCacheConcurrency, LookupsAndCleanupShareTheCache) {
    TestServer ts;
    ts.log_to_file();
    ts.srv->stat_cache = stat_cache_init();
    ts.srv->srvconf.stat_cache_engine = STAT_CACHE_ENGINE_SIMPLE;

    constexpr int kFiles = 12;
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(ts.dir.file("f" + std::to_string(i) + ".txt"));
        write_file(files.back(), std::string(i + 1, 'x'));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&, t] {
            connection con{};
            con.conf.follow_symlink = static_cast<unsigned short>(t % 2);
            con.etag_flags = ETAG_USE_INODE | ETAG_USE_MTIME | ETAG_USE_SIZE;
            buffer *path = buffer_init();
            // The previous round's entry is held across this round's lookup
            // (and whatever the cleaner and the clock do meanwhile).
            stat_cache_entry *held = nullptr;
            int held_index = 0;
            for (int round = 0; round < 300; ++round) {
                int i = (round + t) % kFiles;
                buffer_copy_string(path, files[i].c_str());
                stat_cache_entry *sce = nullptr;
                if (stat_cache_get_entry(ts.srv, &con, path, &sce) != HANDLER_GO_ON ||
                    sce->st.st_size != i + 1 || files[i] != sce->name->ptr) {
                    ++wrong;
                }
                if (held != nullptr &&
                    (held->st.st_size != held_index + 1 || files[held_index] != held->name->ptr)) {
                    ++wrong;
                }
                stat_cache_release_entry(ts.srv, held);
                held = sce;
                held_index = i;
            }
            stat_cache_release_entry(ts.srv, held);
            buffer_free(path);
        });
    }
    std::thread cleaner([&] {
        while (!stop) stat_cache_trigger_cleanup(ts.srv);
    });
    // The main loop's clock: entries keep being refilled, and held ones replaced.
    std::thread clock([&] {
        while (!stop) {
            ts.srv->cur_ts += 1;
            std::this_thread::yield();
        }
    });
    for (std::thread &w : workers) w.join();
    stop = true;
    cleaner.join();
    clock.join();

    EXPECT_EQ(wrong.load(), 0);
    stat_cache_free(ts.srv->stat_cache);
}

} // namespace
