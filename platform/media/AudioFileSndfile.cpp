// AIFF, WAV and MPEG audio through libsndfile, read through its virtual I/O
// from the descriptor AudioFile::open checked.

#include "platform/media/AudioFileBackends.h"

#include <sndfile.h>
#include <unistd.h>

namespace platform::media::detail {

namespace {

// The state libsndfile hands back to each callback as user. Its address is given to
// sf_open_virtual, so it must neither move nor go away while the SNDFILE is open.
struct VirtualFile {
    std::shared_ptr<FileDescriptor> fd;
    sf_count_t size = 0;
    sf_count_t offset = 0;
};

sf_count_t vfLength(void *user) { return static_cast<VirtualFile *>(user)->size; }

sf_count_t vfSeek(sf_count_t offset, int whence, void *user) {
    auto *f = static_cast<VirtualFile *>(user);
    sf_count_t base = whence == SEEK_CUR ? f->offset : whence == SEEK_END ? f->size : 0;
    sf_count_t target = base + offset;
    // A target before the start is refused and leaves the offset as it was.
    if (target < 0) return -1;
    f->offset = target;
    return target;
}

sf_count_t vfRead(void *ptr, sf_count_t count, void *user) {
    auto *f = static_cast<VirtualFile *>(user);
    if (count <= 0) return 0;
    ssize_t n = ::pread(f->fd->fd, ptr, static_cast<size_t>(count), f->offset);
    // The end and a read error both come back as 0 bytes.
    if (n <= 0) return 0;
    f->offset += n;
    return n;
}

// Fills the write slot of the callback table; the file is opened with SFM_READ.
sf_count_t vfWrite(const void *, sf_count_t, void *) { return 0; }

sf_count_t vfTell(void *user) { return static_cast<VirtualFile *>(user)->offset; }

// Bytes of one stored sample for the linear encodings; 0 for the others.
uint32_t bytesPerSample(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    // u-law and A-law store a sample in one byte, so the fixed-size packet arithmetic of linear
    // PCM holds for them too.
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 0;
    }
}

// Frames and the largest stored size of one MPEG audio frame: the highest
// bit rate of the layer and version at this sample rate, plus padding.
void setMpegPackets(AudioFormat &f, int subtype) {
    // MPEG-1 uses 32000, 44100 and 48000 Hz; the later low-rate versions stop at 24000, so the
    // rate alone tells them apart.
    bool mpeg1 = f.sampleRate >= 32000;
    double rate = f.sampleRate;
    switch (subtype) {
    case SF_FORMAT_MPEG_LAYER_I:
        f.framesPerPacket = 384;
        f.maxPacketSize = static_cast<uint32_t>(12.0 * (mpeg1 ? 448000 : 256000) / rate + 1) * 4;
        break;
    case SF_FORMAT_MPEG_LAYER_II:
        f.framesPerPacket = 1152;
        f.maxPacketSize = static_cast<uint32_t>(144.0 * (mpeg1 ? 384000 : 160000) / rate) + 1;
        break;
    default:
        f.framesPerPacket = mpeg1 ? 1152 : 576;
        // At 44100 Hz this is 1044 + 1 = 1045 bytes; at 22050 Hz, with half the frames in a
        // packet, 522 + 1 = 523.
        f.maxPacketSize = static_cast<uint32_t>((mpeg1 ? 144.0 * 320000 : 72.0 * 160000) / rate) + 1;
        break;
    }
}

class SndfileAudioFile final : public AudioFile {
public:
    SndfileAudioFile(std::unique_ptr<VirtualFile> vf, SNDFILE *sf, const AudioFormat &format)
        : vf_(std::move(vf)), sf_(sf) {
        format_ = format;
    }
    // Closing here, before the members are destroyed, keeps vf_ alive for callbacks made during
    // the close.
    ~SndfileAudioFile() override { sf_close(sf_); }

protected:
    size_t decode(size_t maxFrames, std::vector<int16_t> &pcm) override {
        size_t old = pcm.size();
        // Makes room for the full request so libsndfile can write straight into pcm; the resize at
        // the end removes what was not filled.
        pcm.resize(old + maxFrames * format_.channels);
        sf_count_t n = sf_readf_short(sf_, pcm.data() + old, static_cast<sf_count_t>(maxFrames));
        if (n < 0) n = 0;
        // An error counts only when nothing was read, so frames decoded before it still reach the
        // caller.
        if (n == 0 && sf_error(sf_) != SF_ERR_NO_ERROR) failed_ = true;
        pcm.resize(old + static_cast<size_t>(n) * format_.channels);
        return static_cast<size_t>(n);
    }
    bool rewind() override { return sf_seek(sf_, 0, SEEK_SET) == 0; }
    bool seekDirect(int64_t frame) override {
        // When libsndfile does not land on the exact frame, the base version gets there by
        // decoding. On success position_ is set here because seekToFrame does not do it.
        if (sf_seek(sf_, frame, SEEK_SET) != frame) return AudioFile::seekDirect(frame);
        position_ = frame;
        return true;
    }

private:
    std::unique_ptr<VirtualFile> vf_;
    SNDFILE *sf_;
};

} // namespace

