/*
 * Checks how the plugin layer loads modules, initialises them, dispatches hooks to them and frees
 * them, using three tiny modules that log each hook call. A test picks registration functions,
 * passes them through plugins_load_list and usually plugins_call_init, then calls a dispatcher and
 * compares its result with the recorded calls. The modules and the tests communicate through
 * file-level globals, so the fixture resets these before each test. Hooks are reachable only after
 * plugins_call_init has run, and teardown releases whatever is still loaded.
 */
#include "webserver/plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/webserver/services_fixture.h"
#include "webserver/base.h"
#include "webserver/buffer.h"

namespace {

// Small modules driven through the same registration path as the real ones.
// Module M answers every hook with answer[M] and records each call.

const char *const kNames[] = {"alpha", "beta", "gamma"};
// Entries look like "alpha:uri_clean" and are kept in call order, so one vector comparison checks
// both which modules ran and in what sequence.
std::vector<std::string> calls;
// Plain int rather than handler_result, so that a test can make a module return a value such as 7
// that dispatch does not recognise.
int answer[3];
std::string post_seen[3];

// id has to stay the first member, because the framework writes the module id into the first int
// of whatever init returns.
struct test_data {
    int id;    // written by the framework
    int magic; // must survive the id being written
};

std::string tag(int m, const char *hook) { return std::string(kNames[m]) + ":" + hook; }

// The id starts at -1, which no load position + 1 can equal, so an id that was never written shows
// up in the test. magic differs per module: 0xAB00, 0xAB01 and 0xAB02.
template <int M>
void *test_init() {
    calls.push_back(tag(M, "init"));
    test_data *d = static_cast<test_data *>(calloc(1, sizeof(test_data)));
    d->id = -1;
    d->magic = 0xAB00 + M;
    return d;
}

// Releases the record that test_init allocated with calloc. Unlike the other hooks it ignores
// answer[M] and lets cleanup go on to the next module.
template <int M>
handler_result test_cleanup(server *, void *d) {
    calls.push_back(tag(M, "cleanup"));
    free(d);
    return HANDLER_GO_ON;
}

template <int M>
handler_result test_trigger(server *, void *) {
    calls.push_back(tag(M, "trigger"));
    return static_cast<handler_result>(answer[M]);
}

template <int M>
handler_result test_uri_clean(server *, connection *, void *) {
    calls.push_back(tag(M, "uri_clean"));
    return static_cast<handler_result>(answer[M]);
}

template <int M>
handler_result test_physical(server *, connection *, void *) {
    calls.push_back(tag(M, "physical"));
    return static_cast<handler_result>(answer[M]);
}

template <int M>
handler_result test_read_post(server *, connection *, void *, const char *bytes, size_t len) {
    calls.push_back(tag(M, "read_post"));
    // Copies by length, not up to a NUL, so embedded zero bytes are kept for the comparison.
    post_seen[M].assign(bytes, len);
    return static_cast<handler_result>(answer[M]);
}

void set_name(plugin *p, int m) {
    p->version = PLUGIN_VERSION;
    p->name = buffer_init_string(kNames[m]);
}

// Fills init, cleanup, trigger, uri_clean and read_post.
template <int M>
int reg_full(plugin *p) {
    set_name(p, M);
    p->init = test_init<M>;
    p->cleanup = test_cleanup<M>;
    p->handle_trigger = test_trigger<M>;
    p->handle_uri_clean = test_uri_clean<M>;
    p->handle_read_post = test_read_post<M>;
    return 0;
}

// Only handle_physical, no init: no data, no version check.
template <int M>
int reg_physical_only(plugin *p) {
    p->name = buffer_init_string(kNames[M]);
    p->handle_physical = test_physical<M>;
    return 0;
}

// The non-zero result is what makes the loader refuse the module; the name is already set by then.
int reg_fails(plugin *p) {
    set_name(p, 1);
    return -1;
}

// A null result from init counts as failure, which makes plugins_call_init return HANDLER_ERROR.
void *init_returns_null() { return nullptr; }
int reg_init_fails(plugin *p) {
    set_name(p, 1);
    p->init = init_returns_null;
    return 0;
}

// The version is overwritten after reg_full, since reg_full stores PLUGIN_VERSION through
// set_name. The init hook that reg_full fills in matters too: a module without one skips the
// version check.
int reg_wrong_version(plugin *p) {
    reg_full<1>(p);
    p->version = 0x10412;
    return 0;
}

class Plugins : public ::testing::Test {
protected:
    TestServer ts;
    connection con{};

