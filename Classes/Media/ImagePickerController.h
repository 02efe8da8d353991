#pragma once
// The picture and movie picker: the camera (the capture source folder's
// pictures and movies; a movie is recorded into tmp/capture before it is
// handed over) or the photo library (the album's pictures). A row picks its
// item; "Cancel" gives up.

#include "platform/media/Camera.h"
#include "platform/ui/Table.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

namespace tarn {

class ImagePickerController;

struct ImagePickerControllerDelegate {
    virtual ~ImagePickerControllerDelegate() = default;
    virtual void imagePickerController_didFinishPickingMediaWithInfo(ImagePickerController &picker,
                                                                     const platform::media::PickedMedia &info) = 0;
    virtual void imagePickerControllerDidCancel(ImagePickerController &picker) = 0;
};

enum class PickerSource { Camera, PhotoLibrary };

class ImagePickerController : public platform::ui::ViewController,
                              public platform::ui::TableDataSource,
                              public platform::ui::TableDelegate {
public:
    // Nothing when the source is not there (no camera folder).
    static std::shared_ptr<ImagePickerController> create(PickerSource source, const std::string &albumRoot);
    ~ImagePickerController() override;

    PickerSource sourceType = PickerSource::Camera;
    bool allowsMovies = true;
    std::weak_ptr<ImagePickerControllerDelegate> delegate;

    void loadView() override;
    void viewDidLoad() override;
    int numberOfRows(platform::ui::TableView &, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView &table,
                                                            platform::ui::IndexPath path) override;
    void didSelectRow(platform::ui::TableView &, platform::ui::IndexPath path) override;
    void cancel();
    bool isRecording() const { return recording_; }

private:
    std::vector<platform::media::CaptureItem> items_;
    std::shared_ptr<platform::ui::TableView> table_;
    std::shared_ptr<platform::ui::Label> status_;
    bool recording_ = false;
};

} // namespace tarn
