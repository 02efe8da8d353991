#pragma once
// Filling the app's page and configuration templates. Placeholders are
// "%%NAME" words; a template is filled in one pass, so a value is never read
// as a placeholder or a format, and each value is escaped by the caller for
// where it lands (HTML text or attribute, XML, a URL, a configuration string).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

using TemplateValues = std::vector<std::pair<std::string, std::string>>;

// Each "%%NAME" whose NAME is a key of values becomes its value; any other
// text, "%" included, stays as it is. Longer names win over their prefixes.
std::string fillTemplate(std::string_view text, const TemplateValues &values);

// Each "%@" of text, in order, becomes the next value; values are put in as
// they are (never read as placeholders), and a "%@" past the last value
// stays. The caller escapes each value for where it lands.
std::string fillPlaceholders(std::string_view text, const std::vector<std::string> &values);

// HTML and XML text and attribute values: & < > " ' and CR as references;
// what XML 1.0 cannot carry at all (bytes that are not UTF-8, C0 controls
// other than tab and line feed, U+FFFE and U+FFFF) as U+FFFD, so every
// reader parses the page. Inside CDATA it is safe too: no "]]>" is left.
std::string escapeMarkup(std::string_view text);
// One path segment of a URL: everything but RFC 3986's unreserved characters
// percent-encoded, from the UTF-8 bytes.
std::string percentEncodeSegment(std::string_view text);
// A relative path: each segment encoded, the slashes kept.
std::string percentEncodePath(std::string_view path);

} // namespace tarn
