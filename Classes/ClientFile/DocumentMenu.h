#pragma once
// The document interaction of the file screens on a tablet: the preview the
// file list shows for documents it has no viewer for, and the open-in menu
// of the viewers' right bar button. Only "copy:" may be performed: a plain
// text goes to the pasteboard as UTF-8 text, anything else as its bytes
// under its own type.

#include "platform/misc/DocumentInteraction.h"
#include "platform/ui/ViewController.h"

#include <cstddef>
#include <memory>
#include <string>

namespace tarn {

// Files above this are not copied to the pasteboard (it holds them whole).
inline constexpr size_t kMaxCopyBytes = 64u << 20;

// Copies the file at path of the given type to the general pasteboard;
// false when it cannot be read, is too large, or is plain text that is not
// UTF-8.
bool copyDocumentToPasteboard(const std::string &path, const std::string &type);

class DocumentMenu : public platform::misc::DocumentInteractionDelegate {
public:
    // For the file at path (a symbolic link: the file it points to), with
    // screen as the preview's parent.
    static std::shared_ptr<DocumentMenu> create(platform::ui::ViewController &screen, const std::string &path);

    bool presentOpenInMenu(const platform::ui::BarButtonItem *from);
    bool presentPreview();
    const std::shared_ptr<platform::misc::DocumentInteractionController> &controller() const { return controller_; }

    platform::ui::ViewController *documentInteractionControllerViewControllerForPreview(
        platform::misc::DocumentInteractionController &) override;
    bool documentInteractionController_canPerformAction(platform::misc::DocumentInteractionController &,
                                                        const std::string &action) override;
    bool documentInteractionController_performAction(platform::misc::DocumentInteractionController &,
                                                     const std::string &action) override;

private:
    std::weak_ptr<platform::ui::ViewController> screen_;
    std::shared_ptr<platform::misc::DocumentInteractionController> controller_;
};

// The path a document menu is made for: a symbolic link's destination, else
// the path itself.
std::string documentTargetPath(const std::string &path);

} // namespace tarn
