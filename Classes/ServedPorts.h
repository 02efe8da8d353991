#pragma once
// The ports the web server listens on, for every address the app builds for
// its owner (the access page, the share links, the redirector), and the
// redirector's own. Server
// control sets them before a start; tests and --port-base move them.

namespace tarn {

struct HttpdPorts {
    int main = 8080;     // the pages and WebDAV, relay and local network
    int upload = 8081;   // photo uploads from other devices
    int publicPort = 80; // the public folder without credentials
    int redirector = 8082; // the Bonjour redirector's own listener
};

// The ports moved together to base (pages), base + 1 (uploads), base + 2
// (public folder) and base + 3 (redirector), so that runs side by side
// never meet; base + 3 must stay a port number.
HttpdPorts portsFromBase(int base);

// The ports in use (main thread).
const HttpdPorts &servedPorts();
void setServedPorts(const HttpdPorts &ports);

} // namespace tarn
