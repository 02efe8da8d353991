/*
 * Turns a path into an open AudioFile and keeps the read position for whichever backend was
 * picked. Reads go through readFrames, which has the backend's decode() append samples and then
 * advances position_, so decode() itself leaves position_ alone. Seeks pass from seekToFrame to
 * seekDirect; the version here rewinds if needed and decodes forward, and a backend may override
 * it.
 */
#include "platform/media/AudioFile.h"

#include "platform/media/AudioFileBackends.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::media {

namespace detail {

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) ::close(fd);
}

std::string checkRateAndChannels(double sampleRate, int64_t channels) {
    // Written as !(x > 0) so that NaN is refused here; it would slip through both range
    // comparisons below.
    if (!(sampleRate > 0)) return "the sample rate is 0";
    if (sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate) return "the sample rate is out of range";
    if (channels <= 0) return "the channel count is 0";
    if (channels > kMaxChannels) return "too many channels";
    return {};
}

} // namespace detail

namespace {

void setError(std::string *error, std::string text) {
    if (error) *error = std::move(text);
}

// MP4 files (M4A) announce themselves with an "ftyp" box first; everything
// else goes to libsndfile, which knows AIFF, WAV and MPEG audio by content.
bool looksLikeMp4(int fd) {
    // A file shorter than 8 bytes gives a short read and so counts as not MP4.
    char head[8];
    return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0;
}

} // namespace

std::unique_ptr<AudioFile> AudioFile::open(const std::string &path, std::string *error) {
    // Non-blocking, so a FIFO or device under an audio name cannot hang the
    // open; only regular files are read.
    int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
        setError(error, path + ": " + std::strerror(errno));
        return nullptr;
    }
    // From here the descriptor closes itself on an early return; a backend that succeeds keeps its
    // own share.
    auto fd = std::make_shared<detail::FileDescriptor>(raw);
    struct stat st {};
    if (::fstat(raw, &st) != 0) {
        setError(error, path + ": " + std::strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        setError(error, path + ": not a regular file");
        return nullptr;
    }
    std::string why;
    std::unique_ptr<AudioFile> file = looksLikeMp4(raw) ? detail::openWithAvformat(fd, st.st_size, why)
                                                        : detail::openWithSndfile(fd, st.st_size, why);
    if (!file) setError(error, path + ": " + why);
    return file;
}

size_t AudioFile::readFrames(size_t maxFrames, std::vector<int16_t> &pcm) {
    if (failed_ || maxFrames == 0) return 0;
    size_t n = decode(maxFrames, pcm);
    position_ += static_cast<int64_t>(n);
    return n;
}

size_t AudioFile::readPackets(int64_t first, uint32_t count, std::vector<int16_t> &pcm) {
    uint32_t perPacket = format_.framesPerPacket ? format_.framesPerPacket : 1;
    if (first < 0 || !seekToFrame(first * perPacket)) return 0;
    size_t frames = readFrames(static_cast<size_t>(count) * perPacket, pcm);
    // A partly read last packet counts as one: 2500 frames at 1152 a packet give (2500 + 1151) /
    // 1152 = 3.
    return (frames + perPacket - 1) / perPacket;
}

bool AudioFile::seekToFrame(int64_t frame) {
    if (frame == position_) return true;
    // A length of 0 means unknown, so only a known length limits the target. The frame just past
    // the last one is allowed.
    if (frame < 0 || (format_.frames > 0 && frame > format_.frames)) return false;
    failed_ = false;
    return seekDirect(frame);
}

bool AudioFile::seekDirect(int64_t frame) {
    if (frame < position_) {
        if (!rewind()) {
            failed_ = true;
            return false;
        }
        position_ = 0;
    }
    std::vector<int16_t> skipped;
    while (position_ < frame) {
        skipped.clear();
        // Bounded pieces keep the scratch buffer small: skipping 10000 frames decodes 4096, 4096
        // and 1808.
        size_t n = decode(static_cast<size_t>(std::min<int64_t>(frame - position_, 4096)), skipped);
        if (n == 0) return false;
        position_ += static_cast<int64_t>(n);
    }
    return true;
}

} // namespace platform::media
