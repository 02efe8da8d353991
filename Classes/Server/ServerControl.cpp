/*
 * Runs the web server on a thread of its own and follows its state from the main loop. A start
 * checks the account, configuration and ports, then launches the thread; the server's callbacks
 * post notifications, and the observers pass the work on to workers and the main loop, where the
 * connection flags change. The callbacks and the observers must both be registered before a start,
 * or the control does not learn that a login succeeded. A restart is a stop followed by a start
 * once the thread has ended.
 */
#include "Classes/Server/ServerControl.h"

#include "Classes/AccountHooks.h"
#include "Classes/AccountService.h"
#include "Classes/ClientFile/ZipArchive.h"
#include "Classes/DisplayPages.h"
#include "Classes/InterfaceAddresses.h"
#include "Classes/NodeName.h"
#include "Classes/BonjourPublishing.h"
#include "Classes/GeneratedPages.h"
#include "Classes/ServedPaths.h"
#include "Classes/Settings.h"
#include "Classes/Endpoints.h"
#include "platform/core/AppPaths.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/Bundle.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Workers.h"
#include "platform/fs/FileSystem.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "webserver/httpd_api.h"
#include "webserver/modules/mod_postfile.h"
#include "webserver/modules/modules.h"
#include "webserver/server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarn {

namespace fs = platform::fs;

// ---- seams ----

namespace {

// Whether a listener of the server can bind this port on the local
// network now (as the server binds it: any address, address reuse on).
bool canListenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return true; // the server reports what it meets itself
    int one = 1;
    // Without address reuse, connections of an earlier run still in TIME_WAIT could make a port
    // look taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Only EADDRINUSE counts as taken. Another failure, such as missing permission for port 80, is
    // left for the server to meet.
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 || errno != EADDRINUSE;
    close(fd);
    return free;
}

} // namespace

void setupDisplayPages(const std::string &qnIPAddress) {
    InitAddresses();
    DisplayPages::shared().setupAll(GetIPAddresses().value_or(""), qnIPAddress);
}

// The index question (tag 1): OK keeps the owner's page as a backup and
// writes the new one, Cancel is never asked again.
struct ServerControl::IndexQuestion : platform::ui::AlertViewDelegate {
    IndexPageValues values;
    void alertView_clickedButtonAtIndex(platform::ui::AlertView &, int index) override {
        answerIndexQuestion(index == 1, values);
    }
};

// The values are stored with the question, so the answer writes the page for the login that raised
// it even if qnIPAddress_ has changed by then.
void ServerControl::askIndexQuestion(const IndexPageValues &values) {
    const auto &bundle = platform::Bundle::main();
    indexQuestion_ = std::make_shared<IndexQuestion>();
    indexQuestion_->values = values;
    auto alert = std::make_shared<platform::ui::AlertView>(
        bundle.localizedString("Information"), bundle.localizedString("IndexFileBackuped"), indexQuestion_,
        bundle.localizedString("Cancel"), std::vector<std::string>{bundle.localizedString("OK")});
    alert->tag = 1;
    alert->show();
}

// ---- callbacks: server threads, post only ----

const char *ServerControl::successConnection(const char *address) {
    // A null address becomes an empty text. Only the posted copy is cut to kAccountWidth - 1
    // bytes; the server gets its own pointer back untouched.
    std::string text = address ? address : "";
    if (text.size() > RelayAccountValues::kAccountWidth - 1) text.resize(RelayAccountValues::kAccountWidth - 1);
    platform::NotificationCenter::defaultCenter().post(std::string(kSuccessConnectionNotification),
                                                       {{"address", text}});
    return address;
}

int ServerControl::successDisconnection(int result) {
    platform::NotificationCenter::defaultCenter().post(std::string(kSuccessDisconnectionNotification));
    return result;
}

const char *ServerControl::getAccessConnection(const char *uri) {
    platform::NotificationCenter::defaultCenter().post(std::string(kGetAccessConnectionNotification));
    return uri;
}

