/*
 * Registers the main screen's phone and tablet layout functions with the platform, each under its
 * own layout name.
 */
#include "Classes/Start/StartScreens.h"

#include "Classes/Start/MainViewController.h"
#include "platform/ui/Layout.h"

namespace tarn {

void registerStartScreens() {
    platform::ui::registerLayout("MainViewController", MainViewController::phoneLayout);
    platform::ui::registerLayout("MainViewController-iPad", MainViewController::tabletLayout);
}

} // namespace tarn
