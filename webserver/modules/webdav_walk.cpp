// Walking from a resource's basedir to the folder that holds it, one
// component at a time and never through a link. Kept apart from the rest of
// the file-system work so the streamed PUT can use it on its own.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "webserver/modules/webdav_private.h"

webdav_at::~webdav_at() {
    if (dirfd >= 0) close(dirfd);
}

namespace {

int open_dir_at(int dirfd, const char *name) {
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

int webdav_open_at(const webdav_resource &r, webdav_at *at) {
    if (r.path.compare(0, r.basedir.size(), r.basedir) != 0 || r.basedir.empty()) return EACCES;
    std::vector<std::string> parts;
    size_t pos = r.basedir.size();
    while (pos <= r.path.size()) {
        size_t slash = r.path.find('/', pos);
        if (slash == std::string::npos) slash = r.path.size();
        if (slash > pos) parts.emplace_back(r.path, pos, slash - pos);
        pos = slash + 1;
    }
    for (const std::string &p : parts)
        if (p == "." || p == "..") return EACCES;
    int fd = open(r.basedir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        int next = open_dir_at(fd, parts[i].c_str());
        int e = errno;
        close(fd);
        if (next < 0) return e;
        fd = next;
    }
    if (at->dirfd >= 0) close(at->dirfd);
    at->dirfd = fd;
    at->name = parts.empty() ? "." : parts.back();
    return 0;
}
