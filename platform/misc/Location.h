#pragma once
// Location without a receiver: the coordinates come from settings of the
// platform's own (the plain defaults store), so a person or a test says where
// the device is. Location services count as enabled while both coordinates
// are set; updates are delivered on the main run loop when updating starts
// and whenever the coordinates are set again.

#include "platform/core/PostToken.h"

#include <functional>
#include <string>

namespace platform::misc {

struct Coordinate {
    double latitude = 0;
    double longitude = 0;
};

inline constexpr char kLocationLatitudeKey[] = "platform_location_latitude";
inline constexpr char kLocationLongitudeKey[] = "platform_location_longitude";

class LocationManager {
public:
    LocationManager() = default;
    ~LocationManager();
    LocationManager(const LocationManager &) = delete;
    LocationManager &operator=(const LocationManager &) = delete;

    static bool locationServicesEnabled();
    // Sets the device's place (both settings) and tells every updating
    // manager.
    static void setCoordinate(const Coordinate &where);

    std::function<void(const Coordinate &)> didUpdateToLocation;
    double desiredAccuracy = 0;
    double distanceFilter = 0;
    void startUpdatingLocation();
    void stopUpdatingLocation();
    bool isUpdating() const { return updating_; }

private:
    void deliver();
    bool updating_ = false;
    PostToken handOffs_;
};

} // namespace platform::misc
