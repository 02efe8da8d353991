// The relay tunnel client's public interface.
//
// Set-up, relay login and logout, status and tunnel address, and a BSD-like
// socket and event-queue facade over the user-space TCP/IP stack that runs
// inside the tunnel. All calls are plain functions with integer results; none
// throws or ends the process.
//
// Descriptors handed out by QNS_socket and QNS_accept are the stack's
// descriptors plus QNS_FD_BASE, so a caller can keep relay sockets and the
// system's sockets in one descriptor space: below 128 a system socket, from
// 128 up a relay socket. Event-queue identifiers are not offset.
#pragma once

#include <cstddef>
#include <cstdint>

// Added to every stack descriptor handed out, subtracted from every one taken in.
inline constexpr int QNS_FD_BASE = 128;

// API status (QNS_GetConnectionStatus).
enum qns_connection_status : int {
  QNS_STATUS_NOT_INITIALISED = 0,
  QNS_STATUS_READY = 2,      // initialised, or the last session ended
  QNS_STATUS_CONNECTED = 4,  // the socket and event calls work only here
};

// Filled by QNS_kevent: what the returned descriptor is ready for.
typedef int qns_event_mask;
inline constexpr qns_event_mask QNS_EVENT_READABLE = 1;
inline constexpr qns_event_mask QNS_EVENT_WRITABLE = 2;

// The stack's IPv6 socket address as passed out by QNS_accept and
// QNS_recvfrom (28 bytes; port and flow information in network order).
struct qns_sockaddr_in6 {
  uint8_t len;       // 28
  uint8_t family;    // 30
  uint16_t port;
  uint32_t flowinfo;
  uint8_t addr[16];
  uint32_t scope_id;
};
static_assert(sizeof(qns_sockaddr_in6) == 28);

// Settings of one relay session. The caller zeroes it, fills it and passes it
// to QNS_connectServer; the tunnel copies it at the start of every session and
// writes back use_tls, relay_address and relay_ports.
struct qnc_config {
  char program_name[2048];   // prefix of set-up failure messages; may be empty
  char account[257];         // relay account name
  char password[65];         // relay account password
  int server_type;           // 2: the relay must announce "PPP"; otherwise "HUB"
  char broker_url[2][1024];  // "https://host[:port]/path"; URL 2 may be empty
  int broker_retry;          // retry rounds of the broker request; < 0 without limit
  int log_level;             // error-log level; 0 turns the tunnel's logs off
  int trace_mask;            // trace categories
  char log_destination[1024];  // "syslog", a file path, or "" / "-" for none
  char log_facility[12];     // "local0" .. "local7" with "syslog"
  int timeout;               // T seconds: silence time-out and the bound of every I/O step
  int keepalive;             // K seconds between keep-alive echoes once linked; 0 none
  int use_tls;               // written back: 1 for an "https://" broker
  char cipher[256];          // one TLS cipher suite name (not a list)
  char ca_dir[1024];         // directory of trusted CAs; empty: the stores loaded from PEM
  char unique_id[33];        // the client's unique string; must not be empty
  char relay_address[16];    // filled from the broker reply
  int relay_ports[9];        // filled from the broker reply, ended by -1
  int use_client_cert;       // 1 to present a client certificate
  char cert_file[1024];      // client certificate chain (PEM)
  char key_file[1024];       // client private key (PEM)
  int protocol_version;      // 1 or 2
  int preferred_port;        // version 2: the relay port to take; -1 for none
  int verify;                // kept for the settings layout; peers are always verified
  // Private file that receives the name servers the relay announces; empty
  // (the default) writes none. The system's resolver configuration is never
  // touched.
  char resolver_file[1024];
};

// ---- set-up and session ----

