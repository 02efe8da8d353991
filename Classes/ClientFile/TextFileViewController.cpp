#include "Classes/ClientFile/TextFileViewController.h"

#include "Classes/ClientFile/WebViewController.h"
#include "Classes/DisplayPages.h"
#include "Classes/Settings.h"
#include "platform/core/RunLoop.h"
#include "platform/fs/FileSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layout.h"

#include <cerrno>

namespace tarn {

using namespace platform::ui;

namespace {

std::shared_ptr<TextView> makeTextView(const Rect &frame) {
    auto t = make<TextView>(frame);
    t->font = Font::system(kTextFontSize);
    t->accessibilityKey = "textView";
    t->backgroundColor = Color::white();
    return t;
}

// A white screen filled by a text view that resizes with it (the notice of a
// cut text and the loading state go over it, beside the text view: a text
// area shows no views inside it).
std::shared_ptr<View> makeTextScreen(std::shared_ptr<TextView> &text) {
    const Rect frame = Application::shared().window()->bounds();
    auto root = make<View>(frame);
    root->backgroundColor = Color::white();
    text = makeTextView(Rect(0, 0, frame.width(), frame.height()));
    text->autoresizingMask = FlexibleWidth | FlexibleHeight;
    root->addSubview(text);
    return root;
}

// Puts the content into the text view: read-only content cannot be edited.
void show(TextView &view, const TextFileContent &content) {
    view.setText({});
    view.setText(content.text);
    view.font = Font::system(kTextFontSize);
    view.editable = !content.readOnly;
}

// The text view shows every line end as LF; the content keeps each line's
// own end through the edits, for Save. The content belongs to owner.
void followLineEnds(TextView &view, std::weak_ptr<ViewController> owner, TextFileContent &content) {
    view.willReplace = [owner = std::move(owner), &content](TextView &v, size_t from, size_t to,
                                                            std::string_view inserted) {
        if (auto alive = owner.lock()) noteTextEdit(content, v.text(), from, to, inserted);
    };
}

// A text cut at the editing limit says so above it: that the rest of the
// file is not shown, and why the text cannot be typed in (a save would cut
// the file). The text view, which fills root, makes room for it below.
void showCutNotice(View &root, TextView &text, const TextFileContent &content, std::shared_ptr<Label> &notice) {
    const Rect area = root.bounds();
    if (!content.truncated) {
        if (notice) notice->removeFromSuperview();
        notice.reset();
        text.setFrame(area);
        return;
    }
    constexpr double height = 56;
    if (!notice) {
        notice = make<Label>(Rect(8, 0, area.width() - 16, height));
        notice->autoresizingMask = FlexibleWidth;
        notice->accessibilityKey = "cutNotice";
        notice->numberOfLines = 3;
        notice->lineBreakMode = LineBreakMode::WordWrap;
        notice->font = Font::system(13);
        notice->textColor = Color::darkGray();
        notice->text = localized("TextCutNotice");
        root.addSubview(notice);
    }
    text.setFrame(Rect(0, height, area.width(), area.height() - height));
}

std::string failureMessageKey(const TextFileContent &content, int error) {
    if (content.readOnly) return "SaveFailedReadOnly";
    return error == EILSEQ ? "SaveFailedEncoding" : "SaveFailedWrite";
}

} // namespace

bool saveTextOrAlert(const std::string &path, TextFileContent &content, const std::string &text,
                     std::weak_ptr<AlertViewDelegate> delegate) {
    // The stamp of the file written itself: a file another writer puts in
    // its place right after the save is still seen as a change.
    FileStamp written;
    const int error = saveTextFile(path, content, text, &written);
    if (error == 0) {
        content.stamp = written;
        return true;
    }
    auto alert = make<AlertView>(localized("SaveFailed"), localized(failureMessageKey(content, error)), std::move(delegate),
                                 localized("OK"));
    alert->tag = kSaveFailedAlertTag;
    alert->show();
    return false;
}

void OverwriteQuestion::show(const std::shared_ptr<OverwriteQuestion> &self) {
    auto alert = make<AlertView>(localized("FileChanged"), localized("FileChangedSinceOpened"),
                                 std::weak_ptr<AlertViewDelegate>(self), localized("Cancel"),
                                 std::vector<std::string>{localized("Overwrite")});
    alert->tag = kFileChangedAlertTag;
    alert->show();
}

void OverwriteQuestion::alertView_clickedButtonAtIndex(AlertView &alert, int index) {
    if (answer_) answer_(index != alert.cancelButtonIndex());
}

// ---- the editable viewer ----

bool TextFileViewController::sampling_ = false;

std::shared_ptr<TextFileViewController> TextFileViewController::create() {
    return std::make_shared<TextFileViewController>();
}

TextFileViewController::TextFileViewController()
    : shake_(sampling_, [this] { return alertNow_; },
             [this] {
                 shake_.disarm();
                 if (alertNow_) return;
                 Application::shared().vibrate();
                 chooseDialog();
             }) {
    hidesBottomBarWhenPushed = true;
}

void TextFileViewController::loadView() {
    setView(makeTextScreen(textView_));
    followLineEnds(*textView_, weak_from_this(), content_);
    title = lastPathComponent(textFilePath_);
    auto item = std::make_shared<BarButtonItem>();
    item->image = "bn_Shake.png";
    item->title = localized("Save");
    item->action = [this] { chooseDialog(); };
    navigationItem.rightBarButtonItem = item;
    toolbarItems = mailToContactItems([this] { sendFile(); });
    loadText();
}

void TextFileViewController::loadText() {
    content_ = loadTextFile(textFilePath_, encode_);
    show(*textView_, content_);
    showCutNotice(*view(), *textView_, content_, cutNotice_);
}

void TextFileViewController::viewWillAppear(bool) {
    showViewerToolbar(*this, true);
    showShakeBadge(*view(), hud_, false, token_);
    rearm();
}

void TextFileViewController::viewWillDisappear(bool) {
    shake_.disarm();
    showViewerToolbar(*this, false);
}

void TextFileViewController::sendFile() {
    mail_ = ContactLinkMail::create("Done", "SentMail");
    mail_->start(*this, textFilePath_);
}

void TextFileViewController::rearm() {
    alertNow_ = false;
    shake_.arm();
}

bool TextFileViewController::pushSaveButton() {
    if (!textView_) view();
    if (!content_.readOnly && changedSinceRead(textFilePath_, content_)) {
        // The menu stays off until the question is answered.
        alertNow_ = true;
        asking_ = true;
        shake_.disarm();
        question_ = std::make_shared<OverwriteQuestion>([this](bool overwrite) {
            asking_ = false;
            if (overwrite) save();
            rearm();
        });
        question_->show(question_);
        return false;
    }
    return save();
}

bool TextFileViewController::save() {
    if (!saveTextOrAlert(textFilePath_, content_, textView_->text())) return false;
    if (auto *list = asFileList(prevController_)) list->reloadFileList();
    // The day's timeline page lists changed files.
    if (Settings::shared().boolForKey(use_GlowpaneKey)) DisplayPages::shared().setupTimeLineFile();
    return true;
}

void TextFileViewController::chooseDialog() {
    shake_.disarm();
    alertNow_ = true;
    menuItems_.clear();
    std::vector<std::string> titles;
    auto add = [&](Item item, const char *key) {
        menuItems_.push_back(item);
        titles.push_back(localized(key));
    };
    // A cut or unfaithful view of the file is never written back.
    if (!content_.readOnly) add(Item::Save, "Save");
    add(Item::Delete, "Delete");
    add(Item::Other, "Other");
    const std::string ext = lowercaseExtension(textFilePath_);
    if (ext == "html" || ext == "htm") add(Item::Preview, "Preview");
    menuItems_.push_back(Item::Cancel);
    auto sheet = make<ActionSheet>(localized("WhatDoYouDoThisFile"),
                                   std::static_pointer_cast<ActionSheetDelegate>(
                                       std::static_pointer_cast<TextFileViewController>(shared_from_this())),
                                   localized("Cancel"), "", titles);
    sheet->tag = kMenuSheetTag;
    sheet->show();
}

void TextFileViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    auto self = shared_from_this(); // the screen may be popped below
    if (sheet.tag == kDeleteSheetTag) {
        if (!deleteWhenConfirmed(*this, index, textFilePath_, prevController_)) rearm();
        return;
    }
    if (index < 0 || index >= static_cast<int>(menuItems_.size())) return rearm();
    switch (menuItems_[static_cast<size_t>(index)]) {
    case Item::Save:
        pushSaveButton();
        if (!asking_) rearm();
        break;
    case Item::Delete:
        showDeleteConfirmation(std::static_pointer_cast<ActionSheetDelegate>(
            std::static_pointer_cast<TextFileViewController>(self)));
        break;
    case Item::Other:
        if (auto props = makeFilePropertiesScreen(textFilePath_, weak_from_this(), 1))
            if (auto *nav = navigationController()) nav->pushViewController(props, true);
        break;
    case Item::Preview: {
        auto html = HTMLFileViewController::create();
        html->setFilePath(textFilePath_);
        html->title = lastPathComponent(textFilePath_);
        if (auto *nav = navigationController()) nav->pushViewController(html, true);
        break;
    }
    case Item::Cancel:
        rearm();
        break;
    }
}