    void SetUp() override {
        calls.clear();
        for (int m = 0; m < 3; ++m) {
            answer[m] = HANDLER_GO_ON;
            post_seen[m].clear();
        }
        // Makes local time UTC for the whole process; tzset applies the new value at once.
        setenv("TZ", "UTC", 1);
        tzset();
        ts.log_to_file();
    }
    // Also runs after tests that have already called plugins_free, so freeing an emptied server
    // has to be harmless.
    void TearDown() override { plugins_free(ts.srv); }

    // Clears the record at the end so that the init entries do not appear in what a test expects
    // from its own dispatches.
    void load(std::vector<plugin_registration> list) {
        ASSERT_EQ(plugins_load_list(ts.srv, list.data(), list.size()), 0);
        ASSERT_EQ(plugins_call_init(ts.srv), HANDLER_GO_ON);
        calls.clear();
    }

    // plugin_slots is untyped here and holds one entry per hook id. An entry is either null or a
    // list of plugin pointers closed by a null pointer.
    plugin **slot(int id) { return static_cast<plugin **>(static_cast<plugin ***>(ts.srv->plugin_slots)[id]); }
};

// List position, template argument and index into kNames agree, so answer[1] steers beta, the
// second module called.
const std::vector<plugin_registration> kThreeFull = {
    {"alpha", reg_full<0>}, {"beta", reg_full<1>}, {"gamma", reg_full<2>}};

struct DispatchRow {
    int first_answer;
    handler_result expected;
    std::vector<std::string> expected_calls;
    const char *why;
};

TEST_F(Plugins, FirstAnswerOtherThanGoOnStopsTheList) {
    const std::vector<std::string> all = {"alpha:uri_clean", "beta:uri_clean", "gamma:uri_clean"};
    const std::vector<std::string> first = {"alpha:uri_clean"};
    const DispatchRow rows[] = {
        {HANDLER_GO_ON, HANDLER_GO_ON, all, "GO_ON goes on to the next module"},
        {HANDLER_FINISHED, HANDLER_FINISHED, first, "FINISHED stops"},
        {HANDLER_COMEBACK, HANDLER_COMEBACK, first, "COMEBACK stops"},
        {HANDLER_WAIT_FOR_EVENT, HANDLER_WAIT_FOR_EVENT, first, "WAIT_FOR_EVENT stops"},
        {HANDLER_ERROR, HANDLER_ERROR, first, "ERROR stops"},
        {HANDLER_WAIT_FOR_FD, HANDLER_WAIT_FOR_FD, first, "WAIT_FOR_FD stops"},
        {7, HANDLER_ERROR, first, "an unknown answer is an error"},
        {0, HANDLER_ERROR, first, "so is HANDLER_UNSET"},
    };
    // One load serves all rows: only alpha's answer changes, while beta and gamma keep the
    // HANDLER_GO_ON set by the fixture.
    load(kThreeFull);
    for (const DispatchRow &row : rows) {
        calls.clear();
        answer[0] = row.first_answer;
        EXPECT_EQ(plugins_call_handle_uri_clean(ts.srv, &con), row.expected) << row.why;
        EXPECT_EQ(calls, row.expected_calls) << row.why;
    }
}

TEST_F(Plugins, LaterModuleStopsOnlyItselfAndTheRest) {
    load(kThreeFull);
    answer[1] = HANDLER_FINISHED;
    EXPECT_EQ(plugins_call_handle_uri_clean(ts.srv, &con), HANDLER_FINISHED);
    EXPECT_EQ(calls, (std::vector<std::string>{"alpha:uri_clean", "beta:uri_clean"}));
}

TEST_F(Plugins, UnknownAnswerIsLoggedWithHookAndModuleNames) {
    load(kThreeFull);
    answer[0] = 7;
    EXPECT_EQ(plugins_call_handle_uri_clean(ts.srv, &con), HANDLER_ERROR);
    // With alpha back on HANDLER_GO_ON, the trigger dispatch passes it and meets the 7 at beta, so
    // the second message must name a different module from the first.
    answer[1] = 7;
    answer[0] = HANDLER_GO_ON;
    EXPECT_EQ(plugins_call_handle_trigger(ts.srv), HANDLER_ERROR);

    std::string log = ts.log_text();
    EXPECT_NE(log.find(") PLUGIN_FUNC_HANDLE_URI_CLEAN alpha unknown state \n"), std::string::npos) << log;
    // Server-wide dispatchers add the value.
    EXPECT_NE(log.find(") PLUGIN_FUNC_HANDLE_TRIGGER beta unknown state: 7 \n"), std::string::npos) << log;
}

TEST_F(Plugins, ReadPostSeesEachPieceAndStopsOnFirstRefusal) {
    load(kThreeFull);
    // sizeof counts 8 bytes including the closing NUL, so the piece passed on is 7 bytes long,
    // with the embedded NUL in fourth place.
    const char body[] = "a=1\0b=2"; // binary-safe: the NUL is part of the piece
    EXPECT_EQ(plugins_call_handle_read_post(ts.srv, &con, body, sizeof(body) - 1), HANDLER_GO_ON);
    for (int m = 0; m < 3; ++m) EXPECT_EQ(post_seen[m], std::string(body, sizeof(body) - 1)) << kNames[m];

    calls.clear();
    answer[1] = HANDLER_ERROR;
    EXPECT_EQ(plugins_call_handle_read_post(ts.srv, &con, "x", 1), HANDLER_ERROR);
    EXPECT_EQ(calls, (std::vector<std::string>{"alpha:read_post", "beta:read_post"}));

    calls.clear();
    // An unknown answer gives the same HANDLER_ERROR as the explicit one above; only the log line
    // tells the two apart.
    answer[1] = 9;
    EXPECT_EQ(plugins_call_handle_read_post(ts.srv, &con, "x", 1), HANDLER_ERROR);
    EXPECT_NE(ts.log_text().find(") PLUGIN_FUNC_HANDLE_READ_POST beta unknown state \n"), std::string::npos);
}

TEST_F(Plugins, InitWritesTheModuleIdIntoTheFirstInt) {
    load(kThreeFull);
    for (size_t i = 0; i < ts.srv->plugins.used; ++i) {
        const test_data *d = static_cast<const test_data *>(ts.srv->plugins.ptr[i]->data);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->id, static_cast<int>(i) + 1) << "load position + 1";
        EXPECT_EQ(d->magic, 0xAB00 + static_cast<int>(i)) << "rest of the record untouched";
    }
}

