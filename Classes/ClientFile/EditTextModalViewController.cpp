#include "Classes/ClientFile/EditTextModalViewController.h"

#include "Classes/ClientFile/FileOperations.h"
#include "Classes/ClientFile/FileViewerSupport.h"
#include "Classes/Settings.h"
#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;

std::shared_ptr<EditTextModalViewController> EditTextModalViewController::create() {
    return std::make_shared<EditTextModalViewController>();
}

void EditTextModalViewController::loadView() {
    auto root = make<View>(Application::shared().window()->bounds());
    textField_ = make<TextField>(Rect(20, 20, root->frame().width() - 40, 31));
    textField_->accessibilityKey = "textField";
    textField_->autocorrection = false;
    root->addSubview(textField_);
    setView(root);
}

void EditTextModalViewController::viewDidLoad() {
    view()->backgroundColor = kGroupedBackground;
    auto cancel = std::make_shared<BarButtonItem>(BarSystemItem::Cancel);
    cancel->action = [this] { pushCancelButton(); };
    navigationItem.leftBarButtonItem = cancel;
    auto save = std::make_shared<BarButtonItem>(BarSystemItem::Save);
    save->action = [this] { pushSaveButton(); };
    navigationItem.rightBarButtonItem = save;
    // Shown as the root of its own navigation stack, the dialog may not hear
    // the appear calls: the field is ready as soon as it exists.
    showName();
}

void EditTextModalViewController::viewWillAppear(bool) { textField_->becomeFirstResponder(); }

void EditTextModalViewController::viewDidAppear(bool) { showName(); }

void EditTextModalViewController::showName() {
    textField_->becomeFirstResponder();
    textField_->text = lastPathComponent(Settings::shared().stringForKey(rename_text_stringKey).value_or(""));
}

void EditTextModalViewController::pushCancelButton() {
    auto self = shared_from_this(); // dismissing releases the dialog
    textField_->resignFirstResponder();
    if (auto *nav = navigationController()) nav->dismissModalViewController(true);
    else dismissModalViewController(true);
}

void EditTextModalViewController::pushSaveButton() {
    auto self = shared_from_this();
    textField_->resignFirstResponder();
    const std::string stored = Settings::shared().stringForKey(rename_text_stringKey).value_or("");
    // A name that is not one component, or one that is taken, changes
    // nothing; the list is reloaded all the same.
    if (!stored.empty()) renameItem(stored, textField_->text);
    if (auto d = delegate_.lock()) d->editTextModalViewControllerDidFinish(*this);
}

} // namespace tarn
