#pragma once
// Property lists in XML form, for the one shape the app keeps in them: a
// dictionary of texts.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using StringDictionary = std::map<std::string, std::string>;

std::string propertyListXml(const StringDictionary &dict);
// Nothing when the text is not such a dictionary.
std::optional<StringDictionary> parsePropertyListXml(std::string_view xml);
// Written atomically: a reader sees the old or the new file whole.
int writePropertyList(const std::string &path, const StringDictionary &dict);
std::optional<StringDictionary> readPropertyList(const std::string &path);

} // namespace platform
