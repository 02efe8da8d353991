#pragma once
// The camera and the photo album, stood in for by folders.
//
// The camera is a capture source folder: its pictures and movies are what
// the camera picker offers. Taking a picture hands over the source picture;
// recording a movie copies the source movie into tmp/capture in pieces on the
// run loop's clock, so that whoever watches that folder sees the file grow as
// a camera's recording would. With no folder set there is no camera.
//
// The album is a camera-roll folder in the DCIM layout: numbered folders
// ("100APPLE", "101APPLE", ...) of "IMG_nnnn.JPG" pictures, each with a small
// thumbnail "IMG_nnnn.THM" in the folder's ".MISC".

#include "platform/core/RunLoop.h"
#include "platform/media/Image.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::media {

enum class MediaKind { Picture, Movie };

struct CaptureItem {
    std::string path; // in the source folder
    MediaKind kind;
};

// What a picker hands over: a picture as stored with its EXIF orientation
// value (unchecked: the caller decides what an unknown value means), or the
// path of a movie file.
struct PickedMedia {
    MediaKind kind = MediaKind::Picture;
    Image picture;
    int orientation = 1;
    std::string movieURL;
};

// Decodes a picture file (JPEG with its orientation, or PNG, which is
// upright) as stored. False when it is not a picture we read.
bool loadPickedPicture(const std::string &path, PickedMedia &out);

class Camera {
public:
    static Camera &shared();

    // The capture source folder; empty: no camera.
    void setSourceFolder(const std::string &folder);
    std::string sourceFolder() const;
    bool isAvailable() const;
    // Pictures (.jpg, .jpeg, .png) and movies (.mov, .mp4, .m4v) of the source
    // folder, by name; hidden files are left out.
    std::vector<CaptureItem> items() const;

    // The folder a recording grows in: <tmp>/capture.
    static std::string captureFolder();
    // Bytes copied per step and the step's length in run-loop milliseconds.
    void setRecordingPace(size_t bytesPerStep, int64_t stepMs);
    // Starts copying movie into the capture folder under its own name, one
    // step at a time on loop's clock; done gets the recorded file's path (or
    // "" when the source could not be read or the copy failed) on the loop.
    // A recording already running is stopped first (done is not called).
    void startRecording(const std::string &movie, RunLoop &loop, std::function<void(const std::string &)> done);
    // Stops a running recording; done is not called.
    void stopRecording();
    bool isRecording() const;

private:
    struct Recording;
    std::string folder_;
    size_t stepBytes_ = 64 * 1024;
    int64_t stepMs_ = 100;
    std::shared_ptr<Recording> recording_;
};

class PhotoAlbum {
public:
    explicit PhotoAlbum(std::string root) : root_(std::move(root)) {}
    const std::string &root() const { return root_; }
    // Saves a picture's JPEG bytes (kept as they are) as the next
    // "IMG_nnnn.JPG" with its thumbnail; the path written, or "" on failure
    // (nothing half-written stays).
    std::string saveJpeg(const std::string &jpeg);
    // Encodes the picture at the highest quality and saves it.
    std::string savePicture(const Image &picture);
    // Every picture of the album, oldest folder and number first.
    std::vector<std::string> pictures() const;

private:
    std::string root_;
};

} // namespace platform::media
