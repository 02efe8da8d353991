#pragma once
// The served folder tree under Documents: the folders and links the main
// screen's set-up makes each time it loads, the sample files and sign-in
// support files linked from the bundle, and the password file. Running it
// again is harmless: it only adds what is missing and renews its own links.

#include <string>

namespace platform {
class Bundle;
}

namespace tarn {

class Settings;

// True when path is a folder. When nothing is there and create is set, makes
// that one folder (its parent must exist) and says whether that worked;
// something else at the path is left alone.
bool makeDirectoryExists(const std::string &path, bool create);

// Makes the tree under documents. Failures are ignored: what could not be
// made is simply absent. The USB folder link is made only when the
// localized "USBFolder" names an absolute path to a folder that exists;
// nothing outside documents is ever made. A sample or sign-in file the
// user put where a bundle link belongs stays; only a link is renewed.
void setupDefaultFolders(const std::string &documents, Settings &settings, const platform::Bundle &bundle);
// The same over the app's Documents folder, settings and bundle; nothing when
// there is no Documents folder.
void setupDefaultFolders();

} // namespace tarn
