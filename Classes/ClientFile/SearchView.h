#pragma once
// The PDF viewer's search bar: a darkened sheet as large as the window with a
// black search bar across its top. It slides up from below the screen, and
// slides away after Search or Cancel.

#include "platform/ui/SearchBar.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <string>

namespace tarn {

class SearchView : public platform::ui::View {
public:
    static constexpr double kBarHeight = 44;
    static constexpr double kShownTop = 20;
    static constexpr double kSlideSeconds = 0.25;

    SearchView(const platform::ui::Rect &frame, bool rotateFlg);

    // Adds the view to the window below the screen's bottom, gives the bar
    // the keyboard and slides it up.
    void show();
    bool rotateFlg() const { return rotateFlg_; }
    platform::ui::SearchBar &searchBar() { return *searchBar_; }

    // The search text, when the person taps Search.
    std::function<void(const std::string &text)> onSearch;

    void searchBarSearchButtonClicked();
    void searchBarCancelButtonClicked();
    void removeView();

private:
    void slideAway();
    std::shared_ptr<platform::ui::SearchBar> searchBar_;
    bool rotateFlg_;
};

} // namespace tarn
