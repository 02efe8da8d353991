#include "Classes/AppScreens.h"

#include "Classes/ClientFile/PDFFileViewController.h"
#include "Classes/ScreenTestViewController.h"

namespace tarn {

const std::vector<AppScreen> &appScreens() {
    static const std::vector<AppScreen> screens = {
        {"ScreenTestViewController", ScreenTestViewController::phoneLayout, ScreenTestViewController::tabletLayout,
         [] { return ScreenTestViewController::create(); }},
        {"PDFFileViewController", PDFFileViewController::phoneLayout, PDFFileViewController::tabletLayout,
         [] { return PDFFileViewController::create(); }},
    };
    return screens;
}

void registerAppScreens() {
    for (const auto &s : appScreens()) {
        platform::ui::registerLayout(s.name, s.phone);
        if (s.tablet) platform::ui::registerLayout(std::string(s.name) + "-iPad", s.tablet);
    }
}

std::shared_ptr<platform::ui::ViewController> makeScreen(const std::string &name) {
    for (const auto &s : appScreens())
        if (name == s.name) return s.create();
    return nullptr;
}

} // namespace tarn