// The platform shows no network activity indicator; nothing to hide.
int ServerControl::getCloseCallback(int state) { return state; }

// The extension is compared without regard to case, but the prefix exactly: "Tarnwick_1.ZIP"
// matches and "tarnwick_1.zip" does not. The prefix is tested in the last path component, so a
// folder of that name does not count.
bool ServerControl::isProductArchiveName(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "zip" && name.compare(0, 9, "Tarnwick_") == 0;
}

void *ServerControl::closeCallback(void *upload) {
    auto &center = platform::NotificationCenter::defaultCenter();
    // The upload record begins with the file path itself. An upload that was
    // not stored leaves the old file under that path: it is not unpacked again.
    const auto *record = static_cast<const upload_ctx *>(upload);
    // The path is copied because the unpacking happens on a worker, possibly after this callback
    // has returned the record to the server.
    const std::string path = record ? std::string(record->path) : std::string();
    if (!path.empty() && record->stored && isProductArchiveName(path))
        center.post(std::string(kCloseCallbackNotification), {{std::string(kCloseCallbackFilenameKey), path}});
    // Posted for each closed upload, stored or not, so that the image status does not stay up
    // after a failed one.
    center.post(std::string(kHideImageStatusNotification));
    return upload;
}

// Announces an image by its file name alone, without the folder. The path goes back to the server
// unchanged whatever the name is, and a name without a dot posts nothing.
const char *ServerControl::createFileCallback(const char *path) {
    if (path == nullptr) return path;
    const std::string full = path;
    const size_t slash = full.rfind('/');
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return path;
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif")
        platform::NotificationCenter::defaultCenter().post(std::string(kViewImageStatusNotification),
                                                           {{std::string(kViewImageStatusFileNameKey), name}});
    return path;
}

// These are plain function pointers without a control object, which is why the callbacks speak
// through notifications. They have to be in place before createHttpd runs, or early events of that
// run go unreported.
void ServerControl::registerCallbacks() {
    httpd_set_extra_modules(webserver_modules, webserver_module_count);
    setConnecCallback(successConnection);
    setDisconnectCallback(successDisconnection);
    setAccessCallback(getAccessConnection);
    setNetCloseCallback(getCloseCallback);
    setCloseCallback(closeCallback);
    setFileCreateCallback(createFileCallback);
}

// Unpacks an archive into the folder it lies in, overwriting files there, and removes it only on
// full success. Errors are collected through the delegate, so one entry that could not be written
// is enough to keep the archive and return false. A path without a slash names no folder and is
// refused at once.
bool ServerControl::unpackProductArchive(const std::string &path, std::vector<std::string> *failures) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::vector<std::string> failed;
    ZipArchiveDelegate delegate;
    delegate.ErrorMessage = [&failed](const std::string &message) { failed.push_back(message); };
    // An archive comes from a browser or client: it writes nothing the
    // server's configuration keeps writers away from.
    const std::string documents = documentsPath();
    delegate.MayWrite = [&documents](const std::string &to) { return !isGuardedStoragePath(documents, to); };
    bool unpacked = false;
    {
        // The inner scope ends the archive object before the file is removed, and while the
        // delegate it points to still exists.
        ZipArchive zip;
        zip.setDelegate(&delegate);
        if (zip.UnzipOpenFile(path)) {
            unpacked = zip.UnzipFileTo_overWrite(path.substr(0, slash), true);
            zip.UnzipCloseFile();
        }
    }
    // The archive goes only once everything in it is in place: whatever was
    // not written is still in it.
    for (const std::string &message : failed)
        std::fprintf(stderr, "%s kept: %s\n", path.c_str(), message.c_str());
    // Also set on success, when it replaces whatever the caller's list held with an empty one.
    if (failures) *failures = failed;
    if (!unpacked || !failed.empty()) return false;
    fs::remove(path);
    return true;
}

// ---- the control ----

ServerControl &ServerControl::shared() {
    // Never destroyed: the app ends it with shutdown() before main returns,
    // while everything it uses (the server, the notification centre, the
    // main loop) is still there. A static destructor would run in whatever
    // order exit chose.
    static ServerControl *const control = new ServerControl;
    return *control;
}

