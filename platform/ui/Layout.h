#pragma once
// Layouts: each screen names one; a layout is a function that builds the
// screen's view tree. On a tablet the twin named with "-iPad" appended is
// used when there is one. The app registers its layouts from one explicit
// call at start-up, never from static initialisers.

#include "platform/ui/View.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform::ui {

using LayoutBuilder = std::function<std::shared_ptr<View>(const Rect &frame)>;

void registerLayout(const std::string &name, LayoutBuilder builder);
// The name that loadLayout uses for name on this device.
std::string layoutNameForDevice(const std::string &name);
// Nothing when neither the name nor its twin is registered.
std::shared_ptr<View> loadLayout(const std::string &name, const Rect &frame);

} // namespace platform::ui
