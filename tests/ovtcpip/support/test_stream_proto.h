// A small stream protocol for socket-layer tests, installed as the IPv6
// stream entry (family 30, SOCK_STREAM, protocol 6 or 0).
//
// Two sockets of this protocol connect in memory: connect() finds a listening
// socket by port, makes the server end through sonewconn and completes both
// ends with soisconnected (unless the handshake is deferred). A send lands in
// the sender's send buffer and moves into the peer's receive buffer as far as
// the peer has room; reading there (pru_rcvd) pulls more, so a sender blocks
// while the reader lags, as with a real window. Out-of-band data keeps its
// last byte aside, as TCP does without SO_OOBINLINE.
//
//   ovtcpip_test::tsp_install();             // once per program, after start-up
//   socket* l; socreate(AF_INET6, &l, SOCK_STREAM, 0, nullptr); ...
//
// Addresses are 28-byte IPv6-style records; only the port (bytes 2-3, network
// order) matters: tsp_addr(port).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"

namespace ovtcpip_test {

// Starts the kernel runtime and the socket layer with its domains (once per
// program) and installs the protocol.
void tsp_install();

// Settings read when a socket attaches.
struct tsp_settings {
  uint32_t sndspace = 8192;  // bytes reserved for the send buffer
  uint32_t rcvspace = 8192;  // bytes reserved for the receive buffer
  bool fail_attach = false;  // attach answers ENOBUFS
  bool defer_handshake = false;  // connect leaves both ends connecting
};
tsp_settings& tsp_config();  // reset to defaults by tsp_reset_config()
void tsp_reset_config();

// A 28-byte address of family 30 with the given port.
ovtcpip::sockaddr_storage tsp_addr(uint16_t port);

// Finishes a deferred handshake of the client socket `so`: both ends become
// connected (the server end moves to the completed queue).
void tsp_complete(ovtcpip::socket* so);
// With hold on, a disconnect leaves `so` disconnecting (still connected) until
// tsp_finish_close, like a TCP close whose FIN is never acknowledged.
void tsp_hold_close(ovtcpip::socket* so, bool hold);
void tsp_finish_close(ovtcpip::socket* so);
// The peer resets the connection of `so`: `so` gets ECONNRESET pending and
// both ends are disconnected.
void tsp_peer_reset(ovtcpip::socket* so);

// What the protocol saw.
struct tsp_counters {
  std::atomic<int> rcvd_calls{0};
  std::atomic<int> rcvd_with_rcv_mutex{0};  // pru_rcvd entered holding the receive mutex
  std::atomic<int> ctloutput_calls{0};
  std::atomic<int> last_ctloutput_name{0};
};
tsp_counters& tsp_stats();
// Generation stamps of the sockets the protocol aborted, in order.
std::vector<uint64_t> tsp_aborted();
void tsp_clear_aborted();

}  // namespace ovtcpip_test
