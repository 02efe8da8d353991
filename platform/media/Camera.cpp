/*
 * Lists a source folder's media, copies a movie in timed pieces as a recording, and keeps numbered
 * JPEG folders as an album. A recording lives in recording_, which its timer callback,
 * startRecording and stopRecording share; resetting that pointer ends it, and a late tick then
 * finds nothing to do. The album keeps no index: each save or listing reads the folder and file
 * names again, so the names alone carry the numbering.
 */
#include "platform/media/Camera.h"

#include "platform/core/AppPaths.h"
#include "platform/core/AtomicFile.h"
#include "platform/fs/FileSystem.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace platform::media {

namespace {

// The text after the last dot in lower case: "A.B.JPG" gives "jpg", and a name without a dot gives
// "". The lambda takes unsigned char because tolower is undefined for negative char values.
std::string lowerExtension(const std::string &name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::string baseName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool loadPickedPicture(const std::string &path, PickedMedia &out) {
    std::string bytes;
    if (readWholeFile(path, bytes) != 0) return false;
    out.kind = MediaKind::Picture;
    out.movieURL.clear();
    // The first bytes choose the decoder, not the file's extension. A JPEG that fails to decode is
    // not tried as PNG.
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xD8) {
        auto stored = Image::fromJpegBytesAsStored(bytes);
        if (!stored) return false;
        out.picture = std::move(*stored);
        const int value = Image::exifOrientationValue(bytes);
        // Only a missing tag (0) becomes 1; an odd value such as 9 is passed on for the caller to
        // judge.
        out.orientation = value == 0 ? 1 : value; // no tag: as stored
        return true;
    }
    auto png = Image::fromPngBytes(bytes);
    if (!png) return false;
    out.picture = std::move(*png);
    out.orientation = 1;
    return true;
}

// ---- camera ----

struct Camera::Recording {
    RunLoop *loop = nullptr;
    TimerId timer = 0;
    fs::FileHandle in, out;
    std::string target;
    std::function<void(const std::string &)> done;
};

Camera &Camera::shared() {
    static Camera camera;
    return camera;
}

void Camera::setSourceFolder(const std::string &folder) { folder_ = folder; }
std::string Camera::sourceFolder() const { return folder_; }
bool Camera::isAvailable() const { return !folder_.empty() && fs::isFolder(folder_); }

std::vector<CaptureItem> Camera::items() const {
    std::vector<CaptureItem> out;
    if (!isAvailable()) return out;
    std::vector<std::string> names;
    fs::list(folder_, names);
    // Sorted here so that the order of the items does not depend on the order the file system
    // lists them in.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        if (n.empty() || n[0] == '.') continue;
        const std::string ext = lowerExtension(n);
        const std::string path = folder_ + "/" + n;
        fs::Attributes a;
        // Needed besides the extension check: a folder named "x.jpg" would otherwise be offered as
        // a picture.
        if (fs::attributes(path, fs::Follow::Yes, a) != 0 || a.type != fs::FileType::Regular) continue;
        if (ext == "jpg" || ext == "jpeg" || ext == "png") out.push_back({path, MediaKind::Picture});
        else if (ext == "mov" || ext == "mp4" || ext == "m4v") out.push_back({path, MediaKind::Movie});
    }
    return out;
}

std::string Camera::captureFolder() { return AppPaths::tmp() + "/capture"; }

// Both values are raised to at least 1, since the copy takes an empty piece for the end of the
// movie. A running recording keeps its old pace; startRecording reads these values once.
void Camera::setRecordingPace(size_t bytesPerStep, int64_t stepMs) {
    stepBytes_ = std::max<size_t>(bytesPerStep, 1);
    stepMs_ = std::max<int64_t>(stepMs, 1);
}

void Camera::startRecording(const std::string &movie, RunLoop &loop, std::function<void(const std::string &)> done) {
    stopRecording();
    auto rec = std::make_shared<Recording>();
    rec->loop = &loop;
    rec->done = std::move(done);
    rec->target = captureFolder() + "/" + baseName(movie);
    // The result is not looked at: if the folder cannot be made, opening the target below fails
    // and reports it.
    fs::makeFolder(captureFolder(), true);
    if (rec->in.open(movie, fs::FileHandle::Mode::Read) != 0 ||
        rec->out.open(rec->target, fs::FileHandle::Mode::Write) != 0) {
        // Posted rather than called directly, so done does not run before startRecording has
        // returned. recording_ stays empty on this path.
        loop.post([done = std::move(rec->done)] {
            if (done) done("");
        });
        return;
    }
    recording_ = rec;
    // At 65536 bytes every 100 ms, a 1 MiB movie read in full pieces takes 16 ticks, and a 17th
    // that reads nothing and finishes.
    const size_t step = stepBytes_;
    // The callback held by the loop keeps only a weak pointer, so recording_ remains the owner and
    // resetting it ends the recording.
    std::weak_ptr<Recording> weak = rec;
    rec->timer = loop.scheduleRepeating(stepMs_, [this, weak, step] {
        auto r = weak.lock();
        // A tick that comes after a stop, or after another recording has taken over, must not
        // touch the new one.
        if (!r || recording_ != r) return;
        std::string piece;
        int err = r->in.read(step, piece);
        if (!err && !piece.empty()) err = r->out.write(piece);
        if (!err && !piece.empty()) return;
        // The end of the movie, or a failure: the recording is over.
        r->loop->cancel(r->timer);
        r->in.close();
        // A failing close counts as a failed copy too, since a write error may show up only then.
        const int closed = r->out.close();
        const std::string result = err || closed ? std::string() : r->target;
        // done is moved out and recording_ cleared before the call, so that done sees
        // isRecording() false and may start the next recording itself. r keeps the old one alive
        // until this tick ends.
        auto finished = std::move(r->done);
        recording_.reset();
        if (finished) finished(result);
    });
}

