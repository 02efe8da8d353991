/*
 * Sets the folder before handing the list out, so callers need not know the FileListViewController
 * type.
 */
#include "Classes/ClientFile/FileListScreens.h"

#include "Classes/ClientFile/FileListViewController.h"

namespace tarn {

std::shared_ptr<platform::ui::ViewController> makeFileListScreen(const std::string &directory) {
    auto list = FileListViewController::create();
    list->setDirectory(directory);
    return list;
}

} // namespace tarn
