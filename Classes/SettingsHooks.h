#pragma once
// What the settings and information screens ask of the application
// delegate, which sits above them: location publishing, the peer session,
// and what the camera offers. The delegate and the peer transfer fill these
// in; until then a request does nothing, there is no peer session and no
// camera. Main thread only.

#include <functional>
#include <string>
#include <vector>

namespace tarn {

struct SettingsHooks {
    // Starts publishing the device's location (page and feed).
    std::function<void()> createLocation;
    // The peer session: whether one is open, closing it, and the picker
    // that opens one.
    std::function<bool()> hasBluetoothSession;
    std::function<void()> disconnectBluetooth;
    std::function<void()> initBluetooth;
    // The media types the camera source offers ("public.image",
    // "public.movie"); none without a camera.
    std::function<std::vector<std::string>()> cameraMediaTypes;
    // The relay's address for this device (the about screen); empty while
    // the relay has not answered.
    std::function<std::string()> relayAddress;
};

SettingsHooks &settingsHooks();

// The hooks, each answering as described when it is empty.
bool hasBluetoothSession();
std::vector<std::string> cameraMediaTypes();
// The same-name switches of the camera: pictures when the first type offered
// is a picture, videos when any type offered is a movie.
bool cameraTakesPictures();
bool cameraTakesMovies();
std::string relayAddress();

} // namespace tarn
