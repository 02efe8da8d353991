/*
 * Sends one regular file over a channel supplied as a function. open checks the descriptor it has
 * just opened and fixes name and size; run then announces both and reads the data through that
 * descriptor, so replacing the path later does not change what is sent. The object owns the
 * descriptor until its destructor.
 */
#include "Classes/Sharing/PeerFileSender.h"

#include "Classes/Sharing/PeerMessages.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarn {

std::unique_ptr<PeerFileSender> PeerFileSender::open(const std::string &path, OpenError &error) {
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Without O_NONBLOCK, opening a named pipe would wait for a writer; this way it returns and
    // the type check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = OpenError::Unreadable;
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = OpenError::NotAFile;
        return nullptr;
    }
    if (st.st_size > kPeerMaxFileSize) {
        ::close(fd);
        error = OpenError::TooLarge;
        return nullptr;
    }
    error = OpenError::None;
    return std::unique_ptr<PeerFileSender>(new PeerFileSender(fd, st.st_size, std::move(name)));
}

PeerFileSender::~PeerFileSender() { ::close(fd_); }

bool PeerFileSender::run(const Send &send, const std::function<void(double)> &progress, const std::atomic<bool> &stop,
                         int pauseMs) const {
    const auto pause = [&] {
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    };
    if (stop || !send(std::string(1, kPeerNameMessage) + name_)) return false;
    pause();
    if (stop || !send(std::string(1, kPeerSizeMessage) + std::to_string(size_))) return false;
    pause();
    std::string piece;
    int64_t offset = 0;
    // The body runs at least once, so an empty file still sends its one empty piece. A file of
    // 2500 bytes goes as 1024, 1024 and 452, with progress 0, 0.41 and 0.82.
    do {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kPeerPieceBytes, size_ - offset));
        piece.assign(1, kPeerDataMessage);
        piece.resize(1 + want);
        size_t got = 0;
        while (got < want) {
            // pread takes its position from offset and got, not from the descriptor, so a short
            // read resumes where it stopped and a second run starts at the beginning.
            const ssize_t n = ::pread(fd_, piece.data() + 1 + got, want - got, offset + static_cast<int64_t>(got));
            if (n < 0 && errno == EINTR) continue;
            // A file that shrank cannot give what was announced.
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        if (progress) progress(size_ ? static_cast<double>(offset) / static_cast<double>(size_) : 0.0);
        if (stop || !send(piece)) return false;
        offset += static_cast<int64_t>(want);
        pause();
    } while (offset < size_);
    return true;
}

} // namespace tarn
