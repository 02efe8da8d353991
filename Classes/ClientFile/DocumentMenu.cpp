/*
 * Hands a document to the system's interaction controller and answers what that controller asks
 * back. create() ties the two together: the menu owns the controller, while the controller knows
 * the menu only weakly, so the caller must keep the menu. A copy chosen in the controller returns
 * through canPerformAction and performAction, which reads the file into the general pasteboard.
 */
#include "Classes/ClientFile/DocumentMenu.h"

#include "platform/core/Utf8.h"
#include "platform/fs/FileSystem.h"
#include "platform/misc/Pasteboard.h"

#include <sys/stat.h>

#include <filesystem>

namespace tarn {

namespace misc = platform::misc;

bool copyDocumentToPasteboard(const std::string &path, const std::string &type) {
    struct stat st {};
    // Folders, pipes and devices stop here, and an oversized file is refused before it is read. A
    // file of exactly kMaxCopyBytes passes.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxCopyBytes)
        return false;
    std::string bytes;
    // The size is tested again because the file may have grown since the stat.
    if (platform::fs::readFile(path, bytes) != 0 || bytes.size() > kMaxCopyBytes) return false;
    if (misc::typeConformsTo(type, "public.plain-text")) {
        if (!platform::isValidUtf8(bytes)) return false;
        misc::Pasteboard::general().setString(std::move(bytes));
        return true;
    }
    misc::Pasteboard::general().setData(type, std::move(bytes));
    return true;
}

std::string documentTargetPath(const std::string &path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    // Follows a whole chain of links; a dangling or circular one fails, and the link's own path is
    // used.
    auto target = std::filesystem::canonical(path, ec);
    return ec ? path : target.string();
}

std::shared_ptr<DocumentMenu> DocumentMenu::create(platform::ui::ViewController &screen, const std::string &path) {
    auto menu = std::make_shared<DocumentMenu>();
    menu->screen_ = screen.weak_from_this();
    menu->controller_ = misc::DocumentInteractionController::interactionControllerWithURL(documentTargetPath(path));
    menu->controller_->delegate = std::weak_ptr<misc::DocumentInteractionDelegate>(menu);
    return menu;
}

bool DocumentMenu::presentOpenInMenu(const platform::ui::BarButtonItem *from) {
    return controller_->presentOpenInMenuFromBarButtonItem(from, true);
}

bool DocumentMenu::presentPreview() { return controller_->presentPreviewAnimated(true); }

platform::ui::ViewController *DocumentMenu::documentInteractionControllerViewControllerForPreview(
    misc::DocumentInteractionController &) {
    // A plain pointer, null once the screen has gone; it does not keep the screen alive.
    return screen_.lock().get();
}

bool DocumentMenu::documentInteractionController_canPerformAction(misc::DocumentInteractionController &,
                                                                  const std::string &action) {
    return action == "copy:";
}

bool DocumentMenu::documentInteractionController_performAction(misc::DocumentInteractionController &controller,
                                                              const std::string &action) {
    if (action != "copy:") return false;
    return copyDocumentToPasteboard(controller.path(), controller.uti);
}

} // namespace tarn
