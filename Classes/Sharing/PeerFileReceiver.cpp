/*
 * Turns a stream of peer messages into one stored file at a time. receive checks each message
 * against state_, which moves from name to size to data; begin opens the folder and a temporary
 * file, append writes the pieces, and finish renames the result into place. Failures go through
 * drop, and reset gives back both descriptors and the temporary file. Later steps work relative to
 * the folder descriptor opened in begin, so they stay in that folder even if its path changes
 * meanwhile.
 */
#include "Classes/Sharing/PeerFileReceiver.h"

#include "Classes/Sharing/PeerMessages.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {

namespace {

std::string randomSuffix() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s.push_back(hex[rd() & 15]);
    return s;
}

} // namespace

// The temporary file is removed before the folder descriptor it is looked up through is closed.
// dstPath_ and fileLength_ stay, so they can still be asked for after a transfer ends.
void PeerFileReceiver::reset() {
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = -1;
    if (dirFd_ >= 0) {
        if (!tempName_.empty()) ::unlinkat(dirFd_, tempName_.c_str(), 0);
        ::close(dirFd_);
    }
    dirFd_ = -1;
    tempName_.clear();
    state_ = WaitingForName;
    received_ = 0;
}

PeerFileReceiver::Result PeerFileReceiver::drop() {
    reset();
    return {Event::Dropped, 0};
}

PeerFileReceiver::Result PeerFileReceiver::receive(std::string_view message) {
    // With no file under way a stray message is merely ignored; during a transfer it costs the
    // partial file. The same choice is made for each kind below.
    if (message.empty()) return state_ == WaitingForName ? Result{} : drop();
    const char kind = message[0];
    message.remove_prefix(1);
    switch (kind) {
    case kPeerNameMessage:
        return begin(message);
    case kPeerSizeMessage: {
        if (state_ != WaitingForSize) return state_ == WaitingForName ? Result{} : drop();
        const auto size = parsePeerFileSize(message);
        if (!size) return drop();
        fileLength_ = *size;
        state_ = ReceivingData;
        return {Event::Sized, 0};
    }
    case kPeerDataMessage:
        if (state_ != ReceivingData) return state_ == WaitingForName ? Result{} : drop();
        return append(message);
    default:
        return state_ == WaitingForName ? Result{} : drop();
    }
}

PeerFileReceiver::Result PeerFileReceiver::begin(std::string_view nameMessage) {
    // A name while a file is under way ends that file first.
    const bool hadPartial = state_ != WaitingForName;
    reset();
    const auto name = peerFileName(nameMessage);
    if (!name) return hadPartial ? Result{Event::Dropped, 0} : Result{};
    dirFd_ = ::open(receivedDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ < 0 && errno == ENOENT) {
        ::mkdir(receivedDir_.c_str(), 0700);
        dirFd_ = ::open(receivedDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dirFd_ < 0) return drop();
    for (int attempt = 0; attempt < 8 && fileFd_ < 0; ++attempt) {
        tempName_ = ".peer-" + randomSuffix() + ".part";
        fileFd_ = ::openat(dirFd_, tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try with a new suffix; other errors would
        // come back.
        if (fileFd_ < 0 && errno != EEXIST) break;
    }
    if (fileFd_ < 0) {
        // No file was created under this name, so reset must not unlink whatever holds it.
        tempName_.clear();
        return drop();
    }
    name_ = *name;
    dstPath_ = receivedDir_ + "/" + name_;
    state_ = WaitingForSize;
    return {Event::Started, 0};
}

PeerFileReceiver::Result PeerFileReceiver::append(std::string_view data) {
    // Compared with what is left, before anything is written: with 1500 announced and 1024
    // received, 476 bytes fit and a piece of 477 drops the file.
    if (static_cast<int64_t>(data.size()) > fileLength_ - received_) return drop();
    while (!data.empty()) {
        const ssize_t n = ::write(fileFd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return drop();
        data.remove_prefix(static_cast<size_t>(n));
        received_ += n;
    }
    // An announced size of 0 also ends here, on its one empty piece, as 0 equals 0.
    if (received_ == fileLength_) return finish();
    return {Event::Progress, fileLength_ ? static_cast<double>(received_) / static_cast<double>(fileLength_) : 1.0};
}

PeerFileReceiver::Result PeerFileReceiver::finish() {
    if (::close(fileFd_) != 0) {
        // The descriptor is given up even when close fails, so that reset does not close that
        // number a second time.
        fileFd_ = -1;
        return drop();
    }
    fileFd_ = -1;
    // Only a file or a link of that name gives way; a folder or anything
    // else keeps its place and the transfer is dropped.
    struct stat st;
    if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISLNK(st.st_mode))
        return drop();
    if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) return drop();
    // The temporary name no longer exists after the rename; clearing it leaves reset nothing to
    // unlink.
    tempName_.clear();
    reset();
    return {Event::Completed, 1.0};
}

} // namespace tarn
