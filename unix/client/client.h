// The tunnel driver's internal interface: the session record, the teardown,
// the handshake and frame dispatch, and the seam to the TCP/IP stack. No
// host network header and no stack header is needed to include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "qnlib/qnsdk.h"
#include "unix/lib/io.h"
#include "unix/lib/send_list.h"

struct broker_reply;

// Teardown codes.
enum : int {
  QN_EXIT_NONE = 0,
  QN_EXIT_SETUP = 1,
  QN_EXIT_RESOURCE = 2,
  QN_EXIT_IO = 4,
  QN_EXIT_PROTOCOL = 5,
  QN_EXIT_LINE = 6,
  QN_EXIT_AUTH = 7,
  QN_EXIT_PASSWORD = 8,
  QN_EXIT_REFUSED = 9,
  QN_EXIT_CLOSED = 10,
  QN_EXIT_TIMEOUT = 11,
  QN_EXIT_SERVICE = 13,
  QN_EXIT_RESOLVER = 16,
  QN_EXIT_CERTIFICATE = 17,
};

// Handshake states: what the client waits for.
enum : int {
  QN_ST_BANNER = 0,
  QN_ST_UA = 1,
  QN_ST_USER = 2,
  QN_ST_PASS = 3,
  QN_ST_LINK = 4,
  QN_ST_IPADDR = 6,
  QN_ST_ROUTE = 7,
  QN_ST_DNSADDR = 8,
  QN_ST_SESSION = 9,
};

// Room of the receive buffer while the stream carries text lines (a longer
// run without a line feed ends the session).
inline constexpr int QN_RECV_BUFFER = 4100;
// Room once it carries frames: a whole TLS record (16 KiB) fits behind a
// partial frame, so one read takes what one TLS read gives.
inline constexpr int QN_RECV_FRAMES = 32768;
// Bytes of frames the writer sends in one write (one TLS record).
inline constexpr int QN_WRITE_BATCH = QN_RECORD_BYTES;
inline constexpr int QN_LINE_MAX = 1024;
inline constexpr int QN_MULTI_LINE_MAX = 1024;

struct qn_resolver_entry {
  int added;
  char address[48];
};

struct qnc_stats {
  int server_type = 0;
  char account[257] = "";
  char password[65] = "";
  qn_conn_pair pair;
  std::mutex lock_read, lock_write;
  uint8_t recv_buffer[QN_RECV_FRAMES] = {};
  int recv_count = 0;
  std::atomic<int> linked{0};
  int state = 0;
  int multi_line = 0;
  long long last_receive = 0;   // milliseconds of the monotonic clock (qn_now_ms), as the two below
  long long echo_sent = 0;      // 0: no echo of the silence check outstanding
  long long last_keepalive = 0;
  int version = 0;
};

// One relay session. Owned by the interface; its reader thread and writer
// thread are joined before it is freed, so nothing a thread uses goes away
// under it.
struct qn_session {
  qnc_config configs{};
  qnc_stats stats;
  SSL_CTX* ctx = nullptr;
  int stop_fd = -1;  // eventfd: readable once the session is to end
  std::atomic<int> exit_claimed{0};    // the first end request won; its code is being set
  std::atomic<int> exit_requested{0};  // set once exit_status holds that code
  std::atomic<int> exit_status{0};
  std::atomic<int> disconnect_requested{0};
  std::atomic<int> torn_down{0};
  std::mutex send_lock;  // every frame write on the write connection
  // Under send_lock: a frame write failed. It may have left part of a TLS
  // record unsent, after which the connection takes no other write.
  bool write_failed = false;
  // Under send_lock: the buffer every batch of frames is written from, and a
  // batch that a write without waiting left written in part, whose units are
  // held until it is finished (before any other write on the connection).
  uint8_t batch[QN_WRITE_BATCH];
  send_unit* pending[QN_SEND_UNITS];
  int pending_units = 0;
  int pending_bytes = 0;
  int pending_done = 0;
  std::thread reader;
  std::thread writer;
  std::atomic<int> writer_stop{0};
  // Multi-line reply being collected.
  int multi_line_ret_code = 0;
  char multi_line_param[QN_MULTI_LINE_MAX] = "";
  char multi_line_data[QN_MULTI_LINE_MAX] = {};
  int multi_line_data_len = 0;
  std::vector<qn_resolver_entry> resolver;
};

// ---- driver (client.cpp) ----
// The pools, lists and send list, once per process (QNS_init runs it before
// any session exists); 0 or -1.
int qn_client_init_once(void);
// Creates the session record (with its stop event); null without memory.
qn_session* qn_session_new(void);
// Joins the session's threads and frees it.
void qn_session_free(qn_session* s);
// Runs the set-up and the handshake on the calling thread; 1 linked, 0 failed
// (the session then torn down).
int qn_init(qn_session* s, const qnc_config* settings, const broker_reply* reply);
// Starts the reader thread (which starts the writer); 0 or -1.
int qn_start_reader(qn_session* s);
void qn_main_loop(qn_session* s);
// Asks the session to end with code; the first request wins. Any thread.
void qnc_exit(qn_session* s, int code);
// Called on the requesting thread once its request has won and before its
// code is recorded (null: none); a test checks what other threads see there.
void qnc_set_exit_claim_hook(void (*hook)(qn_session* s));
// The host's orderly end: one CONN_CLOSE when linked, then the teardown.
void qn_disconnect(qn_session* s);
// now: qn_now_ms().
void qnc_check_timeout(qn_session* s, long long now);
void send_keep_alive(qn_session* s, long long now);
// Code of the last session that ended (0 none).
int qn_last_exit_status(void);
// Packets of the stack's output dropped (no free unit for a packet the stack
// does not keep, too long, no session).
uint64_t qn_output_dropped(void);
// Packets of the stack's output refused because every send unit was out; the
// stack keeps them and offers them again once units come back.
uint64_t qn_output_pushed_back(void);
void qnc_set_output_open(int open);
// After send units went back to the pool: when output was refused since the
// last call, tells the stack there is room (once). Takes no stack lock, so
// the stack's output hook may call it too.
void qnc_output_room(void);

