/*
 * Loads HTML strings, files and web addresses into a web view, and keeps the process-wide registry
 * from which documents and in-memory pictures are served. A load the app starts or a tapped link
 * first asks the delegate, then replaces the view's registration and source, and goes through
 * begin(), which posts the end of the load to the main run loop. The two lookup functions may run
 * on other threads, so one mutex guards the registry's maps and counter. The view's own fields
 * have no lock.
 */
#include "platform/ui/WebView.h"

#include "platform/net/PercentEscapes.h"

#include "platform/core/RunLoop.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <unistd.h>

namespace platform::ui {

namespace {

struct Document {
    std::string key, folder, html; // html set: a string document
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Document> documents;
    std::map<std::string, std::string> pictures;
    // Shared by documents and pictures and raised under the mutex, so two ids never start with the
    // same number.
    uint64_t next = 0;
};

Registry &documentRegistry() {
    static Registry r;
    return r;
}

// Gives two digits per byte, so 6 bytes make 12 characters; a byte of 0xA7 becomes "a7". It has a
// mutex of its own because callers already hold the registry's, which is not recursive.
std::string randomHex(size_t bytes) {
    static std::mutex m;
    static std::random_device device;
    std::lock_guard lock(m);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned v = device() & 0xFF;
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// An id that names nothing about the file.
std::string newId(Registry &r) { return std::to_string(++r.next) + "-" + randomHex(6); }

// "/x/y.html" gives "/x", "/y.html" gives "/" and a bare "y.html" gives ".", so the result is
// never empty.
std::string folderOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The document's title: the text of its first title element.
std::string titleOf(const std::string &html) {
    // Lowering changes no byte count, so offsets found in the copy also fit html. For "<TITLE> Hi
    // </TITLE>", start is 6 and end is 11; the four bytes between them are trimmed to "Hi".
    const std::string l = lower(html);
    const auto open = l.find("<title");
    if (open == std::string::npos) return {};
    const auto start = l.find('>', open);
    if (start == std::string::npos) return {};
    const auto end = l.find("</title", start);
    if (end == std::string::npos) return {};
    std::string t = html.substr(start + 1, end - start - 1);
    const auto b = t.find_first_not_of(" \t\r\n");
    const auto e = t.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
}

bool isWebAddress(const std::string &url) {
    const std::string l = lower(url.substr(0, 8));
    return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

// Longer addresses are no link a person tapped.
constexpr size_t kMaxLinkBytes = 8192;

std::string readHead(const std::string &path, size_t limit) {
    std::string out;
    // O_NONBLOCK keeps the open from hanging when the path names a pipe with no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return out;
    out.resize(limit);
    ssize_t n = ::read(fd, out.data(), limit);
    ::close(fd);
    // A failed read gives an empty string, and a short one gives just the bytes that arrived.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

} // namespace

WebView::~WebView() { unregister(); }

// Takes the registry mutex itself, so callers must run it before they lock. Once the entry is
// gone, the old id and key open nothing.
void WebView::unregister() {
    if (docId_.empty()) return;
    auto &r = documentRegistry();
    std::lock_guard lock(r.mutex);
    r.documents.erase(docId_);
    docId_.clear();
    docKey_.clear();
}

bool WebView::ask(const std::string &url) {
    auto d = delegate.lock();
    // Without a live delegate every load is allowed.
    return !d || d->webView_shouldStartLoadWithURL(*this, url);
}

bool WebView::loadHTMLString(const std::string &html, const std::string &baseFolder) {
    // Asking comes before unregister(), so a refusal leaves the shown document as it was.
    if (!ask("about:blank")) return false;
    unregister();
    auto &r = documentRegistry();
    {
        std::lock_guard lock(r.mutex);
        docId_ = newId(r);
        docKey_ = randomHex(16);
        r.documents[docId_] = {docKey_, baseFolder, html};
    }
    docName_ = "index.html";
    docFolder_ = baseFolder;
    outside_.clear();
    url_ = "about:blank";
    title_ = titleOf(html);
    begin();
    return true;
}

bool WebView::loadFile(const std::string &path) {
    if (!ask("file://" + path)) return false;
    showFile(path);
    return true;
}

bool WebView::loadURL(const std::string &url) {
    if (!isWebAddress(url)) return false;
    if (!ask(url)) return false;
    showURL(url);
    return true;
}

void WebView::showFile(const std::string &path) {
    unregister();
    auto &r = documentRegistry();
    docFolder_ = folderOf(path);
    {
        std::lock_guard lock(r.mutex);
        docId_ = newId(r);
        docKey_ = randomHex(16);
        r.documents[docId_] = {docKey_, docFolder_, {}};
    }
    docName_ = nameOf(path);
    outside_.clear();
    url_ = "file://" + path;
    // Without a dot, substr starts at the end of the name and ext is empty. "Notes.HTML" gives
    // ".html".
    const std::string ext = lower(docName_.substr(docName_.rfind('.') == std::string::npos ? docName_.size() : docName_.rfind('.')));
    // A title counts only if its closing tag lies within the first 65536 bytes.
    title_ = (ext == ".html" || ext == ".htm") ? titleOf(readHead(path, 65536)) : std::string();
    begin();
}

void WebView::showURL(const std::string &url) {
    unregister();
    docFolder_.clear();
    // A set outside_ makes source() return this address instead of a "/doc/" path, so loading a
    // file or string must clear it.
    outside_ = url;
    url_ = url;
    title_.clear();
    begin();
}

void WebView::begin() {
    loading_ = true;
    ++shown_;
    // The task carries its load's number. If loads 1 and 2 start before the main loop runs,
    // finish(1) sees load_ at 2 and does nothing, and only load 2 is reported. The weak pointer
    // lets the view go away in the meantime.
    const uint64_t load = ++load_;
    touch();
    RunLoop::main().post(std::weak_ptr<View>(weak_from_this()), [load](View &v) { static_cast<WebView &>(v).finish(load); });
}

bool WebView::followLink(const std::string &address) {
    if (address.empty() || address.size() > kMaxLinkBytes) return false;
    std::string url = address, file;
    const std::string docs = "/doc/";
    if (address.rfind(docs, 0) == 0) {
        // Into the shown document's folder; the page knows it only by id.
        const std::string mine = docs + docId_ + "/" + docKey_ + "/";
        // The id and key must be those of the current load, so a late tap from a page already
        // replaced is turned down.
        if (docId_.empty() || address.rfind(mine, 0) != 0) return false;
        std::string_view rest = std::string_view(address).substr(mine.size());
        // The query and fragment are cut off before decoding, so an escaped "?" or "#" stays part
        // of the file name.
        rest = rest.substr(0, rest.find_first_of("?#"));
        auto rel = platform::net::percentDecodeStrict(rest);
        if (!rel || rel->empty() || rel->find('\0') != std::string::npos) return false;
        std::string path, html;
        // Success with an empty path means the string document itself, which leaves file empty.
        if (lookupServedDocument(docId_, docKey_, *rel, path, html) == 0 && !path.empty()) file = path;
        // A link that names no file inside the folder is still the person's
        // tap for the delegate to hear of; it is never loaded.
        url = file.empty() ? (docFolder_.empty() ? *rel : "file://" + docFolder_ + "/" + *rel) : "file://" + file;
    }
    // True means the tap was taken, even when the delegate refuses the load.
    if (!ask(url)) return true;
    if (!file.empty()) showFile(file);
    else if (isWebAddress(url)) showURL(url);
    // Any other scheme (mail, the app's own) is the delegate's alone.
    return true;
}

void WebView::finish(uint64_t load) {
    if (load != load_ || !loading_) return;
    // Cleared before the delegate is told, so it sees isLoading() as false and may start another
    // load from the callback without having it undone here.
    loading_ = false;
    touch();
    if (auto d = delegate.lock()) d->webViewDidFinishLoad(*this);
}

bool WebView::handleAction(const Action &a) {
    auto d = delegate.lock();
    switch (a.kind) {
    case ActionKind::Link: return followLink(a.text);
    case ActionKind::Navigated:
        if (source().empty()) return false;
        if (d && !d->webView_shouldKeepUnseenNavigation(*this)) {
            // The source is unchanged, so the raised count is what tells the page to load it
            // again.
            ++shown_;
            touch();
        }
        return true;
    case ActionKind::Tap:
        if (d) d->webView_tapped(*this);
        return true;
    case ActionKind::Pinch:
        if (d) d->webView_zoomingEnded(*this);
        return true;
    default:
        return View::handleAction(a);
    }
}

std::string WebView::source() const {
    if (!outside_.empty()) return outside_;
    if (docId_.empty()) return {};
    // The key is a path segment, not a query: the document's relative
    // references (a picture, a linked page beside it) then resolve under it.
    return "/doc/" + docId_ + "/" + docKey_ + "/" + platform::net::percentEncode(docName_, platform::net::kUnreserved);
}

void WebView::describe(nlohmann::json &out, uint64_t) const {
    out["src"] = source();
    out["shown"] = shown_;
    out["fit"] = scalesPageToFit.get();
    out["title"] = title_;
}

// Checks id and key under the lock, then resolves rel against the folder. On success either html
// or path is set, and on an error both are empty.
int lookupServedDocument(const std::string &id, const std::string &key, const std::string &rel, std::string &path,
                         std::string &html) {
    path.clear();
    html.clear();
    std::string folder;
    {
        auto &r = documentRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.documents.find(id);
        // Keys are compared in full, in time that does not depend on where they differ.
        if (it == r.documents.end() || it->second.key.size() != key.size()) return ENOENT;
        unsigned diff = 0;
        for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(key[i] ^ it->second.key[i]);
        if (diff) return ENOENT;
        // A string document answers for itself here; its other relative references go on to files
        // in its base folder.
        if (!it->second.html.empty() && (rel == "index.html" || rel.empty())) {
            html = it->second.html;
            return 0;
        }
        // Copied so that the file system calls below run without holding the mutex.
        folder = it->second.folder;
    }
    if (folder.empty() || rel.empty() || rel.find('\0') != std::string::npos) return ENOENT;
    // Whatever the path says, the file it reaches must lie inside the folder.
    char base[PATH_MAX], real[PATH_MAX];
    if (!::realpath(folder.c_str(), base)) return ENOENT;
    const std::string wanted = std::string(base) + "/" + rel;
    // realpath resolves ".." and symbolic links, so the check below sees where the file really is;
    // it also fails for a file that does not exist.
    if (!::realpath(wanted.c_str(), real)) return ENOENT;
    const std::string b = base, f = real;
    // The separator check stops a sibling with the same prefix: with base "/a/b", "/a/bc/x"
    // matches the first four bytes, but the next is 'c', so it gets EACCES. A base of "/" already
    // ends in the separator and skips that check.
    if (f.size() <= b.size() || f.compare(0, b.size(), b) != 0 || (b != "/" && f[b.size()] != '/')) return EACCES;
    path = f;
    return 0;
}

ServedPicture::~ServedPicture() { set({}); }

void ServedPicture::set(std::string png) {
    auto &r = documentRegistry();
    std::lock_guard lock(r.mutex);
    // The old picture goes first, so an object holds at most one entry and empty bytes just
    // withdraw it.
    if (!id_.empty()) r.pictures.erase(id_);
    id_.clear();
    if (!png.empty()) {
        // A new id each time: the page never shows a cached older picture.
        id_ = newId(r);
        r.pictures[id_] = std::move(png);
    }
}

PictureView::~PictureView() = default;

void PictureView::setPictureData(std::string png) {
    picture_.set(std::move(png));
    touch();
}

void PictureView::describe(nlohmann::json &out, uint64_t since) const {
    ImageView::describe(out, since);
    if (hasPicture()) out["picture"] = picture_.url();
}

bool lookupServedPicture(const std::string &id, std::string &png) {
    auto &r = documentRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.pictures.find(id);
    if (it == r.pictures.end()) return false;
    // Copied under the lock, because set() may erase the entry as soon as it is released.
    png = it->second;
    return true;
}

} // namespace platform::ui
