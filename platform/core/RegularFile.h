#pragma once
// Opening a file to read it, refusing anything that is not a regular file.
// O_NONBLOCK keeps the open itself from waiting for a writer on a FIFO (a
// reader holding a lock would otherwise wait forever for a file someone
// named x.mp3); fstat on the opened descriptor then decides, so nothing can
// be swapped in between the check and the reads. Header-only: the parsers
// built alone for fuzzing use it too.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// The descriptor (blocking again, which a regular file never does), or -1
// with errno: EISDIR for a folder, EINVAL for a FIFO or device, ENXIO for a
// socket, or what open gave.
inline int openRegularFileForReading(const char *path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        err = errno;
    if (err) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace platform
