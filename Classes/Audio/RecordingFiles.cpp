#include "Classes/Audio/RecordingFiles.h"

#include "platform/fs/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace tarn {

namespace fs = platform::fs;

namespace {

// A name no other save of this process or another one picks, hidden from
// the directory pages by its leading dot.
std::string temporaryPathIn(const std::string &folder, const std::string &name) {
    static std::atomic<unsigned> counter{0};
    return folder + "/." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

int ensureFolder(const std::string &folder) {
    if (fs::isFolder(folder)) return 0;
    return fs::makeFolder(folder, true);
}

// The copy beside its target, or an errno value with nothing left behind.
int copyBeside(const std::string &from, const std::string &folder, const std::string &name, std::string &temp) {
    if (int err = ensureFolder(folder)) return err;
    temp = temporaryPathIn(folder, name);
    return fs::copy(from, temp);
}

std::string withSuffix(const std::string &name, int n) {
    if (n == 0) return name;
    const size_t dot = name.rfind('.');
    const std::string suffix = "_" + std::to_string(n);
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

} // namespace

std::string recordingFileName(std::time_t when) {
    std::tm t{};
    ::localtime_r(&when, &t);
    char name[64];
    std::snprintf(name, sizeof name, "rec_%04d%02d%02d_%02d%02d%02d.aif", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return name;
}

int saveReplacing(const std::string &from, const std::string &folder, const std::string &name) {
    std::string temp;
    if (int err = copyBeside(from, folder, name, temp)) return err;
    if (::rename(temp.c_str(), (folder + "/" + name).c_str()) != 0) {
        const int err = errno;
        fs::remove(temp);
        return err;
    }
    return 0;
}

int saveAsNew(const std::string &from, const std::string &folder, const std::string &name, std::string *saved) {
    std::string temp;
    if (int err = copyBeside(from, folder, name, temp)) return err;
    // The name taken is decided by the rename itself, so a save racing this
    // one cannot slip in between a check and the move.
    for (int n = 0;; ++n) {
        const std::string path = folder + "/" + withSuffix(name, n);
        const int err = fs::moveNoReplace(temp, path);
        if (err == 0) {
            if (saved) *saved = path;
            return 0;
        }
        if (err != EEXIST || n == 9999) {
            fs::remove(temp);
            return err;
        }
    }
}

} // namespace tarn
