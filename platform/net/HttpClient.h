#pragma once
// HTTP and HTTPS requests. TLS is always verified, peer and host name, against
// the system's certificate authorities or the CA file set here; only http and
// https are ever fetched, redirects included.

#include "platform/net/PercentEscapes.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
class RunLoop;
}

namespace platform::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How far a transfer is; a total is -1 while unknown.
struct HttpProgress {
    int64_t received = 0, expected = -1;
    int64_t sent = 0, toSend = -1;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::string body;
    // Connecting (TLS included); 0: the client's default. Once connected an
    // exchange may take as long as it needs while bytes move: it fails only
    // when none moves for the client's stall limit.
    long timeoutMs = 0;
    size_t maxResponseBytes = 0;   // 0: no cap; a longer body fails the request
    bool followRedirects = false;  // to http and https only
    // Streaming: the body's bytes go here as they arrive, on the transfer's
    // thread, instead of into the response (maxResponseBytes still counts
    // them); false stops the transfer.
    std::function<bool(std::string_view)> onBody;
    // Called on the transfer's thread as bytes move; false stops the transfer.
    std::function<bool(const HttpProgress &)> onProgress;
    // Credentials for the request's own host: sent only after its challenge,
    // by Digest when it offers that, else Basic. A request with credentials
    // never follows a redirect, so they reach no other address.
    std::string user, password;
};

struct HttpResponse {
    int status = 0; // 0 when no answer came
    HeaderList headers;
    std::string body;
    std::string error; // empty when the exchange completed, whatever its status
    bool completed() const { return error.empty(); }
    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    HttpClient();
    // Waits for the asynchronous requests still running.
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    static HttpClient &shared();

    // Certificate authorities to trust instead of the system's (empty: the system's).
    void setCAFile(const std::string &path);
    std::string caFile() const;
    // The connect time-out of requests that name none (60 s unless set).
    void setDefaultTimeoutMs(long ms);
    // A transfer during which no byte moves either way for this long fails
    // (30 s unless set; counted in whole seconds, at least one).
    void setStallTimeoutMs(long ms);

    // Blocks the calling thread until the answer, a failure or a stall.
    HttpResponse send(const HttpRequest &request) const;
    // Runs on a worker thread; done is run on loop.
    void sendAsync(HttpRequest request, std::function<void(HttpResponse)> done, RunLoop &loop);
    // As sendAsync, but the response first goes to read on the worker, so
    // that parsing or decoding it never holds up the loop; the work read
    // returns (if any) is what runs on loop.
    void sendAsyncAndRead(HttpRequest request, std::function<std::function<void()>(HttpResponse)> read, RunLoop &loop);

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> finished; // written under mutex_
    };
    void reapFinished();

    mutable std::mutex mutex_;
    std::string caFile_;
    long defaultTimeoutMs_ = 60000;
    long stallTimeoutMs_ = 30000;
    std::list<Worker> workers_;
};


// application/x-www-form-urlencoded: every byte but letters, digits and
// "*-._" as %XX, blanks as "+".
std::string formEncode(std::string_view value);
// name=value pairs, each side encoded, joined by "&", in the order given.
std::string formBody(const HeaderList &fields);

// multipart/form-data: fields, and files when filename is set.
struct MultipartPart {
    std::string name;
    std::string data;
    std::string filename;    // empty: a plain field
    std::string contentType; // of a file; application/octet-stream when empty
};
struct MultipartBody {
    std::string contentType; // with its boundary, for the Content-Type header
    std::string body;
};
// The boundary is random and occurs in no part; quotes, CR and LF in names
// are sent as %22, %0D and %0A, as browsers send them.
MultipartBody multipartBody(const std::vector<MultipartPart> &parts);

} // namespace platform::net
