#pragma once
// The layouts of the start-up screens (root and main screen), which stand on
// the server control and so live above the app's screen table. Start-up
// calls it once after registerAppScreens().

namespace tarn {

void registerStartScreens();

} // namespace tarn