// ---- the modal editor ----

std::shared_ptr<TextEditFileViewController> TextEditFileViewController::create() {
    return std::make_shared<TextEditFileViewController>();
}

void TextEditFileViewController::loadView() {
    setView(makeTextScreen(textView_));
}

void TextEditFileViewController::viewDidLoad() {
    auto save = std::make_shared<BarButtonItem>(BarSystemItem::Save);
    save->action = [this] { pushSaveButton(); };
    auto cancel = std::make_shared<BarButtonItem>(BarSystemItem::Cancel);
    cancel->action = [this] { pushCancelButton(); };
    navigationItem.rightBarButtonItem = save;
    navigationItem.leftBarButtonItem = cancel;
    saveItem_ = save;
    openingState_.addTo(*view(), view()->bounds(), ActivityStyle::Gray, Color::black());
    startLoading();
}

void TextEditFileViewController::viewWillAppear(bool) {
    // Stopped by a newer open while this screen was covered: again.
    if (!loaded_ && !streaming_ && !opening_.loading() && !closed_) startLoading();
}

void TextEditFileViewController::startLoading() {
    loaded_ = false;
    saveItem_->enabled = false;
    textView_->editable = false;
    textView_->setText({});
    showCutNotice(*view(), *textView_, TextFileContent{}, cutNotice_);
    openingState_.show(true);
    std::weak_ptr<TextEditFileViewController> self =
        std::static_pointer_cast<TextEditFileViewController>(shared_from_this());
    opening_.start<TextEditFileViewController, TextFileContent>(
        "edit", self, [path = textFilePath_](std::stop_token) { return loadTextFile(path, 0); },
        [](TextEditFileViewController &v, TextFileContent content) { v.textRead(std::move(content)); });
}