void Camera::stopRecording() {
    if (!recording_) return;
    recording_->loop->cancel(recording_->timer);
    recording_.reset();
}

bool Camera::isRecording() const { return recording_ != nullptr; }

// ---- album ----

namespace {

constexpr int kPicturesPerFolder = 1000;

// "100APPLE" .. "999APPLE": the number, else -1.
int folderNumber(const std::string &name) {
    if (name.size() != 8 || name.compare(3, 5, "APPLE") != 0) return -1;
    if (!std::isdigit(static_cast<unsigned char>(name[0])) || !std::isdigit(static_cast<unsigned char>(name[1])) ||
        !std::isdigit(static_cast<unsigned char>(name[2])))
        return -1;
    return std::stoi(name.substr(0, 3));
}

// "IMG_0001.JPG": the number, else -1.
int pictureNumber(const std::string &name) {
    if (name.size() != 12 || name.compare(0, 4, "IMG_") != 0 || name.compare(8, 4, ".JPG") != 0) return -1;
    for (int i = 4; i < 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[static_cast<size_t>(i)]))) return -1;
    return std::stoi(name.substr(4, 4));
}

std::vector<int> albumFolders(const std::string &root) {
    std::vector<std::string> names;
    fs::list(root, names);
    std::vector<int> out;
    // The lower bound drops names such as "099APPLE", which folderNumber accepts as 99.
    for (const auto &n : names)
        if (int f = folderNumber(n); f >= 100 && fs::isFolder(root + "/" + n, fs::Follow::No)) out.push_back(f);
    std::sort(out.begin(), out.end());
    return out;
}

std::string folderName(int number) { return std::to_string(number) + "APPLE"; }

std::string pictureName(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "IMG_%04d", number);
    return name;
}

} // namespace

std::string PhotoAlbum::saveJpeg(const std::string &jpeg) {
    // Decoded before anything is written, so damaged bytes leave no trace in the album; the
    // upright picture is used again for the thumbnail.
    const auto upright = Image::fromJpegBytes(jpeg);
    if (!upright) return "";
    if (fs::makeFolder(root_, true) != 0 && !fs::isFolder(root_)) return "";
    auto folders = albumFolders(root_);
    int folder = folders.empty() ? 100 : folders.back();
    int next = 1, count = 0;
    {
        std::vector<std::string> names;
        fs::list(root_ + "/" + folderName(folder), names);
        // The next number follows the highest one and gaps are not filled: IMG_0001 and IMG_0007
        // give next 8 but count 2.
        for (const auto &n : names)
            if (int p = pictureNumber(n); p >= 0) next = std::max(next, p + 1), ++count;
    }
    // Two limits open a new folder: 1000 pictures, or a used number 9999, even if the folder is
    // nearly empty. After 999APPLE the album is full.
    if (count >= kPicturesPerFolder || next > 9999) {
        if (folder >= 999) return "";
        ++folder;
        next = 1;
    }
    const std::string dir = root_ + "/" + folderName(folder);
    if (fs::makeFolder(dir + "/.MISC", true) != 0 && !fs::isFolder(dir + "/.MISC")) return "";

    // Written beside, then renamed without replacing: a picture saved at the
    // same moment by someone else takes the next number instead.
    const std::string temp = dir + "/.saving-" + std::to_string(::getpid());
    if (writeFileAtomically(temp, jpeg) != 0) return "";
    for (; next <= 9999; ++next) {
        const std::string path = dir + "/" + pictureName(next) + ".JPG";
        const int err = fs::moveNoReplace(temp, path);
        if (err == EEXIST) continue;
        if (err != 0) break;
        // Squeezed to a square whatever the picture's shape. The picture is already in place by
        // now, so a thumbnail that cannot be made does not fail the save.
        const Image thumb = upright->scaledToSize(75, 75);
        if (const auto bytes = thumb.jpegBytes(90))
            writeFileAtomically(dir + "/.MISC/" + pictureName(next) + ".THM", *bytes);
        return path;
    }
    // Reached when the numbers run out or the move fails; the temporary file must not stay behind.
    fs::remove(temp);
    return "";
}

std::string PhotoAlbum::savePicture(const Image &picture) {
    const auto bytes = picture.jpegBytes(100);
    return bytes ? saveJpeg(*bytes) : std::string();
}

std::vector<std::string> PhotoAlbum::pictures() const {
    std::vector<std::string> out;
    for (int f : albumFolders(root_)) {
        const std::string dir = root_ + "/" + folderName(f);
        std::vector<std::string> names;
        fs::list(dir, names);
        // Numbers have a fixed four digits, so sorting by name also sorts by number.
        std::sort(names.begin(), names.end());
        for (const auto &n : names)
            if (pictureNumber(n) >= 0) out.push_back(dir + "/" + n);
    }
    return out;
}

} // namespace platform::media
