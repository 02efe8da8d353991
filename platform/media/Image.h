#pragma once
// Pictures in memory: 8-bit RGBA, decoded from PNG and JPEG (turned upright
// by the JPEG's EXIF orientation), encoded to PNG, and resized to any size
// (the aspect ratio is the caller's business).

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
    // Upright: the EXIF orientation is applied. Nothing for a damaged or
    // cut-short file.
    static std::optional<Image> fromJpegBytes(const std::string &bytes);
    // The bitmap as stored, not turned: the caller draws it with the
    // orientation (the camera's resize turns and scales in one pass).
    static std::optional<Image> fromJpegBytesAsStored(const std::string &bytes);
    // PNG or JPEG, told apart by the first bytes.
    static std::optional<Image> fromBytes(const std::string &bytes);
    // The width and height a PNG or JPEG declares, read from its header
    // alone (nothing is decoded); false when the header cannot be read.
    static bool declaredSize(const std::string &bytes, int &width, int &height);
    static std::optional<Image> fromFile(const std::string &path);
    // The EXIF orientation of JPEG bytes, 1 to 8; 1 when there is none or it
    // is out of range.
    static int exifOrientation(const std::string &jpegBytes);
    // The EXIF orientation value as written, unchecked; 0 when there is none.
    static int exifOrientationValue(const std::string &jpegBytes);
    // This picture as seen upright when stored with that EXIF orientation.
    Image orientedUpright(int orientation) const;
    std::optional<std::string> pngBytes() const;
    // Baseline JPEG, quality 1 to 100 (100 the highest); nothing for an empty
    // picture or when libjpeg fails.
    std::optional<std::string> jpegBytes(int quality = 100) const;
    // Drawn over the whole new size with bilinear sampling.
    Image scaledToSize(int width, int height) const;
};

} // namespace platform::media
