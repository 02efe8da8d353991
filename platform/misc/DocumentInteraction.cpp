/*
 * Previews one file on a modal screen and offers a menu of what the delegate can do with it. The
 * path gives the name and type when the controller is built; presenting wraps the screen in a
 * navigation controller whose bar buttons call back through weak pointers. The menu is built from
 * the delegate's answers, and the selectors kept beside its titles turn a button index back into
 * an action. For an office file the screen also starts a worker, which converts the document and
 * posts a picture of its first page to the main run loop.
 */
#include "platform/misc/DocumentInteraction.h"

#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/misc/OfficeConverter.h"
#include "platform/misc/PdfDocument.h"
#include "platform/misc/PdfPageCost.h"
#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace platform::misc {

using namespace platform::ui;

namespace {

// The last component of a path, trailing slashes aside.
std::string lastComponent(const std::string &path) {
    // "/docs/a.txt/" gives "a.txt". The size test in the loop leaves a lone "/" as it is, and the
    // result for that is empty.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string lowercaseExtension(const std::string &path) {
    const std::string name = lastComponent(path);
    const auto dot = name.rfind('.');
    // A dot in first place starts a hidden file's name, not an extension: ".profile" gives
    // nothing, while "a.tar.GZ" gives "gz".
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    // The characters go in as unsigned char because tolower is undefined for negative values,
    // which bytes of a UTF-8 name can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// Each type's nearer kinds; walking them reaches the roots public.item and
// public.content.
const std::map<std::string, std::vector<std::string>> &typeParents() {
    // typeConformsTo walks this table recursively with no record of where it has been, so a new
    // row must never lead back to itself. A parent without a row of its own, such as public.item
    // or public.contact, ends the walk.
    static const std::map<std::string, std::vector<std::string>> parents = {
        {"public.content", {"public.item"}},
        {"public.data", {"public.item"}},
        {"public.directory", {"public.item"}},
        {"public.folder", {"public.directory"}},
        {"com.apple.package", {"public.directory"}},
        {"public.composite-content", {"public.content"}},
        {"public.text", {"public.data", "public.content"}},
        {"public.plain-text", {"public.text"}},
        {"public.utf8-plain-text", {"public.plain-text"}},
        {"public.source-code", {"public.plain-text"}},
        {"public.c-source", {"public.source-code"}},
        {"public.c-header", {"public.source-code"}},
        {"public.objective-c-source", {"public.source-code"}},
        {"com.netscape.javascript-source", {"public.source-code"}},
        {"public.css", {"public.plain-text"}},
        {"public.log", {"public.plain-text"}},
        {"public.xml", {"public.text"}},
        {"public.html", {"public.text"}},
        {"public.rtf", {"public.text"}},
        {"com.adobe.pdf", {"public.data", "public.composite-content"}},
        {"public.image", {"public.data", "public.content"}},
        {"public.jpeg", {"public.image"}},
        {"public.png", {"public.image"}},
        {"public.tiff", {"public.image"}},
        {"com.compuserve.gif", {"public.image"}},
        {"public.audiovisual-content", {"public.data", "public.content"}},
        {"public.audio", {"public.audiovisual-content"}},
        {"public.movie", {"public.audiovisual-content"}},
        {"public.mp3", {"public.audio"}},
        {"public.mpeg-4-audio", {"public.audio"}},
        {"com.microsoft.waveform-audio", {"public.audio"}},
        {"public.aiff-audio", {"public.audio"}},
        {"public.mpeg-4", {"public.movie"}},
        {"com.apple.quicktime-movie", {"public.movie"}},
        {"public.3gpp", {"public.movie"}},
        {"com.microsoft.word.doc", {"public.data", "public.composite-content"}},
        {"com.microsoft.excel.xls", {"public.data", "public.composite-content"}},
        {"com.microsoft.powerpoint.ppt", {"public.data", "public.composite-content"}},
        {"public.archive", {"public.data"}},
        {"public.zip-archive", {"public.archive"}},
        {"public.vcard", {"public.text", "public.contact"}},
        {"com.apple.iwork.pages.pages", {"com.apple.package", "public.composite-content"}},
        {"com.apple.iwork.numbers.numbers", {"com.apple.package", "public.composite-content"}},
        {"com.apple.iwork.keynote.key", {"com.apple.package", "public.composite-content"}},
    };
    return parents;
}

// Empty when the file cannot be read by stat, which leaves the size label blank. The limits are
// exclusive: 1024 bytes reads "1024 bytes", 1536 reads "1.5 KB", and exactly 1048576 still reads
// "1024.0 KB".
std::string sizeText(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return "Folder";
    char buf[64];
    const double bytes = static_cast<double>(st.st_size);
    if (bytes > 1048576.0) std::snprintf(buf, sizeof buf, "%0.1f MB", bytes / 1048576.0);
    else if (bytes > 1024.0) std::snprintf(buf, sizeof buf, "%0.1f KB", bytes / 1024.0);
    else std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(st.st_size));
    return buf;
}

// The first page of an office document, drawn from its PDF: converted and
// drawn on a worker, then handed to the view while it lives. A page that
// would decode past the cap is not drawn. Empty bytes when nothing could be
// drawn.
std::string officeFirstPage(const std::string &source, double width, double height) {
    // Owns the temporary folder that holds the PDF and deletes it when destroyed. Declared first
    // so that it goes last, after the opened document and its picture.
    std::unique_ptr<ConvertedDocument> pdf;
    if (OfficeConverter::shared().convertToPdf(source, pdf) != 0 || !pdf) return {};
    // Weighed before the page is rendered, since the rendering is the costly step the cap is there
    // to prevent.
    if (weighPdfPage(pdf->pdfPath(), {}, 1) != PdfPageCost::WithinCap) return {};
    auto opened = PdfDocument::open(pdf->pdfPath());
    if (opened.status != PdfStatus::Opened) return {};
    const auto box = opened.document->cropBox(1);
    if (!box || box->width <= 0 || box->height <= 0) return {};
    // The smaller ratio fits the whole page inside the view. A 612 by 792 page in a 320 by 416
    // view has ratios 0.523 and 0.525; 0.523 is taken and the picture is 320 by about 414. The
    // size test above keeps the divisions from meeting a zero.
    const double scale = std::min(width / box->width, height / box->height);
    auto picture = opened.document->render(1, scale);
    return picture ? picture->pngBytes().value_or(std::string()) : std::string();
}

// The preview's one screen: the document's kind, name and size, with Done
// and the action button in the bar; an office document's first page over
// them once it is drawn.
class PreviewScreen : public ViewController {
public:
    PreviewScreen(std::string path, std::string name, std::string kind, std::string size)
        : path_(std::move(path)), name_(std::move(name)), kind_(std::move(kind)), size_(std::move(size)) {}
    void viewDidLoad() override {
        // Without a converter, or for other kinds of file, the labels made by loadView are the
        // whole preview.
        if (!OfficeConverter::handles(path_) || !OfficeConverter::shared().available()) return;
        const Rect bounds = view()->bounds();
        auto page = make<PictureView>(bounds);
        page->accessibilityKey = "previewPage";
        // Added after the labels, so it lies over them, but hidden until there is a picture: a
        // failed conversion leaves the labels showing.
        page->hidden = true;
        view()->addSubview(page);
        // The conversion may outlast the screen, so the worker gets a weak pointer and copies of
        // the path and size, never the screen itself. The view is touched only in the posted
        // function, on the main run loop.
        std::weak_ptr<PictureView> weak = page;
        Workers::shared().start([weak, source = path_, w = bounds.width(), h = bounds.height()](std::stop_token) {
            std::string png = officeFirstPage(source, w, h);
            if (png.empty()) return;
            RunLoop::main().post(weak, [png = std::move(png)](PictureView &view) mutable {
                view.setPictureData(std::move(png));
                view.hidden = false;
            });
        });
    }
    void loadView() override {
        const Rect window = Application::shared().window()->bounds();
        const double width = window.width();
        auto root = make<View>(Rect(0, 0, width, window.height() - 44));
        root->backgroundColor = Color{0.93, 0.93, 0.95, 1};
        // Half the badge's width is taken from the middle to centre it: in a window 320 wide it
        // runs from 100 to 220.
        auto badge = make<Label>(Rect(width / 2 - 60, 60, 120, 150));
        badge->accessibilityKey = "previewKind";
        badge->text = kind_.empty() ? std::string("FILE") : kind_;
        badge->font = Font::boldSystem(28);
        badge->textAlignment = TextAlignment::Center;
        badge->textColor = Color{0.25, 0.35, 0.6, 1};
        badge->backgroundColor = Color::white();
        root->addSubview(badge);
        auto name = make<Label>(Rect(20, 230, width - 40, 30));
        name->accessibilityKey = "previewName";
        name->text = name_;
        name->font = Font::boldSystem(18);
        name->textAlignment = TextAlignment::Center;
        root->addSubview(name);
        auto size = make<Label>(Rect(20, 262, width - 40, 24));
        size->accessibilityKey = "previewSize";
        size->text = size_;
        size->font = Font::system(14);
        size->textColor = Color::darkGray();
        size->textAlignment = TextAlignment::Center;
        root->addSubview(size);
        setView(root);
    }

private:
    std::string path_, name_, kind_, size_;
};

} // namespace

