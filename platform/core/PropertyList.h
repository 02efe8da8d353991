#pragma once
// Property lists, XML and binary, for the shape the app keeps in them: a
// dictionary of texts. Built on libplist; the keyed archives need the binary
// form.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using StringDictionary = std::map<std::string, std::string>;

enum class PropertyListFormat { Xml, Binary };

// Nothing when a key or text is not UTF-8, holds a NUL, or (XML only) holds a
// character XML cannot carry (the C0 controls other than tab, line feed and
// carriage return; U+FFFE, U+FFFF): the binary form carries all but NUL.
std::optional<std::string> propertyListXml(const StringDictionary &dict);
std::optional<std::string> propertyListBinary(const StringDictionary &dict);
// Either form, told apart by its first bytes. Nothing when the bytes are not
// a dictionary whose values are all texts.
std::optional<StringDictionary> parsePropertyList(std::string_view bytes);
std::optional<StringDictionary> parsePropertyListXml(std::string_view xml);

// Written atomically: a reader sees the old or the new file whole. 0, an
// errno value, or EILSEQ when the form cannot carry the texts (the old file
// stays).
int writePropertyList(const std::string &path, const StringDictionary &dict,
                      PropertyListFormat format = PropertyListFormat::Xml);
// Either form.
std::optional<StringDictionary> readPropertyList(const std::string &path);

} // namespace platform
