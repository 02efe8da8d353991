#pragma once
// Paths of the served folder layout under the app's Documents folder, and
// small helpers every screen uses. The Documents folder is looked up afresh
// on each call.

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

std::string documentsPath();
std::string getMyStragePath();
std::string getPublicHtmlPath();
std::string getSharePath();
std::string getReceivedDirPath();
std::string getMusicDirPath();
// Creates the folder when nothing is at its path (a failure is ignored).
std::string getMoviePath();
std::string getSpecialDirPath(const std::string &name);
std::string getDavrootPath();
std::string getLoginHtmlPath();
std::string getTimelineHtmlPath();
std::string getEditAddressHtmlPath();
// <Documents>/<hhmmss>.html for the current local time.
std::string getTempHtmlPath();
std::string getMusicTagArtistCachePath();
std::string getMusicTagTitleCachePath();

// The path without the length of "<Documents>/httpd" at its start: the URL
// path of a file under the web root. Not checked to lie under it.
std::string changeToHttpURL(const std::string &path);
// True when the path itself (not followed) is a symbolic link.
bool isLink(const std::string &path);
// The localized information value of key, else the plain one.
std::optional<std::string> infoValueForKey(const std::string &key);
// The same, empty when the dictionary has no such key.
std::string infoValue(const std::string &key);

// Upper-case hexadecimal, two digits per byte, no separators.
std::string stringWithHexBytes(std::string_view bytes);
// Base64 (standard alphabet, "=" padding) with CR LF after every 76 output
// characters, none at the end.
std::string stringEncodedWithBase64(std::string_view bytes);
// Decodes until the first "=" or the end, skipping characters outside the
// alphabet.
std::string dataWithBase64CString(std::string_view text);
// Nothing when the text has a character outside ASCII.
std::optional<std::string> dataWithBase64String(std::string_view text);
int indexOfBase64Char(char c);

} // namespace tarn
