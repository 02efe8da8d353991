#pragma once
// The ports the web server listens on, for every address the app builds for
// its owner (the access page, the share links, the redirector). Server
// control sets them before a start; tests and --port-base move them.

namespace tarn {

struct HttpdPorts {
    int main = 8080;     // the pages and WebDAV, relay and local network
    int upload = 8081;   // photo uploads from other devices
    int publicPort = 80; // the public folder without credentials
};

// The ports in use (main thread).
const HttpdPorts &servedPorts();
void setServedPorts(const HttpdPorts &ports);

} // namespace tarn
