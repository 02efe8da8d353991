#pragma once
// Every screen of the app with its layouts, in one table. Start-up (main and
// the tests) calls registerAppScreens() once; nothing registers itself from a
// static initialiser, which a static library drops when no symbol of its file
// is referenced.

#include "platform/ui/Layout.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

struct AppScreen {
    const char *name; // the screen's layout name; its tablet twin is name + "-iPad"
    platform::ui::LayoutBuilder phone;
    platform::ui::LayoutBuilder tablet; // empty: the phone layout serves the tablet too
    std::function<std::shared_ptr<platform::ui::ViewController>()> create;
};

const std::vector<AppScreen> &appScreens();
// Registers every layout of the table; calling it again changes nothing.
void registerAppScreens();
// A new controller for the named screen; nothing for a name not in the table.
std::shared_ptr<platform::ui::ViewController> makeScreen(const std::string &name);

} // namespace tarn
