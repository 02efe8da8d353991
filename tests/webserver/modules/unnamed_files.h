#pragma once
// A second run of a test program stands in for a file system that cannot
// make files without a name (O_TMPFILE): with TARN_TEST_NO_UNNAMED_FILES
// set, the program's own openat refuses them as such a file system does, and
// the server writes new content under hidden names instead. The same
// guarantees must hold either way.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace modules_test {

inline bool unnamed_files_refused() {
    static const bool refused = std::getenv("TARN_TEST_NO_UNNAMED_FILES") != nullptr;
    return refused;
}

// For the program's openat: true (errno set) when this open is refused.
inline bool refuse_unnamed_file(int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE || !unnamed_files_refused()) return false;
    errno = EOPNOTSUPP;
    return true;
}

// The C library's own openat, for a program's openat to hand a call on to.
inline int real_openat(int dirfd, const char *path, int flags, mode_t mode) {
    using openat_fn = int (*)(int, const char *, int, ...);
    static const openat_fn real = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, "openat"));
    return real(dirfd, path, flags, mode);
}

// The mode an openat caller passed: only a call that makes a file has one.
inline mode_t openat_mode(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

} // namespace modules_test