std::unique_ptr<AudioFile> openWithSndfile(std::shared_ptr<FileDescriptor> fd, off_t size, std::string &error) {
    auto vf = std::make_unique<VirtualFile>();
    vf->fd = std::move(fd);
    vf->size = size;
    SF_VIRTUAL_IO io{vfLength, vfSeek, vfRead, vfWrite, vfTell};
    SF_INFO info{};
    SNDFILE *sf = sf_open_virtual(&io, SFM_READ, &info, vf.get());
    if (!sf) {
        // With no handle yet, the null argument asks for the error of the failed open.
        int code = sf_error(nullptr);
        std::string why = sf_strerror(nullptr);
        if (code == SF_ERR_UNRECOGNISED_FORMAT)
            error = "not an audio file (AIFF, WAV, MP3 or M4A)";
        else if (why.find("SF_INFO struct incomplete") != std::string::npos)
            error = "the sample rate or channel count is 0"; // libsndfile's words for a header that gives none
        else
            error = "unreadable audio file: " + why;
        return nullptr;
    }
    // Closes the handle on the refusals below. Declared after vf, it is destroyed first, while the
    // callbacks' state still exists.
    struct Closer {
        SNDFILE *sf;
        ~Closer() {
            if (sf) sf_close(sf);
        }
    } closer{sf};

    int major = info.format & SF_FORMAT_TYPEMASK;
    int subtype = info.format & SF_FORMAT_SUBMASK;
    if (major != SF_FORMAT_AIFF && major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_MPEG) {
        error = "not an audio file (AIFF, WAV, MP3 or M4A)";
        return nullptr;
    }
    if (std::string why = checkRateAndChannels(info.samplerate, info.channels); !why.empty()) {
        error = why;
        return nullptr;
    }
    AudioFormat f;
    f.sampleRate = info.samplerate;
    f.channels = static_cast<uint32_t>(info.channels);
    // SF_COUNT_MAX stands for an unknown length, which AudioFormat expresses as 0.
    f.frames = info.frames > 0 && info.frames != SF_COUNT_MAX ? info.frames : 0;
    if (major == SF_FORMAT_MPEG) {
        f.codec = AudioCodec::Mpeg;
        setMpegPackets(f, subtype);
    } else {
        uint32_t bytes = bytesPerSample(subtype);
        if (bytes == 0) {
            error = "unsupported audio encoding (only linear PCM, u-law and A-law)";
            return nullptr;
        }
        f.codec = AudioCodec::LinearPcm;
        // For 24-bit stereo: 3 bytes, 24 bits a channel, and 6 bytes for the frame, the packet and
        // its upper bound.
        f.bitsPerChannel = bytes * 8;
        f.bytesPerFrame = bytes * f.channels;
        f.bytesPerPacket = f.bytesPerFrame;
        f.framesPerPacket = 1;
        f.maxPacketSize = f.bytesPerFrame;
    }
    // The returned object now closes the handle; leaving it here as well would close it twice.
    closer.sf = nullptr;
    return std::make_unique<SndfileAudioFile>(std::move(vf), sf, f);
}

} // namespace platform::media::detail