void TextEditFileViewController::textRead(TextFileContent content) {
    if (closed_) return;
    content_ = std::move(content);
    pending_ = std::move(content_.text);
    content_.text.clear();
    shownBytes_ = shownUnits_ = 0;
    streaming_ = true;
    showNextPiece();
}

void TextEditFileViewController::showNextPiece() {
    if (!streaming_ || closed_) return;
    if (shownBytes_ < pending_.size()) {
        const size_t end = textPieceEnd(pending_, shownBytes_);
        const std::string piece = pending_.substr(shownBytes_, end - shownBytes_);
        // An edit at the end, as the page hears any other edit: the page
        // gets this piece alone, not the text again.
        textView_->replaceRange(shownUnits_, 0, piece);
        shownUnits_ += utf16Units(piece);
        shownBytes_ = end;
    }
    if (shownBytes_ >= pending_.size()) return finishLoading();
    // The next piece in a turn of its own: what the page sent meanwhile (a
    // tap on Cancel) comes first.
    std::weak_ptr<TextEditFileViewController> self =
        std::static_pointer_cast<TextEditFileViewController>(shared_from_this());
    platform::RunLoop::main().post(self, [](TextEditFileViewController &v) { v.showNextPiece(); });
}

void TextEditFileViewController::finishLoading() {
    streaming_ = false;
    loaded_ = true;
    // The text view holds the text now; Save writes what it holds.
    pending_ = {};
    // From now on the person's edits move the line ends along.
    followLineEnds(*textView_, weak_from_this(), content_);
    textView_->font = Font::system(kTextFontSize);
    textView_->editable = !content_.readOnly;
    saveItem_->enabled = !content_.readOnly;
    showCutNotice(*view(), *textView_, content_, cutNotice_);
    openingState_.show(false);
}

bool TextEditFileViewController::pushSaveButton() {
    // Before the last piece is in, the text view holds part of the text.
    if (!loaded_ || content_.readOnly) return false;
    if (changedSinceRead(textFilePath_, content_)) {
        question_ = std::make_shared<OverwriteQuestion>([this](bool overwrite) {
            if (overwrite) save();
        });
        question_->show(question_);
        return false;
    }
    return save();
}