// ---- frames and messages (tcp_write.cpp, tcp_read.cpp) ----
int qnc_client_send_frame(qn_session* s, int type, uint8_t* buffer, int length);
int qnc_client_send_mesg(qn_session* s, const char* text, int length);
void qnc_client_send_to_ovtcpip(const uint8_t* packet, int length);
// Called on the writing thread after a frame write failed with rc (as
// qn_io_buff_write), the send lock released, before the session's end is
// requested (null: none); a test writes from there as another thread could.
void qnc_set_write_failed_hook(void (*hook)(qn_session* s, int rc));
void tcp_read(qn_session* s, long long now);
void proc_buffer(qn_session* s, long long now);
void qnc_tcp_write_thread(qn_session* s);
void send_proc(qn_session* s, send_unit* unit);
// On the reader thread at the end of a receive pass, in place of
// qn_send_list_release_wakeups: what the pass made the stack queue leaves on
// this thread when it can without waiting, else the writer is woken for it.
void qnc_send_pass_output(qn_session* s);
// Once the writer has ended: a batch left written in part is finished if the
// connection takes it before the deadline, and its units go back.
void qnc_settle_pending_write(qn_session* s, long long deadline_ms);
// Held by a test to let a burst queue up before the writer takes it.
std::mutex& qnc_writer_gate(void);
qnc_send_list_ctrl* qn_send_list(void);

// ---- protocol (protocol.cpp) ----
void qnc_protocol_message(qn_session* s, const char* line);
void qnc_protocol_frame(qn_session* s, const qn_frame_header* h, const uint8_t* body, long long now);
// Parses an IPADDR parameter: 0 with the tunnel address set, -1 bad.
int qnc_set_tunnel_address(const char* param, char* out_text, int* out_family);
// Resolver file edits (only with a configured private file).
int qnc_dns_dnsaddr_append(qn_session* s, const char* path);
int qnc_dns_dnsaddr_delete(qn_session* s, const char* path);
int qnc_dns_is_dnsaddr_statement(const char* line, char out[46]);
void qnc_resource_free(qn_session* s);
// The tunnel address text (qn_ipaddr).
void qn_get_ipaddr(char out[48]);
void qn_set_ipaddr(const char* text);

// ---- interface state (qnsdk.cpp) ----
void qns_set_disconnect(void);
void qns_set_connected(void);
const char* qns_get_ip_addr_str(void);
// Points of a login where a test places a logout: the login lock is held
// and no session exists yet; the session exists and the broker request is
// next; the broker named a relay and the relay set-up is next.
enum : int { QNS_LOGIN_LOCKED = 1, QNS_LOGIN_SESSION = 2, QNS_LOGIN_RELAY_FOUND = 3 };
// Called on the login's thread at each of those points (null: none).
void qns_set_login_stage_hook(void (*hook)(int stage));
// Logouts started and not yet finished (they wait for a login in progress).
int qns_logouts_waiting(void);

// ---- the seam to the stack (stack_seam.cpp) ----
void qn_stack_start(void);
// family 2 (IPv4, 4 bytes) or 30 (IPv6, 16 bytes); the stack's result.
int qn_stack_set_address(int family, const uint8_t* address);
void qn_stack_input(const uint8_t* packet, int length);
// Around a batch of qn_stack_input calls: the stack's input thread is woken
// once 16 packets of the batch wait or at the release, rather than for each
// packet it would find alone.
void qn_stack_input_hold(void);
void qn_stack_input_release(void);
// From the end of a receive pass's walk until what it made the stack send has
// been taken from the send list: window updates that reads make meanwhile
// join it.
void qn_stack_output_gathering(int on);
void qn_stack_if_down(void);
// The stack's output hook (defined by the driver): chain is the stack's
// packet chain; copy it with qn_stack_copy_chain. 0 when the packet was taken
// (or dropped for good); QN_OUTPUT_FULL when no send unit was free for a
// packet the stack keeps (qn_stack_chain_kept), which it sends again after
// qn_stack_output_room.
inline constexpr int QN_OUTPUT_FULL = 1;
int qn_protocol_enqueue(void* chain);
int qn_stack_copy_chain(void* chain, uint8_t* out, int size);
int qn_stack_chain_kept(void* chain);
void qn_stack_output_room(void);
// Socket facade bookkeeping (qns_socket.cpp).
void qns_socket_reset(void);