TEST_F(Plugins, HookListsExistOnlyForFilledSlotsInLoadOrder) {
    load({{"alpha", reg_full<0>}, {"beta", reg_physical_only<1>}, {"gamma", reg_physical_only<2>}});

    plugin *alpha = ts.srv->plugins.ptr[0];
    plugin *beta = ts.srv->plugins.ptr[1];
    plugin *gamma = ts.srv->plugins.ptr[2];
    // alpha does fill in init, yet PLUGIN_FUNC_INIT is expected to have no list, while its cleanup
    // does get one.
    struct SlotRow {
        int id;
        std::vector<plugin *> members; // empty: no list at all
    } rows[] = {
        {PLUGIN_FUNC_HANDLE_URI_CLEAN, {alpha}},
        {PLUGIN_FUNC_HANDLE_PHYSICAL, {beta, gamma}},
        {PLUGIN_FUNC_HANDLE_READ_POST, {alpha}},
        {PLUGIN_FUNC_HANDLE_TRIGGER, {alpha}},
        {PLUGIN_FUNC_CLEANUP, {alpha}},
        {PLUGIN_FUNC_HANDLE_URI_RAW, {}},
        {PLUGIN_FUNC_HANDLE_SUBREQUEST_START, {}},
        {PLUGIN_FUNC_SET_DEFAULTS, {}},
        {PLUGIN_FUNC_UNSET, {}},
        {PLUGIN_FUNC_INIT, {}},
    };
    for (const SlotRow &row : rows) {
        plugin **list = slot(row.id);
        if (row.members.empty()) {
            EXPECT_EQ(list, nullptr) << "slot " << row.id;
            continue;
        }
        ASSERT_NE(list, nullptr) << "slot " << row.id;
        size_t k = 0;
        // The bound check comes before the member is read, so an overlong list ends the test
        // instead of indexing past the expected members. A list that is too short is caught by the
        // count after the loop.
        for (; list[k] != nullptr; ++k) {
            ASSERT_LT(k, row.members.size()) << "slot " << row.id;
            EXPECT_EQ(list[k], row.members[k]) << "slot " << row.id << " position " << k;
        }
        EXPECT_EQ(k, row.members.size()) << "slot " << row.id;
    }

    EXPECT_EQ(beta->data, nullptr) << "a module without init has no data";
    EXPECT_EQ(plugins_call_handle_physical(ts.srv, &con), HANDLER_GO_ON);
    EXPECT_EQ(calls, (std::vector<std::string>{"beta:physical", "gamma:physical"}));
    EXPECT_EQ(plugins_call_handle_subrequest_start(ts.srv, &con), HANDLER_GO_ON) << "no list: go on";
}

