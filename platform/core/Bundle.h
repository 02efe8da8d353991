#pragma once
// The app's resources: files by name and type, the localized string table
// ("<language>.strings": lines of "key" = "text";) and the information
// values ("Info.json", with "<language>.Info.strings" for localized ones).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Bundle {
public:
    explicit Bundle(std::string folder, std::string language = "en");

    // The app's bundle: $TARN_RESOURCES, else the folder the build names.
    static Bundle &main();
    void open(const std::string &folder, const std::string &language = "en");

    const std::string &folder() const { return folder_; }
    // Full path of name.type, or nothing when there is no such file.
    std::optional<std::string> pathForResource(const std::string &name, const std::string &type) const;
    // The same inside a folder of the bundle ("public_html").
    std::optional<std::string> pathForResource(const std::string &name, const std::string &type,
                                               const std::string &directory) const;
    // The text of key, or the key itself when the table lacks it.
    std::string localizedString(const std::string &key) const;
    std::optional<std::string> infoValue(const std::string &key) const;
    std::optional<std::string> localizedInfoValue(const std::string &key) const;

    // Parses the strings format; malformed lines are skipped.
    static std::map<std::string, std::string> parseStrings(std::string_view text);

private:
    void load();

    mutable std::mutex mutex_;
    std::string folder_;
    std::string language_;
    std::map<std::string, std::string> strings_;
    std::map<std::string, std::string> info_;
    std::map<std::string, std::string> localizedInfo_;
};

} // namespace platform
