/*
 * Builds multipart bodies and POST heads as plain strings, and records what the upload module
 * reports to the application. Parts are joined by plain concatenation, and upload_body adds the
 * closing delimiter. The head is separate from the body and takes its length as a number, so a
 * test can announce a whole body and send it in pieces or only in part. CallbackLog keeps a single
 * list for the process behind a mutex; a test installs it, posts, and compares a snapshot.
 */
#pragma once
// Shared by the browser-upload tests: multipart bodies, raw POST requests,
// and a recorder of the file-create and close callbacks.

#include <mutex>
#include <string>
#include <vector>

#include "webserver/httpd_api.h"
#include "webserver/modules/mod_postfile.h"

namespace postfile_test {

// These dashes belong to the boundary itself; a delimiter line puts two more in front.
inline const char BOUNDARY[] = "----tarnBoundary7MA4YWxk";

// The final line end belongs to the delimiter that must follow, not to the data. Used alone, this
// makes a file part that never ends. The name is inserted as it is, without quoting.
inline std::string file_part(const std::string &filename, const std::string &data,
                             const std::string &boundary = BOUNDARY) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"File\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

inline std::string field_part(const std::string &name, const std::string &value,
                              const std::string &boundary = BOUNDARY) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// A form body with one file part and the closing delimiter.
inline std::string upload_body(const std::string &filename, const std::string &data,
                               const std::string &boundary = BOUNDARY) {
    return file_part(filename, data, boundary) + "--" + boundary + "--\r\n";
}

// Each line in extra must bring its own line end, since the blank line that closes the head
// follows directly. The fixed host "test" is what the origin checks are measured against.
inline std::string post_head(const std::string &path, const std::string &content_type, size_t length,
                             const std::string &extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: test\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

inline std::string multipart_type(const std::string &boundary = BOUNDARY) {
    return "multipart/form-data; boundary=" + boundary;
}

// Every file-create and close callback, in order: "create <path>", and
// "close <path>" for a stored upload or "close <path> (not stored)".
struct CallbackLog {
    static std::mutex &lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &events() {
        static std::vector<std::string> e;
        return e;
    }
    static const char *on_create(const char *path) {
        std::lock_guard<std::mutex> g(lock());
        events().push_back(std::string("create ") + path);
        return path;
    }
    static void *on_close(void *rec) {
        std::lock_guard<std::mutex> g(lock());
        // The record handed to the close callback is the upload's context, which holds both the
        // path and the outcome.
        const upload_ctx *u = static_cast<upload_ctx *>(rec);
        events().push_back(std::string("close ") + u->path + (u->stored ? "" : " (not stored)"));
        return rec;
    }
    static void install() {
        // Events of an earlier test are dropped before the callbacks can add new ones.
        clear();
        setFileCreateCallback(on_create);
        setCloseCallback(on_close);
    }
    static void uninstall() {
        setFileCreateCallback(nullptr);
        setCloseCallback(nullptr);
    }
    static void clear() {
        std::lock_guard<std::mutex> g(lock());
        events().clear();
    }
    static std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(lock());
        // Returns a copy made under the lock, so the caller can compare it while the server goes
        // on adding events.
        return events();
    }
};

} // namespace postfile_test
