#pragma once
// A file's new content written beside it and put in its place in one
// rename, only once all of it was written: a reader sees the old file or
// the new one, and a write that fails (a full disk, a cut body) leaves the
// old file as it was and no temporary file behind. Used by the WebDAV PUT
// and COPY and by the browser upload.

#include <cstddef>
#include <string>

// A new empty file with a unique hidden name (".twk-" and hexadecimal
// digits) in the folder dirfd, created exclusively and never through a
// link. The descriptor, or -1 with errno set.
int replace_temp_create(int dirfd, std::string *tmp_name);

// A regular file at name in dirfd lends fd its permission bits, as a write
// in place would have kept them; otherwise fd keeps its own (owner-only).
void replace_keep_mode(int dirfd, const char *name, int fd);

// The file being written for `name` in the folder dirfd (not owned).
struct replace_file {
    int dirfd = -1;
    int fd = -1;
    std::string name;
    std::string tmp_name; // empty once renamed into place or removed
    replace_file() = default;
    replace_file(const replace_file &) = delete;
    replace_file &operator=(const replace_file &) = delete;
    ~replace_file();
};

// Starts the new content of name: a temporary file beside it that has the
// permission bits of the regular file it will replace. 0 or an errno value.
int replace_file_open(replace_file *f, int dirfd, const std::string &name);
// Appends bytes. 0 or an errno value (EIO when the disk takes nothing).
int replace_file_write(replace_file *f, const char *bytes, size_t len);
// Closes the temporary file and renames it over name. 0 or an errno value;
// on failure the temporary file is removed and name is untouched.
int replace_file_commit(replace_file *f);
// Closes and removes the temporary file; name is untouched.
void replace_file_discard(replace_file *f);
