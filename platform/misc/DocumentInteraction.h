#pragma once
// Document interaction: the preview of one file and its open-in menu. There
// are no other apps on this device to hand a file to, so the menu offers
// what the delegate can perform (only "copy:" here) and records what was
// shown and chosen; the delegate performs the copy. Main thread.

#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::misc {

// The type identifier of a file, from its extension ("public.data" when
// unknown); a folder is "public.folder", a package folder its package type.
std::string typeIdentifierForPath(const std::string &path);
// Whether type is parent or one of its kinds ("public.html" conforms to
// "public.text", "public.c-source" to "public.plain-text").
bool typeConformsTo(const std::string &type, const std::string &parent);

class DocumentInteractionController;

struct DocumentInteractionDelegate {
    virtual ~DocumentInteractionDelegate() = default;
    // The screen the preview is presented from; none: no preview.
    virtual platform::ui::ViewController *documentInteractionControllerViewControllerForPreview(
        DocumentInteractionController &) {
        return nullptr;
    }
    virtual bool documentInteractionController_canPerformAction(DocumentInteractionController &, const std::string &) {
        return false;
    }
    virtual bool documentInteractionController_performAction(DocumentInteractionController &, const std::string &) {
        return false;
    }
};

class DocumentInteractionController : public platform::ui::ActionSheetDelegate,
                                      public std::enable_shared_from_this<DocumentInteractionController> {
public:
    static std::shared_ptr<DocumentInteractionController> interactionControllerWithURL(const std::string &path);
    // The tag of the open-in menu's sheet.
    static constexpr int kOpenInMenuTag = 0x0D1;

    const std::string &path() const { return path_; }
    std::string name;
    std::string uti;
    std::weak_ptr<DocumentInteractionDelegate> delegate;

    // The preview, modal over the delegate's screen, with the file's name,
    // kind and size and an action button for the open-in menu. False when
    // the delegate gives no screen.
    bool presentPreviewAnimated(bool animated);
    void dismissPreviewAnimated(bool animated);
    // The menu of what can be done with the file. False (and nothing shown)
    // when nothing can.
    bool presentOpenInMenuFromBarButtonItem(const platform::ui::BarButtonItem *item, bool animated);
    void dismissMenuAnimated(bool animated);

    // What was shown and chosen, in order ("preview", "menu", then each
    // action performed, as "copy:").
    const std::vector<std::string> &record() const { return record_; }
    // The preview while it is shown.
    platform::ui::ViewController *preview() const { return preview_.lock().get(); }

    void actionSheet_clickedButtonAtIndex(platform::ui::ActionSheet &sheet, int index) override;

private:
    explicit DocumentInteractionController(std::string path);
    // The actions the delegate allows, as menu titles with their selectors.
    std::vector<std::pair<std::string, std::string>> menuActions();
    std::string path_;
    std::vector<std::string> record_;
    std::vector<std::string> menuSelectors_;
    std::weak_ptr<platform::ui::ActionSheet> menu_;
    std::weak_ptr<platform::ui::ViewController> preview_;
};

} // namespace platform::misc
