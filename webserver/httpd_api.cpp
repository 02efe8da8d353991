// The app-facing settings, stop request and callbacks.
//
// The app sets these before it starts the server; a change while the server
// runs takes effect at the next read. The callback slots are atomics so that
// a late registration from the app's thread never tears a pointer read on a
// server thread.

#include "webserver/httpd_api.h"

#include <cstring>

std::atomic<int> loop_end{0};
char webdav_conf[HTTPD_PARAM_SIZE];

namespace {

// Static storage starts zeroed, so every text getter returns an empty string until its setter has
// run.
char quenrow_usr[HTTPD_PARAM_SIZE];
char quenrow_passwd[HTTPD_PARAM_SIZE];
char quenrow_broker[HTTPD_PARAM_SIZE];
char top_dir[HTTPD_TOP_DIR_SIZE];
char upload_temp_dir[HTTPD_PARAM_SIZE];
char qn_ca_file[HTTPD_TOP_DIR_SIZE];
std::atomic<int> use_direct{0};
std::atomic<int> too_large{0};

// A null slot means no callback is registered; the exec functions then hand back their first
// argument.
std::atomic<httpd_connect_cb> connect_cb{nullptr};
std::atomic<httpd_discon_cb> discon_cb{nullptr};
std::atomic<httpd_access_cb> access_cb{nullptr};
std::atomic<httpd_net_close_cb> get_close_cb{nullptr};
std::atomic<httpd_close_cb> close_cb{nullptr};
std::atomic<httpd_file_create_cb> file_create_cb{nullptr};
// No setter exists for these four; they stay empty.
std::atomic<httpd_get_cb> get_cb{nullptr};
std::atomic<httpd_post_cb> post_cb{nullptr};
std::atomic<httpd_write_cb> write_cb{nullptr};
std::atomic<httpd_net_write_cb> net_write_cb{nullptr};

// Over-long values are cut at the store's size; NULL stores the empty text.
template <size_t N>
void store_text(char (&dst)[N], const char *src) {
    // NULL clears the old value instead of keeping it, so a setter called with NULL works as a
    // reset.
    if (src == nullptr) {
        dst[0] = '\0';
        return;
    }
    // N is deduced from the array, so the limit always matches the store. At most N - 1 bytes are
    // examined, which leaves room for the terminator: 300 characters into a 256-byte store keep
    // the first 255, and dst[255] becomes NUL.
    size_t n = strnlen(src, N - 1);
    // memcpy forbids overlap, so a pointer obtained from a getter must not be passed back to the
    // setter of the same store.
    memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

// The void * signature lets this serve as a thread start routine. It only raises the flag and
// returns at once, without waiting for any loop to finish.
void *stopHttpd(void *arg) {
    loop_end = 1;
    return arg;
}

// All three values are replaced on each call; a NULL argument empties its store and does not leave
// the earlier value in place.
void setParam(const char *usr, const char *passwd, const char *broker) {
    store_text(quenrow_usr, usr);
    store_text(quenrow_passwd, passwd);
    store_text(quenrow_broker, broker);
}

// The getters return the store itself, not a copy. The pointer stays valid for the life of the
// process, but a later setter call changes the text behind it, so copy the text if it must stay
// fixed.
char *getQN_usr(void) { return quenrow_usr; }
char *getQN_passwd(void) { return quenrow_passwd; }
char *getQN_broker(void) { return quenrow_broker; }

void setHttpdConf(const char *path) { store_text(webdav_conf, path); }
void setTopDir(const char *path) { store_text(top_dir, path); }
char *getTopDir(void) { return top_dir; }
void setUploadTempDir(const char *path) { store_text(upload_temp_dir, path); }
char *getUploadTempDir(void) { return upload_temp_dir; }
void setQNCAFile(const char *path) { store_text(qn_ca_file, path); }
char *getQNCAFile(void) { return qn_ca_file; }
// The flag is kept exactly as given, not reduced to 0 or 1.
void setUseDirect(int flag) { use_direct = flag; }
int getUseDirect(void) { return use_direct; }
void setTooLarge(int flag) { too_large = flag; }
int getTooLarge(void) { return too_large; }

// Passing nullptr to any of these setters unregisters the callback.
void setConnecCallback(httpd_connect_cb cb) { connect_cb = cb; }
void setDisconnectCallback(httpd_discon_cb cb) { discon_cb = cb; }
void setAccessCallback(httpd_access_cb cb) { access_cb = cb; }
void setNetCloseCallback(httpd_net_close_cb cb) { get_close_cb = cb; }
void setCloseCallback(httpd_close_cb cb) { close_cb = cb; }
void setFileCreateCallback(httpd_file_create_cb cb) { file_create_cb = cb; }

// The slot is loaded once into a local, so the null test and the call see the same pointer even if
// another thread changes the slot in between. For the same reason, a replaced callback may still
// be entered shortly after its setter has returned. The other exec functions follow the same
// pattern.
const char *execConnectCallback(const char *addr) {
    httpd_connect_cb cb = connect_cb;
    return cb ? cb(addr) : addr;
}

int execDisconnectCallback(int result) {
    httpd_discon_cb cb = discon_cb;
    return cb ? cb(result) : result;
}

const char *execAccessCallback(const char *uri) {
    httpd_access_cb cb = access_cb;
    return cb ? cb(uri) : uri;
}

int execNetCloseCallback(int state) {
    httpd_net_close_cb cb = get_close_cb;
    return cb ? cb(state) : state;
}

void *execCloseCallback(void *upload) {
    httpd_close_cb cb = close_cb;
    return cb ? cb(upload) : upload;
}

const char *execFileCreateCallback(const char *path) {
    httpd_file_create_cb cb = file_create_cb;
    return cb ? cb(path) : path;
}

const char *execGetCallback(const char *path, int64_t size) {
    httpd_get_cb cb = get_cb;
    return cb ? cb(path, size) : path;
}

// With an empty slot, content_length and upload2 are ignored and upload comes back unchanged.
void *execPostCallback(void *upload, int64_t content_length, void *upload2) {
    httpd_post_cb cb = post_cb;
    return cb ? cb(upload, content_length, upload2) : upload;
}

int64_t execWriteCallback(int64_t bytes) {
    httpd_write_cb cb = write_cb;
    return cb ? cb(bytes) : bytes;
}

int64_t execNetWriteCallback(int64_t bytes) {
    httpd_net_write_cb cb = net_write_cb;
    return cb ? cb(bytes) : bytes;
}
