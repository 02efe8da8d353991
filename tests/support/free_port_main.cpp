// Prints a port from free_port() for test scripts that start a server.

#include <cstdio>

#include "tests/support/free_port.h"

int main() {
    const int port = httpd_test::free_port();
    if (port < 0) {
        std::fprintf(stderr, "no free port to listen on\n");
        return 1;
    }
    std::printf("%d\n", port);
    return 0;
}
