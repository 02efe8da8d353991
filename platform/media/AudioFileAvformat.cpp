// AAC in an MP4 container (M4A) through libavformat and libavcodec. Only the
// MP4 demuxer is used, reading through our own I/O context from the checked
// descriptor, so no other container parser or protocol is ever reached.

#include "platform/media/AudioFileBackends.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace platform::media::detail {

namespace {

constexpr int kIoBufferSize = 32768;

// The state behind the two I/O callbacks. The position is kept here and passed to pread, so the
// descriptor's own file offset plays no part.
struct IoState {
    std::shared_ptr<FileDescriptor> fd;
    int64_t size = 0;
    int64_t offset = 0;
};

int ioRead(void *user, uint8_t *buf, int len) {
    auto *s = static_cast<IoState *>(user);
    ssize_t n = ::pread(s->fd->fd, buf, static_cast<size_t>(len), s->offset);
    // libavformat wants AVERROR_EOF at the end, not 0. A failed read is reported the same way and
    // so ends the file.
    if (n <= 0) return AVERROR_EOF;
    s->offset += n;
    return static_cast<int>(n);
}

int64_t ioSeek(void *user, int64_t offset, int whence) {
    auto *s = static_cast<IoState *>(user);
    // AVSEEK_FORCE is a flag that may be or-ed into whence; it has to go before the comparisons
    // below.
    whence &= ~AVSEEK_FORCE;
    // AVSEEK_SIZE only asks for the length, so offset must not move.
    if (whence == AVSEEK_SIZE) return s->size;
    int64_t base = whence == SEEK_CUR ? s->offset : whence == SEEK_END ? s->size : 0;
    // With a size of 5000, SEEK_END and -100 lead to 4900. A target past the end is accepted, and
    // the next read there reports the end.
    if (base + offset < 0) return AVERROR(EINVAL);
    s->offset = base + offset;
    return s->offset;
}

// Owns what libav allocates for one file, so an early return in openWithAvformat frees just what
// exists by then. The I/O context holds a pointer to io, so this object must stay at one address;
// it is therefore passed on by unique_ptr and not moved itself.
struct Resources {
    IoState io;
    AVIOContext *avio = nullptr;
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    SwrContext *swr = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;

    ~Resources() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        avcodec_free_context(&codec);
        avformat_close_input(&format); // does not touch a custom avio
        // The buffer is freed through the context because libavformat may have replaced the one it
        // was given, and avio_context_free does not free it.
        if (avio) av_freep(&avio->buffer);
        avio_context_free(&avio);
    }
};

// Bridges the codec's frame sizes and the caller's. Converted samples collect in pending_, and
// what a call does not take waits there for the next one. flushed_ means the codec was told that
// no more packets come; ended_ means decoding is over, though samples left in pending_ are still
// handed out.
class AvAudioFile final : public AudioFile {
public:
    AvAudioFile(std::unique_ptr<Resources> r, int stream, const AudioFormat &format) : r_(std::move(r)), stream_(stream) {
        format_ = format;
    }

protected:
    size_t decode(size_t maxFrames, std::vector<int16_t> &pcm) override {
        size_t channels = format_.channels;
        // Asked for 1000 stereo frames with nothing pending, a decoded frame of 1024 puts 2048
        // samples in pending_; 1000 frames are returned and 24 stay for the next call.
        while (pending_.size() / channels < maxFrames && !ended_) {
            if (!decodeOne()) ended_ = true;
        }
        size_t frames = std::min(maxFrames, pending_.size() / channels);
        pcm.insert(pcm.end(), pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(frames * channels));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(frames * channels));
        return frames;
    }

    // Old audio can linger in the demuxer position, the codec, the converter and pending_, so each
    // is reset; one left out would mix sound from before the seek into the start. The caller sets
    // position_ to 0.
    bool rewind() override {
        if (av_seek_frame(r_->format, stream_, 0, AVSEEK_FLAG_BACKWARD) < 0) return false;
        avcodec_flush_buffers(r_->codec);
        // Initialising the converter again discards samples it still holds.
        if (swr_init(r_->swr) < 0) return false;
        pending_.clear();
        ended_ = false;
        flushed_ = false;
        return true;
    }

