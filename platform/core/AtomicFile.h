#pragma once
// Whole-file writes that a reader sees either complete or not at all: the
// bytes go to a temporary file beside the target, are flushed, and the
// temporary file then replaces the target.

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// 0 or an errno value. The file is created with mode (before the umask for
// nothing: the mode is set exactly). When written is given, it receives the
// status of the file written, taken from its own descriptor before it
// takes the path's name.
int writeFileAtomically(const std::string &path, std::string_view bytes, mode_t mode = 0600,
                        struct stat *written = nullptr);
// 0 or an errno value; out holds the whole file. Only a regular file is
// read: a folder, FIFO, socket or device is refused at once.
int readWholeFile(const std::string &path, std::string &out);

} // namespace platform