std::string typeIdentifierForPath(const std::string &path) {
    static const std::map<std::string, std::string> byExtension = {
        {"txt", "public.plain-text"},     {"text", "public.plain-text"},
        {"log", "public.log"},            {"c", "public.c-source"},
        {"h", "public.c-header"},         {"m", "public.objective-c-source"},
        {"js", "com.netscape.javascript-source"}, {"css", "public.css"},
        {"xml", "public.xml"},            {"html", "public.html"},
        {"htm", "public.html"},           {"rtf", "public.rtf"},
        {"pdf", "com.adobe.pdf"},         {"jpg", "public.jpeg"},
        {"jpeg", "public.jpeg"},          {"png", "public.png"},
        {"gif", "com.compuserve.gif"},    {"tiff", "public.tiff"},
        {"tif", "public.tiff"},           {"mp3", "public.mp3"},
        {"m4a", "public.mpeg-4-audio"},   {"wav", "com.microsoft.waveform-audio"},
        {"aif", "public.aiff-audio"},     {"aiff", "public.aiff-audio"},
        {"mp4", "public.mpeg-4"},         {"m4v", "public.mpeg-4"},
        {"mov", "com.apple.quicktime-movie"}, {"3gp", "public.3gpp"},
        {"doc", "com.microsoft.word.doc"}, {"xls", "com.microsoft.excel.xls"},
        {"ppt", "com.microsoft.powerpoint.ppt"}, {"zip", "public.zip-archive"},
        {"vcf", "public.vcard"},          {"pages", "com.apple.iwork.pages.pages"},
        {"numbers", "com.apple.iwork.numbers.numbers"}, {"key", "com.apple.iwork.keynote.key"},
    };
    // The extension is asked before the file system, so a folder named "report.pages" gets its
    // package type and a path that does not exist still gets a type. Only an unknown or absent
    // extension reaches stat, which tells a plain folder from other data.
    const std::string ext = lowercaseExtension(path);
    auto it = byExtension.find(ext);
    if (it != byExtension.end()) return it->second;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "public.folder";
    return "public.data";
}