private:
    // Decodes the next frame into pending_; false at the end of the stream
    // or on an error, which ends it as well.
    bool decodeOne() {
        // Asks the codec for a frame first and feeds it a packet only when it answers EAGAIN,
        // since one packet need not yield exactly one frame.
        for (;;) {
            int rc = avcodec_receive_frame(r_->codec, r_->frame);
            if (rc == 0) return convert();
            if (rc != AVERROR(EAGAIN)) return false;
            if (flushed_) return false;
            rc = av_read_frame(r_->format, r_->packet);
            if (rc == AVERROR_EOF) {
                flushed_ = true;
                // A null packet starts draining: the codec gives out the frames it still holds,
                // then reports the end, which leaves the loop through the check on rc above.
                if (avcodec_send_packet(r_->codec, nullptr) < 0) return false;
                continue;
            }
            if (rc < 0) return false;
            if (r_->packet->stream_index != stream_) {
                av_packet_unref(r_->packet);
                continue;
            }
            rc = avcodec_send_packet(r_->codec, r_->packet);
            // The codec keeps its own reference to the data it needs, so ours is dropped whether
            // or not the packet was accepted.
            av_packet_unref(r_->packet);
            if (rc < 0) return false;
        }
    }

    bool convert() {
        AVFrame *f = r_->frame;
        // The converter was set up once for the header's rate and channel count, so a frame of
        // another shape cannot go through it.
        if (f->sample_rate != static_cast<int>(format_.sampleRate) ||
            f->ch_layout.nb_channels != static_cast<int>(format_.channels)) {
            av_frame_unref(f);
            return false; // a stream that changes its shape mid-way is not played on
        }
        // This is an upper bound on the frames that may come out. pending_ grows by that much, and
        // is cut back below to the n frames really written.
        int room = swr_get_out_samples(r_->swr, f->nb_samples);
        if (room < 0) {
            av_frame_unref(f);
            return false;
        }
        size_t old = pending_.size();
        pending_.resize(old + static_cast<size_t>(room) * format_.channels);
        uint8_t *out = reinterpret_cast<uint8_t *>(pending_.data() + old);
        // Interleaved output is a single plane, so one pointer is enough; the input may be planar,
        // with one pointer a channel in extended_data.
        int n = swr_convert(r_->swr, &out, room, const_cast<const uint8_t **>(f->extended_data), f->nb_samples);
        av_frame_unref(f);
        if (n < 0) {
            pending_.resize(old);
            return false;
        }
        pending_.resize(old + static_cast<size_t>(n) * format_.channels);
        return true;
    }

    std::unique_ptr<Resources> r_;
    int stream_;
    std::vector<int16_t> pending_;
    bool ended_ = false;
    bool flushed_ = false;
};

std::string avError(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return text;
}

} // namespace

