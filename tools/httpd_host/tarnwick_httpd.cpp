// tarnwick-httpd: runs the web server the way the app does, from a terminal.
//
//   tarnwick-httpd --config FILE [--account NAME] [--password-file FILE]
//                  [--broker URL] [--ca-file FILE] [--top-dir DIR]
//                  [--upload-dir DIR] [--direct] [--quiet] [--settings FILE]
//
// The password comes from the environment (TARNWICK_PASSWORD) or a file,
// never from the command line, where every user of the machine could read
// it; the value is wiped from the environment once read. An account or
// password holding "&", "=", CR or LF cannot be sent to the relay: the program
// says so and ends (status 2) rather than retry a login that cannot succeed.
// A settings file holds "key = value" lines with the long option names
// (password-file, not password). The callbacks log what they receive on
// standard error (--quiet leaves out the line per request). SIGINT and
// SIGTERM stop the server; SIGHUP reopens its log.
//
// Everything process-wide lives here, not in the server: signal
// dispositions and standard input.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "tools/test_handler/mod_testhandler.h"
#include "webserver/httpd_api.h"
#include "webserver/modules/modules.h"
#include "webserver/server.h"

namespace {

const plugin_registration stand_in_modules[] = {{"testhandler", mod_testhandler_plugin_init}};

void log_line(const char *what, const std::string &detail) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    fprintf(stderr, "%s tarnwick-httpd: %s%s%s\n", stamp, what, detail.empty() ? "" : " ", detail.c_str());
}

const char *on_connect(const char *addr) {
    log_line("relay login, tunnel address", addr ? addr : "");
    return addr;
}
int on_disconnect(int v) {
    log_line("relay session ended:", std::to_string(v));
    return v;
}
const char *on_access(const char *uri) {
    log_line("request", uri ? uri : "");
    return uri;
}
int on_net_close(int v) { return v; }
void *on_upload_closed(void *upload) {
    // The upload record begins with the file path itself (a NUL-terminated
    // text), not with a pointer to it.
    log_line("upload closed", upload ? static_cast<const char *>(upload) : "");
    return upload;
}
const char *on_file_create(const char *path) {
    log_line("upload file", path ? path : "");
    return path;
}

void on_stop_signal(int) { stopHttpd(nullptr); }

// The relay login sends the account and password as form fields and as lines
// of its dialogue, so these characters can never be sent: a login with them
// cannot succeed however often it is tried. What the value holds, named
// without showing the value.
const char *unsendable(const std::string &v) {
    for (char c : v) {
        switch (c) {
        case '&': return "\"&\"";
        case '=': return "\"=\"";
        case '\r': return "a carriage return (CR)";
        case '\n': return "a line feed (LF)";
        default: break;
        }
    }
    return nullptr;
}

void usage() {
    fputs("usage: tarnwick-httpd --config FILE [--account NAME] [--password-file FILE] [--broker URL]\n"
          "                      [--ca-file FILE] [--top-dir DIR] [--upload-dir DIR] [--direct] [--quiet]\n"
          "                      [--settings FILE]\n"
          "The password is read from TARNWICK_PASSWORD or --password-file.\n",
          stderr);
}

bool read_settings(const std::string &path, std::map<std::string, std::string> *out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        (*out)[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return true;
}

std::string read_secret(const std::string &path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

} // namespace

int main(int argc, char **argv) {
    // Uploads, logs, the lock database and every folder the server makes are
    // the owner's alone, whatever umask the shell had.
    umask(077);
    std::map<std::string, std::string> opt;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--direct") {
            opt["direct"] = "1";
        } else if (a == "--quiet") {
            opt["quiet"] = "1";
        } else if (a == "--password") {
            fputs("tarnwick-httpd: a password on the command line is visible to every user; use "
                  "TARNWICK_PASSWORD or --password-file\n",
                  stderr);
            return 2;
        } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
            opt[a.substr(2)] = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    if (opt.count("settings")) {
        std::map<std::string, std::string> file;
        if (!read_settings(opt["settings"], &file)) {
            fprintf(stderr, "tarnwick-httpd: cannot read %s\n", opt["settings"].c_str());
            return 2;
        }
        if (file.count("password")) {
            fputs("tarnwick-httpd: settings hold password-file, not the password itself\n", stderr);
            return 2;
        }
        for (auto &kv : file) opt.insert(kv); // the command line wins
    }
    if (!opt.count("config")) {
        usage();
        return 2;
    }

    // The environment block stays readable (/proc/<pid>/environ, a core
    // file) after unsetenv: the value's bytes themselves are overwritten.
    std::string password;
    if (char *env = getenv("TARNWICK_PASSWORD")) {
        password = env;
        explicit_bzero(env, strlen(env));
    }
    if (opt.count("password-file")) password = read_secret(opt["password-file"]);
    unsetenv("TARNWICK_PASSWORD");

    const char *bad_account = unsendable(opt["account"]);
    const char *bad_password = unsendable(password);
    if (bad_account || bad_password) {
        fprintf(stderr, "tarnwick-httpd: the relay %s holds %s, which the relay login cannot carry; not logging in\n",
                bad_account ? "account" : "password", bad_account ? bad_account : bad_password);
        explicit_bzero(password.data(), password.size());
        return 2;
    }

    setParam(opt["account"].c_str(), password.c_str(), opt["broker"].c_str());
    explicit_bzero(password.data(), password.size());
    setHttpdConf(opt["config"].c_str());
    setQNCAFile(opt.count("ca-file") ? opt["ca-file"].c_str() : "");
    setTopDir(opt["top-dir"].c_str());
    setUploadTempDir(opt.count("upload-dir") ? opt["upload-dir"].c_str() : "/tmp");
    setUseDirect(opt.count("direct") && opt["direct"] != "0" ? 1 : 0);
    setConnecCallback(on_connect);
    setDisconnectCallback(on_disconnect);
    if (!opt.count("quiet") || opt["quiet"] == "0") setAccessCallback(on_access);
    setNetCloseCallback(on_net_close);
    setCloseCallback(on_upload_closed);
    setFileCreateCallback(on_file_create);
    // The request modules in their fixed order, then the stand-in's /hello,
    // /1k and /echo (its file serving is never reached behind the modules).
    static std::vector<plugin_registration> modules(webserver_modules, webserver_modules + webserver_module_count);
    modules.push_back(stand_in_modules[0]);
    httpd_set_extra_modules(modules.data(), modules.size());

    // Process-wide dispositions: a peer that goes away must not kill us.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction hup;
    memset(&hup, 0, sizeof(hup));
    hup.sa_sigaction = sigaction_handler;
    hup.sa_flags = SA_SIGINFO;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);

    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        close(devnull);
    }

    log_line("starting; configuration", opt["config"]);
    std::thread server([] { createHttpd(nullptr); });
    server.join();
    log_line("stopped", "");
    return 0;
}