// First call: starts the user-space stack (once per process). Every call
// leaves the status at QNS_STATUS_READY. mode is kept for callers and unused.
// Returns 1.
int QNS_init(void* mode);
// Replaces the broker CA store with the certificates of the PEM text; 0 ok, 3 error.
int QNS_setCACertString(const char* pem);
// Replaces the relay-server CA store likewise; 1 ok, 0 error.
int QNS_setQNCACertString(const char* pem);
// Broker request and relay login on the caller's thread (blocks for up to
// the broker's retry pauses and the handshake's time-outs). Only at
// QNS_STATUS_READY. 1 linked (status QNS_STATUS_CONNECTED), 0 otherwise.
int QNS_connectServer(qnc_config* config);
// Ends the session (one CONN_CLOSE to the relay when linked), stops and joins
// the tunnel's threads and closes every relay socket. Safe to call again and
// when no session runs. Returns 0.
int QNS_disconnectServer(void);
// The API status (qns_connection_status); any thread, any time.
int QNS_GetConnectionStatus(void);
// Copies the tunnel address text (empty before the relay assigned one) into
// buf, which holds at least 48 bytes; returns buf.
char* QNS_GetIPAddrStr(char* buf);
// Fills out (33 bytes) with a fresh unique string of 32 lower-case hex digits.
char* QNS_make_unique_id(char* out);

// ---- socket and event facade (QNS_STATUS_CONNECTED only, else -1) ----

// type 1 stream (TCP), 2 datagram (UDP): an IPv6 socket bound to the
// unspecified address and port with address reuse on; descriptor + 128 or < 0.
int QNS_socket(int type, int port);
int QNS_listen(int fd, int backlog);
// addr must hold 28 bytes (*addrlen >= 28); the peer's qns_sockaddr_in6 is
// copied there and *addrlen set to 28. New descriptor + 128, or -1 with
// errno set to the stack's error in the host's numbering (EAGAIN nothing
// waits on a non-blocking socket, EMFILE the stack's descriptors are all
// taken, ENOBUFS its sockets, ...).
int QNS_accept(int fd, void* addr, int* addrlen);
// Bytes moved into the socket, or -1 with errno set (EAGAIN: a send time-out
// ran out before any byte found room; EPIPE: the socket was shut down).
int QNS_send(int fd, const void* buf, size_t len, int flags);
int QNS_write(int fd, const void* buf, size_t len);
// from and fromlen may be null; with both given (and *fromlen >= 28) the
// peer's address is copied when bytes arrived. Bytes, 0 at the end, or -1.
int QNS_recvfrom(int fd, void* buf, size_t len, int flags, void* from, int* fromlen);
int QNS_read(int fd, void* buf, size_t len);
// Shuts both directions down and closes; 0.
int QNS_close(int fd);
// Closes with a reset (lingering for no time): the connection leaves nothing
// behind in the stack, no closing state to wait out for a peer that never
// closes its side; 0.
int QNS_reset(int fd);
// Shuts the receiving (how 0), sending (1) or both (2) directions down, as
// shutdown() does, from any thread: a QNS_send that waits for room on the
// socket meanwhile fails at once (EPIPE). The descriptor stays the caller's,
// unlike after QNS_close, so a thread still using it cannot meet another
// socket under its number; it is closed with QNS_close or QNS_reset. 0, or
// -1 with errno set.
int QNS_shutdown(int fd, int how);
// A blocking send on the socket waits at most ms (> 0) for room and then
// returns the bytes it moved, or fails with EAGAIN when none; 0 waits without
// limit (the default). Connections accepted later inherit it. 0 or -1.
int QNS_setSendTimeout(int fd, int ms);
// The bytes a stream socket holds to send: not yet sent, or sent and not yet
// acknowledged by the peer (what the peer has taken is what left this
// queue); -1 with errno set.
int QNS_sendQueued(int fd);
// Closes every socket opened through this facade (any status).
void QNS_closeAll(void);
// flag 1 non-blocking, 0 blocking (any status); 1.
int QNS_setAsyncMode(int fd, int flag);
// flag 1 sends every write of a stream socket at once (Nagle's delay off), 0
// restores the delay; connections accepted later inherit it. 0 or -1.
int QNS_setNoDelay(int fd, int flag);

int QNS_kqueue(void);
int QNS_closeKqueue(int kq);
// read 1 watches for readable, 0 for writable; 0 or -1.
int QNS_eventAdd(int kq, int fd, int read);
int QNS_eventDel(int kq, int fd, int read);
// Waits up to timeout_ms (< 0: without limit) for one event, also watching
// the tunnel link. The ready descriptor + 128 with *mask filled, or -1 on
// time-out, on the link going down, or when not connected.
int QNS_kevent(int kq, qns_event_mask* mask, int timeout_ms);
