#pragma once
// The music-search service's side of the screen: the request address, the
// reply read into node records, and the names a download is given. The
// reply comes from outside: it is read without network access, without
// entities and without any document type (a reply that declares one is
// refused, so nothing can expand or fetch), and only up to kMaxSearchReplyBytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

inline constexpr size_t kMaxSearchReplyBytes = size_t(1) << 20;

// One element of the reply: "nodeName", "nodeContent" (its text),
// "nodeChildArray" (child elements, in document order) and
// "nodeAttributeArray" (name and value, in document order).
struct XmlNodeRecord {
    std::string nodeName;
    std::string nodeContent;
    std::vector<XmlNodeRecord> nodeChildArray;
    std::vector<std::pair<std::string, std::string>> nodeAttributeArray;
};

// The elements matching the XPath query, in document order; nothing when the
// reply is too long, not well-formed XML, declares a document type, or the
// query is not valid.
std::optional<std::vector<XmlNodeRecord>> performXPathQuery(std::string_view xml, const std::string &query);
// The songs of a reply: its "/result/url" elements.
std::optional<std::vector<XmlNodeRecord>> parseSearchReply(std::string_view xml);

// Every "%XX" decoded; nothing when the bytes are not UTF-8 (or hold NUL).
std::optional<std::string> decodePercentEscapes(std::string_view text);
// UTF-8 bytes as "%XX", all but letters, digits and "-._~" ("&" included).
std::string percentEncodeQueryValue(std::string_view text);
// "<base>/x?op=12&count=1&title=<title>": the title decoded first, then
// encoded (an undecodable title is encoded as typed).
std::string searchRequestURL(std::string_view base, std::string_view title);

// The song's file name as the list shows it: child 1's text decoded (as
// typed when it does not decode); empty when the node has no child 1.
std::string songDisplayName(const XmlNodeRecord &node);
// Child 0's address with its last path segment replaced by child 1's text
// (still encoded); nothing when the node lacks either child.
std::optional<std::string> songDownloadAddress(const XmlNodeRecord &node);
// The last segment of an address's path (query and fragment cut), as it
// stands (still encoded).
std::string lastPathSegment(std::string_view address);
// The name a download is saved under in the music folder: the last path
// segment decoded, reduced to its own last component. Nothing for "", ".",
// "..", a name holding NUL or one that does not decode.
std::optional<std::string> downloadSaveName(std::string_view address);

} // namespace tarn
