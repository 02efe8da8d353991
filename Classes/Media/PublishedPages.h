#pragma once
// The list page and the RSS feed (with Media RSS elements) of the public
// photo and movie folders, rebuilt whole from the folder's entries. Names and
// URLs are escaped for where they land: markup text and attributes, one
// percent-encoded UTF-8 path segment in a URL, markup-escaped inside the
// description's CDATA (so no name can end it). Dates are in the C locale.
// Both files are written beside and renamed over the old ones.

#include <ctime>
#include <string>

namespace tarn {

enum class PublishedFolder { Photos, Movies };
// Whose list lines: the camera screen's ("arrow" items) or the settings
// screens' (plain items linking to the absolute item URL).
enum class ListLineStyle { Camera, Settings };

// "<public_html>/photos" or "<public_html>/movies".
std::string publishedFolderPath(PublishedFolder folder);
// "photos" or "movies": the page and feed are <name>.html and <name>.xml.
const char *publishedFolderName(PublishedFolder folder);

// True for names the pages leave out: hidden names and names ending in
// "thm", "html" or "xml" (any case, dot or not).
bool isSkippedPublishedName(const std::string &name);

// The build date as the feeds carry it: "%a, %d %b %Y %H:%M:%S %z" in the C
// locale, local time.
std::string publishedFeedDate(std::time_t when);

// One rebuild on the calling thread; node is this device's node name. 0 or
// the errno value of the first failed write (the old file stays then).
int writePublishedPagesNow(PublishedFolder folder, ListLineStyle style, const std::string &node);

// The rebuild on a worker thread, returning at once. One rebuild per folder
// runs at a time; a request during one runs one more after it (with the
// latest request's style and node), so the files end matching the folder.
void rebuildPublishedPages(PublishedFolder folder, ListLineStyle style, const std::string &node);
// Waits until no rebuild of either folder runs or is asked for.
void waitForPublishedPages();

} // namespace tarn