struct ServerControl::WaitCancel : platform::ui::AlertViewDelegate {
    explicit WaitCancel(ServerControl &c) : control(c) {}
    void alertView_clickedButtonAtIndex(platform::ui::AlertView &alert, int) override { control.cancelWaiting(alert); }
    ServerControl &control;
};

ServerControl::ServerControl() : waitCancel_(std::make_shared<WaitCancel>(*this)) { alerts_.setOwner(waitCancel_); }

void ServerControl::cancelWaiting(platform::ui::AlertView &alert) {
    // Only the connecting alert has a button; it stops the server as Stop does.
    if (&alert != alerts_.progressAlert.get() || stopping_ || !threadRunning_) return;
    pushStopButton();
}

ServerControl::~ServerControl() { shutdown(); }

// The order matters: observers go first so that no new work is handed on, then pending main-loop
// work is cancelled, then the server is stopped and joined. The cancelled work includes
// onServerThreadEnded, so the join and the clearing of threadRunning_ happen here. Each step tests
// its own state, which lets the destructor call this again.
void ServerControl::shutdown() {
    if (observing_) {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        accountHooks() = {};
        observing_ = false;
    }
    handOffs_.cancel();
    if (serverThread_.joinable()) {
        stopHttpd(nullptr);
        serverThread_.join();
    }
    threadRunning_ = false;
}

void ServerControl::registerObservers() {
    // A second registration would handle each notification twice.
    if (observing_) return;
    observing_ = true;
    // The account screens sit below server control; they reach it here.
    accountHooks().changeToQNServerConnetion = [this] { changeToQNServerConnetion(); };
    accountHooks().createIndexHtmlFile = [this] {
        const IndexPageValues values{qnIPAddress_, Settings::shared().stringForKey(yourname_preferenceKey).value_or(""),
                                     Settings::shared().stringForKey(nodename_preferenceKey).value_or("")};
        if (createIndexHtmlFile(values) == IndexPageResult::AskToReplace) askIndexQuestion(values);
    };
    auto &center = platform::NotificationCenter::defaultCenter();
    // Each runs on the server thread that posted: it only hands work on.
    center.addObserver(this, std::string(kSuccessConnectionNotification), [this](const platform::Notification &n) {
        const std::string address = n.stringValue("address");
        // Numbers the login on the server thread, before the slower page writing. If this login
        // gets 5 and a disconnection then raises the count to 6, onConnected(5) sees the
        // difference and does nothing.
        const unsigned linkEvent = ++linkEvents_;
        // Guarded before the worker starts, so that a shutdown in the meantime drops the call
        // instead of letting it reach a control that has ended.
        auto connected = handOffs_.guard([this, address, linkEvent] {
            qnIPAddress_ = address;
            onConnected(linkEvent);
        });
        const IndexPageValues values{address, Settings::shared().stringForKey(yourname_preferenceKey).value_or(""),
                                     startedNode_};
        auto ask = handOffs_.guard([this, values] { askIndexQuestion(values); });
        // The page is written on a worker to keep file work off the server thread. The question is
        // posted ahead of the connected step, so it comes up first.
        platform::Workers::shared().start([connected, ask, values](std::stop_token) {
            if (createIndexHtmlFile(values) == IndexPageResult::AskToReplace) platform::RunLoop::main().post(ask);
            platform::RunLoop::main().post(connected);
        });
    });
    center.addObserver(this, std::string(kSuccessDisconnectionNotification), [this](const platform::Notification &) {
        // Counted here and not in the posted step, so a login still waiting on its worker is out
        // of date at once.
        ++linkEvents_;
        platform::RunLoop::main().post(handOffs_, [this] { onDisconnected(); });
    });
    center.addObserver(this, std::string(kCloseCallbackNotification), [](const platform::Notification &n) {
        const std::string path = n.stringValue(std::string(kCloseCallbackFilenameKey));
        // Captures the path and not the control, so a long unpacking does not depend on the
        // control's life.
        if (!path.empty()) platform::Workers::shared().start([path](std::stop_token) { unpackProductArchive(path); });
    });
}