// Loading alone makes no hook reachable: with plugins_call_init left out, even the filled
// uri_clean and cleanup hooks are not called, and dispatch reports HANDLER_GO_ON.
TEST_F(Plugins, DispatchBeforeInitGoesOn) {
    ASSERT_EQ(plugins_load_list(ts.srv, kThreeFull.data(), kThreeFull.size()), 0);
    EXPECT_EQ(plugins_call_handle_uri_clean(ts.srv, &con), HANDLER_GO_ON);
    EXPECT_EQ(plugins_call_cleanup(ts.srv), HANDLER_GO_ON);
    EXPECT_TRUE(calls.empty());
}

// beta is refused, so used stays at 1 and gamma is never registered. The message speaks of init
// although it is written while loading.
TEST_F(Plugins, FailedRegistrationStopsLoadingAndKeepsEarlierModules) {
    const plugin_registration list[] = {{"alpha", reg_full<0>}, {"beta", reg_fails}, {"gamma", reg_full<2>}};
    EXPECT_EQ(plugins_load_list(ts.srv, list, 3), -1);
    ASSERT_EQ(ts.srv->plugins.used, 1u);
    EXPECT_TRUE(buffer_is_equal_string(ts.srv->plugins.ptr[0]->name, CONST_STR_LEN("alpha")));
    EXPECT_NE(ts.log_text().find(") mod_beta plugin init failed \n"), std::string::npos) << ts.log_text();
}

struct InitFailRow {
    plugin_register_fn reg;
    const char *message;
};

// Both modules load without error; the failure appears only in plugins_call_init.
TEST_F(Plugins, FailedInitOrWrongVersionEndsInitWithItsMessage) {
    const InitFailRow rows[] = {
        {reg_init_fails, ") plugin-init failed for module beta \n"},
        {reg_wrong_version, ") plugin-version doesn't match twkhttpd-version for beta \n"},
    };
    for (const InitFailRow &row : rows) {
        const plugin_registration list[] = {{"alpha", reg_full<0>}, {"beta", row.reg}};
        ASSERT_EQ(plugins_load_list(ts.srv, list, 2), 0);
        EXPECT_EQ(plugins_call_init(ts.srv), HANDLER_ERROR) << row.message;
        EXPECT_NE(ts.log_text().find(row.message), std::string::npos) << ts.log_text();
        // The rows share one server, so it has to be emptied here or the second row would add its
        // modules to those of the first.
        plugins_free(ts.srv);
    }
}

// Four entries fit the first allocation and the fifth needs another four, giving used 5 and size
// 8. The same module is registered five times, so repeated names are accepted.
TEST_F(Plugins, RegistrationListGrowsByFour) {
    std::vector<plugin_registration> list(5, plugin_registration{"gamma", reg_physical_only<2>});
    ASSERT_EQ(plugins_load_list(ts.srv, list.data(), list.size()), 0);
    EXPECT_EQ(ts.srv->plugins.used, 5u);
    EXPECT_EQ(ts.srv->plugins.size, 8u);
}

TEST_F(Plugins, FreeRunsCleanupAndEmptiesTheServer) {
    load(kThreeFull);
    plugins_free(ts.srv);
    EXPECT_EQ(calls, (std::vector<std::string>{"alpha:cleanup", "beta:cleanup", "gamma:cleanup"}));
    EXPECT_EQ(ts.srv->plugins.used, 0u);
    EXPECT_EQ(ts.srv->plugins.ptr, nullptr);
    EXPECT_EQ(ts.srv->plugin_slots, nullptr);
}

// The compiled-in list only ever holds modules that exist, in the fixed order,
// each with its own name and the current version.
TEST_F(Plugins, BuiltInModulesLoadInTheFixedOrder) {
    const std::vector<std::string> fixed = {"accesslog", "rewrite", "alias", "percent", "auth",
                                            "indexfile", "postfile", "dirlisting", "staticfile", "webdav"};
    ASSERT_EQ(plugins_load(ts.srv), 0);
    size_t pos = 0;
    for (size_t i = 0; i < ts.srv->plugins.used; ++i) {
        const plugin *p = ts.srv->plugins.ptr[i];
        ASSERT_NE(p->name, nullptr);
        std::string name(p->name->ptr);
        while (pos < fixed.size() && fixed[pos] != name) ++pos;
        ASSERT_LT(pos, fixed.size()) << name << " is out of order or unknown";
        EXPECT_EQ(p->version, static_cast<unsigned>(PLUGIN_VERSION)) << name;
        ++pos;
    }
    // Real modules must also pass the version check and their own init, not just register.
    EXPECT_EQ(plugins_call_init(ts.srv), HANDLER_GO_ON);
}

} // namespace
