// Feeds arbitrary files to the audio file reader (libsndfile for AIFF, WAV
// and MP3, libavformat for M4A): whatever a header claims, an opened file
// has a usable shape and decodes in whole frames; a seek back to the start
// reads safely (a damaged stream may decode nothing the second time, as a
// decoder that lost its footing on a bad packet may).

#include "platform/media/AudioFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("audio", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string error;
    auto file = platform::media::AudioFile::open(path, &error);
    if (!file) {
        if (error.empty()) abort(); // a refusal always says why
        return 0;
    }
    const auto &f = file->format();
    if (!(f.sampleRate > 0) || f.channels == 0 || f.channels > 16 || f.framesPerPacket == 0 || f.maxPacketSize == 0)
        abort();
    std::vector<int16_t> pcm;
    for (int i = 0; i < 16; ++i) {
        size_t before = pcm.size();
        size_t n = file->readFrames(2048, pcm);
        if (pcm.size() - before != n * f.channels) abort();
        if (n == 0) break;
    }
    pcm.clear();
    file->readPackets(0, 4, pcm);
    if (pcm.size() % f.channels != 0) abort();
    return 0;
}
