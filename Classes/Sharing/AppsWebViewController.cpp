/*
 * Shows either a web address or a local page made from a fetched template, chosen by the loading
 * type, which viewDidLoad reads once to start the first load; type and address must therefore be
 * set before the view loads. A template goes from getHtmlFile through createHtmlFile and
 * fillAppsTemplate to a scratch file, which the web view then opens. Loads begun here raise
 * loadingOwnPage_ for the length of the call, and the delegate refuses whatever is asked while it
 * is down.
 */
#include "Classes/Sharing/AppsWebViewController.h"

#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/Sharing/TwitterSupport.h"
#include "Classes/TemplateText.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Utf8.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Application.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace tarn {

using namespace platform::ui;

namespace {

// Entries of a folder in the order the file system lists them.
std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // Errors go into ec instead of being thrown by the iterator: a folder that cannot be opened
    // gives an empty list, and a failure part-way keeps the names read so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

std::string relativeToDocuments(const std::string &path) {
    // The closing slash makes the prefix match whole folder names. With documents at /a/Documents,
    // /a/Documents/music/x.mp3 becomes music/x.mp3, while /a/Documents2/x.mp3 is returned
    // unchanged.
    const std::string docs = documentsPath() + "/";
    return path.rfind(docs, 0) == 0 ? path.substr(docs.size()) : path;
}

} // namespace

std::string fillAppsTemplate(const std::string &text) {
    std::string photo;
    const std::string photos = getPublicHtmlPath() + "/photos";
    // The photo is the first entry listed, with no sorting; an empty or unreadable folder leaves
    // the placeholder's value empty.
    if (auto names = entries(photos); !names.empty())
        photo = escapeMarkup(percentEncodePath(relativeToDocuments(photos + "/" + names.front())));

    std::string music;
    const std::string musicDir = getMusicDirPath();
    for (const auto &name : entries(musicDir)) {
        if (name.empty() || name[0] == '.') continue;
        // The link is percent-encoded as a path first and escaped as markup after, because it ends
        // up inside an attribute. The visible name is text, not an address, so it gets the markup
        // escape alone.
        const std::string href = percentEncodePath(relativeToDocuments(musicDir + "/" + name));
        music += "<li><a href=\"" + escapeMarkup(href) + "\">" + escapeMarkup(name) + "</a><br>";
    }

    // No position yet: a fixed place, as single-precision values print.
    float latitude = static_cast<float>(Settings::shared().floatForKey(latitude_valueKey));
    float longitude = static_cast<float>(Settings::shared().floatForKey(longitude_valueKey));
    // Each coordinate is tested by itself, so a stored 0 in one is replaced even when the other is
    // set. The float type shows in the output: 139.70016f is held as about 139.7001648 and prints
    // as 139.700165.
    if (latitude == 0) latitude = 35.664696f;
    if (longitude == 0) longitude = 139.70016f;
    // 48 bytes hold the longest finite float in this format: a sign, 39 digits, the point, six
    // decimals and the terminator.
    char lat[48], lon[48];
    std::snprintf(lat, sizeof lat, "%.6f", static_cast<double>(latitude));
    std::snprintf(lon, sizeof lon, "%.6f", static_cast<double>(longitude));

    return fillTemplate(text, {{"PHOTO", photo}, {"MUSICFILE_HREFLIST", music}, {"LATITUDE", lat}, {"LONGITUDE", lon}});
}

std::shared_ptr<AppsWebViewController> AppsWebViewController::create() {
    auto c = std::make_shared<AppsWebViewController>();
    c->title = localized("WebBrower");
    c->tabImage = "btn_Add.png";
    return c;
}

void AppsWebViewController::loadView() {
    const Rect b = Application::shared().window()->bounds();
    // The three parts fill the root without overlap. For a window 568 high the root is 524, the
    // web view runs from 40 to 480 and the toolbar from 480 to 524; a change to one height has to
    // be carried into the others.
    auto root = make<View>(Rect(0, 0, b.width(), b.height() - 44));
    urlField_ = make<TextField>(Rect(4, 4, b.width() - 8, 32));
    urlField_->accessibilityKey = "urlField";
    urlField_->keyboardType = KeyboardType::URL;
    urlField_->returnKeyType = ReturnKey::Go;
    urlField_->autocorrection = false;
    root->addSubview(urlField_);
    webView_ = make<WebView>(Rect(0, 40, b.width(), b.height() - 128));
    webView_->accessibilityKey = "webView";
    root->addSubview(webView_);
    toolbar_ = make<Toolbar>(Rect(0, b.height() - 88, b.width(), 44));
    toolbar_->accessibilityKey = "toolbar";
    root->addSubview(toolbar_);
    setView(root);
}

