/*
 * Gives picture names their theme prefix: 3 and "a.png" make "03_a.png".
 */
#include "Classes/Theme.h"

namespace tarn {

int gThemeItem = 0;

std::string themePicture(int theme, const std::string &name) {
    if (theme <= 0 || theme > 9) return name;
    return "0" + std::to_string(theme) + "_" + name;
}

} // namespace tarn
