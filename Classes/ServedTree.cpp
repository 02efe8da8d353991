/*
 * Builds the folder tree the web server serves, straight on the disk and with no state of its own.
 * The form without arguments supplies the Documents folder, settings and bundle to the full one.
 * Parents are made before their children, because a single call makes one folder and needs its
 * parent there.
 */
#include "Classes/ServedTree.h"

#include "Classes/AccountService.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/Bundle.h"
#include "platform/fs/FileSystem.h"

#include <array>

namespace tarn {

namespace fs = platform::fs;

// The first test does not follow a link but the second does: a link to a folder counts as a
// folder, while a dangling link counts as something in the way and gives false.
bool makeDirectoryExists(const std::string &path, bool create) {
    if (fs::exists(path, fs::Follow::No)) return fs::isFolder(path, fs::Follow::Yes);
    if (!create) return false;
    return fs::makeFolder(path, false) == 0;
}

namespace {

// A link at linkPath to target, replacing only a link that is there.
void renewLink(const std::string &target, const std::string &linkPath) {
    if (fs::exists(linkPath, fs::Follow::No)) {
        if (!isLink(linkPath)) return; // the user's own file
        // The old link goes first, since a symbolic link cannot be created over a name that is
        // taken.
        fs::remove(linkPath);
    }
    fs::makeSymlink(target, linkPath);
}

// Unlike renewLink, this leaves an existing link alone even when it leads somewhere else.
void linkWhenMissing(const std::string &target, const std::string &linkPath) {
    if (!fs::exists(linkPath, fs::Follow::No)) fs::makeSymlink(target, linkPath);
}

} // namespace

void setupDefaultFolders(const std::string &documents, Settings &settings, const platform::Bundle &bundle) {
    if (documents.empty()) return;
    const std::string davroot = documents + "/davroot";
    const std::string httpd = documents + "/httpd";
    const std::string storage = httpd + "/MyStorage";
    const std::string publicHtml = httpd + "/public_html";

    makeDirectoryExists(davroot, true);
    makeDirectoryExists(httpd, true);
    makeDirectoryExists(httpd + "/.auth", true);
    makeDirectoryExists(storage, true);

    // A lower-case folder is renamed with its contents, and the move does not replace a "Music"
    // that is there.
    if (fs::exists(storage + "/music", fs::Follow::No)) fs::moveNoReplace(storage + "/music", storage + "/Music");
    else makeDirectoryExists(storage + "/Music", true);

    makeDirectoryExists(documents + "/Inbox", true);
    linkWhenMissing(documents + "/Inbox", storage + "/Inbox");

    // A relative name would land wherever the process happens to run. The
    // folder lies outside the app's home (a mounted device): it is linked
    // when it is there, and never made.
    const std::string usb = bundle.localizedString("USBFolder");
    // The size test refuses a bare "/", which would put the whole file system into the storage.
    // Passing false only looks and makes nothing.
    if (usb.size() > 1 && usb.front() == '/' && makeDirectoryExists(usb, false))
        linkWhenMissing(usb, storage + "/TarnwickUSB");

    makeDirectoryExists(publicHtml, true);
    for (const char *name : {"photos", "recordings", "cameraroll", "movies", "Share"})
        makeDirectoryExists(publicHtml + "/" + name, true);

    makeDirectoryExists(storage + "/Samples", true);
    makeDirectoryExists(storage + "/Received", true);
    for (const char *name : {"Movies", "Documents", "Pictures", "Recordings"})
        makeDirectoryExists(storage + "/" + name, true);
    if (settings.boolForKey(use_GlowpaneKey))
        for (const char *name : {"Address", "Reports", "Timelines"}) makeDirectoryExists(storage + "/" + name, true);

    const std::string folder = bundle.folder();
    // Copied and not linked, and only when the name is free, so a changed copy stays as it is.
    if (auto crossdomain = bundle.pathForResource("crossdomain", "xml"))
        if (!fs::exists(davroot + "/crossdomain.xml", fs::Follow::No)) fs::copy(*crossdomain, davroot + "/crossdomain.xml");

    for (const char *name : {"auth.html", "jsonp.js"}) {
        const std::string source = folder + "/auth/" + name;
        // With the resource absent, an existing link is left as it stands instead of being pointed
        // at nothing.
        if (fs::exists(source)) renewLink(source, httpd + "/.auth/" + name);
    }

    // An unset choice is stored as true; a stored false is kept and skips the samples.
    if (!settings.hasValue(use_copySampleFilesKey))
        settings.setBool(use_copySampleFilesKey, true);
    if (settings.boolForKey(use_copySampleFilesKey)) {
        static constexpr std::array samples = {"sample.doc",   "sample.pdf", "sample.xls",  "sample.ppt",
                                               "sample.txt",   "sample01.jpg", "sample02.jpg"};
        for (const char *name : samples) {
            const std::string source = folder + "/MyStorage/" + name;
            if (fs::exists(source)) renewLink(source, storage + "/Samples/" + name);
        }
    }

    auto mail = settings.stringForKey(email_preferenceKey);
    auto password = settings.stringForKey(qnpassword_preferenceKey);
    // Rewritten on each run from the current mail and password. If either is missing or empty, an
    // earlier password file stays in place.
    if (mail && password && !mail->empty() && !password->empty())
        if (auto line = htpasswd(*mail, *password)) platform::writeFileAtomically(httpd + "/.htpasswd", *line, 0600);
}

void setupDefaultFolders() {
    const std::string documents = documentsPath();
    if (documents.empty()) return;
    setupDefaultFolders(documents, Settings::shared(), platform::Bundle::main());
}

} // namespace tarn
