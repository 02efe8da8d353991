#pragma once
// The look of the themed screens: gThemeItem holds the theme row of
// "select_theme" (0 Normal, 1 Dark, 2 White, 3 Ice, 4 the product theme,
// 5 Zodid), read when the main screen is made; a new theme shows at the
// next start. Themes above 0 draw pictures named with the theme number in
// two digits and "_" in front.

#include <string>

namespace tarn {

extern int gThemeItem;

// "0N_" + name for theme N (1 to 5); the name itself for theme 0.
std::string themePicture(int theme, const std::string &name);

} // namespace tarn
