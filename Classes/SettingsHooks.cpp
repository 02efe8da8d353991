#include "Classes/SettingsHooks.h"

#include <algorithm>

namespace tarn {

SettingsHooks &settingsHooks() {
    // Never destroyed: the objects that fill these in empty them again as
    // they end, which may be after exit has destroyed ordinary statics.
    static SettingsHooks *const hooks = new SettingsHooks;
    return *hooks;
}

bool hasBluetoothSession() { return settingsHooks().hasBluetoothSession && settingsHooks().hasBluetoothSession(); }

std::vector<std::string> cameraMediaTypes() {
    return settingsHooks().cameraMediaTypes ? settingsHooks().cameraMediaTypes() : std::vector<std::string>{};
}

bool cameraTakesPictures() {
    const auto types = cameraMediaTypes();
    return !types.empty() && types.front() == "public.image";
}

bool cameraTakesMovies() {
    const auto types = cameraMediaTypes();
    return std::find(types.begin(), types.end(), "public.movie") != types.end();
}

std::string relayAddress() { return settingsHooks().relayAddress ? settingsHooks().relayAddress() : std::string(); }

} // namespace tarn