// Builds the chain of I/O context, demuxer, decoder and converter in that order, because each step
// needs the one before. The finished chain moves as a whole into the AvAudioFile.
std::unique_ptr<AudioFile> openWithAvformat(std::shared_ptr<FileDescriptor> fd, off_t size, std::string &error) {
    // A damaged file is reported through error; libav's own lines on stderr
    // would only repeat it.
    av_log_set_level(AV_LOG_QUIET);
    auto r = std::make_unique<Resources>();
    r->io.fd = std::move(fd);
    r->io.size = size;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
    if (!buffer) {
        error = "out of memory";
        return nullptr;
    }
    r->avio = avio_alloc_context(buffer, kIoBufferSize, 0, &r->io, ioRead, nullptr, ioSeek);
    if (!r->avio) {
        // The context would have taken over the buffer; without one it has to be freed by hand.
        av_free(buffer);
        error = "out of memory";
        return nullptr;
    }
    r->format = avformat_alloc_context();
    if (!r->format) {
        error = "out of memory";
        return nullptr;
    }
    r->format->pb = r->avio;
    // Marks pb as supplied by the caller, so closing the input leaves it for Resources to free.
    r->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    const AVInputFormat *mp4 = av_find_input_format("mp4");
    if (int rc = avformat_open_input(&r->format, nullptr, mp4, nullptr); rc < 0) {
        // avformat_open_input frees the context on failure.
        error = "not an audio file (AIFF, WAV, MP3 or M4A): " + avError(rc);
        return nullptr;
    }
    if (int rc = avformat_find_stream_info(r->format, nullptr); rc < 0) {
        error = "unreadable audio file: " + avError(rc);
        return nullptr;
    }
    int stream = av_find_best_stream(r->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) {
        error = "not an audio file: no sound in the MP4 file";
        return nullptr;
    }
    AVStream *st = r->format->streams[stream];
    AVCodecParameters *par = st->codecpar;
    if (par->codec_id != AV_CODEC_ID_AAC) {
        error = "unsupported audio encoding (only AAC in M4A)";
        return nullptr;
    }
    if (std::string why = checkRateAndChannels(par->sample_rate, par->ch_layout.nb_channels); !why.empty()) {
        error = why;
        return nullptr;
    }
    const AVCodec *decoder = avcodec_find_decoder(par->codec_id);
    r->codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (!r->codec || avcodec_parameters_to_context(r->codec, par) < 0) {
        error = "no AAC decoder";
        return nullptr;
    }
    r->codec->thread_count = 1;
    if (int rc = avcodec_open2(r->codec, decoder, nullptr); rc < 0) {
        error = "unreadable audio file: " + avError(rc);
        return nullptr;
    }
    int channels = par->ch_layout.nb_channels;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    // Layout and rate are the same on both sides: only the sample format changes, from the
    // decoder's own to interleaved 16-bit.
    int rc = swr_alloc_set_opts2(&r->swr, &layout, AV_SAMPLE_FMT_S16, par->sample_rate, &layout,
                                 r->codec->sample_fmt, par->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (rc < 0 || swr_init(r->swr) < 0) {
        error = "cannot convert the decoded samples";
        return nullptr;
    }
    r->packet = av_packet_alloc();
    r->frame = av_frame_alloc();
    if (!r->packet || !r->frame) {
        error = "out of memory";
        return nullptr;
    }

    AudioFormat f;
    f.codec = AudioCodec::Aac;
    f.sampleRate = par->sample_rate;
    f.channels = static_cast<uint32_t>(channels);
    f.framesPerPacket = par->frame_size > 0 ? static_cast<uint32_t>(par->frame_size) : 1024;
    // The MP4 index lists every packet's size: the true upper bound. Without
    // one, the largest an AAC frame may be (6144 bits a channel).
    int entries = avformat_index_get_entries_count(st);
    for (int i = 0; i < entries; ++i) {
        if (const AVIndexEntry *e = avformat_index_get_entry(st, i); e && e->size > 0)
            f.maxPacketSize = std::max(f.maxPacketSize, static_cast<uint32_t>(e->size));
    }
    // 6144 bits are 768 bytes, so stereo gives 1536.
    if (f.maxPacketSize == 0) f.maxPacketSize = 768 * f.channels;
    // The stream's own duration is preferred to the container's, which is in microseconds:
    // 10000000 at 44100 Hz becomes 441000 frames. With neither, frames stays 0 and seekToFrame
    // sets no upper limit.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        f.frames = av_rescale_q(st->duration, st->time_base, AVRational{1, par->sample_rate});
    else if (r->format->duration != AV_NOPTS_VALUE && r->format->duration > 0)
        f.frames = av_rescale_q(r->format->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, par->sample_rate});
    return std::make_unique<AvAudioFile>(std::move(r), stream, f);
}

} // namespace platform::media::detail
