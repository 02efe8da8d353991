#pragma once
// An audio file open for reading: its data format, and its sound decoded to
// interleaved signed 16-bit PCM in pieces (never the whole file at once).
// AIFF, WAV and MP3 are read through libsndfile, M4A (AAC in an MP4
// container) through libavformat and libavcodec. The format is recognised by
// the content, not by the name.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::media {

enum class AudioCodec { LinearPcm, Mpeg, Aac };

// The file's data as stored: what a player needs to size its buffers. A
// packet is the smallest unit the file is read in: one frame of linear PCM,
// one MPEG or AAC frame. Decoded PCM always has `channels` samples a frame at
// `sampleRate`.
struct AudioFormat {
    AudioCodec codec = AudioCodec::LinearPcm;
    double sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerChannel = 0;  // stored sample size; 0 for compressed data
    uint32_t bytesPerFrame = 0;   // stored; 0 for compressed data
    uint32_t bytesPerPacket = 0;  // 0 when packets vary in size
    uint32_t framesPerPacket = 0; // 1 for linear PCM
    uint32_t maxPacketSize = 0;   // upper bound of one stored packet, bytes
    int64_t frames = 0;           // the length as the file gives it
};

class AudioFile {
public:
    virtual ~AudioFile() = default;
    AudioFile(const AudioFile &) = delete;
    AudioFile &operator=(const AudioFile &) = delete;

    // Opens path for reading; nullptr with the reason in *error when it is
    // not a regular file, not audio, or has no usable rate or channel count.
    static std::unique_ptr<AudioFile> open(const std::string &path, std::string *error = nullptr);

    const AudioFormat &format() const { return format_; }

    // Decodes up to maxFrames frames from the current position, appending
    // them to pcm (interleaved). Returns the frames added; 0 at the end or on
    // a read error, which ends the file as its end would.
    size_t readFrames(size_t maxFrames, std::vector<int16_t> &pcm);
    // Decodes up to count packets starting at packet index first (the
    // frames from first * framesPerPacket on). Returns the packets read.
    size_t readPackets(int64_t first, uint32_t count, std::vector<int16_t> &pcm);
    // Moves the read position; false when the frame is past the end or the
    // file cannot seek there.
    bool seekToFrame(int64_t frame);
    int64_t position() const { return position_; }

protected:
    AudioFile() = default;
    virtual size_t decode(size_t maxFrames, std::vector<int16_t> &pcm) = 0;
    virtual bool rewind() = 0;
    // Backends that can seek directly; the default decodes forward.
    virtual bool seekDirect(int64_t frame);

    AudioFormat format_;
    int64_t position_ = 0;
    bool failed_ = false;
};

} // namespace platform::media
