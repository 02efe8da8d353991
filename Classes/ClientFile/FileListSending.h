#pragma once
// How a file leaves the phone from the file list and the properties screens:
// share links in public_html/Share, the mail body with its links, the
// composer mails, the relay mail, a posted link, peer and proximity sends.
// Also what the file list hands on to the music folder's help. Main thread.
//
// The sending services live above this library (the peer transfer, the
// proximity exchange, the relay mail); the app installs them into
// sendingHooks() at start. A hook not installed sends nothing.

#include "platform/social/MailComposer.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

struct RelayMailOutcome {
    bool sent = false;  // a 2xx reply came
    int status = 0;     // the reply's status, 0 when none came
    std::string error;  // why it was not sent
};
using RelayMailDone = std::function<void(const RelayMailOutcome &)>;

struct SendingHooks {
    // Sends the file to the paired peer; false when nothing was sent (the
    // hook has said why).
    std::function<bool(const std::string &path)> sendToPeer;
    // True while a proximity-exchange session is up.
    std::function<bool()> hasBumpSession;
    // Prompts with message, then sends url through the proximity exchange.
    std::function<void(const std::string &message, const std::string &url)> sendBump;
    // 1 carrier network, 2 Wi-Fi, else none.
    std::function<int()> internetConnectionStatus;
    // Sends a relay mail off the main thread; done runs on the main loop.
    std::function<void(const std::string &recipients, const std::string &body, RelayMailDone done)> relayMail;
};
SendingHooks &sendingHooks();

// The action sheet tag of the tablet's send menu.
inline constexpr int kSendMenuSheetTag = 9;
// The subject of every composer mail.
inline constexpr const char *kMailSubject = "From Tarnwick";

// Which way a share link points.
enum class ShareTarget {
    Item,         // the item path as given
    ResolvedItem, // the destination of an item that is itself a symbolic link
};
// Makes the share link of item in the Share folder and gives its path. An
// item inside Share is its own link. Only a symbolic link of the same name
// is replaced: a file or folder there gives EEXIST and nothing changes.
// 0 or an errno value.
int makeShareLink(const std::string &item, ShareTarget target, std::string *linkPath);

// Puts a symbolic link named name in the Share folder (made when missing),
// pointing at destination. Only a symbolic link of that name is replaced: a
// file or folder there gives EEXIST and stays. 0 or an errno value.
int placeShareLink(const std::string &name, const std::string &destination);

// The port on which a relay web host serves each node's Share folder to
// anyone, whatever ports the device's own server uses.
inline constexpr int kSharePort = 8888;

// The links to a file published in Share under name, on a node reached at
// linkHost, every URL part percent-encoded once: the link through linkHost,
// the link through the production relay web host (both on the share port),
// and the maker's redirect page on redirectHost (empty without one).
struct ShareLinks {
    std::string hostLink, productionLink, redirectURL;
};
ShareLinks shareLinks(const std::string &name, const std::string &linkHost, const std::string &redirectHost);
// The composer's mail body for those links: the sender's name, the redirect
// URL, the production link and the host link, each distinct link once.
std::string mailBodyText(const ShareLinks &links);

// "%@" in order, "%1$@" .. "%9$@" by position, replaced by args; "%%" is a
// percent sign. The args are inserted as they are, never read as a format.
std::string formatWithObjects(const std::string &format, const std::vector<std::string> &args);

// The mail body for the URL path of a share link: the sender's name, the
// redirect URL and the two relay links, every part percent-encoded once.
std::string createBodyText(const std::string &urlPath);
// The relay mail's text for item: the sender's name and the redirect URL
// (when there is a redirect page), then the link, with linkHost as the host.
std::string relayMailText(const std::string &item, const std::string &linkHost);
// The link host of the relay mail for the current connection.
std::string relayMailLinkHost();
// "http://<web host>/<node>/<path below public_html>", each segment
// percent-encoded; nothing for an item outside public_html.
std::optional<std::string> tweetText(const std::string &item);
// The link the proximity exchange carries for item.
std::string bumpURL(const std::string &item);
// The MIME type given to an attachment, from the name's extension.
std::string mimeTypeForPath(const std::string &path);
// An address: one "@" with text on both sides, no blanks or control
// characters, no "," (the separator).
bool isMailAddress(std::string_view address);
// The recipients of a "to" text split at ","; nothing when any part is not
// an address (an empty part included).
std::optional<std::vector<std::string>> parseRecipients(const std::string &to);

// The composer for a mail with links to item, or with item attached; nothing
// (after an "Error" alert) when the share link cannot be made or the file
// cannot be read.
std::shared_ptr<platform::social::MailComposeViewController> makeLinkMail(const std::string &item);
std::shared_ptr<platform::social::MailComposeViewController> makeAttachmentMail(const std::string &item);

// Toolbar "Send" (tablet): the send menu for path, shown from the item at
// index of bar when a bar is given.
void pushSendButton(platform::ui::ViewController &list, const std::string &path, platform::ui::View *bar = nullptr,
                    int index = -1);
// Toolbar "E-Mail" (phone): mail with the file at path attached.
void pushEmailButton(platform::ui::ViewController &list, const std::string &path);
// Send menu 1: mail with links.
void pushEmailURLButton(platform::ui::ViewController &list, const std::string &path);
// Send menu 2: to the paired peer (a link is sent as its destination).
void sendBluetoothFile(const std::string &path);
// Send menu 3 and the viewers' Tweet: the compose screen with the link, or
// an alert for an item outside public_html.
void tweetFile(platform::ui::ViewController &from, const std::string &path, bool tablet);
// True while a proximity-exchange session is up: a tapped file is sent
// through it instead of being opened.
bool hasBumpSession();
void sendBumpFile(const std::string &path);
// The help screen shown in place of a plain list when the music folder is
// opened, for that folder. The media screens stand above this library and
// hand their maker down when the screens are registered; before that there
// is none and the folder opens as a plain list.
using MusicFolderHelpMaker = std::function<std::shared_ptr<platform::ui::ViewController>(const std::string &folder)>;
void setMusicFolderHelpMaker(MusicFolderHelpMaker maker);
std::shared_ptr<platform::ui::ViewController> makeCautionMusicFolderScreen(const std::string &folder);

} // namespace tarn
