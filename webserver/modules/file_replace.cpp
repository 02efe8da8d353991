#include "webserver/modules/file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int replace_temp_create(int dirfd, std::string *tmp_name) {
    for (int attempt = 0; attempt < 64; attempt++) {
        unsigned char rnd[6];
        if (getrandom(rnd, sizeof(rnd), 0) != (ssize_t)sizeof(rnd)) return -1;
        char text[32];
        snprintf(text, sizeof(text), ".twk-%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
        int fd = openat(dirfd, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    if (fstatat(dirfd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
        (void)fchmod(fd, old.st_mode & 07777);
}

replace_file::~replace_file() { replace_file_discard(this); }

int replace_file_open(replace_file *f, int dirfd, const std::string &name) {
    replace_file_discard(f);
    f->dirfd = dirfd;
    f->name = name;
    f->fd = replace_temp_create(dirfd, &f->tmp_name);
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

int replace_file_commit(replace_file *f) {
    if (f->fd < 0) return EBADF;
    int e = 0;
    if (close(f->fd) != 0) e = errno;
    f->fd = -1;
    if (e == 0 && renameat(f->dirfd, f->tmp_name.c_str(), f->dirfd, f->name.c_str()) != 0) e = errno;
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
