#include "platform/media/Image.h"

#include "platform/core/AtomicFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <png.h>

namespace platform::media {

uint32_t Image::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    const uint8_t *p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

std::optional<Image> Image::fromPngFile(const std::string &path) {
    std::string bytes;
    if (readWholeFile(path, bytes) != 0) return std::nullopt;
    return fromPngBytes(bytes);
}

std::optional<Image> Image::fromPngBytes(const std::string &bytes) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    if (img.width == 0 || img.height == 0 || img.width > 16384 || img.height > 16384) {
        png_image_free(&img);
        return std::nullopt;
    }
    Image out;
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&img);
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> Image::pngBytes() const {
    if (empty()) return std::nullopt;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(width);
    img.height = static_cast<png_uint_32>(height);
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
    out.resize(size);
    return out;
}

Image Image::scaledToSize(int w, int h) const {
    Image out;
    if (w <= 0 || h <= 0) return out;
    out.width = w;
    out.height = h;
    out.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
    if (empty()) return out;
    for (int y = 0; y < h; ++y) {
        const double sy = std::clamp((y + 0.5) * height / h - 0.5, 0.0, height - 1.0);
        const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, height - 1);
        const double fy = sy - y0;
        for (int x = 0; x < w; ++x) {
            const double sx = std::clamp((x + 0.5) * width / w - 0.5, 0.0, width - 1.0);
            const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, width - 1);
            const double fx = sx - x0;
            for (int c = 0; c < 4; ++c) {
                auto at = [&](int xx, int yy) { return rgba[(static_cast<size_t>(yy) * width + xx) * 4 + c]; };
                const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                                 (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
                out.rgba[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint8_t>(std::lround(v));
            }
        }
    }
    return out;
}

} // namespace platform::media
