#include "Classes/ScreenOpener.h"

namespace tarn {

namespace {
ScreenMaker &maker() {
    static ScreenMaker m;
    return m;
}
} // namespace

void setScreenMaker(ScreenMaker m) { maker() = std::move(m); }

std::shared_ptr<platform::ui::ViewController> openScreen(const std::string &name) {
    return maker() ? maker()(name) : nullptr;
}

} // namespace tarn
