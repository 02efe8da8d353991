/*
 * Shows the user's location as centred text and owns a LocationManager exactly while that is
 * switched on.
 */
#include "platform/misc/MapView.h"

#include <cstdio>

namespace platform::misc {

MapView::MapView(const ui::Rect &frame) : ui::View(frame) {
    label_ = ui::make<ui::Label>(ui::Rect(0, 0, frame.width(), frame.height()));
    label_->accessibilityKey = "userLocation";
    label_->textAlignment = ui::TextAlignment::Center;
    label_->numberOfLines = 0;
    addSubview(label_);
}

std::string MapView::coordinateText(const Coordinate &where) {
    // Coordinates in range need at most 23 characters, as in "-90.000000, -180.000000"; snprintf
    // cuts off anything longer than the buffer.
    char text[64];
    std::snprintf(text, sizeof text, "%.6f, %.6f", where.latitude, where.longitude);
    return text;
}

void MapView::setShowsUserLocation(bool on) {
    if (on == showsUserLocation()) return;
    if (!on) {
        location_.reset();
        shown_.reset();
        label_->text = "";
        return;
    }
    location_ = std::make_unique<LocationManager>();
    // The manager's hand-offs die with it, so this never outlives the view.
    location_->didUpdateToLocation = [this](const Coordinate &where) { show(where); };
    // Started after the handler is set; the label stays empty until the first posted update
    // arrives.
    location_->startUpdatingLocation();
}

void MapView::show(const Coordinate &where) {
    shown_ = where;
    label_->text = coordinateText(where);
}

} // namespace platform::misc
