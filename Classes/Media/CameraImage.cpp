/*
 * Brings a picture upright at a limited size, and stores bytes or file copies so that the final
 * name appears once the content is complete. Both store functions take the same route: a hidden
 * temporary file in the target folder, writes that end in fsync, a checked close, then a move into
 * place. The temporary sits in the target folder because rename cannot cross file systems. Errors
 * travel as errno values with 0 for success, and a store that fails after making its temporary
 * unlinks it.
 */
#include "Classes/Media/CameraImage.h"

#include "platform/fs/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarn {

namespace fs = platform::fs;
using platform::media::Image;

int photoSizeLimit(int64_t preference) {
    switch (preference) {
    case 0: return 0;
    case 1: return 1024;
    case 2: return 800;
    case 3: return 640;
    case 5: return 240;
    default: return 480;
    }
}

TargetSize limitedSize(int w, int h, int limit) {
    if (w <= 0 || h <= 0 || limit <= 0 || (w <= limit && h <= limit)) return {double(w), double(h)};
    // 4000 by 3000 at limit 800 has ratio 1.33 and gives 800 by 600; 3000 by 4000 has ratio 0.75
    // and gives 600 by 800.
    const double ratio = double(w) / double(h);
    if (ratio > 1) return {double(limit), limit / ratio};
    return {limit * ratio, double(limit)};
}

// The lower bound matters for very thin pictures: 3000 by 1 at limit 480 gives a height of 0.16,
// which would round to 0.
int wholePixels(double size) {
    const double r = std::round(size);
    return r < 1 ? 1 : static_cast<int>(r);
}

Image scaleAndRotateImage(const Image &stored, int orientation, int limit) {
    if (orientation < 1 || orientation > 8) {
        std::fprintf(stderr, "Invalid image orientation %d: drawn as stored\n", orientation);
        orientation = 1;
    }
    if (stored.empty()) return stored;
    // The limit can be applied before the turn because a quarter turn swaps the sides and leaves
    // the longest one as long as it was.
    const TargetSize target = limitedSize(stored.width, stored.height, limit);
    const int tw = wholePixels(target.width), th = wholePixels(target.height);
    // Scaled in the stored frame, then turned: the turn then moves only the
    // small picture's pixels.
    const Image scaled = tw == stored.width && th == stored.height ? stored : stored.scaledToSize(tw, th);
    return orientation == 1 ? scaled : scaled.orientedUpright(orientation);
}

namespace {

std::string stamp(std::time_t when, const char *format) {
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char name[64];
    // tm_year counts from 1900, so 2024 is stored as 124 and printed as 24.
    std::snprintf(name, sizeof name, format, (tm.tm_year + 1900 - 2000) % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return name;
}

// An empty file of our own beside the target, named so that the pages and
// feeds leave it out (hidden).
int makeTemp(const std::string &folder, std::string &path, int &fd) {
    // mkstemp writes the chosen name over the X's in tmpl, so path is set after it succeeds. The
    // caller then owns both the open descriptor and the file.
    std::string tmpl = folder + "/.storing-XXXXXX";
    fd = ::mkstemp(tmpl.data());
    if (fd < 0) return errno;
    path = tmpl;
    return 0;
}

// write may take fewer bytes than offered, so the loop drops what went out and offers the rest; a
// call interrupted by a signal is repeated. The fsync comes before the caller's rename, so the
// final name is not given to data still waiting to reach the disk.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ::fsync(fd) != 0 ? errno : 0;
}

// Moves the finished temporary file into place.
int place(const std::string &temp, const std::string &folder, const std::string &name, bool replace,
          std::string &written) {
    if (replace) {
        const std::string target = folder + "/" + name;
        if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
        written = target;
        return 0;
    }
    // Looking for a free name and moving onto it are two steps, so another writer can get in
    // between. Each EEXIST starts a new search, and the bound ends the loop if that keeps
    // happening.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::string target = unusedPathFor(folder, name);
        const int err = fs::moveNoReplace(temp, target);
        if (err == EEXIST) continue; // taken between the look and the move
        if (err) return err;
        written = target;
        return 0;
    }
    return EEXIST;
}

} // namespace

std::string stampedPictureName(std::time_t when) { return stamp(when, "IMG_%02d%02d%02d_%02d%02d%02d.jpg"); }
std::string stampedMovieName(std::time_t when) { return stamp(when, "%02d%02d%02d_%02d%02d%02d.mov"); }

std::string unusedPathFor(const std::string &folder, const std::string &name) {
    std::string path = folder + "/" + name;
    if (!fs::exists(path, fs::Follow::No)) return path;
    // The number goes before the last dot: "a.b.jpg" becomes "a.b_1.jpg". A leading dot does not
    // start an extension, so ".notes" becomes ".notes_1".
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 1;; ++n) {
        path = folder + "/" + stem + "_" + std::to_string(n) + ext;
        if (!fs::exists(path, fs::Follow::No)) return path;
    }
}

int storeBytes(const std::string &folder, const std::string &name, std::string_view bytes, bool replace,
               std::string &written) {
    std::string temp;
    int fd = -1;
    if (int err = makeTemp(folder, temp, fd)) return err;
    int err = writeAll(fd, bytes);
    // close can report a write error that surfaced late; an earlier error is kept because it is
    // the cause.
    if (::close(fd) != 0 && !err) err = errno;
    if (!err) err = place(temp, folder, name, replace, written);
    if (err) ::unlink(temp.c_str());
    return err;
}

int storeFileCopy(const std::string &folder, const std::string &name, const std::string &source, bool replace,
                  std::string &written) {
    // Opened before the temporary is made, so an unreadable source leaves nothing to clean up.
    fs::FileHandle in;
    if (int err = in.open(source, fs::FileHandle::Mode::Read)) return err;
    std::string temp;
    int fd = -1;
    if (int err = makeTemp(folder, temp, fd)) return err;
    int err = 0;
    // Copies at most 1 MiB per round, which keeps a long movie out of memory. An empty piece
    // without an error is the end of the file.
    for (;;) {
        std::string piece;
        if ((err = in.read(1 << 20, piece)) || piece.empty()) break;
        if ((err = writeAll(fd, piece))) break;
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (!err) err = place(temp, folder, name, replace, written);
    if (err) ::unlink(temp.c_str());
    return err;
}

} // namespace tarn
