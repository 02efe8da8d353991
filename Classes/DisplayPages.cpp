/*
 * Writes the HTML pages for the addresses, the camera roll, the contacts and the last seven days
 * into the storage folder. Each page is a bundled header, a middle built here and a bundled
 * footer, replaced on disk in one step. The setup methods can be called directly for an error
 * code, or through setupAll, which gives each page its own thread and drops the code. Those
 * threads share the Address folder, guarded by one mutex, while a second mutex guards the list of
 * workers. The destructor waits for the workers, since they use the object.
 */
#include "Classes/DisplayPages.h"

#include "Classes/GeneratedPages.h"
#include "Classes/InterfaceAddresses.h"
#include "Classes/ServedPaths.h"
#include "Classes/TemplateText.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/media/Image.h"
#include "platform/social/AddressBook.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {

namespace {

// Pictures of one person index may be written by the contacts page and
// every timeline page at once.
std::mutex gAddressFolderMutex;

// A resource that is absent or unreadable gives empty text, so a page is still written, just
// without that header or footer.
std::string resourceText(const std::string &name) {
    const auto path = platform::Bundle::main().pathForResource(name, "txt");
    std::string text;
    if (!path || platform::readWholeFile(*path, text) != 0) return "";
    return text;
}

std::string setting(const char *key) { return platform::Defaults::standard().stringForKey(key).value_or(""); }

// The calendar day in the device's time zone, as in "2024-03-05"; tm counts years from 1900 and
// months from 0. A failed conversion gives "", which matches no date that isDateText accepts.
std::string localDate(std::time_t t) {
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// Checks the shape, not the calendar: "2024-02-31" passes and simply matches no entry. Since only
// digits and two hyphens get through, setupTimeLine can put the text into a file name and into
// markup without escaping it.
bool isDateText(const std::string &date) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
    for (size_t i = 0; i < date.size(); ++i)
        if (i != 4 && i != 7 && (date[i] < '0' || date[i] > '9')) return false;
    return true;
}

// "IMG_1.JPG" gives "jpg"; a name without a dot, or ending in one, gives "". Only ASCII letters
// are lowered, so the locale has no effect.
std::string lowerExtension(const std::string &name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = name.substr(dot + 1);
    for (auto &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

std::vector<std::string> entriesOf(const std::string &folder) {
    std::vector<std::string> out;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting keeps the pages the same from run to run while the folder
    // is unchanged.
    std::sort(out.begin(), out.end());
    return out;
}

// lstat looks at the entry itself, so a symbolic link counts as neither a folder nor a regular
// file and pictures() leaves it out.
bool isKind(const std::string &path, mode_t kind) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// "mailto:" and "tel:" targets: the value percent-encoded, keeping only
// the character the scheme needs as it is.
std::string uriValue(const std::string &value, char keep) {
    std::string out;
    const std::string encoded = percentEncodeSegment(value);
    // Exactly room for "%40" or "%2B" and the closing NUL.
    char kept[4];
    std::snprintf(kept, sizeof kept, "%%%02X", static_cast<unsigned char>(keep));
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded.compare(i, 3, kept) == 0) {
            out += keep;
            // Together with the loop's own step this passes all three characters of the escape.
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

// The picture file of person i in the Address folder; its name, or
// "noface.jpg" when the person has none that can be written.
std::string writePersonPicture(const std::string &addressFolder, size_t index, const std::string &picture) {
    if (picture.empty()) return "noface.jpg";
    // Written afresh at the smallest size: only the pixels are published.
    std::string jpeg;
    if (auto image = platform::media::Image::fromBytes(picture)) jpeg = image->jpegBytes(0).value_or("");
    if (jpeg.empty()) return "noface.jpg";
    // The index is the person's place in the full contact list, so the contacts page and a
    // timeline page both use "3.jpg" for the person at index 3.
    const std::string name = std::to_string(index) + ".jpg";
    // Taken only after decoding and compressing, so other page threads wait just for the folder
    // and the write. A failed mkdir is not checked, as the write then fails and the row falls back
    // to noface.jpg.
    std::lock_guard lock(gAddressFolderMutex);
    ::mkdir(addressFolder.c_str(), 0700);
    if (platform::writeFileAtomically(addressFolder + "/" + name, jpeg) != 0) return "noface.jpg";
    return name;
}

// up leads from the page's folder back to the storage folder: "" for myaddress.html, "../" for
// pages in Timelines. Mail addresses and numbers are percent-encoded for the link first and
// escaped for markup second.
std::string personRow(const platform::social::Person &p, const std::string &pictureName, const std::string &up) {
    std::string mails, tels;
    for (const auto &m : p.emails)
        mails += " <a href=\"" + escapeMarkup("mailto:" + uriValue(m, '@')) + "\">" + escapeMarkup(m) + "</a>\n";
    for (const auto &t : p.phones)
        tels += " <a href=\"" + escapeMarkup("tel:" + uriValue(t, '+')) + "\">" + escapeMarkup(t) + "</a>\n";
    // The organization brings its own trailing space and the first name its own leading one, so
    // leaving either out leaves no gap.
    const std::string organization = p.organization.empty() ? "" : escapeMarkup(p.organization) + " ";
    const std::string first = p.firstName.empty() ? "" : " " + escapeMarkup(p.firstName);
    const std::string picture = up + "Address/" + pictureName;
    return "<table class=\"adress\" cellpadding=\"0\" cellspacing=\"0\">\n<tr><td rowspan=\"2\" class=\"ad_name\">\n"
           "<a href=\"" + picture + "\" class=\"thickbox\"><img src=\"" + picture +
           "\" width=\"48\" height=\"48\" />\n<p>" + organization + escapeMarkup(p.lastName) + first + "</a><br /><span>" +
           escapeMarkup(p.lastNamePhonetic) + escapeMarkup(p.firstNamePhonetic) +
           "</span></p><div class=\"clear\"></div></td>\n<td class=\"ad_mail\"><span>" + mails +
           "</span></td><td rowspan=\"2\" class=\"ad_edit\"><ul><li class=\"edit\"><a href=\"edit.html\">"
           "\xe7\xb7\xa8\xe9\x9b\x86</a></li></ul></td></tr>\n<tr><td class=\"ad_tel\"><span>" + tels +
           "</span></td></tr></table>\n";
}

// Returns the result of the write, 0 on success. The page is assembled in memory first, so a
// browser loading it meanwhile gets the old page or the new one, not a half.
int writePage(const std::string &path, const std::string &headerName, const std::string &middle,
              const std::string &footerName) {
    return platform::writeFileAtomically(path, resourceText(headerName) + middle + resourceText(footerName));
}

} // namespace

DisplayPages::DisplayPages(Config config) : config_(std::move(config)) {}

// Workers capture this, so they must be joined before the members they use are destroyed.
DisplayPages::~DisplayPages() { wait(); }

DisplayPages &DisplayPages::shared() {
    static DisplayPages pages;
    return pages;
}

std::string DisplayPages::storage() const {
    return config_.myStorage.empty() ? getMyStragePath() : config_.myStorage;
}

std::vector<DisplayPages::Picture> DisplayPages::pictures() const {
    const std::string camera = config_.cameraFolder.empty() ? cameraRollSourceFolder() : config_.cameraFolder;
    std::vector<Picture> out;
    for (const auto &folder : entriesOf(camera)) {
        // Accepts names such as "100APPLE". The length test comes first because size() - 5 would
        // wrap around for a shorter name.
        if (folder.size() < 5 || folder.compare(folder.size() - 5, 5, "APPLE") != 0) continue;
        if (!isKind(camera + "/" + folder, S_IFDIR)) continue;
        for (const auto &name : entriesOf(camera + "/" + folder)) {
            if (name[0] == '.') continue;
            const std::string ext = lowerExtension(name);
            if (ext != "jpg" && ext != "png") continue;
            if (!isKind(camera + "/" + folder + "/" + name, S_IFREG)) continue;
            // The extension matched, so the name has a dot: "IMG_0001.JPG" leaves "IMG_0001", to
            // which the pages add ".THM" for the thumbnail.
            out.push_back({folder, name, name.substr(0, name.rfind('.'))});
        }
    }
    return out;
}

// Pages reach the pictures by relative links through "CameraRoll", so the storage folder needs a
// link of that name to the real folder. A link that already has the right target is left alone,
// and one with another target is replaced.
void DisplayPages::linkCameraRoll() const {
    const std::string camera = config_.cameraFolder.empty() ? cameraRollSourceFolder() : config_.cameraFolder;
    const std::string link = storage() + "/CameraRoll";
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        // Someone's own folder or file of that name stays.
        if (!S_ISLNK(st.st_mode)) return;
        char buf[4096];
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        // readlink writes no closing NUL, so the text is built from the returned length.
        if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == camera) return;
        ::unlink(link.c_str());
    }
    // The camera roll page and several timeline pages may create the link at the same moment; the
    // losers get EEXIST, which is not reported.
    if (::symlink(camera.c_str(), link.c_str()) != 0 && errno != EEXIST)
        std::fprintf(stderr, "display pages: no CameraRoll link (%d)\n", errno);
}

int DisplayPages::setupMyIP(const std::string &localAddress, const std::string &qnIPAddress) {
    const std::string middle =
        "<div class=\"adress\">\n<div class=\"ip_tit\">iPhoneIPv4\xe3\x82\xa2\xe3\x83\x89\xe3\x83\xac\xe3\x82\xb9</div>\n"
        "<div class=\"ad_contents\"><p>" + escapeMarkup(localAddress) +
        "</p></div>\n<div class=\"ip_tit\">\xe4\xbb\xae\xe6\x83\xb3IPv6\xe3\x82\xa2\xe3\x83\x89\xe3\x83\xac\xe3\x82\xb9</div>\n"
        "<div class=\"ip_qn\"><img src=\"" + escapeMarkup(setting(kRelayLogoKey)) + "\" alt=\"Quenrow\" />" +
        escapeMarkup(qnIPAddress) +
        "<div class=\"clear\"></div></div><div class=\"ad_contents\"><p>Powered by Quenrow.</p></div>\n</div>\n";
    return writePage(storage() + "/ip.html", "ip_header", middle, "ip_footer");
}

// A picture IMG_0001.JPG in 100APPLE links to CameraRoll/100APPLE/IMG_0001.JPG and shows
// CameraRoll/100APPLE/.MISC/IMG_0001.THM as its thumbnail.
int DisplayPages::setupMyCameraRoll() {
    linkCameraRoll();
    std::string middle;
    for (const auto &p : pictures()) {
        const std::string d = percentEncodeSegment(p.folder);
        middle += "<a href=\"CameraRoll/" + d + "/" + percentEncodeSegment(p.name) + "\" class=\"thickbox\" title=\"" +
                  escapeMarkup(p.name) + "\"><img src=\"CameraRoll/" + d + "/.MISC/" +
                  percentEncodeSegment(p.base + ".THM") + "\" class=\"zoom\" /></a>\n";
    }
    return writePage(storage() + "/cameraroll.html", "cameraroll_header", middle, "cameraroll_footer");
}

int DisplayPages::setupMyAddressList() {
    const std::string addressFolder = storage() + "/Address";
    {
        // Confined to this block because writePersonPicture locks the same mutex for each person
        // below; holding it that long would deadlock.
        std::lock_guard lock(gAddressFolderMutex);
        ::mkdir(addressFolder.c_str(), 0700);
        const std::string noface = addressFolder + "/noface.jpg";
        struct stat st {};
        // The placeholder is made once, and an existing one is kept.
        if (::lstat(noface.c_str(), &st) != 0) {
            std::string bytes;
            const auto bundled = platform::Bundle::main().pathForResource("noface", "jpg");
            if (!bundled || platform::readWholeFile(*bundled, bytes) != 0) {
                // A plain grey face when the bundle has none.
                platform::media::Image blank;
                blank.width = blank.height = 48;
                // 48 * 48 * 4 = 9216 bytes, four for each pixel; equal red, green and blue values
                // make the grey.
                blank.rgba.assign(48 * 48 * 4, 0xC0);
                bytes = blank.jpegBytes(90).value_or("");
            }
            // If compression failed too, nothing is written, and the next call tries again.
            if (!bytes.empty()) platform::writeFileAtomically(noface, bytes);
        }
    }
    const auto book = config_.addressBookFolder.empty() ? platform::social::AddressBook::standard()
                                                        : platform::social::AddressBook(config_.addressBookFolder);
    const auto people = book.allPeople();
    std::string middle;
    for (size_t i = 0; i < people.size(); ++i)
        middle += personRow(people[i], writePersonPicture(addressFolder, i, people[i].picture), "");
    return writePage(storage() + "/myaddress.html", "address_header", middle, "address_footer");
}

int DisplayPages::setupTimeLine(const std::string &date) {
    // Refused before anything on disk is touched, as the date becomes part of the page's file
    // name.
    if (!isDateText(date)) return EINVAL;
    const std::string folder = storage() + "/Timelines";
    // Workers for several days may create this folder at once, so finding it there already is no
    // error.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // Called here too, so that a timeline page made on its own still has working picture links.
    linkCameraRoll();

    std::string middle = "<div id=\"ad\">\n<!--Time Line_Start-->\n<h3>" + date +
                         "</h3>\n<!--Thumbnail Start-->\n<div id=\"photo_02\">\n";
    const std::string camera = config_.cameraFolder.empty() ? cameraRollSourceFolder() : config_.cameraFolder;
    for (const auto &p : pictures()) {
        // Pictures are sorted into days by their last change in local time. A picture that has
        // vanished since it was listed gives "" and is skipped.
        if (getFileModifiedDate(camera + "/" + p.folder + "/" + p.name) != date) continue;
        const std::string d = percentEncodeSegment(p.folder);
        middle += "<a href=\"../CameraRoll/" + d + "/" + percentEncodeSegment(p.name) + "\" class=\"thickbox\" title=\"" +
                  escapeMarkup(p.name) + "\"><img src=\"../CameraRoll/" + d + "/.MISC/" +
                  percentEncodeSegment(p.base + ".THM") + "\" class=\"zoom\" /></a>\n";
    }
    middle += "<div class=\"clear\"></div>\n</div>";
    middle += "<h3>\xe5\xa4\x89\xe6\x9b\xb4\xe3\x82\xa2\xe3\x83\x89\xe3\x83\xac\xe3\x82\xb9\xe4\xb8\x80\xe8\xa6\xa7</h3>"
              "<div id=\"adress\">";
    const auto book = config_.addressBookFolder.empty() ? platform::social::AddressBook::standard()
                                                        : platform::social::AddressBook(config_.addressBookFolder);
    const auto people = book.allPeople();
    for (size_t i = 0; i < people.size(); ++i) {
        if (localDate(static_cast<std::time_t>(people[i].modified)) != date) continue;
        // i counts all people, not just those changed on this day; a separate count would
        // overwrite the pictures of other people.
        middle += personRow(people[i], writePersonPicture(storage() + "/Address", i, people[i].picture), "../");
    }
    middle += "</div>";
    middle += "<h3>\xe5\xa0\xb1\xe5\x91\x8a\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe4\xb8\x80\xe8\xa6\xa7</h3>"
              "<div id=\"files\">\n";
    const std::string reports = storage() + "/Reports";
    const std::string icon = escapeMarkup(setting(kFileIconKey));
    // Without a Reports folder the list is empty and the section holds no rows. No file kind is
    // checked here, so folders and hidden names are listed too.
    for (const auto &name : entriesOf(reports)) {
        if (getFileModifiedDate(reports + "/" + name) != date) continue;
        middle += "<table class=\"adress\" cellpadding=\"0\" cellspacing=\"0\">\n<tr><td class=\"ad_filename\">"
                  "<a href=\"../Reports/" + percentEncodeSegment(name) + "\"><img src=\"" + icon +
                  "\" width=\"48\" height=\"48\" />\n<p>" + escapeMarkup(name) +
                  "</a></p>\n</td>\n<td class=\"ad_fileedit\"><ul><li class=\"edit\"><a href=\"edit.html\">"
                  "\xe7\xb7\xa8\xe9\x9b\x86</a></li></ul></td></tr>\n</table>\n";
    }
    return writePage(folder + "/timeline-" + date + ".html", "timeline_header", middle, "timeline_footer");
}

// Seven dates, today first, from one reading of the clock, so that midnight passing during the
// loop cannot shift them.
std::vector<std::string> DisplayPages::timelineDates() const {
    const std::time_t now = config_.now ? config_.now() : std::time(nullptr);
    std::tm today{};
    ::localtime_r(&now, &today);
    std::vector<std::string> out;
    for (int k = 0; k < 7; ++k) {
        // Noon of each day, so that a daylight-saving change never skips or
        // repeats a date.
        std::tm day = today;
        // The day may drop to zero or below; mktime carries it into the month before. On 2 March
        // 2023 with k = 3 it is -1, which becomes 27 February.
        day.tm_mday -= k;
        day.tm_hour = 12;
        day.tm_min = day.tm_sec = 0;
        // Lets mktime work out whether daylight saving applied on that day, where the copied flag
        // would describe today.
        day.tm_isdst = -1;
        out.push_back(localDate(std::mktime(&day)));
    }
    return out;
}

std::string DisplayPages::getFileModifiedDate(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "";
    return localDate(st.st_mtime);
}

// The work must not throw, since an exception leaving a thread ends the program. Its result has to
// be handled inside, as nothing is passed back.
void DisplayPages::start(std::function<void()> work) {
    std::lock_guard lock(threadsMutex_);
    // Workers that have ended are joined here, so that a long run of
    // connections keeps no ended threads around.
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->finished->load()) {
            // Hardly waits even with the mutex held, because the flag is set as the thread's last
            // step.
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    // Shared by the thread and its list entry: entries move when the vector grows or erases, so
    // the thread could not keep a pointer into one.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([work = std::move(work), finished] {
                            work();
                            finished->store(true);
                        }),
                        finished});
}

void DisplayPages::setupTimeLineFile() {
    // The date is captured by copy because the list is gone once this method returns, while the
    // threads may still run.
    for (const auto &date : timelineDates()) start([this, date] { setupTimeLine(date); });
}

// Starts ten workers, three here and seven for the timelines, and returns without waiting for
// them. Both addresses are copied into the work, as the caller's strings may not last that long.
void DisplayPages::setupAll(const std::string &localAddress, const std::string &qnIPAddress) {
    start([this, localAddress, qnIPAddress] { setupMyIP(localAddress, qnIPAddress); });
    start([this] { setupMyCameraRoll(); });
    start([this] { setupMyAddressList(); });
    setupTimeLineFile();
}

// Returns once it finds the list empty, so workers added during the wait are joined as well. It
// must not be called from a worker, which would then join itself.
void DisplayPages::wait() {
    for (;;) {
        std::vector<Worker> running;
        {
            std::lock_guard lock(threadsMutex_);
            // The list is taken out under the lock but joined without it; otherwise start() would
            // block until the running pages were done.
            running.swap(threads_);
        }
        if (running.empty()) return;
        for (auto &w : running) w.thread.join();
    }
}

} // namespace tarn
