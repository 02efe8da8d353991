// Feeds arbitrary bytes to the picture decoder (PNG, or JPEG turned upright
// by its EXIF orientation) and to the header read that gives the declared
// size: a picture that comes back is whole, and nothing
// is read or written out of bounds. The camera's path is taken too: the
// bitmap as stored, scaled small and turned by whatever orientation value the
// bytes carry, then encoded again.

#include "platform/media/Image.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const int orientation = platform::media::Image::exifOrientation(bytes);
    if (orientation < 1 || orientation > 8) std::abort();
    int declaredWidth = 0, declaredHeight = 0;
    const bool declared = platform::media::Image::declaredSize(bytes, declaredWidth, declaredHeight);
    if (declared && (declaredWidth <= 0 || declaredHeight <= 0)) std::abort();
    if (auto im = platform::media::Image::fromBytes(bytes)) {
        if (im->empty() || im->rgba.size() != static_cast<size_t>(im->width) * im->height * 4) std::abort();
        // A picture that decodes has a header that declares its size.
        if (!declared) std::abort();
        im->pixel(im->width - 1, im->height - 1);
    }
    if (auto stored = platform::media::Image::fromJpegBytesAsStored(bytes)) {
        const int value = platform::media::Image::exifOrientationValue(bytes);
        const int w = stored->width > 64 ? 64 : stored->width, h = stored->height > 64 ? 64 : stored->height;
        auto small = stored->scaledToSize(w, h);
        auto upright = small.orientedUpright(value);
        const bool swapped = value >= 5 && value <= 8;
        if (upright.width != (swapped ? h : w) || upright.height != (swapped ? w : h)) std::abort();
        if (!upright.jpegBytes(90)) std::abort();
    }
    return 0;
}