void AppsWebViewController::viewDidLoad() {
    webView_->delegate = std::dynamic_pointer_cast<WebViewDelegate>(shared_from_this());
    // The callbacks hold the controller weakly, since it owns the field delegate and the toolbar
    // that keep them; a strong hold would form a cycle and neither side would be freed.
    std::weak_ptr<AppsWebViewController> weak = std::static_pointer_cast<AppsWebViewController>(shared_from_this());
    fieldDelegate_ = std::make_shared<TextFieldDelegate>();
    fieldDelegate_->shouldReturn = [weak](TextField &) {
        if (auto s = weak.lock()) s->goURL();
        return false;
    };
    urlField_->delegate = fieldDelegate_;
    toolbar_->setItems({std::make_shared<BarButtonItem>(localized("StopLoading"),
                                                        [weak] {
                                                            if (auto s = weak.lock()) s->pushStopButton();
                                                        }),
                        std::make_shared<BarButtonItem>(BarSystemItem::FlexibleSpace),
                        std::make_shared<BarButtonItem>(localized("FetchAgain"), [weak] {
                            if (auto s = weak.lock()) s->showFetchAgainSheet();
                        })});
    if (loadingType_ == 0) {
        getHtmlFile();
    } else if (isWebURL(urlString_)) {
        loadingOwnPage_ = true;
        webView_->loadURL(urlString_);
        loadingOwnPage_ = false;
        urlField_->text = urlString_;
    }
}

void AppsWebViewController::showFetchAgainSheet() {
    // A second tap while the sheet is up must not put another one over it.
    if (sheet_ && sheet_->isVisible()) return;
    sheet_ = make<ActionSheet>(localized("FetchAgainQuestion"),
                               std::dynamic_pointer_cast<ActionSheetDelegate>(shared_from_this()), localized("Cancel"), "",
                               std::vector<std::string>{localized("FetchAgain")});
    sheet_->tag = kFetchAgainTag;
    sheet_->show();
}

void AppsWebViewController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    // Cancel only closes the sheet.
    if (index != sheet.cancelButtonIndex()) getHtmlFile();
    // Released last, because sheet_ may be the final owner of the object that sheet refers to;
    // nothing may use sheet after this.
    sheet_.reset();
}

void AppsWebViewController::getHtmlFile() {
    if (!isWebURL(urlString_)) return;
    platform::net::HttpRequest request;
    request.url = urlString_;
    request.maxResponseBytes = kMaxTemplateBytes;
    request.followRedirects = true; // to http and https only
    std::weak_ptr<AppsWebViewController> weak = std::static_pointer_cast<AppsWebViewController>(shared_from_this());
    platform::net::HttpClient::shared().sendAsync(
        std::move(request),
        [weak](platform::net::HttpResponse r) {
            // The screen may be gone by the time the answer comes. An incomplete response or a
            // status outside 200 to 299 ends here, so an error page is never taken for a template.
            auto s = weak.lock();
            if (!s || !r.completed() || r.status < 200 || r.status > 299) return;
            // The type is read again on arrival, since it can have been changed while the request
            // was out.
            if (s->loadingType_ == 0) s->createHtmlFile(r.body);
        },
        platform::RunLoop::main());
}

void AppsWebViewController::createHtmlFile(const std::string &bytes) {
    // Bytes that are not UTF-8 are turned away before the old scratch page is touched.
    if (!platform::isValidUtf8(bytes)) return;
    const std::string page = fillAppsTemplate(bytes);
    const std::string path = getTempHtmlPath();
    ::unlink(path.c_str());
    // The path is recorded and loaded only after the write has succeeded, so the web view is never
    // sent to a page that could not be written.
    if (platform::writeFileAtomically(path, page) != 0) return;
    scratchPage_ = path;
    loadingOwnPage_ = true;
    webView_->loadFile(path);
    loadingOwnPage_ = false;
}

bool AppsWebViewController::webView_shouldStartLoadWithURL(WebView &, const std::string &) {
    if (loadingOwnPage_) return true;
    // Anything else asked of the view is a link a person followed.
    return false;
}

void AppsWebViewController::webViewDidFinishLoad(WebView &web) { title = web.title(); }

void AppsWebViewController::goURL() {
    urlField_->resignFirstResponder();
    std::string url = urlField_->text;
    if (url.find("://") == std::string::npos) url = "http://" + url;
    if (!isWebURL(url)) return;
    loadingOwnPage_ = true;
    webView_->loadURL(url);
    loadingOwnPage_ = false;
    // The field then shows the address actually loaded, added scheme included.
    urlField_->text = url;
}

} // namespace tarn
