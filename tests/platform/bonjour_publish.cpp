// Publishes one service through BonjourService and reports its state on
// standard output ("published NAME" once the daemon has it, "no daemon" when
// none answers), then keeps it until standard input closes.
//   bonjour_publish NAME TYPE PORT

#include "platform/net/Bonjour.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bonjour_publish NAME TYPE PORT\n");
        return 2;
    }
    platform::net::BonjourService service(argv[1], argv[2], "local", static_cast<uint16_t>(std::atoi(argv[3])));
    if (!service.publish()) {
        std::printf("no daemon\n");
        return 0;
    }
    using State = platform::net::BonjourService::State;
    for (int i = 0; i < 300 && service.state() != State::Published && service.state() != State::Failed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (service.state() != State::Published) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("published %s\n", service.name().c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
