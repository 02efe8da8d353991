#pragma once
// A file's new content written apart from it and put in its place at once,
// only when all of it was written: a reader sees the old file or the new
// one, and a write that fails (a full disk, a cut body) leaves the old file
// as it was and nothing behind. Used by the WebDAV PUT and COPY and by the
// browser upload.
//
// While it is written the content has no name at all (a file opened with
// O_TMPFILE in the target's folder), so no listing shows it and no request
// reaches it; it is linked in (through /proc/self/fd) once whole. Where the
// file system cannot make such a file, it is written under a hidden name
// reserved for files being written (webserver/partial_file.h), which the
// server never lists nor serves.

#include <cstddef>
#include <string>

// A new empty file with a unique hidden name (the reserved prefix and
// hexadecimal digits) in the folder dirfd, created exclusively and never
// through a link. The descriptor, or -1 with errno set.
int replace_temp_create(int dirfd, std::string *tmp_name);

// A regular file at name in dirfd lends fd its permission bits but the
// set-user-ID and set-group-ID bits, as a write in place would have kept
// them; otherwise fd keeps its own (owner-only).
void replace_keep_mode(int dirfd, const char *name, int fd);

// The file being written for `name` in the folder dirfd (not owned).
struct replace_file {
    int dirfd = -1;
    int fd = -1;
    std::string name;
    std::string tmp_name; // the hidden name, when the file has one; empty once in place or removed
    replace_file() = default;
    replace_file(const replace_file &) = delete;
    replace_file &operator=(const replace_file &) = delete;
    ~replace_file();
};

// Starts the new content of name: a file without a name in the folder (a
// hidden one where the file system has none such) that has the permission
// bits of the regular file it will replace. 0 or an errno value.
int replace_file_open(replace_file *f, int dirfd, const std::string &name);
// Appends bytes. 0 or an errno value (EIO when the disk takes nothing).
int replace_file_write(replace_file *f, const char *bytes, size_t len);
// Puts the content in place under name, over what is there unless
// `overwrite` is false (then EEXIST when the name is taken), and closes it.
// 0 or an errno value; on failure the content is gone and name is
// untouched.
int replace_file_commit(replace_file *f, bool overwrite = true);
// Closes and removes the content; name is untouched.
void replace_file_discard(replace_file *f);
