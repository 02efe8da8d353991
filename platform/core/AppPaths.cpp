/*
 * Derives the app's folders from one home folder and creates them on disk. The path functions call
 * home() afresh, so a later setHome changes what they return from then on. The home text is shared
 * between threads, and gPathsMutex guards it. ensure() builds the tree from the top down and only
 * then narrows the home's own mode.
 */
#include "platform/core/AppPaths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace platform {

namespace {
std::mutex gPathsMutex;
std::string gHome;

int makeFolder(const std::string &path, mode_t mode) {
    // A name that already exists counts as success, so ensure() can run at every start.
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return 0;
    return errno;
}
} // namespace

void AppPaths::setHome(const std::string &home) {
    std::lock_guard lock(gPathsMutex);
    // The loop below drops trailing slashes: "/data//" becomes "/data", while a lone "/" stays.
    gHome = home;
    while (gHome.size() > 1 && gHome.back() == '/') gHome.pop_back();
}

std::string AppPaths::home() {
    std::lock_guard lock(gPathsMutex);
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
    // Parents stand before their children, because mkdir makes one level only.
    for (const std::string &path : {h, h + "/Documents", h + "/Library", h + "/Library/Caches",
                                    h + "/Library/Preferences", h + "/Library/Secure", h + "/tmp"}) {
        if (int err = makeFolder(path, 0700)) return err;
    }
    // Everything the app keeps is its owner's alone: a home made earlier with
    // wider rights is closed, which closes all below it.
    struct stat st {};
    if (::stat(h.c_str(), &st) != 0) return errno;
    if ((st.st_mode & 07777) != 0700 && ::chmod(h.c_str(), 0700) != 0) return errno;
    return 0;
}

} // namespace platform
