/*
 * Runs a search sheet on the app window. show() puts it just below the bottom edge, adds it and
 * slides it up; both bar buttons drop the keyboard and slide it back down, and a delayed task on
 * the main run loop then removes it. Only Search passes the text on, through onSearch.
 */
#include "Classes/ClientFile/SearchView.h"

#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"

namespace tarn {

using namespace platform::ui;

SearchView::SearchView(const Rect &frame, bool rotateFlg) : View(frame), rotateFlg_(rotateFlg) {
    backgroundColor = Color{0, 0, 0, 0.75};
    accessibilityKey = "SearchView";
    searchBar_ = make<SearchBar>(Rect(0, 0, frame.width(), kBarHeight));
    searchBar_->barStyle = BarStyle::Black;
    searchBar_->setShowsCancelButton(true);
    searchBar_->searchButtonClicked = [this](SearchBar &) { searchBarSearchButtonClicked(); };
    searchBar_->cancelButtonClicked = [this](SearchBar &) { searchBarCancelButtonClicked(); };
    addSubview(searchBar_);
}

void SearchView::show() {
    auto &window = *Application::shared().window();
    const Rect screen = window.bounds();
    setFrame({0, screen.height(), frame().width(), frame().height()});
    // shared_from_this() needs the view to be owned by a shared_ptr already, so it cannot be a
    // plain local object.
    window.addSubview(shared_from_this());
    searchBar_->becomeFirstResponder();
    animate(kSlideSeconds, [&] { setFrame({0, kShownTop, frame().width(), frame().height()}); });
}

void SearchView::searchBarSearchButtonClicked() {
    // Copied first, so onSearch gets the text as it stood at the tap.
    const std::string text = searchBar_->text();
    searchBar_->resignFirstResponder();
    // The sheet goes first: the search covers the screen with its activity view.
    slideAway();
    if (onSearch) onSearch(text);
}

void SearchView::searchBarCancelButtonClicked() {
    searchBar_->resignFirstResponder();
    slideAway();
}

void SearchView::slideAway() {
    const double bottom = Application::shared().window()->bounds().height();
    // The delayed task holds this reference, so the view lives until removeView() has run, 500 ms
    // later (2 * 0.25 * 1000), twice the slide's length.
    auto self = std::static_pointer_cast<SearchView>(shared_from_this());
    animate(kSlideSeconds, [&] { setFrame({0, bottom, frame().width(), frame().height()}); });
    // Taken off the window once it has slid away.
    platform::RunLoop::main().postAfter(static_cast<int64_t>(2 * kSlideSeconds * 1000), [self] { self->removeView(); });
}

void SearchView::removeView() { removeFromSuperview(); }

} // namespace tarn