// The title is the same for each message, and a detail is added in brackets, as in "... (port
// 8080)". An alert handler, when set, takes the place of the message on screen.
void ServerControl::alert(const std::string &messageKey, const std::string &detail) {
    const auto &bundle = platform::Bundle::main();
    const std::string title = bundle.localizedString("ServerStartFailed");
    std::string message = bundle.localizedString(messageKey);
    if (!detail.empty()) message += " (" + detail + ")";
    if (alertHandler_) alertHandler_(title, message);
    else alertMessageView(message, title);
}

// Gathers the values, builds the text and prepares the disk for a start, giving 0 on success and
// -1 otherwise. The checks on templates, node name, values, path length and links come before the
// first change on disk, so a start refused by them leaves the links, logs and lock database as
// they were.
int ServerControl::setParamHttpdConf() {
    const auto &bundle = platform::Bundle::main();
    std::string mainTemplate, publicTemplate;
    auto mainPath = bundle.pathForResource("twkhttpd", "conf");
    auto publicPath = bundle.pathForResource("twkhttpd-public", "conf");
    if (!mainPath || !publicPath || fs::readFile(*mainPath, mainTemplate) != 0 ||
        fs::readFile(*publicPath, publicTemplate) != 0) {
        alert("ServerTemplateMissing", "");
        return -1;
    }

    HttpdConfValues values;
    InitAddresses();
    values.localIP = GetIPAddresses().value_or("");
    values.documents = documentsPath();
    values.caches = platform::AppPaths::caches();
    if (values.documents.empty() || !fs::isFolder(values.documents)) return -1;
    values.node = relayAccount().lmHost;
    if (values.node.empty()) return -1;
    if (!isValidNodeName(values.node)) {
        alert("ServerNodeNameInvalid", values.node);
        return -1;
    }
    values.baseURL = Endpoints::shared().current("webhost");
    values.publicAccess = Settings::shared().boolForKey(use_publicaccessKey);
    values.deleteLabel = bundle.localizedString("MyStorage_DeleteFile");
    values.reloadLabel = bundle.localizedString("MyStorage_ReloadFile");
    values.uploadLabel = bundle.localizedString("MyStorage_UploadFile");
    values.confirmDelete = bundle.localizedString("MyStorage_ConfirmDeleteFile");
    values.uploading = bundle.localizedString("MyStorage_UploadingFile");
    values.flashUploader = bundle.localizedString("MyStorage_FlashUploder");
    values.ports = ports_;

    HttpdConfResult conf = buildHttpdConf(mainTemplate, publicTemplate, values);
    if (!conf.error.empty()) {
        alert("ServerConfigUnsafeValue", conf.error);
        return -1;
    }
    const std::string confPath = httpdConfPath(values.caches);
    // An equal length is refused too, leaving a byte for the terminating zero.
    if (confPath.size() >= HTTPD_PARAM_SIZE) {
        alert("ServerConfigPathTooLong", "");
        return -1;
    }

    // The node links are renewed only where a link stands: anything else
    // with the node's name is the user's (a node named "MyStorage" would
    // otherwise take the private storage with it).
    const std::string davLink = values.documents + "/davroot/" + values.node;
    const std::string webLink = values.documents + "/httpd/" + values.node;
    // Both names are tested before either link is touched, so a clash on the second does not leave
    // the first already changed.
    for (const std::string &link : {davLink, webLink}) {
        if (fs::exists(link, fs::Follow::No) && !isLink(link)) {
            alert("ServerNodeNameInUse", link);
            return -1;
        }
    }

    // Locks recorded by an earlier run do not carry over into this one.
    fs::remove(httpdLockDBPath(values.caches));
    const std::string log = httpdAccessLogPath(values.documents);
    // The older log must go first, because the move does not replace. One earlier log is kept this
    // way, and on a first start there is nothing to move.
    fs::remove(values.documents + "/httpd/MyStorage/access-old.log");
    fs::moveNoReplace(log, values.documents + "/httpd/MyStorage/access-old.log");

    // The two links have different reach. For a node "alice", davroot/alice leads to the whole
    // httpd folder, while httpd/alice leads only to public_html.
    fs::remove(davLink);
    fs::makeSymlink(values.documents + "/httpd", davLink);
    fs::remove(webLink);
    fs::makeSymlink(values.documents + "/httpd/public_html", webLink);

    // Written whole or not at all, and readable by the owner only. The server is told of the path
    // only after the write succeeded.
    if (platform::writeFileAtomically(confPath, conf.text, 0600) != 0) {
        alert("ServerConfigNotWritten", "");
        return -1;
    }
    setHttpdConf(confPath.c_str());
    return 0;
}

