#pragma once
// The screen a ".tarnwick" file opens: the shake picture on black, watching
// the accelerometer. A detected shake only restarts the listening.

#include "Classes/ClientFile/FileViewerSupport.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tarn {

class ShakeViewController : public platform::ui::ViewController {
public:
    static std::shared_ptr<ShakeViewController> create();
    ShakeViewController();
    void setFilePath(const std::string &path) { filePath_ = path; }
    const std::string &filePath() const { return filePath_; }

    void loadView() override;
    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;

    bool accelerometerArmed() const { return shake_.isArmed(); }
    int shakesHandled() const { return shakes_; }

private:
    std::string filePath_;
    bool alertNow_ = false;
    int shakes_ = 0;
    static bool sampling_;
    ShakeDetector shake_;
};

} // namespace tarn
