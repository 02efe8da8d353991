#pragma once
// Every server start announces the phone on the local network as a web
// service, "Tarnwick@iPhone-<node>" on the redirector's port (8082 unless
// moved), and runs the redirector there, which sends a browser picking it on
// to the web server under the node's path.

#include <string>

namespace tarn {

// Publishes again under the node (the previous announcement is withdrawn) and
// makes sure the process's one redirector runs, pointing at the server's page
// port. A redirector already running on another port moves to listenPort.
// False for a node name that is not valid: nothing is announced then.
bool startBonjour(const std::string &node, int serverPort, int listenPort = 8082);
// Withdraws the announcement and stops the redirector (at exit).
void stopBonjour();

} // namespace tarn
