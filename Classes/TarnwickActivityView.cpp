#include "Classes/TarnwickActivityView.h"

#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;

std::shared_ptr<TarnwickActivityView> TarnwickActivityView::initWithString(const std::string &message) {
    auto v = make<TarnwickActivityView>();
    v->setFrame({0, 0, 240, 155});
    v->image = "dialogue.png";
    v->backgroundCapLeft = 11;
    v->backgroundCapTop = 11;
    v->accessibilityKey = "TarnwickActivityView";
    v->indicator_ = make<ActivityIndicator>(ActivityStyle::WhiteLarge);
    v->indicator_->setCenter({120, 45});
    v->addSubview(v->indicator_);
    v->label_ = make<Label>(Rect(10, 71, 220, 60));
    v->label_->backgroundColor = Color::clear();
    v->label_->textColor = Color::white();
    v->label_->font = Font::boldSystem(16);
    v->label_->textAlignment = TextAlignment::Center;
    v->label_->baselineCentred = true;
    v->label_->lineBreakMode = LineBreakMode::CharacterWrap;
    v->label_->numberOfLines = 4;
    v->label_->text = message;
    v->addSubview(v->label_);
    return v;
}

std::shared_ptr<TarnwickActivityView> TarnwickActivityView::initWithImage() {
    auto v = make<TarnwickActivityView>();
    v->setFrame({0, 0, 240, 159});
    v->image = "dialogue.png";
    v->backgroundCapLeft = 11;
    v->backgroundCapTop = 11;
    v->accessibilityKey = "TarnwickActivityView";
    v->imageView_ = make<ImageView>(Rect(0, 0, 70, 64));
    v->imageView_->animationImages = {"Shake_L.png", "Shake_R.png"};
    v->imageView_->animationDuration = 0.2;
    v->imageView_->animationRepeatCount = 4;
    v->imageView_->setCenter({120, 75});
    v->addSubview(v->imageView_);
    v->imageView_->startAnimating();
    v->badge_ = true;
    return v;
}

void TarnwickActivityView::showInView(View &view) {
    setCenter({view.frame().width() / 2, view.frame().height() / 2});
    if (indicator_) indicator_->startAnimating();
    view.addSubview(shared_from_this());
    shown_ = true;
    if (!badge_) {
        Application::shared().beginIgnoringInteractionEvents();
        return;
    }
    // A Back tapped at once must not be lost for a picture that only says
    // the device can be shaken; a finger on the view makes it go instead.
    std::weak_ptr<TarnwickActivityView> weak = std::static_pointer_cast<TarnwickActivityView>(shared_from_this());
    touchedBeneath = [weak](const Action &) {
        if (auto self = weak.lock()) self->dismiss();
    };
}

bool TarnwickActivityView::handleAction(const Action &action) {
    if (!badge_ || !shown_ || action.kind != ActionKind::Tap) return ImageView::handleAction(action);
    dismiss();
    return true;
}

void TarnwickActivityView::dismiss() {
    auto self = std::static_pointer_cast<TarnwickActivityView>(shared_from_this());
    if (!isShownCheckMark_) {
        removeNow();
        return;
    }
    // Both steps run on the main loop, one after the other: the interface
    // is only ever touched on the main thread, and the wait is a timer, not
    // a sleeping thread.
    platform::RunLoop::main().post([self] {
        if (self->indicator_) {
            self->indicator_->stopAnimating();
            self->indicator_->removeFromSuperview();
        }
        self->checkMark_ = make<ImageView>(Rect(0, 0, 37, 37));
        self->checkMark_->image = "check.png";
        self->checkMark_->setCenter({self->frame().width() / 2, 45});
        self->addSubview(self->checkMark_);
        platform::RunLoop::main().postAfter(static_cast<int64_t>(self->durationToShowCheckMark_ * 1000),
                                            [self] { self->removeNow(); });
    });
}

void TarnwickActivityView::removeNow() {
    if (!shown_) return;
    shown_ = false;
    touchedBeneath = nullptr;
    if (!badge_) reenableTouches();
    auto keep = shared_from_this();
    removeFromSuperview();
}

// Each begin of ignoring is undone, one level every 0.05 s.
void TarnwickActivityView::reenableTouches() {
    auto &loop = platform::RunLoop::main();
    auto step = std::make_shared<std::function<void()>>();
    *step = [step, &loop] {
        auto &app = Application::shared();
        if (!app.isIgnoringInteractionEvents()) {
            *step = nullptr; // ends the cycle of the function holding itself
            return;
        }
        app.endIgnoringInteractionEvents();
        auto again = *step;
        loop.postAfter(50, again);
    };
    loop.postAfter(50, *step);
}

} // namespace tarn
