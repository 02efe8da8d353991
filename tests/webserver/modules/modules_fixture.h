#pragma once
// A whole server run with the request modules, driven by curl over
// 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/webserver/httpd_fixture.h"
#include "webserver/modules/mod_auth.h"
#include "webserver/modules/modules.h"

namespace modules_test {

using httpd_test::Client;

// Most runs here are about each request's own decision: their brake on
// password guessing sees a minute pass between any two refusals, so that a
// table of wrong credentials is answered at once. The brake's own tests set
// a clock of theirs.
inline time_t minute_apart_clock() {
    static std::atomic<time_t> now{0};
    return now += 61;
}

struct ModulesHttpd {
    TempDir dir;
    int port = -1;
    std::thread thread;

    // `config` is added after the document root, port and logs; `setup`
    // fills the served folder before the server starts.
    // With `expand_alias`, the text ALIAS in `config` becomes the run's
    // folder (beside the served one).
    template <typename Setup>
    ModulesHttpd(const std::string &config_in, Setup setup, bool expand_alias = false) {
        std::string config = config_in;
        for (size_t p; expand_alias && (p = config.find("ALIAS")) != std::string::npos;)
            config.replace(p, 5, dir.path);
        std::filesystem::create_directories(dir.file("www"));
        std::filesystem::create_directories(dir.file("uploads"));
        setup(*this);
        port = httpd_test::free_port();
        httpd_test::configure_run(dir,
                                  "server.document-root = \"" + dir.file("www") + "\"\n" +
                                      "server.port = " + std::to_string(port) + "\n" +
                                      "server.upload-dirs = ( \"" + dir.file("uploads") + "\" )\n" +
                                      "server.errorlog = \"" + dir.file("error.log") + "\"\n" +
                                      "mimetype.assign = ( \".html\" => \"text/html\", \".txt\" => \"text/plain\", "
                                      "\".css\" => \"text/css\" )\n" +
                                      config,
                                  true);
        httpd_set_extra_modules(webserver_modules, webserver_module_count);
        http_auth_set_brake_clock(minute_apart_clock);
        setUploadTempDir(dir.file("uploads").c_str());
        thread = std::thread([] { createHttpd(nullptr); });
        started = wait_listening();
    }
    explicit ModulesHttpd(const std::string &config = "") : ModulesHttpd(config, [](ModulesHttpd &) {}) {}
    ~ModulesHttpd() { stop(); }

    bool started = false;

    void stop() {
        if (!thread.joinable()) return;
        stopHttpd(nullptr);
        thread.join();
    }

    bool wait_listening() const {
        for (int i = 0; i < 400; i++) {
            Client c(port, false);
            if (c.ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void put(const std::string &name, const std::string &text) const {
        std::filesystem::path p(dir.file("www/" + name));
        std::filesystem::create_directories(p.parent_path());
        write_file(p.string(), text);
    }

    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string error_log() const { return read_file(dir.file("error.log")); }
};

// The size of a file the server (running in this process) is writing in
// `folder`: one it holds open there without a name, or under a hidden
// ".twk-" name; -1 while there is none.
inline off_t file_being_written_in(const std::string &folder) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (ec || target.compare(0, folder.size() + 1, folder + "/") != 0) continue;
        std::string rest = target.substr(folder.size() + 1);
        const std::string gone = " (deleted)";
        bool unnamed = rest.size() > gone.size() && rest.compare(rest.size() - gone.size(), gone.size(), gone) == 0;
        if (!unnamed && rest.compare(0, 5, ".twk-") != 0) continue;
        struct stat st;
        if (stat(e.path().c_str(), &st) == 0) return st.st_size;
    }
    return -1;
}

// One curl exchange, headers and body apart.
struct CurlResult {
    int status = 0;
    std::string headers; // the last response's header block
    std::string body;
    std::string header(const std::string &name) const {
        std::string lower_headers = headers, needle = "\n" + name + ":";
        for (auto &c : lower_headers) c = (char)tolower((unsigned char)c);
        for (auto &c : needle) c = (char)tolower((unsigned char)c);
        size_t p = lower_headers.find(needle);
        if (p == std::string::npos) return "";
        size_t v = p + needle.size();
        while (v < headers.size() && headers[v] == ' ') v++;
        size_t e = headers.find("\r\n", v);
        return headers.substr(v, e - v);
    }
};

inline std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// Runs curl with the arguments (each quoted here) and the URL.
inline CurlResult curl(const std::vector<std::string> &args, const std::string &url) {
    std::string cmd = "curl -s -i --max-time 20 --path-as-is";
    for (const auto &a : args) cmd += " " + shell_quote(a);
    cmd += " " + shell_quote(url);
    CurlResult r;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return r;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    // Skip interim or earlier responses (a 401 before a Digest retry).
    size_t start = 0;
    while (true) {
        size_t end = out.find("\r\n\r\n", start);
        if (end == std::string::npos) break;
        std::string head = out.substr(start, end - start);
        size_t next = out.find("HTTP/1.", end + 4);
        std::string body = out.substr(end + 4);
        r.headers = "\r\n" + head.substr(head.find("\r\n") + 2 <= head.size() ? head.find("\r\n") + 2 : head.size()) + "\r\n";
        r.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        // A response whose body curl left unread (a 401 before a Digest
        // retry) is followed directly by the next one.
        if (body.compare(0, 7, "HTTP/1.") == 0) {
            start = end + 4;
            continue;
        }
        std::string cl = r.header("Content-Length");
        size_t len = cl.empty() ? body.size() : std::stoul(cl);
        if (len > body.size()) len = body.size();
        r.body = body.substr(0, len);
        if (next == end + 4 + len && next != std::string::npos) {
            start = next;
            continue;
        }
        break;
    }
    return r;
}

} // namespace modules_test
