#pragma once
// The camera screen's picture rules: the longest-side limit the picture-size
// setting chooses, the redraw that turns a picture upright and scales it to
// that limit in whole pixels, and names in a folder that never replace.

#include "platform/media/Image.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tarn {

// "photosize_preference": 0 none, 1 1024, 2 800, 3 640, 5 240, anything else 480.
int photoSizeLimit(int64_t preference);

struct TargetSize {
    double width = 0, height = 0;
};
// The unrounded drawing size for a bitmap of w by h pixels (as stored): the
// longest side brought down to limit, never enlarged; a square takes the
// second branch (limit * ratio, limit).
TargetSize limitedSize(int w, int h, int limit);
// Whole pixels: rounded, at least 1.
int wholePixels(double size);

// The picture as stored with its EXIF orientation value, drawn upright and,
// with a limit, scaled so that its longest side is at most limit (limit 0:
// upright at full size). An orientation outside 1 to 8 is drawn as stored
// and logged as "Invalid image orientation".
platform::media::Image scaleAndRotateImage(const platform::media::Image &stored, int orientation, int limit);

// The date-stamped names, from the local time of when.
std::string stampedPictureName(std::time_t when);
std::string stampedMovieName(std::time_t when);
// name in folder, or "stem_1.ext", "stem_2.ext", ... when something of that
// name is there already.
std::string unusedPathFor(const std::string &folder, const std::string &name);

// Writes bytes beside target and renames the copy over it: a reader finds
// the old file or the new, and a failure leaves the old file. With
// replace false, an existing name takes "_1", "_2", ... instead; the path
// written is returned in written. 0 or an errno value.
int storeBytes(const std::string &folder, const std::string &name, std::string_view bytes, bool replace,
               std::string &written);
// The same for a file copied from source.
int storeFileCopy(const std::string &folder, const std::string &name, const std::string &source, bool replace,
                  std::string &written);

} // namespace tarn
