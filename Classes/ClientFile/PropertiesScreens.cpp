#include "Classes/ClientFile/PropertiesScreens.h"

namespace tarn {

std::shared_ptr<platform::ui::ViewController> makePropertiesScreen(const std::string &) { return nullptr; }

} // namespace tarn
