/*
 * Sends an item of the file list by mail, to a peer, as a tweet or by a bump. The send button puts
 * up a sheet whose chosen row comes back through a ListSending, which calls the function for it;
 * the mail functions build a composer first and then give it a fresh ListSending as delegate. Mail
 * and bump also place a symbolic link to the item in the Share folder, and the web addresses are
 * put together from host, node name and item name. The peer and bump transports and the connection
 * status are reached through sendingHooks(), where an unset hook has to be allowed for.
 */
#include "Classes/ClientFile/FileListSending.h"

#include "Classes/AccountService.h"
#include "Classes/ActivityAlerts.h"
#include "Classes/ClientFile/FileListViewController.h"
#include "Classes/Endpoints.h"
#include "Classes/InterfaceAddresses.h"
#include "Classes/ScreenOpener.h"
#include "Classes/ScreenParts.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/SettingsKeys.h"
#include "Classes/TemplateText.h"
#include "platform/ui/Alert.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {

using platform::social::MailComposeResult;
using platform::social::MailComposeViewController;
using namespace platform::ui;

SendingHooks &sendingHooks() {
    // Never destroyed: the objects that fill these in empty them again as
    // they end, which may be after exit has destroyed ordinary statics.
    static SendingHooks *const hooks = new SendingHooks;
    return *hooks;
}

