/*
 * Keeps one announcement, guarded by a mutex, and brings the shared redirector to the same port
 * after the lock is released.
 */
#include "Classes/BonjourPublishing.h"

#include "Classes/NodeName.h"
#include "Classes/Redirector.h"
#include "platform/net/Bonjour.h"

#include <memory>
#include <mutex>

namespace tarn {

namespace {
std::mutex gServiceMutex;
std::unique_ptr<platform::net::BonjourService> gService;
} // namespace

bool startBonjour(const std::string &node, int serverPort, int listenPort) {
    // Checked first, so a bad name leaves the current announcement and redirector untouched.
    if (!isValidNodeName(node)) return false;
    const auto port = static_cast<uint16_t>(listenPort);
    {
        std::lock_guard lock(gServiceMutex);
        // Destroys the old service before the new one is built; assignment alone would build the
        // new one first.
        gService.reset();
        gService =
            std::make_unique<platform::net::BonjourService>("Tarnwick@iPhone-" + node, "_http._tcp", "local", port);
        gService->publish();
    }
    Redirector &redirector = Redirector::shared();
    if (redirector.running() && redirector.port() != port) redirector.stop();
    redirector.setListenPort(port);
    redirector.start(node, static_cast<uint16_t>(serverPort));
    return true;
}

void stopBonjour() {
    {
        std::lock_guard lock(gServiceMutex);
        gService.reset();
    }
    Redirector::shared().stop();
}

} // namespace tarn