void ServerControl::setParamTopDir() {
    const std::string documents = documentsPath();
    if (documents.empty()) return;
    // The node's URL is an alias onto the web root, so the directory page
    // sees the web root's own path as its top folder.
    setTopDir((documents + "/httpd/").c_str());
}

// One control both starts and stops. A start goes through its checks in order and returns at the
// first that fails, before any alert is up or thread running. The configuration step comes early
// and has already renewed the links and moved the log when a later check, such as the one for
// ports, turns the start down.
void ServerControl::pushStartButton() {
    // While the server thread runs (connected, or trying to log in again)
    // the control stops it; a stop already asked for is not asked again.
    if (serverFlag_ || threadRunning_) {
        if (!stopping_) pushStopButton();
        return;
    }
    if (internetCheck_ && !internetCheck_()) return;
    const std::string broker = getQNBrokerURL();
    if (setParamHttpdConf() == -1) return;
    setParamTopDir();
    const std::string tmp = platform::AppPaths::tmp();
    if (tmp.empty()) return;
    setUploadTempDir(tmp.c_str());
    const RelayAccountValues &account = relayAccount();
    if (account.qnAccount.empty() || account.qnPassword.empty() || account.lmHost.empty()) return;
    if (const int taken = takenListenerPort(); taken != 0) {
        alert("ServerPortInUse", "port " + std::to_string(taken));
        return;
    }
    setParam(account.qnAccount.c_str(), account.qnPassword.c_str(), broker.c_str());
    setQNCAFile(Endpoints::shared().caFile().c_str());
    setUseDirect(1);

    // Shown before the thread starts, so that a quick login or failure finds the alert there to
    // dismiss.
    alerts_.createActivityView(platform::Bundle::main().localizedString("Connecting"),
                               platform::Bundle::main().localizedString("Cancel"));
    platform::NotificationCenter::defaultCenter().post(std::string(kStatusChangedLogin));
    // Set before the thread starts, because the login observer reads it on the server thread. It
    // keeps the index page on the node this run was started with, even if the setting changes
    // later.
    startedNode_ = account.lmHost;
    const std::string localIP = GetIPAddresses().value_or("");
    // Without a check installed, having a local address counts as being on the local network.
    const bool wifi = wifiCheck_ ? wifiCheck_() : !localIP.empty();
    getLoginHtmlFile({account.lmHost, localIP, wifi}, [](int) {});
    startServerThread();
    if (Settings::shared().boolForKey(use_BonjourKey)) startBonjour(account.lmHost, ports_.main, ports_.redirector);
}

// Returns the first port that is taken, or 0 when all can be bound. The public port counts only
// with public access on, since its block is left out of the configuration otherwise.
int ServerControl::takenListenerPort() const {
    std::vector<int> ports = {ports_.main, ports_.upload};
    if (Settings::shared().boolForKey(use_publicaccessKey)) ports.push_back(ports_.publicPort);
    for (int port : ports)
        if (!canListenOn(port)) return port;
    return 0;
}

