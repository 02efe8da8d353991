#pragma once
// Pictures in memory: 8-bit RGBA, decoded from and encoded to PNG, and
// resized to any size (the aspect ratio is the caller's business).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::media {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba; // width * height * 4

    bool empty() const { return width <= 0 || height <= 0; }
    uint32_t pixel(int x, int y) const; // 0xRRGGBBAA

    static std::optional<Image> fromPngFile(const std::string &path);
    static std::optional<Image> fromPngBytes(const std::string &bytes);
    std::optional<std::string> pngBytes() const;
    // Drawn over the whole new size with bilinear sampling.
    Image scaledToSize(int width, int height) const;
};

} // namespace platform::media
