// The openat of a test program whose only stand-in is the file system
// without files that have no name (unnamed_files.h): linked into the
// programs that need nothing more of it.

#include <cstdarg>

#include "tests/webserver/modules/unnamed_files.h"

extern "C" int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modules_test::openat_mode(flags, ap);
    va_end(ap);
    if (modules_test::refuse_unnamed_file(flags)) return -1;
    return modules_test::real_openat(dirfd, path, flags, mode);
}
