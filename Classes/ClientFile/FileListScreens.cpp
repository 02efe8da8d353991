#include "Classes/ClientFile/FileListScreens.h"

namespace tarn {

std::shared_ptr<platform::ui::ViewController> makeFileListScreen(const std::string &) { return nullptr; }

} // namespace tarn
