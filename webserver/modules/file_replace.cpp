#include "webserver/modules/file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "webserver/partial_file.h"

namespace {

// /proc/self/fd/N: what linkat follows to give a file without a name one.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A file without a name in dirfd, or -1 with errno set. ENOTSUP when the
// kernel or the file system cannot make one, or /proc is not there to name
// it later.
int unnamed_create(int dirfd) {
    int fd = openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Kernels without O_TMPFILE see a folder opened for writing
        // (EISDIR); file systems without it say so, or take it as invalid.
        if (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL) errno = ENOTSUP;
        return -1;
    }
    struct stat st;
    if (stat(fd_path(fd).c_str(), &st) != 0) {
        close(fd);
        errno = ENOTSUP;
        return -1;
    }
    return fd;
}

// Gives the unnamed file fd the name `to` in dirfd; fails with EEXIST when
// the name is taken.
int link_unnamed(int fd, int dirfd, const std::string &to) {
    return linkat(AT_FDCWD, fd_path(fd).c_str(), dirfd, to.c_str(), AT_SYMLINK_FOLLOW);
}

// A random hidden name of the reserved form. False with errno set when no
// random bytes could be had.
bool temp_name(std::string *out) {
    unsigned char rnd[6];
    if (getrandom(rnd, sizeof(rnd), 0) != (ssize_t)sizeof(rnd)) return false;
    char text[32];
    snprintf(text, sizeof(text), "%s%02x%02x%02x%02x%02x%02x", PARTIAL_FILE_PREFIX, rnd[0], rnd[1], rnd[2], rnd[3],
             rnd[4], rnd[5]);
    *out = text;
    return true;
}

} // namespace

int replace_temp_create(int dirfd, std::string *tmp_name) {
    for (int attempt = 0; attempt < 64; attempt++) {
        std::string text;
        if (!temp_name(&text)) return -1;
        int fd = openat(dirfd, text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *tmp_name = text;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

void replace_keep_mode(int dirfd, const char *name, int fd) {
    struct stat old;
    // Set-user-ID and set-group-ID go, as a write in place would clear them:
    // new content must not run with the rights the old file was given.
    if (fstatat(dirfd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
        (void)fchmod(fd, old.st_mode & 07777 & ~(mode_t)(S_ISUID | S_ISGID));
}

replace_file::~replace_file() { replace_file_discard(this); }

int replace_file_open(replace_file *f, int dirfd, const std::string &name) {
    replace_file_discard(f);
    f->dirfd = dirfd;
    f->name = name;
    f->fd = unnamed_create(dirfd);
    if (f->fd < 0 && errno == ENOTSUP) f->fd = replace_temp_create(dirfd, &f->tmp_name);
    if (f->fd < 0) return errno;
    replace_keep_mode(dirfd, name.c_str(), f->fd);
    return 0;
}

int replace_file_write(replace_file *f, const char *bytes, size_t len) {
    if (f->fd < 0) return EBADF;
    while (len > 0) {
        ssize_t n = write(f->fd, bytes, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes += n;
        len -= (size_t)n;
    }
    return 0;
}

int replace_file_commit(replace_file *f, bool overwrite) {
    if (f->fd < 0) return EBADF;
    if (f->tmp_name.empty()) {
        // The whole content takes the name itself when the name is free (or
        // must be): nothing else ever shows it. Over a file it goes through
        // a hidden name, as a link cannot replace one and a rename can.
        struct stat st;
        bool taken = fstatat(f->dirfd, f->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!taken || !overwrite) {
            if (link_unnamed(f->fd, f->dirfd, f->name) == 0) {
                int e = close(f->fd) == 0 ? 0 : errno;
                f->fd = -1;
                if (e != 0) unlinkat(f->dirfd, f->name.c_str(), 0);
                return e;
            }
            int e = errno;
            if (e != EEXIST || !overwrite) {
                replace_file_discard(f);
                return e;
            }
            // Taken meanwhile: replaced as below.
        }
        for (int attempt = 0; f->tmp_name.empty(); attempt++) {
            std::string tmp;
            if (!temp_name(&tmp)) {
                int e = errno;
                replace_file_discard(f);
                return e;
            }
            if (link_unnamed(f->fd, f->dirfd, tmp) == 0) {
                f->tmp_name = tmp;
            } else if (errno != EEXIST || attempt >= 64) {
                int e = errno;
                replace_file_discard(f);
                return e;
            }
        }
    }
    int e = 0;
    if (close(f->fd) != 0) e = errno;
    f->fd = -1;
    if (e == 0 && renameat2(f->dirfd, f->tmp_name.c_str(), f->dirfd, f->name.c_str(), overwrite ? 0 : RENAME_NOREPLACE) != 0)
        e = errno;
    if (e != 0) {
        replace_file_discard(f);
        return e;
    }
    f->tmp_name.clear();
    return 0;
}

void replace_file_discard(replace_file *f) {
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
    if (!f->tmp_name.empty() && f->dirfd >= 0) unlinkat(f->dirfd, f->tmp_name.c_str(), 0);
    f->tmp_name.clear();
}
