/*
 * Fires each callback slot and compares the result with what the registered function would return,
 * or with the first argument when nothing is registered, then checks the text and flag stores by
 * writing and reading them back. The callbacks all note their call in one shared record, seen.
 * Setters and stores take no handle, so their state belongs to the whole process; the fixture
 * therefore empties the six settable slots and the record before and after each test.
 */
#include "webserver/httpd_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// What the last callback received, plus a count of calls. Comparing the count as well as the
// values shows a firing that reached no callback or more than one.
struct Seen {
    int calls = 0;
    std::string text;
    int64_t number = 0;
    void *ptr = nullptr;
} seen;

const char *on_connect(const char *addr) {
    ++seen.calls;
    seen.text = addr;
    return "connect-result";
}
// The result is shifted by 100 so that it can't be mistaken for the argument handed straight back:
// firing with 0 must give 100, not 0.
int on_disconnect(int r) {
    ++seen.calls;
    seen.number = r;
    return 100 + r;
}
const char *on_access(const char *uri) {
    ++seen.calls;
    seen.text = uri;
    return "access-result";
}
// Has the same signature as on_disconnect, so a different shift, 200, tells the two apart if their
// slots were swapped.
int on_net_close(int state) {
    ++seen.calls;
    seen.number = state;
    return 200 + state;
}
// Returns null because an empty slot would give back the upload pointer itself; null proves that
// this function answered.
void *on_close(void *upload) {
    ++seen.calls;
    seen.ptr = upload;
    seen.text = static_cast<const char *>(upload); // the record begins with the path
    return nullptr;
}
const char *on_file_create(const char *path) {
    ++seen.calls;
    seen.text = path;
    return "create-result";
}

// Null puts a slot back to unregistered. The record is reset along with the slots, so counts start
// from 0 in the next test.
void clear_callbacks() {
    setConnecCallback(nullptr);
    setDisconnectCallback(nullptr);
    setAccessCallback(nullptr);
    setNetCloseCallback(nullptr);
    setCloseCallback(nullptr);
    setFileCreateCallback(nullptr);
    seen = Seen{};
}

class HttpdApi : public ::testing::Test {
protected:
    void SetUp() override { clear_callbacks(); }
    void TearDown() override { clear_callbacks(); }
};

