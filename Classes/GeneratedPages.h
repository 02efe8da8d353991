#pragma once
// The pages the app writes into the web root from its templates: the public
// index page, the login page bundle in the private storage, the location page
// and GPS feed, and the camera-roll mirror with its feed and list page. Every
// value is escaped for where it lands, and every file is written whole and
// renamed into place.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// ---- index page ----

struct IndexPageValues {
    std::string ipv6; // the relay address
    std::string name; // the owner's name
    std::string node;
};

enum class IndexPageResult { Written, Kept, AskToReplace, Failed };

// Writes the index page when it is missing. With a template newer than the
// page, the owner is asked (AskToReplace) unless they declined before; the
// question itself belongs to the main loop.
IndexPageResult createIndexHtmlFile(const IndexPageValues &values);
// The question's answer. OK keeps the page as index_smbackup.html and writes
// the page from the resource that "indexHTMLFile" names; Cancel stores that
// the owner declined, for good. 0 or an errno value.
int answerIndexQuestion(bool replace, const IndexPageValues &values);

// ---- login page bundle ----

// The files of our login bundle: only these move into MyStorage.
const std::vector<std::string> &loginBundleNames();

struct LoginPageValues {
    std::string node;
    std::string localIP; // the local network address, empty when none
    bool onWifi = false;
};

// Fetches the bundle (https only, status 200, at most 1 MiB) on a worker
// thread and fills it in on the main loop; done gets 0 or an errno value
// there. With "use_Glowpane" on, the display-mode pages are copied at once.
void getLoginHtmlFile(const LoginPageValues &values, std::function<void(int)> done);
// Unpacks the bundle into a fresh temporary folder, moves its own files into
// MyStorage and fills in login.html. On failure MyStorage stays as it was.
int createLoginHtmlFile(std::string_view zipBytes, const LoginPageValues &values);

// ---- location ----

// The location page and the GPS feed for a location update (nothing while
// "use_location" is off).
void writeLocationFiles(double latitude, double longitude, const std::string &node);

// ---- camera-roll mirror ----

std::string cameraRollSourceFolder();
// Rebuilds the mirror on a worker thread. One rebuild runs at a time; a
// request during one runs one more after it, so the mirror ends matching the
// camera folder.
void importCameraRoll(const std::string &node);
// The rebuild itself, on the calling thread. 0 or an errno value.
int importCameraRollNow(const std::string &node);
// Waits until no rebuild is running or asked for.
void waitForCameraRollImports();

} // namespace tarn
