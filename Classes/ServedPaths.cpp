/*
 * Builds the paths of the app's stored files under the documents folder and holds small helpers
 * for links, bundle values, hex and Base64. The path functions put strings together afresh at each
 * call and, but for the movie folder, do not touch the disk. The Base64 encoder and decoder share
 * one alphabet, and the decoder skips the line breaks the encoder puts in.
 */
#include "Classes/ServedPaths.h"

#include "platform/core/AppPaths.h"
#include "platform/core/Bundle.h"
#include "platform/fs/FileSystem.h"

#include <cstdio>
#include <ctime>

namespace tarn {

std::string documentsPath() { return platform::AppPaths::documents(); }
std::string getMyStragePath() { return documentsPath() + "/httpd/MyStorage"; }
std::string getPublicHtmlPath() { return documentsPath() + "/httpd/public_html"; }
std::string getSharePath() { return documentsPath() + "/httpd/public_html/Share"; }
std::string getReceivedDirPath() { return documentsPath() + "/httpd/MyStorage/Received"; }
std::string getMusicDirPath() { return documentsPath() + "/httpd/MyStorage/Music"; }

std::string getMoviePath() {
    std::string path = documentsPath() + "/httpd/MyStorage/Movies";
    // Creates the folder on first request. Not following links means that a link at this path
    // counts as present, even one whose target is gone, and is left alone.
    if (!platform::fs::exists(path, platform::fs::Follow::No)) platform::fs::makeFolder(path, true);
    return path;
}

std::string getSpecialDirPath(const std::string &name) { return documentsPath() + "/httpd/MyStorage/" + name; }
std::string getDavrootPath() { return documentsPath() + "/davroot"; }
std::string getLoginHtmlPath() { return documentsPath() + "/httpd/MyStorage/login.html"; }
std::string getTimelineHtmlPath() { return documentsPath() + "/httpd/MyStorage/timeline.html"; }
std::string getEditAddressHtmlPath() { return documentsPath() + "/httpd/MyStorage/edit.html"; }

// Only names the file, by local time: at 09:05:07 it is 090507.html. Calls within the same second
// get the same path.
std::string getTempHtmlPath() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[32];
    std::snprintf(name, sizeof name, "%02d%02d%02d.html", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return documentsPath() + "/" + name;
}

std::string getMusicTagArtistCachePath() { return documentsPath() + "/musicTagArtistCache.plist"; }
std::string getMusicTagTitleCachePath() { return documentsPath() + "/musicTagTitleCache.plist"; }

// Cuts off as many characters as the served root has, without comparing them, so the path must lie
// under that root. There, "/httpd/MyStorage/a.jpg" becomes "/MyStorage/a.jpg", and the root itself
// gives an empty string.
std::string changeToHttpURL(const std::string &path) {
    size_t n = (documentsPath() + "/httpd").size();
    return path.size() <= n ? std::string() : path.substr(n);
}

bool isLink(const std::string &path) {
    platform::fs::Attributes a;
    return platform::fs::attributes(path, platform::fs::Follow::No, a) == 0 && a.type == platform::fs::FileType::Link;
}

std::optional<std::string> infoValueForKey(const std::string &key) {
    if (auto v = platform::Bundle::main().localizedInfoValue(key)) return v;
    return platform::Bundle::main().infoValue(key);
}

std::string infoValue(const std::string &key) { return infoValueForKey(key).value_or(""); }

std::string stringWithHexBytes(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Taken as unsigned, since a negative char would index outside the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string stringEncodedWithBase64(std::string_view bytes) {
    std::string out;
    size_t column = 0;
    auto put = [&](char c) {
        // The break goes in before the 77th character, so a text of exactly 76 ends without one.
        if (column == 76) {
            out += "\r\n";
            column = 0;
        }
        out += c;
        ++column;
    };
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes fill 24 bits, read back as four groups of six. A short last group leaves the
        // missing bits zero and is padded: "Ma" becomes "TWE=".
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        size_t n = bytes.size() - i;
        if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
        put(kAlphabet[v >> 18 & 63]);
        put(kAlphabet[v >> 12 & 63]);
        put(n > 1 ? kAlphabet[v >> 6 & 63] : '=');
        put(n > 2 ? kAlphabet[v & 63] : '=');
    }
    return out;
}

int indexOfBase64Char(char c) {
    for (int i = 0; i < 64; ++i)
        if (kAlphabet[i] == c) return i;
    return -1;
}

std::string dataWithBase64CString(std::string_view text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = indexOfBase64Char(c);
        if (v < 0) continue;
        // At most 6 bits wait between characters, so the mask drops only bits already written out.
        // For "TWE=", W brings 12 bits, which yield "M" and leave 4; E makes 10, which yield "a",
        // and the last 2 are dropped at the "=".
        acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    return out;
}

std::optional<std::string> dataWithBase64String(std::string_view text) {
    // Only bytes beyond ASCII make the result empty of a value; other foreign characters are
    // skipped.
    for (unsigned char c : text)
        if (c > 0x7F) return std::nullopt;
    return dataWithBase64CString(text);
}

} // namespace tarn
