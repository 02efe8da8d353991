#pragma once
// The heads-up overlay: a message with a spinner, or the animated shake
// badge. The message overlay blocks every touch while shown. The badge only
// covers the view it is shown in: the bars and everything outside that view
// answer as ever, and a finger on the view (or on the badge) makes the badge
// go, the finger's gesture going on to the view beneath. Dismissing can first
// show a check mark for a moment.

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
    // After the message overlay, touches come back one level every 0.05 s
    // until none is ignored.
    void dismiss();
    // A tap on the badge itself makes it go.
    bool handleAction(const platform::ui::Action &action) override;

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
    // The badge: covers its view only, and never holds the app's touches.
    bool badge_ = false;
    bool shown_ = false;
};

} // namespace tarn
