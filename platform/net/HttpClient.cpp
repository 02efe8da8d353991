/*
 * Runs HTTP exchanges through libcurl and builds form and multipart bodies for them. send does one
 * blocking exchange on a curl handle of its own; the callbacks fill the response through a
 * Transfer on its stack, and afterwards the flags there and curl's code become one error text. The
 * asynchronous calls run send on a thread per request and post the follow-up work to a run loop.
 * mutex_ guards the settings and the worker list, and is not held during a transfer.
 */
#include "platform/net/HttpClient.h"

#include "platform/core/RunLoop.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <strings.h>

namespace platform::net {

namespace {

// curl's global set-up must run once per process before the handles are used, however many clients
// are constructed.
std::once_flag gCurlInit;

// What the callbacks of one send share. The two flags record why a callback ended the transfer,
// since curl itself reports only a general write or abort error.
struct Transfer {
    HttpResponse *response;
    const HttpRequest *request;
    size_t received = 0;
    bool overflow = false;
    bool stopped = false;
};

size_t onBody(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    const size_t cap = t->request->maxResponseBytes;
    // Checked before the chunk is counted or delivered: with a cap of 100 and 90 received, a chunk
    // of 20 is refused whole, while one of 10 just fits.
    if (cap && t->received + n > cap) {
        t->overflow = true;
        return 0; // ends the transfer
    }
    t->received += n;
    if (t->request->onBody) {
        if (!t->request->onBody(std::string_view(data, n))) {
            t->stopped = true;
            return 0;
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

int onProgress(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto *t = static_cast<Transfer *>(user);
    HttpProgress p;
    p.received = dlnow;
    // curl gives 0 for a total it does not know, so a body known to be empty also shows as -1.
    p.expected = dltotal > 0 ? dltotal : -1;
    p.sent = ulnow;
    p.toSend = ultotal > 0 ? ultotal : -1;
    if (!t->request->onProgress(p)) {
        t->stopped = true;
        return 1; // aborts
    }
    return 0;
}

// curl hands over one header line at a time, line ending included: "Content-Length: 12\r\n" is
// stored as "Content-Length" and "12". Lines without a colon, such as the blank one that ends the
// headers, are passed over. Returning less than n would fail the transfer.
size_t onHeader(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear(); // a new answer (after a redirect or a 100)
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

// True once the connection (and its TLS handshake) stood.
bool connected(CURL *c) {
    curl_off_t connect = 0, handshake = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &handshake);
    // The scheme comes from the last URL used, as a redirect may have changed it. Plain http has
    // no handshake, so its zero handshake time must not count as unconnected.
    char *url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url);
    const bool tls = url && ::strncasecmp(url, "https:", 6) == 0;
    return connect > 0 && (!tls || handshake > 0);
}

struct EasyDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto &[k, v] : headers) {
        // The sizes must match first: strncasecmp looks at k.size() characters only, so a header
        // "Content" would otherwise match a search for "Content-Length".
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
}

HttpClient::HttpClient() {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The workers use this object until they end, so they are joined before its members go. The list
// is swapped out first because each worker takes mutex_ to mark itself finished; joining with the
// lock held would deadlock.
HttpClient::~HttpClient() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (Worker &w : workers) w.thread.join();
}

HttpClient &HttpClient::shared() {
    // Made on the first call and destroyed at program exit, which then waits for its running
    // requests.
    static HttpClient client;
    return client;
}

void HttpClient::setCAFile(const std::string &path) {
    std::lock_guard lock(mutex_);
    caFile_ = path;
}

std::string HttpClient::caFile() const {
    std::lock_guard lock(mutex_);
    return caFile_;
}

void HttpClient::setDefaultTimeoutMs(long ms) {
    std::lock_guard lock(mutex_);
    defaultTimeoutMs_ = ms;
}

void HttpClient::setStallTimeoutMs(long ms) {
    std::lock_guard lock(mutex_);
    stallTimeoutMs_ = ms;
}

HttpResponse HttpClient::send(const HttpRequest &request) const {
    HttpResponse response;
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        response.error = "the HTTP client could not be set up";
        return response;
    }
    CURL *c = curl.get();
    // Holds pointers to response and request, so both must stay in place until curl_easy_perform
    // returns.
    Transfer transfer{&response, &request};
    std::string ca;
    long timeoutMs = request.timeoutMs;
    long stallSeconds = 1;
    {
        // The settings are copied so that the lock is free during the transfer; a setter called
        // later affects only later requests.
        std::lock_guard lock(mutex_);
        ca = caFile_;
        if (timeoutMs <= 0) timeoutMs = defaultTimeoutMs_;
        // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2. The floor of 1 matters
        // because curl takes a time of 0 as no stall check at all.
        stallSeconds = std::max(1L, (stallTimeoutMs_ + 999) / 1000);
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto &[name, value] : request.headers) {
        const std::string line = name + ": " + value;
        // curl_slist_append returns the list's head, so ownership is released for the call and
        // taken back with the result. curl does not copy the list, which therefore has to outlive
        // the transfer.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    // No "Expect: 100-continue" round trip before a body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    const bool credentials = !request.user.empty();
    // When redirects are not followed, a 3xx answer comes back as a completed response with its
    // own status, not as an error.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects && !credentials ? 1L : 0L);
    if (credentials) {
        // Two schemes: curl asks without credentials first and answers the
        // challenge with the stronger one offered.
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST | CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
        curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
    if (request.onProgress) {
        // curl leaves progress calls off by default. They are turned on only with a callback set,
        // which is why onProgress calls it without a test.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    }
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // Keeps curl from using signals for its time-outs, which would be unsafe with transfers on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // No limit on the whole exchange: a large file over a slow link takes
    // minutes. A transfer fails when it stalls (less than a byte a second
    // over the stall limit), waiting for the answer included.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl keeps this pointer rather than a copy, so the body must not change during the
        // transfer. The explicit size lets it contain NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "HEAD") {
        // Tells curl not to wait for a body, although the answer's Content-Length may announce
        // one.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        // Replaces only the method word; the POSTFIELDS below are what attach a body. A body set
        // on a GET or HEAD request is not sent.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A transfer that breaks off midway can have status 200 and an error as well, so callers need
    // completed() besides the status.
    response.status = static_cast<int>(status);
    // The flags come before rc, which for these cases would give only curl's general text.
    if (transfer.stopped) {
        response.error = "cancelled";
    } else if (transfer.overflow) {
        response.error = "the answer is larger than " + std::to_string(request.maxResponseBytes) + " bytes";
    } else if (rc == CURLE_OPERATION_TIMEDOUT && connected(c)) {
        response.error = "the transfer stalled: nothing moved for " + std::to_string(stallSeconds) + " s";
    } else if (rc != CURLE_OK) {
        response.error = curl_easy_strerror(rc);
    }
    // A failed exchange hands out no partial body, but its status and headers stay.
    if (!response.completed()) response.body.clear();
    return response;
}

void HttpClient::reapFinished() {
    std::list<Worker> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (*it->finished) {
                // it++ steps on before the node moves: the old iterator would afterwards walk the
                // done list instead of workers_.
                done.splice(done.end(), workers_, it++);
            } else {
                ++it;
            }
        }
    }
    // Joined without the lock, so that other users of the client need not wait for threads to
    // exit.
    for (Worker &w : done) w.thread.join();
}

void HttpClient::sendAsync(HttpRequest request, std::function<void(HttpResponse)> done, RunLoop &loop) {
    sendAsyncAndRead(
        std::move(request),
        [done = std::move(done)](HttpResponse response) -> std::function<void()> {
            // The read step here only packs the response with done. The lambda is mutable so that
            // the response can be moved out, which suits work that runs once.
            return [done, response = std::move(response)]() mutable { done(std::move(response)); };
        },
        loop);
}

void HttpClient::sendAsyncAndRead(HttpRequest request, std::function<std::function<void()>(HttpResponse)> read,
                                  RunLoop &loop) {
    // Must precede the lock, as it takes the same non-recursive mutex. Finished threads are joined
    // only here and in the destructor.
    reapFinished();
    std::lock_guard lock(mutex_);
    auto finished = std::make_shared<bool>(false);
    // The worker needs mutex_ to set its flag, so it cannot do so before its entry is in the list.
    // loop is captured by reference and must outlive the request. read runs on the worker and must
    // not throw: an exception leaving a thread's function ends the program.
    workers_.push_back({std::thread([this, request = std::move(request), read = std::move(read), &loop, finished] {
                            std::function<void()> work = read(send(request));
                            if (work) loop.post(std::move(work));
                            std::lock_guard lock(mutex_);
                            *finished = true;
                        }),
                        finished});
}

std::string formEncode(std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, so that bytes from 0x80 up are valid for isalnum and as table indexes: 0xC3
    // becomes hex[12] and hex[3], "%C3".
    for (unsigned char ch : value) {
        if (std::isalnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

std::string formBody(const HeaderList &fields) {
    std::string body;
    for (const auto &[name, value] : fields) {
        // Each pair adds at least "=", so an empty body means the first pair, even after a pair
        // with empty name and value.
        if (!body.empty()) body += '&';
        body += formEncode(name);
        body += '=';
        body += formEncode(value);
    }
    return body;
}

} // namespace platform::net

namespace platform::net {

namespace {
// A raw quote would end the quoted parameter and a line break the header line. A percent sign
// passes unchanged, so a name already containing %22 looks the same as one with a quote.
std::string quotedName(std::string_view name) {
    std::string out;
    for (char ch : name) {
        if (ch == '"') out += "%22";
        else if (ch == '\r') out += "%0D";
        else if (ch == '\n') out += "%0A";
        else out += ch;
    }
    return out;
}
} // namespace

MultipartBody multipartBody(const std::vector<MultipartPart> &parts) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    std::string boundary;
    for (;;) {
        boundary = "----TarnwickBoundary";
        for (int i = 0; i < 24; ++i) boundary += alphabet[device() % 36];
        bool clash = false;
        // A boundary inside a part's data would end that part early for the receiver, so a new one
        // is drawn until none contains it.
        for (const auto &p : parts) clash = clash || p.data.find(boundary) != std::string::npos;
        if (!clash) break;
    }
    MultipartBody out;
    out.contentType = "multipart/form-data; boundary=" + boundary;
    for (const auto &p : parts) {
        out.body += "--" + boundary + "\r\n";
        out.body += "Content-Disposition: form-data; name=\"" + quotedName(p.name) + "\"";
        if (!p.filename.empty()) {
            out.body += "; filename=\"" + quotedName(p.filename) + "\"\r\n";
            out.body += "Content-Type: " + (p.contentType.empty() ? std::string("application/octet-stream") : p.contentType);
        }
        // Ends the last header line and adds the blank line before the data, for plain fields and
        // files alike.
        out.body += "\r\n\r\n";
        out.body += p.data;
        out.body += "\r\n";
    }
    // The trailing "--" marks the end; with no parts this line is the whole body.
    out.body += "--" + boundary + "--\r\n";
    return out;
}

} // namespace platform::net
