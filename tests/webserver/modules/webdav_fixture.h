#pragma once
// A server run with the WebDAV module over a folder of the test's own, its
// property and lock database a real SQLite file beside it, driven by curl.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/webserver/modules/modules_fixture.h"

namespace modules_test {

// The WebDAV settings the tests run with: the module on everywhere, a
// database, and a read-only folder.
inline const char WEBDAV_CONFIG[] = "webdav.activate = \"enable\"\n"
                                    "webdav.sqlite-db-name = \"ALIAS/dav.db\"\n"
                                    "$HTTP[\"url\"] =~ \"^/ro/\" { webdav.is-readonly = \"enable\" }\n";

// One WebDAV request: method, path, extra headers and an optional body.
inline CurlResult dav(const ModulesHttpd &h, const std::string &method, const std::string &path,
                      const std::vector<std::string> &headers = {}, const std::string *body = nullptr) {
    std::vector<std::string> args = {"-X", method};
    for (const std::string &hd : headers) {
        args.push_back("-H");
        args.push_back(hd);
    }
    if (body && body->size() > 64 * 1024) {
        // Too long for one command-line argument: curl reads it from a file.
        static std::atomic<int> n{0};
        std::string name = h.dir.file("body-" + std::to_string(n++));
        write_file(name, *body);
        args.push_back("--data-binary");
        args.push_back("@" + name);
        args.push_back("-H");
        args.push_back("Content-Type: text/xml");
        args.push_back("-H");
        args.push_back("Expect:");
    } else if (body) {
        args.push_back("--data-binary");
        args.push_back(*body);
        args.push_back("-H");
        args.push_back("Content-Type: text/xml");
    }
    return curl(args, h.url(path));
}

inline CurlResult dav_body(const ModulesHttpd &h, const std::string &method, const std::string &path,
                           const std::string &body, const std::vector<std::string> &headers = {}) {
    return dav(h, method, path, headers, &body);
}

inline bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The text between <tag> and </tag> of the first such element, or "".
inline std::string element(const std::string &xml, const std::string &tag) {
    size_t a = xml.find("<" + tag + ">");
    if (a == std::string::npos) return "";
    a += tag.size() + 2;
    size_t b = xml.find("</" + tag + ">", a);
    return b == std::string::npos ? "" : xml.substr(a, b - a);
}

inline size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) n++;
    return n;
}

} // namespace modules_test