namespace {

// Trailing slashes are dropped first, so "/a/b/" gives "b". The root comes out empty, which
// makeShareLink refuses.
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".". Unlike lastComponent this keeps a
// trailing slash in play: "/a/b/" gives "/a/b".
std::string parentOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows links, so a link to a folder counts as a folder; an item that cannot be examined does
// not.
bool isFolder(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string nodeName() { return relayAccount().lmHost; }
std::string senderName() { return Settings::shared().stringForKey(yourname_preferenceKey).value_or(""); }
std::string productionWebHost() { return Endpoints::shared().value(false, "web"); }
std::string currentWebHost() { return Endpoints::shared().current("web"); }

std::string productionRedirectHost() { return Endpoints::shared().value(false, "redirect"); }

void showError() { showOKAlert(localized("Error"), localized("requestFailed")); }

// What the file list's send menu and composer report to: one at a time.
class ListSending : public ActionSheetDelegate, public platform::social::MailComposeDelegate {
public:
    ListSending(std::weak_ptr<ViewController> list, std::string path) : list_(std::move(list)), path_(std::move(path)) {}

    void actionSheet_clickedButtonAtIndex(ActionSheet &sheet, int index) override {
        auto list = list_.lock();
        // A choice made after the list has gone is dropped, even the Bluetooth one, which needs no
        // screen.
        if (sheet.tag != kSendMenuSheetTag || !list) return;
        // The numbers are the positions of the titles in pushSendButton, so the two must change
        // together. An index outside them does nothing.
        switch (index) {
        case 0: pushEmailButton(*list, path_); break;
        case 1: pushEmailURLButton(*list, path_); break;
        case 2: sendBluetoothFile(path_); break;
        case 3: tweetFile(*list, path_, true); break;
        default: break;
        }
    }

    void mailComposeController_didFinishWithResult(MailComposeViewController &, MailComposeResult result,
                                                   const std::string &) override {
        if (result == MailComposeResult::Sent) showOKAlert(localized("Success"), localized("SentMail"));
        else if (result == MailComposeResult::Failed) showOKAlert(localized("Error"), localized("requestFailed"));
        // The composer is taken down whatever the result was. Only a real file list has an editing
        // mode to leave, hence the cast from the general screen type.
        if (auto list = list_.lock()) {
            list->dismissModalViewController(true);
            if (auto *files = dynamic_cast<FileListViewController *>(list.get())) files->setEditing(false, true);
        }
    }

private:
    std::weak_ptr<ViewController> list_;
    std::string path_;
};

// The owning reference to the delegate in use. The action sheet gets only a weak pointer, so
// without this the ListSending would end as soon as pushSendButton returned.
std::shared_ptr<ListSending> &currentListSending() {
    static std::shared_ptr<ListSending> current;
    return current;
}

// Replaces the previous ListSending. The path may be a reference into that old object: it is
// copied into the new one before the old one is let go, and callers should not read it after this
// call.
std::shared_ptr<ListSending> listSending(ViewController &list, const std::string &path) {
    currentListSending() = std::make_shared<ListSending>(list.weak_from_this(), path);
    return currentListSending();
}

void presentMail(ViewController &list, const std::string &path,
                 const std::shared_ptr<MailComposeViewController> &composer) {
    // No composer means the maker turned the item down, with an alert of its own if one was due.
    if (!composer) return;
    composer->mailComposeDelegate = listSending(list, path);
    list.presentModalViewController(composer, true);
}

void setTwitterText(View &root, const std::string &text) {
    if (auto v = viewForKey<TextView>(root, "twitterText")) v->setText(text);
    else if (auto f = viewForKey<TextField>(root, "twitterText")) f->text = text;
}

} // namespace

// Returns 0 or an errno value. The link takes the item's own last component as its name, so two
// items of the same name from different folders share one link and the later one wins.
int makeShareLink(const std::string &item, ShareTarget target, std::string *linkPath) {
    const std::string name = lastComponent(item);
    // These cannot name an entry of Share: ".." would mean the folder above it, and an empty name
    // Share itself.
    if (name.empty() || name == "." || name == ".." || name == "/") return EINVAL;
    const std::string share = getSharePath();
    // Filled in before the link is made, so the caller may use it only when the result is 0.
    if (linkPath) *linkPath = share + "/" + name;
    // An item in Share is its own link.
    if (parentOf(item) == share) return 0;

    std::string destination = item;
    // One step of the link is resolved, not a whole chain. With ShareTarget::Item the new link
    // points at the item itself, even if that is a link.
    if (target == ShareTarget::ResolvedItem && isLink(item)) {
        char buf[4096];
        const ssize_t n = ::readlink(item.c_str(), buf, sizeof buf);
        // readlink cuts a long target without saying so; a result that fills the buffer may be
        // incomplete and is not used.
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return errno ? errno : ENAMETOOLONG;
        destination.assign(buf, static_cast<size_t>(n));
        if (destination.empty()) return EINVAL;
        // A relative target counts from the folder of the link that holds it and would mean
        // something else inside Share. For "/d/l" pointing to "../e/f" the destination becomes
        // "/d/../e/f".
        if (destination[0] != '/') destination = parentOf(item) + "/" + destination;
    }

    return placeShareLink(name, destination);
}

// Makes or replaces the link called name in Share and returns 0 or an errno value. The destination
// is not looked at, so a link to something missing can be made too.
int placeShareLink(const std::string &name, const std::string &destination) {
    const std::string share = getSharePath();
    const std::string link = share + "/" + name;
    // Makes one level only, so the folder above Share must exist. If a plain file has the name
    // Share, this passes and the lstat below fails with ENOTDIR.
    if (::mkdir(share.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    // lstat sees the link rather than its target, so a dangling link is found and replaced as
    // well.
    if (::lstat(link.c_str(), &st) == 0) {
        // Someone's real file or folder of that name is never replaced.
        if (!S_ISLNK(st.st_mode)) return EEXIST;
        // A link that has vanished since the lstat is as good as removed.
        if (::unlink(link.c_str()) != 0 && errno != ENOENT) return errno;
    } else if (errno != ENOENT) {
        return errno;
    }
    if (::symlink(destination.c_str(), link.c_str()) != 0) return errno;
    return 0;
}

// Fills "%@" with the arguments in turn and "%2$@" with the second one; "%%" gives a percent sign.
// With the arguments "A" and "B", "%2$@ and %@" becomes "B and A", since a numbered place does not
// move the running count. A place without an argument gives nothing, and any other percent sign is
// copied as it stands.
std::string formatWithObjects(const std::string &format, const std::vector<std::string> &args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
        } else if (format[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (format[i + 1] == '@') {
            if (next < args.size()) out += args[next];
            ++next;
            ++i;
        } else if (i + 3 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9' && format[i + 2] == '$' &&
                   format[i + 3] == '@') {
            // A single digit from 1 to 9 is understood, "1" being index 0. Skipping three
            // characters here and one in the loop passes the four of "%1$@".
            const size_t n = static_cast<size_t>(format[i + 1] - '1');
            if (n < args.size()) out += args[n];
            i += 3;
        } else {
            out += format[i];
        }
    }
    return out;
}

ShareLinks shareLinks(const std::string &name, const std::string &linkHost, const std::string &redirectHost) {
    // The relay web host serves every node's Share folder on its share port
    // to anyone; the page port would ask the recipient for the owner's
    // password.
    const std::string path = ":" + std::to_string(kSharePort) + "/" + percentEncodeSegment(nodeName()) +
                             "/public_html/Share/" + percentEncodeSegment(name);
    ShareLinks links;
    links.hostLink = "http://" + linkHost + path;
    links.productionLink = "http://" + productionWebHost() + path;
    // An empty redirectURL tells mailBodyText and relayMailText that there is no redirect page.
    if (redirectHost.empty()) return links;
    const std::string base = redirectHost.find("://") == std::string::npos ? "http://" + redirectHost : redirectHost;
    links.redirectURL = base + "/ubiquitous/tarnwick/rd.php?f=" + percentEncodeSegment(name) + "&n=" +
                        percentEncodeSegment(nodeName()) + "&ip=" + percentEncodeSegment(linkHost);
    return links;
}

std::string mailBodyText(const ShareLinks &links) {
    // Each link once: without a redirect page, or with the link host being
    // the production host, fewer distinct links are left.
    std::vector<std::string> distinct;
    // The order decides which place of the text each link fills: the redirect page, then the
    // production host, then the link host.
    for (const std::string *link : {&links.redirectURL, &links.productionLink, &links.hostLink})
        if (!link->empty() && std::find(distinct.begin(), distinct.end(), *link) == distinct.end())
            distinct.push_back(*link);
    static const char *const kFormats[] = {"MailBodyMessageOneLink", "MailBodyMessageTwoLinks", "MailBodyMessage"};
    if (distinct.empty()) return {};
    // The sender goes in as the first argument, so one to three links make a size of two to four,
    // and subtracting 2 gives the format's index 0 to 2.
    distinct.insert(distinct.begin(), senderName());
    return formatWithObjects(localized(kFormats[distinct.size() - 2]), distinct);
}

// Only the last component of urlPath counts, as shareLinks puts the Share folder in front itself.
std::string createBodyText(const std::string &urlPath) {
    return mailBodyText(shareLinks(lastComponent(urlPath), currentWebHost(), productionRedirectHost()));
}

// The host link is added behind the formatted text instead of through a place in it, so both texts
// have to end where a link can follow.
std::string relayMailText(const std::string &item, const std::string &linkHost) {
    const ShareLinks links = shareLinks(lastComponent(item), linkHost, productionRedirectHost());
    if (links.redirectURL.empty())
        return formatWithObjects(localized("RelayMailBodyMessageDirect"), {senderName()}) + links.hostLink;
    return formatWithObjects(localized("RelayMailBodyMessage"), {senderName(), links.redirectURL}) + links.hostLink;
}

// Chooses the host by the reported connection status: 1 gives the current web host, 2 the device's
// own address, anything else an empty string. An unset status hook counts as 0.
std::string relayMailLinkHost() {
    const auto &status = sendingHooks().internetConnectionStatus;
    switch (status ? status() : 0) {
    case 1: return currentWebHost();
    case 2: {
        // The addresses are gathered anew before they are asked for.
        InitAddresses();
        std::string address = GetIPAddresses().value_or("");
        if (address.size() > 63) address.resize(63);
        return address;
    }
    default: return "";
    }
}

// The text is the item's web address and nothing more. An item outside public_html has none, which
// tweetFile reports to the user.
std::optional<std::string> tweetText(const std::string &item) {
    const std::string base = getPublicHtmlPath() + "/";
    // Whole components: public_html2 is not below public_html.
    if (item.size() <= base.size() || item.compare(0, base.size(), base) != 0) return std::nullopt;
    return "http://" + currentWebHost() + "/" + percentEncodeSegment(nodeName()) + "/" +
           percentEncodePath(item.substr(base.size()));
}

// No slash is put between the node name and the path; it has to come with the result of
// changeToHttpURL.
std::string bumpURL(const std::string &item) {
    return "http://" + productionWebHost() + ":" + std::to_string(kSharePort) + "/" +
           percentEncodeSegment(nodeName()) + percentEncodePath(changeToHttpURL(item));
}

std::string mimeTypeForPath(const std::string &path) {
    static const std::pair<const char *, const char *> kTypes[] = {
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"png", "image/png"},
        {"gif", "image/gif"},        {"txt", "text/plain"},       {"html", "text/html"},
        {"htm", "text/html"},        {"pdf", "application/pdf"},  {"zip", "application/zip"},
        {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},        {"wav", "audio/wav"},
        {"aif", "audio/aiff"},       {"aiff", "audio/aiff"},      {"mov", "video/quicktime"},
        {"mp4", "video/mp4"},        {"m4v", "video/x-m4v"},      {"doc", "application/msword"},
        {"xls", "application/vnd.ms-excel"}, {"ppt", "application/vnd.ms-powerpoint"},
    };
    // Only the last component is searched, so the dot in "/a.b/c" is not taken for an extension.
    // In "x.tar.zip" the last dot counts, giving "zip".
    const std::string name = lastComponent(path);
    const auto dot = name.rfind('.');
    // A name such as ".txt" is all name and no extension.
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string ext = name.substr(dot + 1);
    // Lowers ASCII letters only, independent of the locale, so "JPG" is found as "jpg".
    for (auto &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto &[e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

// A rough test: exactly one "@" with something on both sides, and no space, control character or
// comma. "a@b" passes, "a@" and "a@b@c" do not.
bool isMailAddress(std::string_view a) {
    const size_t at = a.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= a.size() || a.find('@', at + 1) != std::string_view::npos)
        return false;
    // Unsigned, because the bytes of UTF-8 letters would be negative in a signed char and fail the
    // test for control characters.
    for (unsigned char c : a)
        if (c <= 0x20 || c == 0x7f || c == ',') return false;
    return true;
}

// All or nothing: one bad part refuses the whole list. "a@b,c@d" gives two addresses, while "a@b,"
// fails on its empty last part, "a@b, c@d" on the space, and an empty string on its single empty
// part.
std::optional<std::vector<std::string>> parseRecipients(const std::string &to) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = to.find(',', start);
        std::string part = to.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!isMailAddress(part)) return std::nullopt;
        out.push_back(std::move(part));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Null means no mail is to be shown: silently for a folder, after an alert when the link cannot be
// placed.
std::shared_ptr<MailComposeViewController> makeLinkMail(const std::string &item) {
    if (isFolder(item)) return nullptr;
    std::string link;
    if (makeShareLink(item, ShareTarget::ResolvedItem, &link) != 0) {
        showError();
        return nullptr;
    }
    auto composer = MailComposeViewController::create();
    composer->setSubject(kMailSubject);
    composer->setMessageBody(createBodyText(changeToHttpURL(link)), false);
    return composer;
}

std::shared_ptr<MailComposeViewController> makeAttachmentMail(const std::string &item) {
    if (isFolder(item)) return nullptr;
    // Opened only to learn whether the file can be read. This comes before the link is made, so an
    // unreadable item leaves nothing new in Share.
    const int fd = ::open(item.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        showError();
        return nullptr;
    }
    ::close(fd);
    std::string link;
    // The message carries no link, yet the item is placed in Share here too, and a failure to do
    // so ends the mail.
    if (makeShareLink(item, ShareTarget::ResolvedItem, &link) != 0) {
        showError();
        return nullptr;
    }
    auto composer = MailComposeViewController::create();
    composer->setSubject(kMailSubject);
    composer->setMessageBody("", false);
    // Read while the message is written, a piece at a time.
    composer->addAttachmentFile(item, mimeTypeForPath(item), lastComponent(item));
    return composer;
}

void pushSendButton(ViewController &list, const std::string &path, View *bar, int index) {
    auto sending = listSending(list, path);
    // The order of the titles sets the index that ListSending switches on.
    auto sheet = make<ActionSheet>("", std::weak_ptr<ActionSheetDelegate>(sending), "", "",
                                   std::vector<std::string>{localized("SendAttachMail"), localized("SendTarnwick"),
                                                            localized("SendBluetoothFile"), localized("SendTwitter")});
    sheet->tag = kSendMenuSheetTag;
    if (bar) sheet->showFromBarItem(*bar, index);
    else sheet->show();
}

void pushEmailButton(ViewController &list, const std::string &path) { presentMail(list, path, makeAttachmentMail(path)); }

void pushEmailURLButton(ViewController &list, const std::string &path) { presentMail(list, path, makeLinkMail(path)); }

// A link is resolved one step, as in makeShareLink, but a failure is no error here: the path is
// then sent as given.
void sendBluetoothFile(const std::string &path) {
    std::string target = path;
    if (isLink(path)) {
        char buf[4096];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        // More than zero bytes are required because the first character is looked at next.
        if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
            target.assign(buf, static_cast<size_t>(n));
            if (target[0] != '/') target = parentOf(path) + "/" + target;
        }
    }
    const auto &send = sendingHooks().sendToPeer;
    if (send) send(target);
    else showOKAlert(localized("ErrorPairingiPhone"), "");
}

void tweetFile(ViewController &from, const std::string &path, bool tablet) {
    // Worked out before any screen is opened, so an item that cannot be tweeted leaves the user
    // where he was.
    const auto text = tweetText(path);
    if (!text) {
        showOKAlert("Error", localized("This file is not in public_html"));
        return;
    }
    // The compose screen comes with the posting screens; without it a tap
    // does nothing.
    auto screen = openScreen(tablet ? "SendTwitterViewController-iPad" : "SendTwitterViewController");
    // A tablet falls back to the phone's screen when it has none of its own.
    if (!screen && tablet) screen = openScreen("SendTwitterViewController");
    auto *nav = from.navigationController();
    if (!screen || !nav) return;
    nav->pushViewController(screen, true);
    if (auto view = screen->view()) {
        // The text goes into the view found under "twitterText", whether that is a TextView or a
        // TextField; a screen without one stays empty.
        setTwitterText(*view, *text);
    }
}

// Without the hook there is no session.
bool hasBumpSession() {
    const auto &has = sendingHooks().hasBumpSession;
    return has && has();
}

void sendBumpFile(const std::string &path) {
    const auto &bump = sendingHooks().sendBump;
    // Tested first, so that no link is left in Share when there is nothing to send with.
    if (!bump) return;
    // The link points at the item as it is, not at what it resolves to, unlike the links made for
    // mails.
    if (makeShareLink(path, ShareTarget::Item, nullptr) != 0) {
        showError();
        return;
    }
    bump(localized("SendByBumpingMessage"), bumpURL(path));
}

namespace {
// Built on first use, so a maker may be set during static initialization in any order.
MusicFolderHelpMaker &musicFolderHelpMaker() {
    static MusicFolderHelpMaker maker;
    return maker;
}
} // namespace

void setMusicFolderHelpMaker(MusicFolderHelpMaker maker) { musicFolderHelpMaker() = std::move(maker); }

// Null until a maker has been set, so the caller must test the result before showing it.
std::shared_ptr<ViewController> makeCautionMusicFolderScreen(const std::string &folder) {
    const auto &maker = musicFolderHelpMaker();
    return maker ? maker(folder) : nullptr;
}

} // namespace tarn
