#include "platform/core/AppPaths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace platform {

namespace {
std::mutex gMutex;
std::string gHome;

int makeFolder(const std::string &path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return 0;
    return errno;
}
} // namespace

void AppPaths::setHome(const std::string &home) {
    std::lock_guard lock(gMutex);
    gHome = home;
    while (gHome.size() > 1 && gHome.back() == '/') gHome.pop_back();
}

std::string AppPaths::home() {
    std::lock_guard lock(gMutex);
    if (!gHome.empty()) return gHome;
    if (const char *env = std::getenv("TARN_HOME"); env && *env) return env;
    const char *h = std::getenv("HOME");
    return std::string(h ? h : "") + "/.tarnwick";
}

std::string AppPaths::documents() { return home() + "/Documents"; }
std::string AppPaths::caches() { return home() + "/Library/Caches"; }
std::string AppPaths::preferences() { return home() + "/Library/Preferences"; }
std::string AppPaths::secure() { return home() + "/Library/Secure"; }
std::string AppPaths::tmp() { return home() + "/tmp"; }

int AppPaths::ensure() {
    const std::string h = home();
    for (const auto &[path, mode] : {std::pair{h, 0755}, {h + "/Documents", 0755}, {h + "/Library", 0755},
                                     {h + "/Library/Caches", 0755}, {h + "/Library/Preferences", 0700},
                                     {h + "/Library/Secure", 0700}, {h + "/tmp", 0755}}) {
        if (int err = makeFolder(path, static_cast<mode_t>(mode))) return err;
    }
    return 0;
}

} // namespace platform
