#pragma once
// The screens of the app table as the shell's own screens reach them: the
// table stands above the shell's library, so it hands its maker down when
// its screens are registered. Before that, and for a name the table lacks,
// nothing is made (a tap that would open it does nothing).

#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>

namespace tarn {

using ScreenMaker = std::function<std::shared_ptr<platform::ui::ViewController>(const std::string &)>;

void setScreenMaker(ScreenMaker maker);
std::shared_ptr<platform::ui::ViewController> openScreen(const std::string &name);

// A screen showing an outside page (http or https only), titled as given.
// The in-app browser hands its maker down when it is in the app; until then
// a plain web view stands in. Nothing for another scheme.
using WebPageMaker =
    std::function<std::shared_ptr<platform::ui::ViewController>(const std::string &url, const std::string &title)>;
void setWebPageMaker(WebPageMaker maker);
std::shared_ptr<platform::ui::ViewController> openWebPage(const std::string &url, const std::string &title);

} // namespace tarn
