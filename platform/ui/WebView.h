#pragma once
// The web view: shows an HTML string with a base folder, a file, or an http
// or https URL. It asks its delegate before each load, reports the finished
// load (with the page title read from the document), single-finger taps and
// the end of two-finger gestures.
//
// The screen server never serves a path that a page names: a loaded file or
// string is registered under an opaque id with a fresh random key, and only
// that id and key open it, and only files inside its own folder. The page
// draws it in a sandboxed frame, whose scripts run with an origin of their
// own and never see the screen's token.
//
// Pictures made in memory (a decoded photo) are registered the same way and
// drawn by a PictureView.

#include "platform/ui/View.h"

#include <memory>
#include <string>

namespace platform::ui {

class WebView;

struct WebViewDelegate {
    virtual ~WebViewDelegate() = default;
    // Asked before each load the app starts and before each link a person
    // taps (or form sent) in the page: false stops it.
    virtual bool webView_shouldStartLoadWithURL(WebView &, const std::string &) { return true; }
    // The page went somewhere without saying where: an outside page is of
    // another origin, whose address the view cannot read, and its links and
    // scripts navigate it on their own. False puts the view's own page back.
    virtual bool webView_shouldKeepUnseenNavigation(WebView &) { return true; }
    virtual void webViewDidFinishLoad(WebView &) {}
    virtual void webView_tapped(WebView &) {}
    virtual void webView_zoomingEnded(WebView &) {}
};

class WebView : public View {
public:
    using View::View;
    ~WebView() override;
    const char *kind() const override { return "web"; }

    std::weak_ptr<WebViewDelegate> delegate;
    Tracked<bool> scalesPageToFit{this, false};

    // Each asks the delegate first; false when it said no (or, for a URL,
    // when the scheme is not http or https). The load finishes on the main
    // run loop.
    bool loadHTMLString(const std::string &html, const std::string &baseFolder);
    bool loadFile(const std::string &path);
    bool loadURL(const std::string &url);

    // "file://<path>", the URL, or "about:blank" for a string.
    const std::string &url() const { return url_; }
    const std::string &title() const { return title_; }
    bool isLoading() const { return loading_; }

    // A tap (one finger) and a pinch (two fingers ending) go to the delegate.
    // A link tapped in the page is asked of the delegate like a load the app
    // starts, and followed only when it agrees: an http or https address, or
    // a file inside the shown document's folder. An unseen navigation goes to
    // webView_shouldKeepUnseenNavigation.
    bool handleAction(const Action &action) override;
    // address: as the page resolved it; a link into the shown document's
    // folder comes as "/doc/<id>/<key>/<path>". False for a link of a page that is
    // no longer shown.
    bool followLink(const std::string &address);
    void describe(nlohmann::json &out, uint64_t since) const override;

    // Where the page loads the document from: "/doc/<id>/<key>/<name>", so
    // that the document's relative references stay under its id and key;
    // or the outside URL; empty before a load.
    std::string source() const;

private:
    bool ask(const std::string &url);
    void showFile(const std::string &path);
    void showURL(const std::string &url);
    void begin();
    void unregister();
    void finish(uint64_t load);
    std::string url_, title_, docId_, docKey_, docName_, docFolder_, outside_;
    bool loading_ = false;
    uint64_t load_ = 0;
    // Bumped when the page must show the source afresh, even an unchanged one.
    uint64_t shown_ = 0;
};

// PNG bytes the page may fetch under an id of their own while this lives;
// the id names nothing about where the picture came from.
class ServedPicture {
public:
    ServedPicture() = default;
    ~ServedPicture();
    ServedPicture(const ServedPicture &) = delete;
    ServedPicture &operator=(const ServedPicture &) = delete;
    // Empty bytes withdraw the picture.
    void set(std::string png);
    // The page's address of the picture, empty when there is none.
    std::string url() const { return id_.empty() ? std::string() : "/pic/" + id_; }

private:
    std::string id_;
};

// A picture held in memory, drawn in place of a resource picture.
class PictureView : public ImageView {
public:
    using ImageView::ImageView;
    ~PictureView() override;
    // PNG bytes; empty clears the picture.
    void setPictureData(std::string png);
    bool hasPicture() const { return !picture_.url().empty(); }
    void describe(nlohmann::json &out, uint64_t since) const override;

private:
    ServedPicture picture_;
};

// For the screen server (any thread).
// The file that a document request names: rel is the path below the
// document's folder as the page asked for it. ENOENT for an unknown id or a
// wrong key, EACCES for a path that leaves the folder; an HTML string comes
// back in html with path empty.
int lookupServedDocument(const std::string &id, const std::string &key, const std::string &rel, std::string &path,
                         std::string &html);
bool lookupServedPicture(const std::string &id, std::string &png);

} // namespace platform::ui
