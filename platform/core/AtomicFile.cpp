/*
 * Replaces a file in one step and reads a file whole. The writer fills a temporary file in the
 * target's own folder, since rename is atomic only within one file system. A failure after the
 * open removes that temporary file and leaves the old target as it was.
 */
#include "platform/core/AtomicFile.h"

#include "platform/core/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
} // namespace

int writeFileAtomically(const std::string &path, std::string_view bytes, mode_t mode, struct stat *written) {
    std::random_device rd;
    std::string tmp;
    Fd f;
    // O_EXCL makes a taken name fail with EEXIST, and only that error earns another random suffix,
    // up to 16 tries.
    for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
        tmp = path + ".tmp" + std::to_string(rd());
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
        if (f.fd < 0 && errno != EEXIST) return errno;
    }
    if (f.fd < 0) return EEXIST;
    int err = 0;
    // The umask trims the mode given to open, so fchmod sets the exact bits.
    if (::fchmod(f.fd, mode & 07777) != 0) err = errno;
    size_t off = 0;
    while (!err && off < bytes.size()) {
        ssize_t n = ::write(f.fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else {
            off += static_cast<size_t>(n);
        }
    }
    if (!err && ::fsync(f.fd) != 0) err = errno;
    if (!err && written != nullptr && ::fstat(f.fd, written) != 0) err = errno;
    if (::close(f.fd) != 0 && !err) err = errno;
    // Disarms the destructor: the number may already belong to a file another thread has opened.
    f.fd = -1;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp.c_str());
    return err;
}

int readWholeFile(const std::string &path, std::string &out) {
    out.clear();
    Fd f;
    f.fd = openRegularFileForReading(path.c_str());
    if (f.fd < 0) return errno;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

} // namespace platform
