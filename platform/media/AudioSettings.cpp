/*
 * Builds the speaker and microphone settings from the stored defaults, one key per field; a key
 * with no stored string leaves its field at the value the settings struct starts with.
 */
#include "platform/media/AudioSettings.h"

namespace platform::media {

SpeakerSettings speakerSettings(const Defaults &defaults) {
    SpeakerSettings s;
    if (auto device = defaults.stringForKey(kOutputDeviceKey)) s.device = *device;
    return s;
}

MicrophoneSettings microphoneSettings(const Defaults &defaults) {
    MicrophoneSettings s;
    if (auto device = defaults.stringForKey(kInputDeviceKey)) s.device = *device;
    if (auto file = defaults.stringForKey(kInputSourceFileKey)) s.sourceFile = *file;
    return s;
}

} // namespace platform::media
