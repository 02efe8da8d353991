#pragma once
// The file list screen as other screens open it: on one folder.

#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tarn {

// A file list showing directory (an absolute path); nothing until the
// screen exists.
std::shared_ptr<platform::ui::ViewController> makeFileListScreen(const std::string &directory);

} // namespace tarn
