#pragma once
// A second run of a test program stands in for a file system that cannot
// make files without a name (O_TMPFILE): with TARN_TEST_NO_UNNAMED_FILES
// set, the program's own openat refuses them as such a file system does, and
// the server writes new content under hidden names instead. The same
// guarantees must hold either way.

#include <fcntl.h>

#include <cerrno>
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

} // namespace modules_test
