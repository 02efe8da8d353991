/*
 * Builds the list page and RSS feed of a public folder from its directory entries and replaces
 * both files. writePublishedPagesNow does the work on the calling thread, while
 * rebuildPublishedPages records a request in the folder's queue and starts a worker only when that
 * folder has none running. The worker repeats as long as new requests have come in, and
 * waitForPublishedPages blocks until both queues are idle. One mutex guards the queues and is
 * released while files are written.
 */
#include "Classes/Media/PublishedPages.h"

#include "Classes/Endpoints.h"
#include "Classes/ServedPaths.h"
#include "Classes/TemplateText.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/Bundle.h"
#include "platform/core/Workers.h"
#include "platform/fs/FileSystem.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <condition_variable>
#include <locale.h>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn {

namespace fs = platform::fs;

std::string publishedFolderPath(PublishedFolder folder) {
    return getPublicHtmlPath() + "/" + publishedFolderName(folder);
}

const char *publishedFolderName(PublishedFolder folder) {
    return folder == PublishedFolder::Photos ? "photos" : "movies";
}

// The folder's own page and feed, such as photos.html and photos.xml, lie among the entries and
// would list themselves without this test. Tails are compared without a dot, so after lowercasing
// "IMG_1.THM" is skipped and so is "notesxml".
bool isSkippedPublishedName(const std::string &name) {
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    auto endsWith = [&](const char *tail) {
        const std::string t(tail);
        // The size test comes first because a name shorter than the tail would wrap the
        // subtraction and make compare throw.
        return n.size() >= t.size() && n.compare(n.size() - t.size(), t.size(), t) == 0;
    };
    return n.empty() || n[0] == '.' || endsWith("thm") || endsWith("html") || endsWith("xml");
}

std::string publishedFeedDate(std::time_t when) {
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char text[80] = {};
    // Passing a locale to strftime_l gives English day and month names without touching the
    // process-wide locale that other threads use. In UTC, 0 becomes "Thu, 01 Jan 1970 00:00:00
    // +0000". If newlocale fails, the zeroed buffer yields an empty string.
    if (locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr)) {
        ::strftime_l(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &tm, c);
        ::freelocale(c);
    }
    return text;
}