// Searches depth first through the parents: "public.png" reaches "public.data" by way of
// "public.image". A type that is not in the table conforms to itself alone.
bool typeConformsTo(const std::string &type, const std::string &parent) {
    if (type == parent) return true;
    const auto &parents = typeParents();
    auto it = parents.find(type);
    if (it == parents.end()) return false;
    for (const auto &p : it->second)
        if (typeConformsTo(p, parent)) return true;
    return false;
}

std::shared_ptr<DocumentInteractionController> DocumentInteractionController::interactionControllerWithURL(
    const std::string &path) {
    // The constructor is private, so make_shared cannot call it. The object must still be owned by
    // a shared_ptr, because the menu and the bar buttons use weak_from_this() and
    // shared_from_this().
    return std::shared_ptr<DocumentInteractionController>(new DocumentInteractionController(path));
}

// Members are initialised in the order the class declares them, so name and uti read the parameter
// before path_ moves it away. Declaring path_ ahead of them would leave both reading a moved-from
// string.
DocumentInteractionController::DocumentInteractionController(std::string path)
    : name(lastComponent(path)), uti(typeIdentifierForPath(path)), path_(std::move(path)) {}

std::vector<std::pair<std::string, std::string>> DocumentInteractionController::menuActions() {
    std::vector<std::pair<std::string, std::string>> out;
    auto d = delegate.lock();
    // With no living delegate, or one that refuses, the list stays empty, and an empty list means
    // no menu is shown.
    if (d && d->documentInteractionController_canPerformAction(*this, "copy:")) out.emplace_back("Copy", "copy:");
    return out;
}

