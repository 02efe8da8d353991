/*
 * Registers the text preview's phone layout under its controller's name, then has the properties
 * screens register theirs.
 */
#include "Classes/ClientFile/ViewerScreens.h"

#include "Classes/ClientFile/PropertiesScreens.h"
#include "Classes/ClientFile/TextFileViewController.h"
#include "platform/ui/Layout.h"

namespace tarn {

void registerViewerScreens() {
    platform::ui::registerLayout("TextFilePreviewController", TextFilePreviewController::phoneLayout);
    registerPropertiesScreens();
}

} // namespace tarn
