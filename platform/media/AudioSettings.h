#pragma once
// Where sound goes and comes from, as settings: the ALSA device of the
// speaker and of the microphone ("default" when unset; an empty value means
// never a device) and the microphone's stand-in source file.

#include "platform/core/Defaults.h"
#include "platform/media/Microphone.h"
#include "platform/media/Speaker.h"

namespace platform::media {

inline constexpr const char *kOutputDeviceKey = "audio_output_device";
inline constexpr const char *kInputDeviceKey = "audio_input_device";
inline constexpr const char *kInputSourceFileKey = "audio_input_file";

SpeakerSettings speakerSettings(const Defaults &defaults);
MicrophoneSettings microphoneSettings(const Defaults &defaults);

} // namespace platform::media
