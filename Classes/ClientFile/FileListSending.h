#pragma once
// What the file list hands on to the sending screens and to the music
// folder's help: the toolbar's Send and E-Mail, proximity exchange of a
// tapped file, and the document preview of a tablet. Until those screens
// exist these do nothing (the Music folder then opens as a plain list).

#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tarn {

// Toolbar "Send" (tablet): the send menu for path.
void pushSendButton(platform::ui::ViewController &list, const std::string &path);
// Toolbar "E-Mail" (phone): mail with the file at path attached.
void pushEmailButton(platform::ui::ViewController &list, const std::string &path);
// True while a proximity-exchange session is up: a tapped file is sent
// through it instead of being opened.
bool hasBumpSession();
void sendBumpFile(const std::string &path);
// The help screen of the music folder, for that folder; nothing yet.
std::shared_ptr<platform::ui::ViewController> makeCautionMusicFolderScreen(const std::string &folder);
// The tablet's document preview of path; false when the platform has none.
bool presentDocumentPreview(platform::ui::ViewController &list, const std::string &path);

} // namespace tarn
