#pragma once
// Picture files of any kind gdk-pixbuf reads (PNG, JPEG, GIF, TIFF, ...),
// decoded no larger than they are shown. The size a file declares is read
// first, and a picture above the pixel cap is refused before anything is
// decoded, so a small file declaring a huge picture never takes the memory
// it asks for.

#include "platform/media/Image.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform::media {

enum class PictureLoad { Ok, Unreadable, TooLarge };

// The default cap: 50 megapixels.
inline constexpr int64_t kPictureMaxPixels = 50'000'000;

// The declared size, without decoding; false for a file that is not a
// picture gdk-pixbuf knows.
bool pictureFileSize(const std::string &path, int &width, int &height);

// Decodes path upright (its EXIF orientation applied) and scaled to fit
// within maxWidth by maxHeight with its aspect kept (never enlarged). The
// decode looks at stopped (when given) as it goes, and gives up with
// Unreadable once it answers true.
PictureLoad loadPictureFitting(const std::string &path, int maxWidth, int maxHeight, Image &out,
                               int64_t maxPixels = kPictureMaxPixels, const std::function<bool()> &stopped = {});

} // namespace platform::media
