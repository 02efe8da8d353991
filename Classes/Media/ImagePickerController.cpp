/*
 * Lists capture items or album pictures in a table and reports the user's choice or a cancel to
 * the delegate. create fills the list before there is a view; allowsMovies has to be set before
 * the view loads, because viewDidLoad filters the list by it. A tapped picture is loaded and
 * handed over at once, while a movie is first recorded by the shared camera and handed over from
 * its completion. Meanwhile recording_ blocks further taps and tells cancel and the destructor
 * that there is a recording to stop.
 */
#include "Classes/Media/ImagePickerController.h"

#include "Classes/ScreenParts.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"

#include <cstdio>

namespace tarn {

using namespace platform::ui;
namespace media = platform::media;

std::shared_ptr<ImagePickerController> ImagePickerController::create(PickerSource source,
                                                                     const std::string &albumRoot) {
    std::vector<media::CaptureItem> items;
    if (source == PickerSource::Camera) {
        if (!media::Camera::shared().isAvailable()) return nullptr;
        items = media::Camera::shared().items();
    } else {
        // Album entries are all marked as pictures, so a choice from the library does not start a
        // recording.
        for (const auto &p : media::PhotoAlbum(albumRoot).pictures()) items.push_back({p, media::MediaKind::Picture});
    }
    auto picker = std::make_shared<ImagePickerController>();
    picker->sourceType = source;
    picker->items_ = std::move(items);
    return picker;
}

// The camera is shared and outlives the picker, so a recording still running is stopped here.
ImagePickerController::~ImagePickerController() {
    if (recording_) media::Camera::shared().stopRecording();
}

void ImagePickerController::loadView() {
    const Rect bounds = layoutFrame();
    auto root = make<View>(bounds);
    root->backgroundColor = Color::black();
    status_ = make<Label>(Rect(10, 4, bounds.width() - 100, 36));
    status_->accessibilityKey = "pickerStatus";
    status_->textColor = Color::white();
    root->addSubview(status_);
    auto cancelButton = make<Button>(Rect(bounds.width() - 86, 4, 80, 36));
    cancelButton->accessibilityKey = "pickerCancel";
    cancelButton->title = localized("Cancel");
    std::weak_ptr<ImagePickerController> weak = std::static_pointer_cast<ImagePickerController>(shared_from_this());
    // The picker owns this button through its view, so the action holds the picker weakly to avoid
    // a cycle.
    cancelButton->action = [weak](Button &) {
        if (auto self = weak.lock()) self->cancel();
    };
    root->addSubview(cancelButton);
    table_ = make<TableView>(Rect(0, 44, bounds.width(), bounds.height() - 44), TableStyle::Plain);
    table_->accessibilityKey = "pickerTable";
    root->addSubview(table_);
    setView(root);
}

void ImagePickerController::viewDidLoad() {
    // Done before the table loads because a row number is used directly as an index into items_.
    if (!allowsMovies) std::erase_if(items_, [](const auto &i) { return i.kind == media::MediaKind::Movie; });
    table_->dataSource = std::dynamic_pointer_cast<TableDataSource>(shared_from_this());
    table_->delegate = std::dynamic_pointer_cast<TableDelegate>(shared_from_this());
    table_->reloadData();
}

int ImagePickerController::numberOfRows(TableView &, int) { return static_cast<int>(items_.size()); }

std::shared_ptr<TableViewCell> ImagePickerController::cellForRow(TableView &table, IndexPath path) {
    auto cell = table.dequeueReusableCell("Item");
    if (!cell) cell = make<TableViewCell>(Rect(0, 0, table.frame().width(), 44), "Item");
    const std::string &p = items_[static_cast<size_t>(path.row)].path;
    // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
    // shown.
    cell->textLabel().text = p.substr(p.rfind('/') + 1);
    return cell;
}

void ImagePickerController::didSelectRow(TableView &table, IndexPath path) {
    table.deselectRow(path, false);
    if (recording_ || path.row < 0 || static_cast<size_t>(path.row) >= items_.size()) return;
    // The item is copied and self held because the delegate may let go of the picker during the
    // call, and items_ would go with it.
    const media::CaptureItem item = items_[static_cast<size_t>(path.row)];
    auto self = std::static_pointer_cast<ImagePickerController>(shared_from_this());
    if (item.kind == media::MediaKind::Picture) {
        media::PickedMedia info;
        // A picture that cannot be loaded leaves the picker open with a message, and the delegate
        // is not told, so another row can be tapped.
        if (!media::loadPickedPicture(item.path, info)) {
            status_->text = localized("CannotShowPicture");
            return;
        }
        if (auto d = delegate.lock()) d->imagePickerController_didFinishPickingMediaWithInfo(*this, info);
        return;
    }
    // A movie is recorded first, growing in the capture folder as a camera's
    // recording does.
    recording_ = true;
    status_->text = localized("Recording");
    std::weak_ptr<ImagePickerController> weak = self;
    // The weak pointer lets the picker go away while a recording runs; the completion then does
    // nothing. An empty file name means the recording failed, which the delegate hears as a
    // cancel. recording_ is cleared before the delegate is called, so a picker released there does
    // not stop the camera again.
    media::Camera::shared().startRecording(item.path, platform::RunLoop::main(), [weak](const std::string &file) {
        auto picker = weak.lock();
        if (!picker) return;
        picker->recording_ = false;
        picker->status_->text = "";
        auto d = picker->delegate.lock();
        if (!d) return;
        if (file.empty()) {
            std::fprintf(stderr, "camera: the movie could not be recorded\n");
            d->imagePickerControllerDidCancel(*picker);
            return;
        }
        media::PickedMedia info;
        info.kind = media::MediaKind::Movie;
        info.movieURL = file;
        d->imagePickerController_didFinishPickingMediaWithInfo(*picker, info);
    });
}

void ImagePickerController::cancel() {
    // The recording is stopped and the flag cleared before the delegate hears of the cancel, so a
    // destructor that follows has nothing left to stop.
    if (recording_) {
        media::Camera::shared().stopRecording();
        recording_ = false;
    }
    auto self = shared_from_this(); // the delegate may let go of the picker
    if (auto d = delegate.lock()) d->imagePickerControllerDidCancel(*this);
}

} // namespace tarn