int writePublishedPagesNow(PublishedFolder folder, ListLineStyle style, const std::string &node) {
    const bool photos = folder == PublishedFolder::Photos;
    const std::string name = publishedFolderName(folder);
    const std::string dir = publishedFolderPath(folder);
    const bool development = usesDevelopmentSet();
    const std::string base = "http://" + Endpoints::shared().value(development, "web") + "/" +
                             percentEncodeSegment(node) + "/" + name + "/";
    const std::string date = escapeMarkup(publishedFeedDate(std::time(nullptr)));
    const std::string author = escapeMarkup(node);

    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\">\n"
                       "<channel>\n<title>Tarnwick</title>\n<link>" + escapeMarkup(base) +
                       "</link>\n<description>Tarnwick</description>\n<pubDate>" + date +
                       "</pubDate>\n<lastBuildDate>" + date + "</lastBuildDate>\n";

    const std::string sheet = escapeMarkup(Endpoints::shared().value(development, "styles"));
    const std::string meta = "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\">\n";
    const std::string link = "<link href=\"" + sheet + "\" rel=\"stylesheet\" type=\"text/css\" />\n";
    std::string page = photos ? "<html><head><title>Tarnwick Photos</title>\n" + meta + link
                              : "<html><head><title>Tarnwick Movies</title>\n" + meta +
                                    "<meta name=\"viewport\" content=\"width=320\" />" + link;
    page += "</head><body><div id=\"container\">\n<div id=\"header\">\n<div class=\"header_main\">\n<h1></h1>\n"
            "<h2>" + std::string(photos ? "Photos" : "Movies") +
            "</h2>\n</div>\n</div>\n<div id=\"main\">\n<div id=\"list\">\n<div class=\"list_top\"> </div>\n<ul>\n";

    std::vector<std::string> entries;
    fs::list(dir, entries); // a missing folder lists nothing
    for (const std::string &entry : entries) {
        if (isSkippedPublishedName(entry)) continue;
        const std::string title = escapeMarkup(entry);
        // Percent-encoding comes first, for the URL, and markup escaping second, for the attribute
        // or element around it; swapped, the markup escapes would themselves be percent-encoded.
        const std::string relative = escapeMarkup(percentEncodeSegment(entry));
        const std::string item = escapeMarkup(base + percentEncodeSegment(entry));
        if (photos) {
            feed += "<item>\n\t<title>" + title + "</title>\n\t<link>" + item +
                    "</link>\n\t<description><![CDATA[<p>" + title + "</p><p><img src=\"" + item +
                    "\" width=\"320\" /></p>]]></description>\n\t<author>" + author +
                    "</author>\n\t<media:group>\n\t<media:content url=\"" + item +
                    "\" type=\"image/jpeg\" />\n\t<media:thumbnail url=\"" + item +
                    "\" width=\"75\" height=\"75\" />\n\t<media:title>" + title +
                    "</media:title>\n\t</media:group>\n</item>\n";
        } else {
            feed += "<item>\n\t<title>" + title + "</title>\n\t<link>" + relative +
                    "</link>\n\t<description><![CDATA[<p>" + item +
                    "</p>]]></description>\n\t<author>" + author +
                    "</author>\n\t<media:group>\n\t<media:content url=\"" + item +
                    "\" type=\"video/quicktime\" />\n\t<media:title>" + title +
                    "</media:title>\n\t</media:group>\n</item>\n";
        }
        if (style == ListLineStyle::Settings)
            page += "<li><a href=\"" + item + "\">" + title + "</a></li>\n";
        else
            page += "<li class=\"arrow\"><a href=\"" + (photos ? relative : item) + "\">" + title + "</a></li>\n";
    }
    feed += "</channel></rss>";
    page += "</ul>\n<div class=\"list_bottom\"> </div></div>\n<div id=\"footer\">" +
            escapeMarkup(platform::Bundle::main().localizedString("PublishedPagesFooter")) +
            "</div>\n</div>\n</div>\n</body>\n</html>";

    // The feed replaces the old one by a rename: a reader finds the old or
    // the new file, never none.
    int err = platform::writeFileAtomically(dir + "/" + name + ".xml", feed);
    // The initializer runs before !err is tested, so the page is written even after the feed
    // failed, and the first error is kept: a feed error of 28 and a page error of 13 return 28.
    if (int e = platform::writeFileAtomically(dir + "/" + name + ".html", page); !err) err = e;
    return err;
}

namespace {

// Per folder: one rebuild at a time; a request while one runs asks for one
// more after it.
struct RebuildQueue {
    bool running = false;
    bool again = false;
    ListLineStyle style = ListLineStyle::Camera;
    std::string node;
};

std::mutex gPagesRebuildMutex;
std::condition_variable gRebuildDone;
RebuildQueue gQueues[2];

RebuildQueue &queueOf(PublishedFolder folder) { return gQueues[folder == PublishedFolder::Photos ? 0 : 1]; }

} // namespace

void rebuildPublishedPages(PublishedFolder folder, ListLineStyle style, const std::string &node) {
    std::lock_guard lock(gPagesRebuildMutex);
    RebuildQueue &q = queueOf(folder);
    // Set even while a rebuild runs: the current pass has its own copies of the older values, and
    // the next pass picks these up.
    q.style = style;
    q.node = node;
    if (q.running) {
        q.again = true;
        return;
    }
    q.running = true;
    platform::Workers::shared().start([folder](std::stop_token stop) {
        std::unique_lock lock(gPagesRebuildMutex);
        RebuildQueue &q = queueOf(folder);
        do {
            // Cleared before the values are copied and the lock is dropped, so a request arriving
            // during the write sets it again and asks for another pass. Three requests during one
            // write cause a single extra pass, with the third one's style and node.
            q.again = false;
            const ListLineStyle style = q.style;
            const std::string node = q.node;
            lock.unlock();
            writePublishedPagesNow(folder, style, node);
            lock.lock();
        } while (q.again && !stop.stop_requested());
        // Lowered without releasing the lock since the loop test, so a request can't slip in
        // between and be left to a worker that is about to end.
        q.running = false;
        gRebuildDone.notify_all();
    });
}

void waitForPublishedPages() {
    std::unique_lock lock(gPagesRebuildMutex);
    // A worker finishing one folder wakes the waiters while the other may still run, so the
    // predicate tests both. running stays true between the passes of one worker, hence again needs
    // no test.
    gRebuildDone.wait(lock, [] { return !gQueues[0].running && !gQueues[1].running; });
}

} // namespace tarn
