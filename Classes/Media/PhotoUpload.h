#pragma once
// Sending the camera's pending picture to another device that runs the app:
// an HTTP form upload of the picture as a JPEG file to that device's node
// and folder on port 8081, where its browser-upload module stores it. The
// JPEG is made and sent on a thread of the upload's own; progress and the
// end reach the main loop. The thread owns all it works with, so cancelling
// (or letting the upload go) never waits for it: it stops at its next step
// and removes its temporary copy. The camera screen keeps one upload, shows the
// progress alert before starting it and hears the end through didEnd.

#include "Classes/ActivityAlerts.h"
#include "platform/net/HttpClient.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tarn {

// The other device, as the photo-sharing settings name it.
struct PhotoUploadTarget {
    std::string server;    // host name or address of the upload URL
    std::string nodename;  // first path segment
    std::string directory; // second path segment
    std::string user, password;
};
PhotoUploadTarget photoUploadTargetFromSettings();

// "http://SERVER:PORT/NODE/FOLDER/": the node name percent-encoded as one
// segment, the folder (a relative path such as "public_html/photos") segment
// by segment; nothing when the server is not a host name or address (see
// isHostNameOrAddress), which could carry a port, a path or credentials.
std::optional<std::string> photoUploadURL(const PhotoUploadTarget &target, int port = 8081);
// "IMG_YYMMDD_HHMMSS.jpg" (the year less 2000) for the local time of when.
std::string photoUploadFileName(std::time_t when);

class PhotoUpload {
public:
    static constexpr int kPort = 8081;
    static constexpr long kTimeoutMs = 60000;
    // Encodes the picture (JPEG at quality 1.0); called on the upload's
    // thread. Nothing when the picture cannot be encoded.
    using JpegSource = std::function<std::optional<std::string>()>;

    // alerts: the camera screen's, whose progress alert shows the upload
    // and is dismissed at its end; it must outlive this upload.
    explicit PhotoUpload(ActivityAlerts *alerts = nullptr);
    // Cancels; the thread ends on its own.
    ~PhotoUpload();
    PhotoUpload(const PhotoUpload &) = delete;
    PhotoUpload &operator=(const PhotoUpload &) = delete;

    // Heard on the main loop after the end alert is shown: uploaded is true
    // only for a 2xx answer; otherwise the picture is still to be sent and
    // error says why.
    std::function<void(bool uploaded, const std::string &error)> didEnd;

    // Starts the upload thread (a running upload is cancelled first). The
    // settings are read as it starts.
    void sendPictureToTarnwick(JpegSource jpeg);
    void sendPictureToTarnwick(JpegSource jpeg, const PhotoUploadTarget &target);
    // Stops the exchange; nothing is reported for it afterwards.
    void cancel();
    bool isRunning() const { return working_ && !ended_; }

    // For tests: the port (of uploads made from now on, and of this one),
    // the connect time-out, the client (it must outlive the thread) and the
    // clock of the file name.
    inline static int defaultPort = kPort;
    int port = defaultPort;
    long timeoutMs = kTimeoutMs;
    platform::net::HttpClient *client = &platform::net::HttpClient::shared();
    std::function<std::time_t()> wallClock;

private:
    // The link from the upload's thread back to this object: the thread
    // holds it weakly, and it is dropped on the main loop when the upload is
    // cancelled or goes, so an answer queued after that finds nothing.
    struct Run {
        PhotoUpload *owner;
    };
    void requestFinished();
    void requestFailed(const std::string &error);
    void ended(bool uploaded, const std::string &error);
    void stopWorker();

    ActivityAlerts *alerts_;
    bool working_ = false; // a thread was started for the current upload
    std::shared_ptr<Run> run_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    bool ended_ = true;
};

} // namespace tarn