TEST_F(HttpdApi, WithoutCallbacksFiringReturnsFirstArgument) {
    // EXPECT_EQ on char pointers compares addresses, so these lines ask for the very same pointer
    // back, not just for equal text.
    const char *text = "x";
    int rec = 0;
    EXPECT_EQ(execConnectCallback(text), text);
    EXPECT_EQ(execDisconnectCallback(3), 3);
    EXPECT_EQ(execAccessCallback(text), text);
    EXPECT_EQ(execNetCloseCallback(10), 10);
    EXPECT_EQ(execCloseCallback(&rec), &rec);
    EXPECT_EQ(execFileCreateCallback(text), text);
    EXPECT_EQ(execGetCallback(text, 5), text);
    EXPECT_EQ(execPostCallback(&rec, 9, &rec), &rec);
    EXPECT_EQ(execWriteCallback(42), 42);
    EXPECT_EQ(execNetWriteCallback(43), 43);
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(HttpdApi, EachSetterRoutesItsFiringFunction) {
    setConnecCallback(on_connect);
    setDisconnectCallback(on_disconnect);
    setAccessCallback(on_access);
    setNetCloseCallback(on_net_close);
    setCloseCallback(on_close);
    setFileCreateCallback(on_file_create);

    EXPECT_STREQ(execConnectCallback("fd00::1"), "connect-result");
    EXPECT_EQ(seen.text, "fd00::1");

    EXPECT_EQ(execDisconnectCallback(0), 100);
    EXPECT_EQ(seen.number, 0);

    EXPECT_STREQ(execAccessCallback("/index.html?x=1"), "access-result");
    EXPECT_EQ(seen.text, "/index.html?x=1");

    EXPECT_EQ(execNetCloseCallback(0), 200);
    EXPECT_EQ(seen.number, 0);

    // The path has to be the first member: on_close reads the pointer to the whole record as a C
    // string.
    struct {
        char path[1024];
        int other;
    } upload = {"/docs/up.jpg", 7};
    EXPECT_EQ(execCloseCallback(&upload), nullptr);
    EXPECT_EQ(seen.ptr, &upload);
    EXPECT_EQ(seen.text, "/docs/up.jpg");

    EXPECT_STREQ(execFileCreateCallback("/docs/new.txt"), "create-result");
    EXPECT_EQ(seen.text, "/docs/new.txt");
    // Six setters, six firings, one call each.
    EXPECT_EQ(seen.calls, 6);

    // The slots without a setter stay inert whatever else is registered.
    int rec = 0;
    EXPECT_STREQ(execGetCallback("/f", 10), "/f");
    EXPECT_EQ(execPostCallback(&rec, 1, &rec), &rec);
    EXPECT_EQ(execWriteCallback(5), 5);
    EXPECT_EQ(execNetWriteCallback(6), 6);
    EXPECT_EQ(seen.calls, 6);
}

// One text store: how to write it, how to read it, and how many bytes it holds.
struct StoreRow {
    void (*set)(const char *);
    char *(*get)(void);
    size_t capacity; // terminating NUL included
    const char *name;
};

// setParam stores three values in one call. These wrappers vary one and hold the others fixed,
// which gives them the one-argument shape that StoreRow needs.
void set_usr(const char *v) { setParam(v, "p", "b"); }
void set_passwd(const char *v) { setParam("u", v, "b"); }
void set_broker(const char *v) { setParam("u", "p", v); }
char *get_conf(void) { return webdav_conf; }

TEST_F(HttpdApi, TextStoresKeepACopyAndCutOverlongValues) {
    const StoreRow rows[] = {
        {set_usr, getQN_usr, 256, "account"},
        {set_passwd, getQN_passwd, 256, "password"},
        {set_broker, getQN_broker, 256, "broker"},
        {setHttpdConf, get_conf, 256, "configuration path"},
        {setTopDir, getTopDir, 1024, "top folder"},
        {setUploadTempDir, getUploadTempDir, 256, "upload temp folder"},
    };
    for (const StoreRow &row : rows) {
        std::string value = std::string("/value/of/") + row.name;
        row.set(value.c_str());
        value[1] = 'X'; // the store holds its own copy
        EXPECT_EQ(std::string(row.get()), std::string("/value/of/") + row.name) << row.name;
        EXPECT_EQ(row.get(), row.get()) << row.name << ": the getter hands out the store itself";

        // For a capacity of 256 this is 255 characters plus the NUL, the longest value kept whole.
        std::string exact(row.capacity - 1, 'e');
        row.set(exact.c_str());
        EXPECT_EQ(std::string(row.get()), exact) << row.name << ": a value that just fits";

        // With a capacity of 256 this is 356 characters, of which the first 255 must remain. A
        // different letter from the previous value shows that the store was really overwritten.
        std::string longer(row.capacity + 100, 'l');
        row.set(longer.c_str());
        EXPECT_EQ(std::string(row.get()), longer.substr(0, row.capacity - 1)) << row.name << ": cut to fit";
    }
}

TEST_F(HttpdApi, FlagsAndStopRequest) {
    setUseDirect(1);
    EXPECT_EQ(getUseDirect(), 1);
    setUseDirect(0);
    EXPECT_EQ(getUseDirect(), 0);
    setTooLarge(1);
    EXPECT_EQ(getTooLarge(), 1);
    setTooLarge(0);
    EXPECT_EQ(getTooLarge(), 0);

    loop_end = 0;
    int token = 0;
    EXPECT_EQ(stopHttpd(&token), &token);
    EXPECT_EQ(loop_end.load(), 1);
    // The stop flag is shared by the process, so it is lowered again before the test ends.
    loop_end = 0;
}

} // namespace
