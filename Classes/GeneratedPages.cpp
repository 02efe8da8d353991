/*
 * Fills templates with escaped values and writes the results into the public web folder and the
 * private storage. Creating the index page can end in a question for the owner, whose answer then
 * goes to answerIndexQuestion. The login bundle is downloaded, unpacked and filled in inside a
 * temporary folder before its files move to the storage. The camera-roll mirror is rebuilt by a
 * single background worker, which shares its flags and the latest node with the requesting threads
 * under one mutex.
 */
#include "Classes/GeneratedPages.h"
#include "Classes/ServedPorts.h"

#include "Classes/ClientFile/TextEncoding.h"
#include "Classes/ClientFile/ZipArchive.h"
#include "Classes/Endpoints.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/TemplateText.h"
#include "platform/core/AppPaths.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/Bundle.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/HttpClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace fs = platform::fs;

namespace tarn {

namespace {

// A template that is not in the bundle and one that cannot be read both give nullopt, so callers
// treat them alike.
std::optional<std::string> readTemplate(const std::string &name, const std::string &type, const std::string &dir) {
    const auto path = platform::Bundle::main().pathForResource(name, type, dir);
    if (!path) return std::nullopt;
    std::string text;
    if (platform::readWholeFile(*path, text) != 0) return std::nullopt;
    return text;
}

// "1.0 (Build:7)": the short version, the localized "Build" and the bundle version.
std::string versionText() {
    return infoValue("CFBundleShortVersionString") + " (" + platform::Bundle::main().localizedString("Build") + ":" +
           infoValue("CFBundleVersion") + ")";
}

// The resource is a parameter because the first page comes from "index" and a replacement from a
// localized name; both end up as index.html.
int writeIndexPage(const std::string &resource, const IndexPageValues &v) {
    const auto text = readTemplate(resource, "html", "public_html");
    if (!text) return ENOENT;
    const std::string page = fillTemplate(*text, {{"VERS", escapeMarkup(versionText())},
                                                  {"IPV6", escapeMarkup(v.ipv6)},
                                                  {"NAME", escapeMarkup(v.name)},
                                                  {"NODE", escapeMarkup(v.node)}});
    return platform::writeFileAtomically(getPublicHtmlPath() + "/index.html", page);
}

// The local time in the C locale, as the feeds carry it.
std::string feedTime(std::time_t now) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // A C locale of its own keeps the day and month names English whatever the process locale is,
    // as in "Tue, 05 Mar 2024 09:07:00 +0100". Without the locale the buffer stays zeroed and the
    // result is empty.
    locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    char text[80] = {};
    if (c) {
        ::strftime_l(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &tm, c);
        ::freelocale(c);
    }
    return text;
}

std::string lower(std::string s) {
    // The parameter is unsigned char because tolower is undefined for negative values, which plain
    // char can give for bytes from 0x80 up.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

} // namespace

// ---- index page ----

IndexPageResult createIndexHtmlFile(const IndexPageValues &values) {
    const auto templ = platform::Bundle::main().pathForResource("index", "html", "public_html");
    const std::string page = getPublicHtmlPath() + "/index.html";
    fs::Attributes pageAttr, templAttr;
    if (fs::attributes(page, fs::Follow::Yes, pageAttr) == 0) {
        // With no template to compare against, an existing page is left alone.
        if (!templ || fs::attributes(*templ, fs::Follow::Yes, templAttr) != 0) return IndexPageResult::Kept;
        // Seconds decide first and nanoseconds break a tie: a template at 100 s + 900 ns is newer
        // than a page at 100 s + 500 ns. Equal times count as not newer.
        const bool newer = templAttr.modified.tv_sec > pageAttr.modified.tv_sec ||
                           (templAttr.modified.tv_sec == pageAttr.modified.tv_sec &&
                            templAttr.modified.tv_nsec > pageAttr.modified.tv_nsec);
        // The setting is stored when the owner declines, so later templates, however new, no
        // longer raise the question.
        if (!newer || Settings::shared().boolForKey(replace_indexfileKey)) return IndexPageResult::Kept;
        return IndexPageResult::AskToReplace;
    }
    return writeIndexPage("index", values) == 0 ? IndexPageResult::Written : IndexPageResult::Failed;
}

int answerIndexQuestion(bool replace, const IndexPageValues &values) {
    if (!replace) {
        Settings::shared().setBool(replace_indexfileKey, true);
        return 0;
    }
    const std::string page = getPublicHtmlPath() + "/index.html";
    // The old page has to move before the write, which would otherwise replace it. An earlier
    // backup is overwritten, and if the move fails nothing is written.
    if (::rename(page.c_str(), (getPublicHtmlPath() + "/index_smbackup.html").c_str()) != 0) return errno;
    return writeIndexPage(platform::Bundle::main().localizedString("indexHTMLFile"), values);
}

// ---- login page bundle ----

const std::vector<std::string> &loginBundleNames() {
    static const std::vector<std::string> names = {"login.html", "login.css"};
    return names;
}

int createLoginHtmlFile(std::string_view zipBytes, const LoginPageValues &values) {
    const std::string tmp = platform::AppPaths::tmp();
    const std::string zipPath = tmp + "/loginhtml.zip";
    // ZipArchive opens its input by path, so the downloaded bytes go to a file first.
    if (int err = platform::writeFileAtomically(zipPath, zipBytes)) return err;
    std::string folderTemplate = tmp + "/loginbundle-XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so the name is copied to folder
    // after the call.
    if (!::mkdtemp(folderTemplate.data())) return errno;
    const std::string folder = folderTemplate;
    // Its destructor runs on every return from here on, so the unpacked folder and the archive go
    // away on success and failure alike.
    struct Cleanup {
        std::string folder, zip;
        ~Cleanup() {
            fs::remove(folder);
            ::unlink(zip.c_str());
        }
    } cleanup{folder, zipPath};

    ZipArchive zip;
    const bool unpacked = zip.UnzipOpenFile(zipPath) && zip.UnzipFileTo_overWrite(folder, true);
    // Closed before the result is looked at, so that a failed unpacking closes the archive too.
    zip.UnzipCloseFile();
    if (!unpacked) return EINVAL;

    std::string bytes;
    const std::string login = folder + "/login.html";
    fs::Attributes a;
    // The archive decides what login.html is. Not following links means that a symbolic link under
    // that name is refused here rather than read through to a file outside the folder.
    if (fs::attributes(login, fs::Follow::No, a) != 0 || a.type != fs::FileType::Regular) return ENOENT;
    if (int err = platform::readWholeFile(login, bytes)) return err;
    // The encoding is worked out from the downloaded bytes, and bytes that do not decode in it end
    // in EILSEQ before anything is filled in.
    const int encoding = encodingFromTextEncoding(bytes, kNameAndTagOrder);
    const auto text = decodeText(bytes, encoding);
    if (!text) return EILSEQ;
    const bool development = usesDevelopmentSet();
    const std::string page = fillTemplate(*text, {{"BASEURL", escapeMarkup(Endpoints::shared().value(development, "web"))},
                                                  {"LOCALIP", escapeMarkup(values.localIP)},
                                                  {"NODE", escapeMarkup(values.node)},
                                                  {"PORTNUM", std::to_string(servedPorts().upload)},
                                                  {"IPPORTNUM", std::to_string(servedPorts().main)},
                                                  {"WIFI_ENABLE", values.onWifi ? "true" : "false"}});
    // The filled page goes back into the temporary folder, so a failure up to this point has not
    // touched the private storage.
    if (int err = platform::writeFileAtomically(login, page)) return err;

    // Only our own files move, each one whole; anything else the archive held
    // goes with the temporary folder.
    const std::string storage = getMyStragePath();
    for (const std::string &name : loginBundleNames()) {
        const std::string from = folder + "/" + name;
        // A listed file that is absent or not a regular file is skipped, so a bundle holding just
        // login.html still returns 0.
        if (fs::attributes(from, fs::Follow::No, a) != 0 || a.type != fs::FileType::Regular) continue;
        if (::rename(from.c_str(), (storage + "/" + name).c_str()) != 0) return errno;
    }
    return 0;
}

// done can run before this function returns: the copied pages and a URL that is not https both
// report directly on the caller's thread. Only the download reports later, from the main loop, so
// callers must cope with both.
void getLoginHtmlFile(const LoginPageValues &values, std::function<void(int)> done) {
    if (Settings::shared().boolForKey(use_GlowpaneKey)) {
        for (const char *name : {"login", "edit", "timeline"}) {
            const auto from = platform::Bundle::main().pathForResource(name, "html");
            // Skipping comes before the removal, so a page without a bundled resource keeps its
            // earlier copy in the storage.
            if (!from) continue;
            const std::string to = getMyStragePath() + "/" + name + ".html";
            fs::remove(to);
            fs::copy(*from, to);
        }
        done(0);
        return;
    }
    const std::string url = Endpoints::shared().current("loginBundle");
    if (url.rfind("https://", 0) != 0) {
        done(EINVAL);
        return;
    }
    platform::net::HttpRequest request;
    request.url = url;
    request.maxResponseBytes = 1024 * 1024;
    platform::net::HttpClient &client = platform::net::HttpClient::shared();
    // Handed over again before the request, so a path changed through Endpoints::setCAFile since
    // the load is used here.
    client.setCAFile(Endpoints::shared().caFile());
    // The values are captured by copy because the caller's object may be gone when the response
    // arrives.
    client.sendAsync(
        request,
        [values, done = std::move(done)](platform::net::HttpResponse response) {
            // A broken transfer and any status other than 200 both become EIO; errors from
            // unpacking and filling in keep their own codes.
            if (!response.completed() || response.status != 200) {
                done(EIO);
                return;
            }
            done(createLoginHtmlFile(response.body, values));
        },
        platform::RunLoop::main());
}

// ---- location ----

void writeLocationFiles(double latitude, double longitude, const std::string &node) {
    Settings &settings = Settings::shared();
    if (!settings.boolForKey(use_locationKey)) return;
    char lat[64], lon[64];
    // Six decimals, so 35.68 is written as 35.680000.
    std::snprintf(lat, sizeof lat, "%f", latitude);
    std::snprintf(lon, sizeof lon, "%f", longitude);
    settings.setFloat(latitude_valueKey, latitude);
    settings.setFloat(longitude_valueKey, longitude);
    // The two files are independent: a missing location template does not keep the GPS feed from
    // being written.
    if (const auto text = readTemplate("location", "html", "public_html")) {
        const std::string suffix = usesDevelopmentSet() ? "&d=1" : "";
        platform::writeFileAtomically(getPublicHtmlPath() + "/location.html",
                                      fillTemplate(*text, {{"NODE", escapeMarkup(percentEncodeSegment(node))},
                                                           {"DEVSUFFIX", escapeMarkup(suffix)}}));
    }
    if (const auto text = readTemplate("gps", "xml", "public_html")) {
        platform::writeFileAtomically(getPublicHtmlPath() + "/gps.xml",
                                      fillTemplate(*text, {{"LATITUDE", lat}, {"LONGITUDE", lon}}));
    }
}

// ---- camera-roll mirror ----

std::string cameraRollSourceFolder() {
    const auto set = Settings::shared().stringForKey(camera_roll_folderKey);
    // Only an absolute path is taken from the settings; an unset, empty or relative one falls back
    // to DCIM under the home folder.
    if (set && !set->empty() && set->front() == '/') return *set;
    return platform::AppPaths::home() + "/DCIM";
}

// Starts by removing the whole mirror, so two calls must not overlap; importCameraRoll keeps its
// own rebuilds apart. The feed and the list page grow as strings while the links are made and are
// written at the end, so an empty camera folder still gives both files, without entries.
int importCameraRollNow(const std::string &node) {
    const std::string mirror = getPublicHtmlPath() + "/cameraroll";
    const std::string source = cameraRollSourceFolder();
    fs::remove(mirror); // links inside are removed, never entered
    if (int err = fs::makeFolder(mirror, false)) return err;

    const bool development = usesDevelopmentSet();
    const std::string base =
        "http://" + Endpoints::shared().value(development, "web") + "/" + percentEncodeSegment(node) + "/cameraroll/";
    const std::string when = feedTime(std::time(nullptr));
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                       "xmlns:media=\"http://search.yahoo.com/mrss/\">\n<channel>\n<title>Tarnwick</title>\n"
                       "<link>" + escapeMarkup(base) + "</link>\n<description>Tarnwick</description>\n<pubDate>" +
                       escapeMarkup(when) + "</pubDate>\n<lastBuildDate>" + escapeMarkup(when) + "</lastBuildDate>\n";
    const std::string style = escapeMarkup(Endpoints::shared().value(development, "styles"));
    std::string page = "<html><head><title>Tarnwick Photos</title>\n<meta http-equiv=\"Content-Type\" "
                       "content=\"text/html;charset=UTF-8\">\n<meta name=\"viewport\" content=\"width=320\" />" +
                       std::string(development ? "\n" : "") + "<link href=\"" + style +
                       "\" rel=\"stylesheet\" type=\"text/css\" />\n</head><body>"
                       "<div id=\"container\">\n<div id=\"header\">\n<div class=\"header_main\">\n<h1></h1>\n"
                       "<h2>Photos</h2>\n</div>\n</div>\n<div id=\"main\">\n<div id=\"list\">\n"
                       "<div class=\"list_top\"> </div>\n<ul>\n";

    std::vector<std::string> entries;
    fs::listRecursive(source, entries);
    // Sorting the relative paths gives the feed and the page the same order on each rebuild,
    // whatever order the folder listing has.
    std::sort(entries.begin(), entries.end());
    for (const std::string &p : entries) {
        // For "100APPLE/IMG_0001.JPG", d is "100APPLE", n is "IMG_0001.JPG" and dot is 8. That
        // makes ext "jpg", b "IMG_0001" and pNoExt the first 21 - (12 - 8) = 17 characters,
        // "100APPLE/IMG_0001". An entry without a slash lies directly in the source folder and is
        // passed over.
        const size_t slash = p.find('/');
        if (slash == std::string::npos) continue;
        const std::string d = p.substr(0, slash);
        const std::string n = p.substr(p.rfind('/') + 1);
        const size_t dot = n.rfind('.');
        // The length test must come first: with a shorter name the subtraction would wrap around
        // and compare would throw.
        if (d.size() < 5 || d.compare(d.size() - 5, 5, "APPLE") != 0) continue;
        if (p.find(".MISC") != std::string::npos || n.empty() || n[0] == '.' || dot == std::string::npos) continue;
        const std::string ext = lower(n.substr(dot + 1));
        if (ext != "jpg" && ext != "png") continue;
        fs::Attributes a;
        // Links are not followed, so a symbolic link named like a picture is left out of the
        // mirror.
        if (fs::attributes(source + "/" + p, fs::Follow::No, a) != 0 || a.type != fs::FileType::Regular) continue;
        const std::string b = n.substr(0, dot);
        const std::string pNoExt = p.substr(0, p.size() - (n.size() - dot));

        fs::makeFolder(mirror + "/" + d, true);
        fs::makeSymlink(source + "/" + p, mirror + "/" + p);
        // Puts the thumbnail beside its picture: 100APPLE/IMG_0001.THM in the mirror points to
        // 100APPLE/.MISC/IMG_0001.THM in the source.
        fs::makeSymlink(source + "/" + d + "/.MISC/" + b + ".THM", mirror + "/" + pNoExt + ".THM");

        // Percent-encoding makes the path fit a URL, and escaping then makes the URL fit the
        // markup; the order matters because the reader undoes the markup first.
        const std::string item = escapeMarkup(base + percentEncodePath(p));
        const std::string thumb = escapeMarkup(base + percentEncodePath(pNoExt + ".THM"));
        const std::string name = escapeMarkup(n);
        feed += "<item>\n\t<title>" + name + "</title>\n\t<link>" + item +
                "</link>\n\t<description><![CDATA[<p>" + name + "</p><p><img src=\"" + thumb +
                "\" width=\"75\" /></p>]]></description>\n\t<author>" + escapeMarkup(node) +
                "</author>\n\t<media:group>\n\t<media:content url=\"" + item +
                "\" type=\"image/jpeg\" />\n\t<media:thumbnail url=\"" + thumb +
                "\" width=\"75\" height=\"75\" />\n\t<media:title>" + name + "</media:title>\n\t</media:group>\n</item>\n";
        page += "<li><a href=\"" + item + "\">" + name + "</a></li>\n";
    }
    feed += "</channel></rss>";
    page += "</ul>\n<div class=\"list_bottom\"> </div></div>\n<div id=\"footer\">" +
            escapeMarkup(platform::Bundle::main().localizedString("CameraRollFooter")) +
            "</div>\n</div>\n</div>\n</body>\n</html>";
    int err = platform::writeFileAtomically(mirror + "/index.xml", feed);
    // The page is written even when the feed failed, and err keeps the first of the two errors.
    if (int e = platform::writeFileAtomically(mirror + "/index.html", page); !err) err = e;
    return err;
}

namespace {
// One rebuild at a time: a request while one runs asks for one more after it.
std::mutex gImportMutex;
// Signalled when gImportRunning goes back to false.
std::condition_variable gImportDone;
bool gImportRunning = false;
// A flag, not a counter: three requests during one rebuild lead to one more rebuild, not three.
bool gImportAgain = false;
// The latest request wins; a rebuild that follows uses this node, not the one the worker started
// with.
std::string gImportNode;
} // namespace

void importCameraRoll(const std::string &node) {
    std::lock_guard lock(gImportMutex);
    gImportNode = node;
    if (gImportRunning) {
        gImportAgain = true;
        return;
    }
    gImportRunning = true;
    platform::Workers::shared().start([](std::stop_token stop) {
        // The requester still holds the mutex while it starts the worker, so the worker gets past
        // this line after importCameraRoll has let go.
        std::unique_lock lock(gImportMutex);
        do {
            // The flag is cleared and the node copied under the lock, before the rebuild begins. A
            // request that arrives during the rebuild sets the flag again and is seen by the loop
            // condition.
            gImportAgain = false;
            const std::string node = gImportNode;
            // Unlocked for the long part, so that requesters can leave their node and return
            // without waiting for the rebuild.
            lock.unlock();
            importCameraRollNow(node);
            lock.lock();
        } while (gImportAgain && !stop.stop_requested());
        // Still under the lock that covered the loop condition. A request therefore either comes
        // before that check and sets the flag, or finds no worker running and starts one.
        gImportRunning = false;
        gImportDone.notify_all();
    });
}

void waitForCameraRollImports() {
    std::unique_lock lock(gImportMutex);
    // The predicate lets a call return at once when nothing runs and guards against spurious
    // wakeups. Waiting here from within the rebuild itself would never end.
    gImportDone.wait(lock, [] { return !gImportRunning; });
}

} // namespace tarn
