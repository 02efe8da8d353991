/*
 * Saves the body of an HTTP answer under a name in a folder, so that a partial body does not
 * appear under that name. The chunks pass from the client's onBody callback into a TemporaryFile
 * in the same folder while send blocks. Once send returns, a chain of checks decides the result,
 * and its last links set the mode, flush and close, then rename. Leaving at an earlier point lets
 * the destructor unlink the temporary file.
 */
#include "platform/net/FileDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::net {

namespace {

bool isOneComponent(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A file of our own beside the target: created exclusively, never through a
// link, unlinked unless it is renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string &folder) {
        // mkostemp overwrites the six X in place, so path_ then holds the real name. Staying in
        // the target's folder keeps the later rename within one file system.
        path_ = folder + "/.download-XXXXXX";
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    bool ok() const { return fd_ >= 0; }
    bool write(std::string_view data) {
        while (!data.empty()) {
            // A write may take only part of the data: if 4096 of 16384 bytes go out, the loop goes
            // round again with the other 12288.
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // A file that replaces another keeps its permission bits; a new one
    // keeps the owner-only bits it was made with.
    bool keepModeOf(const std::string &target) {
        struct stat old {};
        // lstat does not follow a symbolic link, so replacing a link takes no mode from the file
        // it points to.
        if (::lstat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return true;
        return ::fchmod(fd_, old.st_mode & 07777) == 0;
    }
    // Flushing before the rename keeps a crash from leaving the name on data that never reached
    // the disk. fd_ becomes -1 even if close fails, so the destructor does not close the number
    // again; keepModeOf needs the descriptor and must run earlier.
    bool finish() { return ::fsync(fd_) == 0 && ::close(std::exchange(fd_, -1)) == 0; }
    bool renameTo(const std::string &target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) return false;
        kept_ = true;
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

} // namespace

FileDownloadResult downloadToFile(const HttpClient &client, HttpRequest request, const std::string &folder,
                                  const std::string &name, int64_t maxBytes,
                                  const std::function<bool(int64_t, int64_t)> &progress) {
    FileDownloadResult result;
    if (!isOneComponent(name)) {
        result.error = "not a file name";
        return result;
    }
    const std::string target = folder + "/" + name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        result.error = "something other than a file has that name";
        return result;
    }
    TemporaryFile temp(folder);
    if (!temp.ok()) {
        result.error = std::string("cannot write in the folder: ") + std::strerror(errno);
        return result;
    }

    bool writeFailed = false;
    request.maxResponseBytes = maxBytes > 0 ? static_cast<size_t>(maxBytes) : 0;
    request.onBody = [&](std::string_view data) {
        result.bytes += static_cast<int64_t>(data.size());
        if (!temp.write(data)) {
            writeFailed = true;
            return false;
        }
        return true;
    };
    if (progress) {
        request.onProgress = [&](const HttpProgress &p) { return progress(p.received, p.expected); };
    }
    const HttpResponse response = client.send(request);
    result.status = response.status;
    // Tested first because a false from onBody makes send report "cancelled", which would hide the
    // disk error.
    if (writeFailed) {
        result.error = "the file could not be written";
    } else if (!response.completed()) {
        result.error = response.error;
    } else if (response.status < 200 || response.status > 299) {
        result.error = "the server answered " + std::to_string(response.status);
    } else if (auto length = response.header("Content-Length");
               length && std::to_string(result.bytes) != *length) {
        result.error = "the transfer was cut short";
    } else if (!temp.keepModeOf(target) || !temp.finish()) {
        result.error = "the file could not be written";
    } else if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        result.error = "something other than a file has that name";
    } else if (!temp.renameTo(target)) {
        result.error = std::string("the file could not be named: ") + std::strerror(errno);
    } else {
        result.saved = true;
        result.path = target;
    }
    return result;
}

} // namespace platform::net
