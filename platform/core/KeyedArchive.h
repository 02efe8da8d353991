#pragma once
// Keyed archives of a dictionary of texts, as the proximity exchange carries
// them: a binary property list in the keyed-archiver shape ("$archiver",
// "$version", "$top" with "root", "$objects" with the dictionary's keys and
// values by reference). The reader is our own and strict, because the bytes
// come from another device: at most kMaxKeyedArchiveBytes, a bounded number
// of objects, bounded nesting, no reference cycles, and a root that is a
// dictionary whose keys and values are all texts; anything else is refused.

#include "platform/core/PropertyList.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kMaxKeyedArchiveBytes = 64 * 1024;

// Nothing when a text is not UTF-8 or the archive would pass the size limit.
std::optional<std::string> archivedDataWithRootObject(const StringDictionary &dict);
std::optional<StringDictionary> unarchiveObjectWithData(std::string_view bytes);

} // namespace platform
