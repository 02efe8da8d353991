#pragma once
// The properties screens of one item: what the file list opens for a sound
// or movie file (Play, Send).

#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tarn {

// The "Properties" screen for fullPath; nothing until the screen exists.
std::shared_ptr<platform::ui::ViewController> makePropertiesScreen(const std::string &fullPath);

} // namespace tarn
