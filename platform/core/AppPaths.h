#pragma once
// The app's folders under its home folder: Documents (the served tree and the
// app's own files), Library/Caches, Library/Preferences (the defaults file),
// Library/Secure (the secure store) and tmp.

#include <string>

namespace platform {

class AppPaths {
public:
    // home from the command line, else $TARN_HOME, else "$HOME/.tarnwick".
    static void setHome(const std::string &home);
    static std::string home();
    static std::string documents();
    static std::string caches();
    static std::string preferences();
    static std::string secure();
    static std::string tmp();
    // Creates the folders that do not exist yet (0700) and leaves the home
    // readable by its owner only; 0 or an errno value.
    static int ensure();
};

} // namespace platform