bool TextEditFileViewController::save() {
    if (!saveTextOrAlert(textFilePath_, content_, textView_->text())) return false;
    pushCancelButton();
    return true;
}

void TextEditFileViewController::pushCancelButton() {
    // The editor sits in its own navigation controller, presented modally.
    ViewController *shown = navigationController() ? static_cast<ViewController *>(navigationController()) : this;
    auto *presenter = shown->presentingViewController();
    if (!presenter) return;
    // A read or a text still going in is for nobody now.
    closed_ = true;
    streaming_ = false;
    opening_.stop();
    // Kept until the bar button's action that got here has returned.
    auto self = shared_from_this();
    platform::RunLoop::main().post([self] {});
    auto closed = std::move(didClose);
    presenter->dismissModalViewController(true);
    if (closed) closed();
}

// ---- the preview ----

std::shared_ptr<TextFilePreviewController> TextFilePreviewController::create() {
    return std::make_shared<TextFilePreviewController>();
}

std::shared_ptr<View> TextFilePreviewController::phoneLayout(const Rect &frame) {
    auto root = make<View>(frame);
    root->backgroundColor = Color::white();
    auto text = makeTextView(Rect(0, 0, frame.width(), frame.height() - 44));
    text->autoresizingMask = FlexibleWidth | FlexibleHeight;
    root->addSubview(text);
    // The screen is laid out on the whole window and then fitted under the
    // navigation bar: the button keeps to the bottom right corner.
    auto edit = make<Button>(Rect(frame.width() - 90, frame.height() - 40, 80, 36));
    edit->autoresizingMask = FlexibleLeftMargin | FlexibleTopMargin;
    edit->title = localized("Edit");
    edit->accessibilityKey = "Edit";
    root->addSubview(edit);
    return root;
}

void TextFilePreviewController::loadView() {
    const Rect frame = Application::shared().window()->bounds();
    auto root = loadLayout("TextFilePreviewController", frame);
    if (!root) root = phoneLayout(frame);
    setView(root);
}

void TextFilePreviewController::viewDidLoad() {
    for (auto &s : view()->subviews()) {
        if (auto t = std::dynamic_pointer_cast<TextView>(s)) textView_ = t;
        if (auto *b = dynamic_cast<Button *>(s.get()); b && b->accessibilityKey.get() == "Edit")
            b->action = [this](Button &) { pushEditButton(); };
    }
    auto item = std::make_shared<BarButtonItem>();
    if (isTabletIdiom()) item->title = localized("OpenFiles");
    else item->image = "bn_Shake.png";
    item->action = [this] { fileProperties(); };
    navigationItem.rightBarButtonItem = item;
    openingState_.addTo(*view(), view()->bounds(), ActivityStyle::Gray, Color::black());
}

void TextFilePreviewController::viewWillAppear(bool) {
    // A file that has become empty shows nothing, not what it held before.
    if (textView_) textView_->setText({});
    openingState_.show(true);
    std::weak_ptr<TextFilePreviewController> self =
        std::static_pointer_cast<TextFilePreviewController>(shared_from_this());
    opening_.start<TextFilePreviewController, TextFileContent>(
        "text", self, [path = textFilePath_](std::stop_token) { return loadTextFile(path, 0, kTextPreviewLimit); },
        [](TextFilePreviewController &v, TextFileContent content) {
            v.content_ = std::move(content);
            v.openingState_.show(false);
            if (v.textView_) show(*v.textView_, v.content_);
        });
}

void TextFilePreviewController::pushEditButton() {
    auto editor = TextEditFileViewController::create();
    editor->setTextFilePath(textFilePath_);
    editor->title = lastPathComponent(textFilePath_);
    std::weak_ptr<ViewController> weak = weak_from_this();
    editor->didClose = [weak] {
        if (auto self = std::static_pointer_cast<TextFilePreviewController>(weak.lock())) self->viewWillAppear(false);
    };
    auto nav = std::make_shared<NavigationController>(editor);
    presentModalViewController(nav, true);
}

void TextFilePreviewController::fileProperties() {
    if (isTabletIdiom()) {
        docController_ = DocumentMenu::create(*this, textFilePath_);
        docController_->presentOpenInMenu(navigationItem.rightBarButtonItem.get().get());
        return;
    }
    auto props = makeFilePropertiesScreen(textFilePath_, weak_from_this(), 0);
    if (!props) return;
    presentModalViewController(std::make_shared<NavigationController>(props), true);
}

} // namespace tarn
