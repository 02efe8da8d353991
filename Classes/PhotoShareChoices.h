#pragma once
// The choices of the photo-sharing target: the device kinds (row = stored
// value, with the suffix the account lookup sends) and the folder lists.

#include <string>
#include <vector>

namespace tarn {

struct PhotoShareDevice {
    const char *label;  // shown as it stands, and a localization key in the device list
    const char *suffix; // sent in the lookup's suffix field
};

inline constexpr PhotoShareDevice kPhotoShareDevices[] = {
    {"iPhone", "iphone"}, {"Windows Mobile", "wm"},         {"Android", "android"}, {"BXQ", "nas"},
    {"VPS", "vps"},       {"Desktop(Windows)", "win"}, {"iPad", "ipad"},       {"PhotoFrame", "photo"},
};
inline constexpr int kPhotoShareDeviceCount = int(sizeof kPhotoShareDevices / sizeof kPhotoShareDevices[0]);

// The folder list's choices and the wheel's (they differ in their third row).
const std::vector<std::string> &photoShareFolderChoices();
const std::vector<std::string> &photoShareWheelChoices();

} // namespace tarn
