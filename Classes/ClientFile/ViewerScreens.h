#pragma once
// The layouts of the file viewers, registered once at start-up beside the
// app's screen table.

namespace tarn {

void registerViewerScreens();

} // namespace tarn
