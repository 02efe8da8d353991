#pragma once
// The name of a file another app opened in this one: the last component of
// the file URL's path, with its %XX escapes decoded (a malformed escape stays
// as written), without query, fragment or trailing slashes.

#include <string>

namespace tarn {

// Empty for a URL without a path. url begins with "file://".
std::string launchFileName(const std::string &url);

} // namespace tarn
