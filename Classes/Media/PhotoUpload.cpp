/*
 * Turns a picture into a JPEG form upload and reports its end on the main loop.
 * sendPictureToTarnwick ends an earlier upload, makes a fresh Run and cancel flag, and starts a
 * worker that encodes, writes a temporary copy, sends, and posts progress and the result back
 * through a weak Run. requestFinished and requestFailed both close the progress alert, show the
 * end alert and meet in ended, which calls didEnd. stopWorker serves restart, cancel and
 * destruction alike: the flag stops the thread, and dropping the Run silences callbacks already
 * queued.
 */
#include "Classes/Media/PhotoUpload.h"

#include "Classes/AccountService.h"
#include "Classes/ScreenParts.h"
#include "Classes/Settings.h"
#include "platform/core/AppPaths.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tarn {

using platform::net::HttpRequest;
using platform::net::HttpResponse;

namespace {

// One path segment: every byte but the unreserved ones as %XX, so a "/",
// "?", "#" or a ".." in a name stays inside its segment.
std::string percentEncodeUploadSegment(std::string_view s) {
    // For "." and ".." the kept set leaves out the dot, so ".." goes out as "%2E%2E" instead of as
    // a parent-folder step.
    return platform::net::percentEncode(s, s == "." || s == ".." ? "-_~" : platform::net::kUnreserved);
}

std::string failureText(const HttpResponse &r) {
    if (!r.completed()) return r.error;
    return "The server answered " + std::to_string(r.status) + ".";
}

// A relative folder ("public_html/photos"): each segment encoded, the
// slashes between them kept.
std::string percentEncodeUploadPath(std::string_view s) {
    std::string out;
    // For "public_html/photos" the first pass finds the slash at 11 and restarts at 12; the second
    // finds none and returns after "photos".
    for (size_t start = 0;;) {
        const size_t slash = s.find('/', start);
        out += percentEncodeUploadSegment(s.substr(start, slash == std::string_view::npos ? s.npos : slash - start));
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

} // namespace

PhotoUploadTarget photoUploadTargetFromSettings() {
    const Settings &s = Settings::shared();
    PhotoUploadTarget t;
    t.server = s.stringForKey(plimsy_server_preferenceKey).value_or("");
    t.nodename = s.stringForKey(plimsy_nodename_preferenceKey).value_or("");
    t.directory = s.stringForKey(plimsy_directory_preferenceKey).value_or("");
    t.user = s.stringForKey(plimsy_email_preferenceKey).value_or("");
    t.password = s.stringForKey(plimsy_password_preferenceKey).value_or("");
    return t;
}

std::optional<std::string> photoUploadURL(const PhotoUploadTarget &target, int port) {
    if (!isHostNameOrAddress(target.server)) return std::nullopt;
    std::string host = target.server;
    // A bare IPv6 address needs brackets, or its colons would run into the port: "fe80::1" becomes
    // "[fe80::1]".
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port) + "/" + percentEncodeUploadSegment(target.nodename) + "/" +
           percentEncodeUploadPath(target.directory) + "/";
}

std::string photoUploadFileName(std::time_t when) {
    std::tm t{};
    ::localtime_r(&when, &t);
    char name[64];
    // The double remainder keeps the year at two digits even before 2000: 2024 gives 24, and 1999
    // gives -1, then 99.
    std::snprintf(name, sizeof name, "IMG_%02d%02d%02d_%02d%02d%02d.jpg", ((t.tm_year + 1900 - 2000) % 100 + 100) % 100,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return name;
}

PhotoUpload::PhotoUpload(ActivityAlerts *alerts) : alerts_(alerts) {}

PhotoUpload::~PhotoUpload() { stopWorker(); }

void PhotoUpload::stopWorker() {
    // The flag belongs to one upload and is shared with its thread, so a new upload's fresh flag
    // cannot revive the old thread.
    if (cancelled_) cancelled_->store(true);
    run_.reset();
    working_ = false;
}

void PhotoUpload::cancel() {
    // Read before stopWorker, which clears working_ and would make isRunning false.
    const bool wasRunning = isRunning();
    stopWorker();
    ended_ = true;
    // The alert has no buttons: left up, it would cover the screen for good.
    if (wasRunning && alerts_) alerts_->dismissProgressAlert();
}

void PhotoUpload::sendPictureToTarnwick(JpegSource jpeg) {
    sendPictureToTarnwick(std::move(jpeg), photoUploadTargetFromSettings());
}

void PhotoUpload::sendPictureToTarnwick(JpegSource jpeg, const PhotoUploadTarget &target) {
    stopWorker();
    run_ = std::make_shared<Run>(Run{this});
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    ended_ = false;
    std::weak_ptr<Run> run = run_;

    const std::optional<std::string> url = photoUploadURL(target, port);
    // The refusal is posted, not called directly, so didEnd is heard only after this method has
    // returned, as with any other failure.
    if (!url) {
        // Nothing is sent to an address that is not one.
        platform::RunLoop::main().post(run, [server = target.server](Run &r) {
            r.owner->requestFailed("\"" + server + "\" is not a host name or address.");
        });
        return;
    }
    std::fprintf(stderr, "upload: %s\n", url->c_str());

    HttpRequest request;
    request.method = "POST";
    request.url = *url;
    request.headers = {{"User-Agent", "Tarnwick (iPhone)"}};
    request.user = target.user;
    request.password = target.password;
    request.timeoutMs = timeoutMs;
    const std::string name = photoUploadFileName(wallClock ? wallClock() : std::time(nullptr));
    const std::string path = platform::AppPaths::tmp() + "/" + name;

    working_ = true;
    platform::Workers::shared().start([run, cancelled = cancelled_, client = client, request = std::move(request),
                                       jpeg = std::move(jpeg), name, path](std::stop_token stop) mutable {
        // Either the upload's own flag or the worker's stop token ends the work; it is asked
        // between steps and during the transfer.
        auto stopped = [&] { return cancelled->load() || stop.stop_requested(); };
        auto &loop = platform::RunLoop::main();
        auto fail = [&](const std::string &error) {
            loop.post(run, [error](Run &r) { r.owner->requestFailed(error); });
        };
        std::optional<std::string> bytes = jpeg ? jpeg() : std::nullopt;
        // A cancel during encoding ends here, before a temporary file exists.
        if (stopped()) return;
        if (!bytes) return fail("The picture could not be encoded.");
        if (int err = platform::writeFileAtomically(path, *bytes)) return fail(std::strerror(err));
        auto form = platform::net::multipartBody({{"File", std::move(*bytes), name, "image/jpeg"}});
        request.headers.push_back({"Content-Type", form.contentType});
        request.body = std::move(form.body);
        int lastPercent = -1;
        // The callback refers to locals of this thread function, which stay alive because send
        // returns only with the response. Returning false asks the client to stop.
        request.onProgress = [&](const platform::net::HttpProgress &p) {
            if (stopped()) return false;
            if (p.toSend > 0) {
                // Whole percents limit the posts to one per change: 150 of 1000 bytes gives 15,
                // passed on as 0.15.
                const int percent = static_cast<int>(p.sent * 100 / p.toSend);
                if (percent != lastPercent) {
                    lastPercent = percent;
                    loop.post(run, [percent](Run &r) {
                        if (r.owner->alerts_) r.owner->alerts_->setProgress(percent / 100.0);
                    });
                }
            }
            return true;
        };
        const HttpResponse response = client->send(request);
        // The copy served its purpose whatever the answer; the picture itself
        // stays with the camera screen until the upload succeeded.
        ::unlink(path.c_str());
        if (stopped()) return;
        if (response.completed() && response.status >= 200 && response.status < 300) {
            loop.post(run, [](Run &r) { r.owner->requestFinished(); });
            return;
        }
        fail(failureText(response));
    });
}

void PhotoUpload::requestFinished() {
    if (alerts_) alerts_->dismissProgressAlert();
    showOKAlert(localized("Success"), localized("UploadPhoto"));
    ended(true, "");
}

void PhotoUpload::requestFailed(const std::string &error) {
    if (alerts_) alerts_->dismissProgressAlert();
    showOKAlert(localized("Error"), error);
    ended(false, error);
}

// The state is settled before didEnd runs, so a listener sees isRunning() false and may start the
// next upload from there.
void PhotoUpload::ended(bool uploaded, const std::string &error) {
    ended_ = true;
    run_.reset();
    if (didEnd) didEnd(uploaded, error);
}

} // namespace tarn
