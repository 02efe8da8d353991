#pragma once
// A map without map tiles: the view shows the coordinates of the user's
// location as a line of text, from the platform's location settings, and
// follows them while showsUserLocation is on.

#include "platform/misc/Location.h"
#include "platform/ui/View.h"

#include <memory>
#include <optional>
#include <string>

namespace platform::misc {

class MapView : public ui::View {
public:
    explicit MapView(const ui::Rect &frame);
    const char *kind() const override { return "map"; }

    // On: the view shows where the device is, and again each time the place
    // is set; off: the text is cleared.
    void setShowsUserLocation(bool on);
    bool showsUserLocation() const { return location_ != nullptr; }
    // The coordinates last shown; nothing before the first update.
    const std::optional<Coordinate> &userLocation() const { return shown_; }
    const std::shared_ptr<ui::Label> &coordinateLabel() const { return label_; }

    // "35.681200, 139.767100": six decimals, latitude first.
    static std::string coordinateText(const Coordinate &where);

private:
    void show(const Coordinate &where);
    std::shared_ptr<ui::Label> label_;
    std::unique_ptr<LocationManager> location_;
    std::optional<Coordinate> shown_;
};

} // namespace platform::misc
