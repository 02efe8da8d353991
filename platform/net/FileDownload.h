#pragma once
// A download into a folder: the body streams into a temporary file beside
// the target and takes the target's name only when the whole of a 2xx answer
// came. An error page, a cut transfer, a body over the cap or a cancel leave
// the folder as it was.

#include "platform/net/HttpClient.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform::net {

struct FileDownloadResult {
    bool saved = false;
    int status = 0;      // the answer's status; 0 when none came
    std::string error;   // why nothing was saved; empty when saved
    int64_t bytes = 0;   // body bytes received
    std::string path;    // the file written, when saved
};

// Fetches request (http or https only, redirects followed to http and https
// only) into folder/name. name is one path component (not empty, ".", "..",
// no "/" or NUL); callers check their own rules before. An existing file or
// symbolic link of that name is replaced; anything else there (a folder)
// fails. maxBytes caps the body (0: no cap). progress runs on the calling
// thread with received and expected bytes (-1 unknown); false cancels.
FileDownloadResult downloadToFile(const HttpClient &client, HttpRequest request, const std::string &folder,
                                  const std::string &name, int64_t maxBytes,
                                  const std::function<bool(int64_t received, int64_t expected)> &progress = {});

} // namespace platform::net
