#pragma once
// Every server start announces the phone on the local network as a web
// service, "Tarnwick@iPhone-<node>" on port 8082, and runs the redirector that
// sends a browser picking it on to the web server under the node's path.

#include <string>

namespace tarn {

// Publishes again under the node (the previous announcement is withdrawn) and
// makes sure the process's one redirector runs, pointing at the server's page
// port. False for a node name that is not valid: nothing is announced then.
bool startBonjour(const std::string &node, int serverPort);
// Withdraws the announcement and stops the redirector (at exit).
void stopBonjour();

} // namespace tarn
