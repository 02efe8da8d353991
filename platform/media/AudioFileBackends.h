#pragma once
// The decoders behind AudioFile. Each takes the open descriptor shared with
// the file object it returns, or returns nullptr with the reason in error.

#include "platform/media/AudioFile.h"

#include <sys/types.h>

namespace platform::media::detail {

// Owns one descriptor; shared so a backend keeps it exactly as long as it
// reads from it.
struct FileDescriptor {
    explicit FileDescriptor(int f) : fd(f) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int fd;
};

// Limits beyond any file the app plays; a header that claims more is
// damaged, and buffers sized from it would be absurd.
inline constexpr uint32_t kMaxChannels = 16;
inline constexpr double kMaxSampleRate = 768000;
// Below any real recording's rate. libsndfile reads an AIFF rate of 0 as
// 1 Hz, which would stretch a few seconds of samples over hours of playback.
inline constexpr double kMinSampleRate = 1000;

std::unique_ptr<AudioFile> openWithSndfile(std::shared_ptr<FileDescriptor> fd, off_t size, std::string &error);
std::unique_ptr<AudioFile> openWithAvformat(std::shared_ptr<FileDescriptor> fd, off_t size, std::string &error);

// Shared checks on what a header claims; empty when usable.
std::string checkRateAndChannels(double sampleRate, int64_t channels);

} // namespace platform::media::detail
