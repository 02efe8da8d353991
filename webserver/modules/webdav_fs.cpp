// The WebDAV module's file-system work: walking to a resource without
// following links, recursive delete and copy, and writing request bodies.
//
// Every change is made relative to a folder descriptor that was reached from
// the resource's basedir one component at a time with O_NOFOLLOW, so a link
// anywhere below basedir (one a client could not have made, but that sits in
// the served folder) is never followed: links are removed, copied and
// replaced as links. Trees are walked with an explicit stack rather than by
// recursion, since connection threads have small stacks.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "webserver/log.h"
#include "webserver/partial_file.h"
#include "webserver/modules/file_replace.h"
#include "webserver/modules/webdav_private.h"
#include "webserver/modules/webdav_put.h"

namespace {

// Carries out the deletes, copies and body writes below a served folder. The entry points turn a
// resource into an open parent folder and a last name through webdav_open_at, then act on that
// pair with the *at calls. File copies and whole PUT bodies go through replace_file and reach the
// target name at the commit, while a range PUT writes into the existing file. webdav_body_each
// feeds both PUT forms, from the client connection or from the queued chunks.
const size_t COPY_PIECE = 64 * 1024;

// O_DIRECTORY refuses what is not a folder and O_NOFOLLOW refuses a link as the last component. On
// failure the result is -1 with errno set, and callers read it.
int open_dir_at(int dirfd, const char *name) {
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One write may take fewer bytes than asked: if 4 of 10 are taken, p moves on by 4 and n drops to
// 6. After -1 some of the bytes may already be in the file.
int write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A zero return sets no errno, yet the caller turns errno into a status, so a value is
            // put there.
            if (w == 0) errno = EIO;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// A full disk has its own answer, 507; every other errno becomes 403.
int write_status(int e) { return e == ENOSPC ? 507 : 403; }

// The status of a copy whose new content could not be put in place.
int place_status(int e) {
    // With overwriting refused, an existing target shows up as EEXIST, which is the failed
    // precondition 412.
    if (e == EEXIST) return 412;
    // A folder in the way or a missing parent is a conflict in the tree, 409, rather than a
    // refusal.
    if (e == EISDIR || e == ENOENT || e == ENOTDIR) return 409;
    return write_status(e);
}

// Copies one file or link from (sdir, sname) to (ddir, dname). A file's
// copy has no name until all of it is written; a link is made whole under
// a hidden name and renamed into place. 0 or a status.
int copy_entry_at(int sdir, const char *sname, int ddir, const char *dname, bool overwrite) {
    struct stat st;
    if (fstatat(sdir, sname, &st, AT_SYMLINK_NOFOLLOW) != 0) return 403;
    if (!S_ISLNK(st.st_mode)) {
        // O_NOFOLLOW still matters after the check above: the name may have become a link since,
        // and then the open fails instead of following it.
        int in = openat(sdir, sname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return 403;
        replace_file out;
        if (int e = replace_file_open(&out, ddir, dname)) {
            close(in);
            return e == ENOENT || e == ENOTDIR ? 409 : write_status(e);
        }
        // The buffer is on the heap because 64 KiB is too much for the small connection stacks.
        std::unique_ptr<char[]> piece(new char[COPY_PIECE]);
        int status = 0;
        while (true) {
            ssize_t n = read(in, piece.get(), COPY_PIECE);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                status = 403;
                break;
            }
            if (n == 0) break;
            if (int e = replace_file_write(&out, piece.get(), (size_t)n)) {
                status = write_status(e);
                break;
            }
        }
        close(in);
        if (status != 0) return status; // the new content goes with `out`
        if (int e = replace_file_commit(&out, overwrite)) return place_status(e);
        return 0;
    }
    // readlinkat adds no NUL and cuts a long target silently. For a size of 3 the buffer has 5
    // bytes, up to 4 are read, and the last index stays free for the terminator.
    std::vector<char> target((size_t)st.st_size + 2);
    ssize_t n = readlinkat(sdir, sname, target.data(), target.size() - 1);
    if (n < 0) return 403;
    target[(size_t)n] = '\0';
    std::string tmp;
    int fd = replace_temp_create(ddir, &tmp);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 409 : write_status(errno);
    close(fd);
    // The file was made only to obtain an unused name. symlinkat fails on an existing name, so the
    // file has to go before the link can take its place.
    unlinkat(ddir, tmp.c_str(), 0);
    if (symlinkat(target.data(), ddir, tmp.c_str()) != 0) return write_status(errno);
    // The rename swaps the link in as one step. With RENAME_NOREPLACE an existing dname gives
    // EEXIST, so no separate existence test can be overtaken by another request.
    if (renameat2(ddir, tmp.c_str(), ddir, dname, overwrite ? 0 : RENAME_NOREPLACE) != 0) {
        // errno is saved first, since the cleanup unlinkat may change it.
        int e = errno;
        unlinkat(ddir, tmp.c_str(), 0);
        return e == EEXIST || e == EISDIR || e == ENOENT || e == ENOTDIR ? place_status(e) : 403;
    }
    return 0;
}

bool is_dot(const char *n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

} // namespace

// Returns nullptr for any failure, including a resource that is a file or a link. The caller
// closes the result with closedir.
DIR *webdav_open_dir(const webdav_resource &r) {
    webdav_at at;
    if (webdav_open_at(r, &at) != 0) return nullptr;
    int fd = open_dir_at(at.dirfd, at.name.c_str());
    if (fd < 0) return nullptr;
    DIR *d = fdopendir(fd);
    // fdopendir takes over the descriptor only when it succeeds, so a failure leaves it to be
    // closed here.
    if (d == nullptr) close(fd);
    return d;
}

// Returns 0 or an errno value, not an HTTP status. A link is described itself, not its target.
int webdav_lstat(const webdav_resource &r, struct stat *st) {
    webdav_at at;
    if (int e = webdav_open_at(r, &at)) return e;
    if (fstatat(at.dirfd, at.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return 0;
}

// Extends path and rel_path together so that they keep naming the same entry. The slash is added
// only where missing: "/a" and "/a/" with "b" both give "/a/b".
webdav_resource webdav_child(const webdav_resource &r, const char *name) {
    webdav_resource c = r;
    if (c.path.empty() || c.path.back() != '/') c.path += '/';
    c.path += name;
    if (c.rel_path.empty() || c.rel_path.back() != '/') c.rel_path += '/';
    c.rel_path += name;
    return c;
}

// Empties the folder but leaves the folder itself to the caller. Entries are removed depth first,
// a failure is noted in *ms and the walk goes on; the result is 1 if anything was noted, else 0. A
// top folder that cannot be opened gives 0.
int webdav_delete_dir(webdav_request *rq, const webdav_resource &dir, std::string *ms) {
    struct frame {
        DIR *d;
        webdav_resource r;
        std::string name; // in the parent folder
    };
    DIR *top = webdav_open_dir(dir);
    if (top == nullptr) return 0;
    std::vector<frame> stack;
    // The top frame has no name because it is never unlinked: the loop ends as soon as it is
    // popped.
    stack.push_back({top, dir, ""});
    int failed = 0;
    auto entry_failed = [&](const webdav_resource &r, int e) {
        webdav_gen_response_status_tag(rq, r.rel_path, e == EPERM || e == EACCES ? 403 : 501, ms);
        failed = 1;
    };
    while (!stack.empty()) {
        frame &f = stack.back();
        struct dirent *de = readdir(f.d);
        if (de == nullptr) {
            closedir(f.d);
            // The frame is moved out before pop_back destroys it, as its name and resource are
            // still needed to remove the folder from its parent, which is then on top of the
            // stack.
            frame done = std::move(f);
            stack.pop_back();
            if (stack.empty()) break;
            // Only now, with its entries handled, can the folder be empty. If an entry stayed
            // behind, this fails too and the folder gets its own response.
            if (unlinkat(dirfd(stack.back().d), done.name.c_str(), AT_REMOVEDIR) != 0) entry_failed(done.r, errno);
            else webdav_props_delete(rq, done.r.rel_path);
            continue;
        }
        if (is_dot(de->d_name)) continue;
        int fd = dirfd(f.d);
        struct stat st;
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        webdav_resource child = webdav_child(f.r, de->d_name);
        if (S_ISDIR(st.st_mode)) {
            int cfd = open_dir_at(fd, de->d_name);
            DIR *cd = cfd >= 0 ? fdopendir(cfd) : nullptr;
            // A folder that cannot be opened cannot be walked, but it can still be removed if it
            // is empty.
            if (cd == nullptr) {
                if (cfd >= 0) close(cfd);
                if (unlinkat(fd, de->d_name, AT_REMOVEDIR) != 0) entry_failed(child, errno);
                else webdav_props_delete(rq, child.rel_path);
                continue;
            }
            // push_back may move the stack's storage, which leaves f dangling; the loop takes
            // stack.back() afresh after the continue.
            std::string name = de->d_name;
            stack.push_back({cd, std::move(child), std::move(name)});
            continue;
        }
        // Stored properties are dropped only once the entry is gone, so a failed delete keeps
        // them.
        if (unlinkat(fd, de->d_name, 0) != 0) entry_failed(child, errno);
        else webdav_props_delete(rq, child.rel_path);
    }
    return failed;
}

int webdav_copy_file(webdav_request *rq, const webdav_resource &src, const webdav_resource &dst, bool overwrite) {
    webdav_at from, to;
    if (webdav_open_at(src, &from) != 0) return 403;
    // A missing parent folder at the destination is a conflict, 409, while an unreachable source
    // is 403.
    if (int e = webdav_open_at(dst, &to)) return e == ENOENT || e == ENOTDIR ? 409 : 403;
    int status = copy_entry_at(from.dirfd, from.name.c_str(), to.dirfd, to.name.c_str(), overwrite);
    if (status == 0) {
        // The target's old properties go first, so that none of them survives beside those copied
        // from the source. Both calls wait for the copy to succeed.
        webdav_props_delete(rq, dst.rel_path);
        webdav_props_copy(rq, dst.rel_path, src.rel_path);
    }
    return status;
}

// Copies the members of src into dst, which must already exist as a folder. Existing subfolders
// are merged into, and overwrite decides only about files and links. The first failure stops the
// walk with its status and leaves what was copied so far in place.
int webdav_copy_dir(webdav_request *rq, const webdav_resource &src, const webdav_resource &dst, bool overwrite) {
    struct frame {
        DIR *d;
        int dst_fd;
        webdav_resource src, dst;
    };
    DIR *top = webdav_open_dir(src);
    if (top == nullptr) return 0;
    webdav_at to;
    int dfd = -1;
    if (webdav_open_at(dst, &to) == 0) dfd = open_dir_at(to.dirfd, to.name.c_str());
    if (dfd < 0) {
        closedir(top);
        return 409;
    }
    std::vector<frame> stack;
    // Each frame owns both its DIR and its dst_fd: they are closed when the folder is finished, or
    // by the loop at the end when the walk stops early.
    stack.push_back({top, dfd, src, dst});
    int status = 0;
    while (!stack.empty() && status == 0) {
        frame &f = stack.back();
        struct dirent *de = readdir(f.d);
        if (de == nullptr) {
            closedir(f.d);
            close(f.dst_fd);
            stack.pop_back();
            continue;
        }
        // A file still being written beside its target is no member to copy.
        if (is_dot(de->d_name) || partial_file_name(de->d_name)) continue;
        int sfd = dirfd(f.d);
        struct stat st;
        if (fstatat(sfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        webdav_resource cs = webdav_child(f.src, de->d_name), cd = webdav_child(f.dst, de->d_name);
        if (S_ISDIR(st.st_mode)) {
            // A folder that cannot be made or entered at the destination (a
            // file of that name is there, say) fails the copy: a MOVE would
            // otherwise delete a subtree that was never copied.
            if (mkdirat(f.dst_fd, de->d_name, 0700) != 0 && errno != EEXIST) {
                status = write_status(errno);
                break;
            }
            int csfd = open_dir_at(sfd, de->d_name);
            int cdfd = open_dir_at(f.dst_fd, de->d_name);
            DIR *sd = csfd >= 0 ? fdopendir(csfd) : nullptr;
            if (sd == nullptr || cdfd < 0) {
                // closedir also closes csfd, so csfd is closed directly only when no DIR was made
                // from it.
                if (sd) closedir(sd);
                else if (csfd >= 0) close(csfd);
                if (cdfd >= 0) close(cdfd);
                status = 403;
                break;
            }
            webdav_props_delete(rq, cd.rel_path);
            webdav_props_copy(rq, cd.rel_path, cs.rel_path);
            // Ownership of sd and cdfd passes to the stack here, and f must not be used after the
            // push.
            stack.push_back({sd, cdfd, std::move(cs), std::move(cd)});
            continue;
        }
        // Sockets, pipes and devices have no content to copy; opening a pipe could also block the
        // thread.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        status = copy_entry_at(sfd, de->d_name, f.dst_fd, de->d_name, overwrite);
        if (status == 0) {
            webdav_props_delete(rq, cd.rel_path);
            webdav_props_copy(rq, cd.rel_path, cs.rel_path);
        }
    }
    for (frame &f : stack) {
        closedir(f.d);
        close(f.dst_fd);
    }
    return status;
}

namespace {

// Moves a spooled body file's range into `sink` inside the kernel, without
// bringing it through this process: a large upload is then copied once
// more, not twice. 1 when done, 0 when this kind of file cannot be copied so
// (another file system, say: the caller copies by hand), or an answer status.
int copy_in_kernel(webdav_request *rq, chunk *c, chunkqueue *cq, int sink) {
    // Falling back is allowed only while this call has moved nothing, so a 0 tells the caller that
    // the sink is untouched by it.
    bool any = false;
    while (c->offset < c->file.length) {
        // The offset is worked out again each round from c->offset, the one record of progress.
        // With start 100 and length 50, a first copy of 30 bytes makes the next round read from
        // 130 for 20.
        loff_t in = c->file.start + c->offset;
        ssize_t n = copy_file_range(c->file.fd, &in, sink, nullptr, (size_t)(c->file.length - c->offset), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            return 0;
        if (n < 0) return write_status(errno);
        // The file ended before the range did, so the body is incomplete and the answer is -1.
        if (n == 0) {
            log_error_write(rq->srv, "mod_webdav.c", __LINE__, "ssbsd", "read failed: ", "end of file", c->file.name,
                            "fd:", c->file.fd);
            return -1;
        }
        any = true;
        c->offset += n;
        cq->bytes_out += n;
    }
    return 1;
}

} // namespace

// Passes the body to fn piece by piece until fn returns nonzero, which becomes the result. A sink
// of 0 or more must be the descriptor fn writes to: file chunks may then go there directly without
// fn being called, and both ways share its file position, which keeps the chunks in order.
int webdav_body_each(webdav_request *rq, const std::function<int(const char *, size_t)> &fn, int sink) {
    if (rq->con->body_left_to_handler) {
        int rc = webdav_body_from_client(rq->srv, rq->con, fn);
        if (rc < 0)
            log_error_write(rq->srv, "mod_webdav.c", __LINE__, "sb", "PUT: the client sent less than its length for",
                            rq->con->physical.path);
        return rc;
    }
    chunkqueue *cq = rq->con->request_content_queue;
    int rc = 0;
    for (chunk *c = cq->first; c != nullptr && rc == 0; c = c->next) {
        if (c->type == MEM_CHUNK) {
            // The used count includes a closing NUL: 6 stands for 5 body bytes, and 0 for an empty
            // buffer.
            off_t len = c->mem->used ? (off_t)c->mem->used - 1 : 0;
            if (c->offset >= len) continue;
            rc = fn(c->mem->ptr + c->offset, (size_t)(len - c->offset));
            // The chunk counts as consumed only after fn has accepted its bytes.
            if (rc == 0) {
                cq->bytes_out += len - c->offset;
                c->offset = len;
            }
        } else if (c->type == FILE_CHUNK) {
            if (c->file.fd < 0) {
                c->file.fd = open(c->file.name->ptr, O_RDONLY | O_CLOEXEC);
                if (c->file.fd < 0) {
                    log_error_write(rq->srv, "mod_webdav.c", __LINE__, "ss", "open failed: ", strerror(errno));
                    return -1;
                }
            }
            if (sink >= 0) {
                int done = copy_in_kernel(rq, c, cq, sink);
                // Negative values and statuses end the whole body; 0 falls through to the copy by
                // hand.
                if (done < 0 || done > 1) return done;
                if (done == 1) continue;
            }
            std::unique_ptr<char[]> piece(new char[COPY_PIECE]);
            while (c->offset < c->file.length && rc == 0) {
                size_t want = (size_t)std::min<off_t>((off_t)COPY_PIECE, c->file.length - c->offset);
                // pread takes its position from c->offset and leaves the descriptor's own position
                // alone. The end of the file inside the range is an error, as above.
                ssize_t n = pread(c->file.fd, piece.get(), want, c->file.start + c->offset);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    log_error_write(rq->srv, "mod_webdav.c", __LINE__, "ssbsd", "read failed: ",
                                    n < 0 ? strerror(errno) : "end of file", c->file.name, "fd:", c->file.fd);
                    return -1;
                }
                rc = fn(piece.get(), (size_t)n);
                if (rc == 0) {
                    c->offset += n;
                    cq->bytes_out += n;
                }
            }
        }
    }
    chunkqueue_remove_finished_chunks(cq);
    return rc;
}

// Sets *created by whether the name existed beforehand. The body is written aside and committed
// only when complete, so a failed upload leaves the old file as it was.
int webdav_put_whole(webdav_request *rq, const webdav_resource &r, bool *created) {
    webdav_at at;
    if (webdav_open_at(r, &at) != 0) return 403;
    struct stat st;
    if (fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return 403;
        *created = false;
    } else {
        if (errno != ENOENT) return 403;
        *created = true;
    }
    replace_file f;
    if (int e = replace_file_open(&f, at.dirfd, at.name)) return write_status(e);
    int rc = webdav_body_each(rq, [&](const char *p, size_t n) {
        int e = replace_file_write(&f, p, n);
        return e == 0 ? 0 : write_status(e);
    }, f.fd);
    if (rc != 0) return rc;
    if (int e = replace_file_commit(&f)) return write_status(e);
    return 0;
}

// Writes in place because the bytes outside the range must stay. There is no O_CREAT, so a missing
// file is 404.
int webdav_put_range(webdav_request *rq, const webdav_resource &r, off_t offset) {
    webdav_at at;
    if (int e = webdav_open_at(r, &at)) return e == ENOENT ? 404 : 403;
    int fd = openat(at.dirfd, at.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 404 : 403;
    // The position is set once; write_all and the kernel copy both continue from it.
    if (lseek(fd, offset, SEEK_SET) == (off_t)-1) {
        close(fd);
        return 501;
    }
    int rc = webdav_body_each(
        rq, [&](const char *p, size_t n) { return write_all(fd, p, n) == 0 ? 0 : write_status(errno); }, fd);
    // close can report a delayed write error, which must not pass as success, but an earlier
    // failure keeps its own status.
    if (close(fd) != 0 && rc == 0) rc = write_status(errno);
    return rc;
}
