#include "platform/core/PropertyList.h"

#include "platform/core/AtomicFile.h"

namespace platform {

namespace {

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i);
        if (semi == std::string_view::npos) return std::nullopt;
        std::string_view ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else return std::nullopt;
        i = semi;
    }
    return out;
}

// Reads <tag>text</tag> at pos (after blanks); moves pos past it.
std::optional<std::string> element(std::string_view xml, size_t &pos, std::string_view tag) {
    while (pos < xml.size() && (xml[pos] == ' ' || xml[pos] == '\n' || xml[pos] == '\t' || xml[pos] == '\r')) ++pos;
    std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    std::string empty = "<" + std::string(tag) + "/>";
    if (xml.substr(pos, empty.size()) == empty) {
        pos += empty.size();
        return std::string();
    }
    if (xml.substr(pos, open.size()) != open) return std::nullopt;
    size_t start = pos + open.size();
    size_t end = xml.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    pos = end + close.size();
    return unescape(xml.substr(start, end - start));
}

} // namespace

std::string propertyListXml(const StringDictionary &dict) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n<dict>\n";
    for (const auto &[k, v] : dict) out += "\t<key>" + escape(k) + "</key>\n\t<string>" + escape(v) + "</string>\n";
    out += "</dict>\n</plist>\n";
    return out;
}

std::optional<StringDictionary> parsePropertyListXml(std::string_view xml) {
    size_t pos = xml.find("<dict>");
    if (pos == std::string_view::npos) {
        if (xml.find("<dict/>") != std::string_view::npos) return StringDictionary{};
        return std::nullopt;
    }
    pos += 6;
    StringDictionary out;
    for (;;) {
        size_t save = pos;
        auto key = element(xml, pos, "key");
        if (!key) {
            pos = save;
            while (pos < xml.size() && (xml[pos] == ' ' || xml[pos] == '\n' || xml[pos] == '\t' || xml[pos] == '\r'))
                ++pos;
            if (xml.substr(pos, 7) == "</dict>") return out;
            return std::nullopt;
        }
        auto value = element(xml, pos, "string");
        if (!value) return std::nullopt;
        out[*key] = *value;
    }
}

int writePropertyList(const std::string &path, const StringDictionary &dict) {
    return writeFileAtomically(path, propertyListXml(dict), 0644);
}

std::optional<StringDictionary> readPropertyList(const std::string &path) {
    std::string text;
    if (readWholeFile(path, text) != 0) return std::nullopt;
    return parsePropertyListXml(text);
}

} // namespace platform
