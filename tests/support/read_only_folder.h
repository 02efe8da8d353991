#pragma once
// Makes a folder read-only for the life of the object. Root writes through
// permission bits, so under root the folder is covered by a read-only bind
// mount of itself; otherwise its bits are cleared. ok() is false when neither
// could be done (a test then skips).

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
        if (::geteuid() != 0) {
            ok_ = ::chmod(path_.c_str(), 0555) == 0;
            return;
        }
        if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        mounted_ = true;
        ok_ = ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount(path_.c_str());
        else if (ok_) ::chmod(path_.c_str(), 0755);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false, mounted_ = false;
};
