// The app: opens its stores under its home folder, moves old secrets into the
// secure store, launches (root routing to signup or the main screen, the
// server in this process) and runs the main loop; with --ui the screen
// server draws the window in a browser.
//   tarnwick [--home DIR] [--ui 127.0.0.1:PORT] [--idiom phone|tablet]
//            [--endpoints FILE] [--network auto|wifi|carrier|none]
//            [--open URL] [--screen NAME] [--port-base N] [--camera DIR]
// --network fixes what the reachability monitor reports (auto: the
// interfaces); --open launches as if another app opened a URL; --screen
// shows one screen of the app's table alone, without the launch;
// --port-base moves the server's ports (pages 8080, uploads 8081, the public
// port 80) and the Bonjour redirector's (8082) to N, N+1, N+2 and N+3, so
// that tests can run side by side;
// --camera names the folder whose pictures and movies the camera offers
// (without it there is no camera).

#include "Classes/AppScreens.h"
#include "Classes/BonjourPublishing.h"
#include "Classes/DisplayPages.h"
#include "Classes/ClientFile/FileOpening.h"
#include "Classes/Endpoints.h"
#include "Classes/ServedPorts.h"
#include "Classes/Server/ServerControl.h"
#include "Classes/Settings.h"
#include "Classes/Start/StartScreens.h"
#include "Classes/Start/iPhoneWebAppDelegate.h"
#include "platform/core/AppPaths.h"
#include "platform/media/Camera.h"
#include "platform/core/Defaults.h"
#include "platform/core/Device.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SecureStore.h"
#include "platform/core/Workers.h"
#include "platform/misc/Push.h"
#include "platform/net/Reachability.h"
#include "platform/ui/Application.h"
#include "platform/ui/web/ScreenServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

void usage() {
    std::fprintf(stderr, "usage: tarnwick [--home DIR] [--ui ADDRESS:PORT] [--idiom phone|tablet] [--endpoints FILE]\n"
                         "                [--network auto|wifi|carrier|none] [--open URL] [--screen NAME] [--port-base N]\n"
                         "                [--camera DIR] [--name DEVICE-NAME]\n");
}

// Browser walks hold the opens of the file kinds named in
// TARN_TEST_HOLD_OPENS (as "picture,pdf") until they are asked to stop, so
// a walk can tap Back while such an open is certainly still running. The
// file is read as ever; only when the read starts changes.
void holdOpensForTests() {
    const char *kinds = std::getenv("TARN_TEST_HOLD_OPENS");
    if (!kinds || !*kinds) return;
    const std::string held = std::string(",") + kinds + ",";
    tarn::FileOpening::setGate([held](const std::string &kind, std::stop_token stop) {
        if (held.find("," + kind + ",") == std::string::npos) return;
        static std::mutex mutex;
        static std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait(lock, stop, [] { return false; });
    });
}

} // namespace

