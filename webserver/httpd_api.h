#pragma once
// The app's interface to the web server: stored settings that each run reads
// afresh, the stop request, and the callbacks through which the server reports
// back. Callbacks run on server threads, never on the app's main thread.

#include <atomic>
#include <cstdint>

// Store sizes, terminating NUL included; longer values are cut to fit.
enum {
    HTTPD_PARAM_SIZE = 256,
    HTTPD_TOP_DIR_SIZE = 1024,
};

// Stop request: stopHttpd sets it to 1; the server's loops test it on every pass.
extern std::atomic<int> loop_end;

// The configuration file path stored by setHttpdConf; read at the start of
// every run.
extern char webdav_conf[HTTPD_PARAM_SIZE];

void *stopHttpd(void *arg); // returns arg

void setParam(const char *usr, const char *passwd, const char *broker);
char *getQN_usr(void);
char *getQN_passwd(void);
char *getQN_broker(void);

void setHttpdConf(const char *path);
void setTopDir(const char *path);
char *getTopDir(void);
void setUploadTempDir(const char *path);
char *getUploadTempDir(void);
// The file of CA certificates (PEM) that the broker's and the relay's
// certificates must chain to; empty means the system's trust store.
void setQNCAFile(const char *path);
char *getQNCAFile(void);
void setUseDirect(int flag);
int getUseDirect(void);
void setTooLarge(int flag);
int getTooLarge(void);

// Callback kinds. Each firing function calls its slot with its arguments and
// returns the slot's result; with no slot set it returns its first argument.
typedef const char *(*httpd_connect_cb)(const char *addr);
typedef int (*httpd_discon_cb)(int result);
typedef const char *(*httpd_access_cb)(const char *uri);
typedef int (*httpd_net_close_cb)(int state);
typedef void *(*httpd_close_cb)(void *upload); // the record's first member is the file path
typedef const char *(*httpd_file_create_cb)(const char *path);
typedef const char *(*httpd_get_cb)(const char *path, int64_t size);
typedef void *(*httpd_post_cb)(void *upload, int64_t content_length, void *upload2);
typedef int64_t (*httpd_write_cb)(int64_t bytes);
typedef int64_t (*httpd_net_write_cb)(int64_t bytes);

void setConnecCallback(httpd_connect_cb cb);
void setDisconnectCallback(httpd_discon_cb cb);
void setAccessCallback(httpd_access_cb cb);
void setNetCloseCallback(httpd_net_close_cb cb);
void setCloseCallback(httpd_close_cb cb);
void setFileCreateCallback(httpd_file_create_cb cb);

const char *execConnectCallback(const char *addr);
int execDisconnectCallback(int result);
const char *execAccessCallback(const char *uri);
int execNetCloseCallback(int state);
void *execCloseCallback(void *upload);
const char *execFileCreateCallback(const char *path);
// The last four have no setter: they never call anything.
const char *execGetCallback(const char *path, int64_t size);
void *execPostCallback(void *upload, int64_t content_length, void *upload2);
int64_t execWriteCallback(int64_t bytes);
int64_t execNetWriteCallback(int64_t bytes);