bool DocumentInteractionController::presentPreviewAnimated(bool animated) {
    auto d = delegate.lock();
    // No delegate and a delegate without a screen end alike: false is returned, and nothing is
    // recorded or presented.
    ViewController *from = d ? d->documentInteractionControllerViewControllerForPreview(*this) : nullptr;
    if (!from) return false;
    std::string ext = lowercaseExtension(path_);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto screen = std::make_shared<PreviewScreen>(path_, name, ext, sizeText(path_));
    screen->title = name;
    screen->navigationItem.title = name;
    // Whoever opens the preview must keep the controller alive while it is up: the buttons hold it
    // weakly and do nothing once it is gone.
    std::weak_ptr<DocumentInteractionController> weak = weak_from_this();
    auto done = std::make_shared<BarButtonItem>(BarSystemItem::Done);
    done->title = "Done";
    done->action = [weak] {
        if (auto self = weak.lock()) self->dismissPreviewAnimated(true);
    };
    screen->navigationItem.leftBarButtonItem = done;
    auto action = std::make_shared<BarButtonItem>(BarSystemItem::Action);
    action->title = "Open in";
    // The button owns this function, so the raw pointer is valid whenever the function runs. A
    // shared pointer here would make the button own itself and never be freed.
    action->action = [weak, item = action.get()] {
        if (auto self = weak.lock()) self->presentOpenInMenuFromBarButtonItem(item, true);
    };
    screen->navigationItem.rightBarButtonItem = action;
    auto nav = std::make_shared<NavigationController>(screen);
    // Kept weakly, so the controller does not prolong the preview's life and preview() turns null
    // once the screen is released.
    preview_ = nav;
    record_.push_back("preview");
    from->presentModalViewController(nav, animated);
    return true;
}

// Does nothing when no preview is left, so a second call is harmless. The locked pointer keeps the
// screen alive until the presenter has dismissed it.
void DocumentInteractionController::dismissPreviewAnimated(bool animated) {
    auto nav = preview_.lock();
    if (!nav) return;
    if (auto *presenter = nav->presentingViewController()) presenter->dismissModalViewController(animated);
    preview_.reset();
}

bool DocumentInteractionController::presentOpenInMenuFromBarButtonItem(const BarButtonItem *, bool) {
    // Asked before the old menu is closed, so when nothing is allowed a menu already on screen
    // stays as it is.
    const auto actions = menuActions();
    if (actions.empty()) return false;
    // The old sheet has to go before menuSelectors_ is refilled, as its button indexes would
    // otherwise be looked up in the new list.
    dismissMenuAnimated(false);
    std::vector<std::string> titles;
    menuSelectors_.clear();
    for (const auto &[title, selector] : actions) {
        // Titles and selectors grow in step, so button i of the sheet stands for
        // menuSelectors_[i]; actionSheet_clickedButtonAtIndex depends on this.
        titles.push_back(title);
        menuSelectors_.push_back(selector);
    }
    auto sheet = make<ActionSheet>("Open \u201c" + name + "\u201d in", weak_from_this(), "Cancel", "", std::move(titles));
    sheet->tag = kOpenInMenuTag;
    menu_ = sheet;
    record_.push_back("menu");
    sheet->show();
    return true;
}

void DocumentInteractionController::dismissMenuAnimated(bool) {
    if (auto sheet = menu_.lock()) sheet->dismiss();
    menu_.reset();
}

void DocumentInteractionController::actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) {
    // The tag keeps a sheet other than the open-in menu from being read as a choice here.
    // Cancelling leaves no entry in the record.
    if (sheet.tag != kOpenInMenuTag || index == sheet.cancelButtonIndex()) return;
    // The actions come first, the cancel button last.
    if (index < 0 || static_cast<size_t>(index) >= menuSelectors_.size()) return;
    // A copy, because the delegate may open the menu again while performing the action, and that
    // clears menuSelectors_.
    const std::string selector = menuSelectors_[static_cast<size_t>(index)];
    // The delegate may drop its last pointer to this controller during the calls below; record_ is
    // still written after them.
    auto keep = shared_from_this();
    auto d = delegate.lock();
    // Asked again because the answer may have changed since the menu was built. The selector is
    // recorded only when the delegate reports that it performed the action.
    if (!d || !d->documentInteractionController_canPerformAction(*this, selector)) return;
    if (d->documentInteractionController_performAction(*this, selector)) record_.push_back(selector);
}

} // namespace platform::misc
