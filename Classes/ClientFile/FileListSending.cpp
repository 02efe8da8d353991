#include "Classes/ClientFile/FileListSending.h"

namespace tarn {

void pushSendButton(platform::ui::ViewController &, const std::string &) {}
void pushEmailButton(platform::ui::ViewController &, const std::string &) {}
bool hasBumpSession() { return false; }
void sendBumpFile(const std::string &) {}
std::shared_ptr<platform::ui::ViewController> makeCautionMusicFolderScreen(const std::string &) { return nullptr; }
bool presentDocumentPreview(platform::ui::ViewController &, const std::string &) { return false; }

} // namespace tarn
