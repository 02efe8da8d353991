#pragma once
// What drawing a PDF page would decode, measured before a renderer is let at
// it: a small file can hold a stream that inflates to gigabytes, or draw one
// picture a hundred thousand times, and the renderer decodes it each time.
//
// The page's content streams are counted as they decode (nothing of them is
// kept past the cap), then each use of an XObject ("Do") adds that object's
// cost: for a picture the bytes of its pixels (width x height x 4) and of its
// decoded stream, for a form its own content and uses, to a depth of eight.
// A picture or form is weighed once, its cost added at each use. Counting
// stops as soon as the total passes the cap, the time cap passes, or the
// caller no longer wants it. Built on qpdf; meant for a worker thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::misc {

// The default: 256 MiB.
inline constexpr uint64_t kMaxPageDecodeBytes = uint64_t{256} << 20;

// And at most 10 s to weigh a page.
inline constexpr std::chrono::milliseconds kMaxPageWeighTime{10000};

// OutOfTime: the time cap passed, or stopped() said so, before the end.
enum class PdfPageCost { WithinCap, OverCap, OutOfTime, CannotBeRead };

// Opens the file with the password and weighs page `page` (from 1).
PdfPageCost weighPdfPage(const std::string &path, const std::string &password, int page,
                         uint64_t cap = kMaxPageDecodeBytes, std::chrono::milliseconds timeCap = kMaxPageWeighTime,
                         const std::function<bool()> &stopped = {});

} // namespace platform::misc