void ServerControl::startServerThread() {
    // Assigning to a std::thread that is still joinable would end the process, so a finished
    // earlier run is joined first.
    if (serverThread_.joinable()) serverThread_.join();
    // The flags are set before the thread exists. Set afterwards, they could overwrite the false
    // left by a run that ended at once, and waitUntilStopped would then wait for good.
    serverRunning_ = true;
    threadRunning_ = true;
    stopping_ = false;
    auto ended = handOffs_.guard([this] { onServerThreadEnded(); });
    serverThread_ = std::thread([this, ended] {
        createHttpd(nullptr);
        {
            // Changed under the mutex so that a waiter cannot test the flag, miss the notification
            // and then go to sleep.
            std::lock_guard lock(endMutex_);
            serverRunning_ = false;
        }
        ended_.notify_all();
        // Posted after the flag is cleared, since onServerThreadEnded joins only when
        // serverRunning_ is false.
        platform::RunLoop::main().post(ended);
    });
    platform::NotificationCenter::defaultCenter().post(std::string(kServerRunningChangedNotification));
}

// Waits for createHttpd to return, not for the main-loop step after it: threadRunning_ may still
// be true and the thread unjoined when this returns. It returns at once when no run is active.
void ServerControl::waitUntilStopped() {
    std::unique_lock lock(endMutex_);
    ended_.wait(lock, [this] { return !serverRunning_; });
}

// Only asks for the stop; the flags and buttons change later, in onServerThreadEnded. With
// stopping_ set, a login already on its way is ignored and another press does not ask again. The
// new alert has no Cancel button.
void ServerControl::pushStopButton() {
    stopping_ = true;
    alerts_.createActivityView(platform::Bundle::main().localizedString("Disconnecting"));
    stopHttpd(nullptr);
}

// Works by way of a stop. As serverFlag_ is set, pushStartButton stops the server; onDisconnected
// then turns reConnectFlag_ into restartWhenEnded_, and onServerThreadEnded makes the new start.
// When not connected nothing is done, as the next start reads the account anew.
void ServerControl::changeToQNServerConnetion() {
    if (!serverFlag_) return;
    reConnectFlag_ = true;
    pushStartButton();
}

void ServerControl::onConnected(unsigned linkEvent) {
    // The run that reported it has lost its session since (or failed to
    // open its listeners): nothing is served.
    if (linkEvent != linkEvents_.load()) return;
    // A login that succeeds as the owner cancels it: the stop goes on.
    if (stopping_) return;
    alerts_.dismissProgressAlert();
    if (Settings::shared().boolForKey(use_GlowpaneKey)) setupDisplayPages(qnIPAddress_);
    platform::ui::Application::shared().vibrate();
    serverFlag_ = true;
    platform::NotificationCenter::defaultCenter().post(std::string(kChangeToLogoutButtonNotification));
}

void ServerControl::onDisconnected() {
    serverFlag_ = false;
    // A failed login ends the wait; a stop keeps its alert until the
    // server thread has ended.
    if (!stopping_) alerts_.dismissProgressAlert();
    if (reConnectFlag_) {
        reConnectFlag_ = false;
        // While the thread runs, pushStartButton would be taken as a stop, so the restart waits
        // for the thread's end.
        if (threadRunning_) restartWhenEnded_ = true;
        else pushStartButton();
    }
}

void ServerControl::onServerThreadEnded() {
    // The thread has cleared its flag and has at most its last few steps left, so the join hardly
    // holds up the main loop.
    if (serverThread_.joinable() && !serverRunning_) serverThread_.join();
    // Cleared before the restart below, because pushStartButton takes a set serverFlag_ or
    // threadRunning_ as a request to stop.
    threadRunning_ = false;
    stopping_ = false;
    serverFlag_ = false;
    alerts_.dismissProgressAlert();
    auto &center = platform::NotificationCenter::defaultCenter();
    center.post(std::string(kChangeToLoginButtonNotification));
    center.post(std::string(kServerRunningChangedNotification));
    if (restartWhenEnded_) {
        // Cleared before the attempt, so a start that is refused is not repeated when some later
        // run ends.
        restartWhenEnded_ = false;
        pushStartButton();
    }
}

} // namespace tarn
