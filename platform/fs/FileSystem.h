#pragma once
// The file operations the app uses. Each returns 0 or the errno value that
// says why it failed; nothing throws.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform::fs {

enum class Follow { Yes, No };
enum class FileType { Missing, Regular, Folder, Link, Other };

struct Attributes {
    FileType type = FileType::Missing;
    int64_t size = 0;
    timespec modified{};
    mode_t mode = 0;
};

bool exists(const std::string &path, Follow follow = Follow::Yes);
bool isFolder(const std::string &path, Follow follow = Follow::Yes);
int attributes(const std::string &path, Follow follow, Attributes &out);

// EEXIST when something is at path (also with parents, unless it is a folder).
int makeFolder(const std::string &path, bool withParents, mode_t mode = 0700);
// Removes a file, a link (never what it points to) or a folder with all it
// holds. ENOENT when nothing is there.
int remove(const std::string &path);
// Copies a file, a link (as a link) or a folder recursively, keeping the
// owner's rights only. EEXIST when something is at to already; a failed copy
// leaves nothing at to.
int copy(const std::string &from, const std::string &to);
// Renames without ever replacing: EEXIST when something is at to.
int moveNoReplace(const std::string &from, const std::string &to);
int makeSymlink(const std::string &target, const std::string &linkPath);
int readSymlink(const std::string &path, std::string &target);
int setModificationTime(const std::string &path, const timespec &when, Follow follow = Follow::Yes);

// Entry names of a folder (no "." or ".."), in the order the file system
// gives them.
int list(const std::string &folder, std::vector<std::string> &names);
// Paths relative to folder of everything below it, folders before what they
// hold; links are listed and not entered.
int listRecursive(const std::string &folder, std::vector<std::string> &paths);

int writeAtomically(const std::string &path, std::string_view bytes, mode_t mode = 0600);
int readFile(const std::string &path, std::string &bytes);

class FileHandle {
public:
    enum class Mode { Read, Write, Append, ReadWrite };
    FileHandle() = default;
    ~FileHandle();
    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    // Write and Append create the file (mode 0600); Write truncates it.
    int open(const std::string &path, Mode mode);
    bool isOpen() const { return fd_ >= 0; }
    int seek(int64_t offset);
    int seekToEnd(int64_t &offset);
    // Reads up to n bytes; an empty result at the end of the file.
    int read(size_t n, std::string &out);
    int write(std::string_view bytes);
    int close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace platform::fs
