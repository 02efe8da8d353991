#pragma once
// The heads-up overlay: a message with a spinner, or the animated shake
// badge. While shown it blocks touches; dismissing it can first show a check
// mark for a moment.

#include "platform/ui/View.h"

#include <memory>
#include <string>

namespace tarn {

class TarnwickActivityView : public platform::ui::ImageView {
public:
    // The message overlay.
    static std::shared_ptr<TarnwickActivityView> initWithString(const std::string &message);
    // The shake badge overlay.
    static std::shared_ptr<TarnwickActivityView> initWithImage();

    void showInView(platform::ui::View &view);
    // With the check mark set: spinner out, check in, and after
    // durationToShowCheckMark seconds the overlay goes. Otherwise it goes now.
    // Touches come back one level every 0.05 s until none is ignored.
    void dismiss();

    bool isShownCheckMark() const { return isShownCheckMark_; }
    void setIsShownCheckMark(bool v) { isShownCheckMark_ = v; }
    double durationToShowCheckMark() const { return durationToShowCheckMark_; }
    void setDurationToShowCheckMark(double v) { durationToShowCheckMark_ = v; }

    const std::shared_ptr<platform::ui::ImageView> &imageView() const { return imageView_; }
    const std::shared_ptr<platform::ui::Label> &label() const { return label_; }
    const std::shared_ptr<platform::ui::ActivityIndicator> &indicator() const { return indicator_; }
    const std::shared_ptr<platform::ui::ImageView> &checkMark() const { return checkMark_; }

    TarnwickActivityView() = default;

private:
    void removeNow();
    static void reenableTouches();

    std::shared_ptr<platform::ui::ImageView> imageView_;
    std::shared_ptr<platform::ui::Label> label_;
    std::shared_ptr<platform::ui::ActivityIndicator> indicator_;
    std::shared_ptr<platform::ui::ImageView> checkMark_;
    bool isShownCheckMark_ = false;
    double durationToShowCheckMark_ = 0.5;
};

} // namespace tarn