// Read only by leak-checking builds: fontconfig, reached through the PDF
// renderer's text, keeps its configuration for the life of the process.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char **argv) {
    // What the app and its server write (documents, uploads, logs, settings,
    // the lock database) is the owner's alone, whatever umask the shell had.
    ::umask(077);
    holdOpensForTests();
    std::string home, ui, idiom = "phone", endpoints, network = "auto", screen;
    std::optional<std::string> openURL;
    long portBase = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--home") home = value();
        else if (arg == "--ui") ui = value();
        else if (arg == "--idiom") idiom = value();
        else if (arg == "--endpoints") endpoints = value();
        else if (arg == "--network") network = value();
        else if (arg == "--open") openURL = value();
        else if (arg == "--screen") screen = value();
        else if (arg == "--camera") platform::media::Camera::shared().setSourceFolder(value());
        else if (arg == "--name") {
            // The name nearby devices see when pairing: two apps on one
            // machine must be told apart.
            const std::string name = value();
            if (name.empty()) {
                usage();
                return 2;
            }
            platform::Device::current().setName(name);
        }
        else if (arg == "--port-base") {
            const std::string text = value();
            char *end = nullptr;
            portBase = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || portBase < 1 || portBase > 65532) {
                usage();
                return 2;
            }
        }
        else {
            usage();
            return 2;
        }
    }
    if ((idiom != "phone" && idiom != "tablet") ||
        (network != "auto" && network != "wifi" && network != "carrier" && network != "none")) {
        usage();
        return 2;
    }
    platform::ui::web::ScreenServer::Options serverOptions;
    if (!ui.empty()) {
        auto colon = ui.rfind(':');
        char *end = nullptr;
        const long port = colon == std::string::npos ? -1 : std::strtol(ui.c_str() + colon + 1, &end, 10);
        if (colon == std::string::npos || colon == 0 || port < 0 || port > 65535 || !end || *end) {
            std::fprintf(stderr, "tarnwick: --ui wants ADDRESS:PORT, as 127.0.0.1:8600\n");
            return 2;
        }
        serverOptions.address = ui.substr(0, colon);
        serverOptions.port = static_cast<uint16_t>(port);
    }

    // Every background job ends before main returns, whichever way it
    // returns: after that, exit destroys the libraries' statics (qpdf's,
    // curl's) that a job may be using.
    struct WaitForWorkers {
        ~WaitForWorkers() { platform::Workers::shared().cancelAndWait(); }
    } waitForWorkers;

    // Signals are taken by one thread, which asks the main loop to stop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer that closes early must not end the server.
    signal(SIGPIPE, SIG_IGN);

    auto &loop = platform::RunLoop::main();
    loop.adoptCurrentThread();

    if (!home.empty()) platform::AppPaths::setHome(home);
    if (int err = platform::AppPaths::ensure()) {
        std::fprintf(stderr, "tarnwick: cannot make the app folders under %s: %s\n", platform::AppPaths::home().c_str(),
                     std::strerror(err));
        return 1;
    }
    if (!endpoints.empty()) {
        if (int err = tarn::Endpoints::shared().load(endpoints)) {
            std::fprintf(stderr, "tarnwick: endpoints file %s: %s\n", endpoints.c_str(), std::strerror(err));
            return 1;
        }
    }
    platform::Defaults::standard().open(platform::AppPaths::preferences() + "/defaults.json");
    platform::SecureStore::standard().open(platform::AppPaths::secure());
    tarn::Settings::shared().migrateSecrets();
    platform::Device::current().setIdiom(idiom == "tablet" ? platform::Idiom::Tablet : platform::Idiom::Phone);
    // The user's languages come from the locale as every other program here
    // reads it; without one the device stays English.
    if (const auto languages = platform::preferredLanguagesFromEnvironment(); !languages.empty())
        platform::Device::current().setPreferredLanguage(languages.front());
    platform::misc::PushRegistration::shared().setTokenFile(platform::AppPaths::secure() + "/push-token");
    using platform::net::NetworkStatus;
    if (network != "auto")
        platform::net::Reachability::shared().setOverride(platform::net::uniformStatuses(
            network == "wifi"      ? NetworkStatus::ReachableViaWiFiNetwork
            : network == "carrier" ? NetworkStatus::ReachableViaCarrierDataNetwork
                                   : NetworkStatus::NotReachable));

    if (portBase)
        tarn::ServerControl::shared().setPorts(tarn::portsFromBase(static_cast<int>(portBase)));

    tarn::registerAppScreens();
    tarn::registerStartScreens();
    std::unique_ptr<tarn::iPhoneWebAppDelegate> delegate;
    if (!screen.empty()) {
        auto shown = tarn::makeScreen(screen);
        if (!shown) {
            std::fprintf(stderr, "tarnwick: no screen named %s\n", screen.c_str());
            return 2;
        }
        platform::ui::Application::shared().setRootViewController(shown);
    } else {
        // Whoever runs the app from a terminal sees the connection come and go.
        auto &center = platform::NotificationCenter::defaultCenter();
        static int observer;
        center.addObserver(&observer, std::string(tarn::kChangeToLogoutButtonNotification),
                           [](const platform::Notification &) {
                               platform::RunLoop::main().post([] {
                                   std::printf("Connected: relay address %s\n",
                                               tarn::ServerControl::shared().qnIPAddress().c_str());
                                   std::fflush(stdout);
                               });
                           });
        center.addObserver(&observer, std::string(tarn::kChangeToLoginButtonNotification),
                           [](const platform::Notification &) {
                               std::printf("Stopped\n");
                               std::fflush(stdout);
                           });
        delegate = std::make_unique<tarn::iPhoneWebAppDelegate>();
        delegate->application_didFinishLaunchingWithOptions({openURL});
    }

    platform::ui::web::ScreenServer server(serverOptions);
    if (!ui.empty()) {
        if (int err = server.start()) {
            std::fprintf(stderr, "tarnwick: screen server on %s: %s\n", ui.c_str(), std::strerror(err));
            return 1;
        }
        std::printf("Screen: %s\n", server.url().c_str());
        std::fflush(stdout);
    }

    platform::Workers::shared().start([&](std::stop_token stop) {
        // Asked to stop, the thread wakes itself with a signal it waits for.
        const pthread_t self = pthread_self();
        std::stop_callback wake(stop, [self] { pthread_kill(self, SIGTERM); });
        int sig = 0;
        sigwait(&stopSignals, &sig);
        if (!stop.stop_requested()) loop.post([&] { loop.stop(); });
    });

    loop.run();
    // The app's own threads end here, in order, while everything they use is
    // still there; what lives on past main (the process-wide objects) then
    // has nothing left to do when exit destroys it. First the server: stopped
    // and its thread joined.
    auto &control = tarn::ServerControl::shared();
    if (delegate && control.serverRunning()) {
        control.pushStopButton();
        control.waitUntilStopped();
    }
    control.shutdown();
    tarn::stopBonjour(); // and with it the redirector's thread
    tarn::DisplayPages::shared().wait();
    platform::Defaults::standard().synchronize(); // what the write delay still held
    server.stop();
    platform::Workers::shared().cancelAndWait();
    delegate.reset();
    platform::ui::Application::shared().reset();
    return 0;
}
