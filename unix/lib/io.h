// Relay connections: plain TCP or TLS over a non-blocking socket, with every
// connect, handshake, read and write bounded by a deadline, and the frame and
// line extraction of the receive buffer.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <cstdint>
#include <mutex>

// Monotonic milliseconds.
long long qn_now_ms(void);

// Waits until fd is ready for events (POLLIN / POLLOUT) or the deadline.
// 1 ready, 0 deadline passed, -1 error or hang-up, -2 stop_fd became readable.
int qn_wait_fd(int fd, short events, long long deadline_ms, int stop_fd);

struct qn_conn {
  int fd = -1;
  SSL* tls = nullptr;
  int last_result = 0;
  int last_errno = 0;
  int ssl_error = 0;  // SSL_get_error of the last failed TLS read
  std::mutex* lock = nullptr;  // held around every TLS call on this connection
};

struct qn_conn_pair {
  int tls = 0;
  qn_conn read;
  qn_conn write;
};

inline constexpr int QN_FRAME_DATA = 0;
inline constexpr int QN_FRAME_CONN_CLOSE = 1;
inline constexpr int QN_FRAME_ECHO_REQUEST = 2;
inline constexpr int QN_FRAME_ECHO_REPLY = 4;
inline constexpr int QN_FRAME_BODY_MAX = 4095;

struct qn_frame_header {
  int version;
  int type;
  int length;
};

// Connects to a dotted IPv4 address and port before deadline_ms; with ctx
// runs the TLS handshake checking the certificate against address. 0; -1
// socket or connect failure; -2 TLS handshake failure; -3 stopped; -4 the
// peer's certificate failed verification. The socket is closed on failure.
int qn_tcp_connect(qn_conn* conn, const char* address, int port, SSL_CTX* ctx, long long deadline_ms,
                   int stop_fd);
// Shuts TLS down and closes the socket (once).
void qn_tcp_close_fd(qn_conn* conn);

// One read without waiting: bytes (> 0), or -1 with last_result/last_errno set.
int qn_io_read(qn_conn* conn, void* buffer, int size);
// Bytes the TLS layer already holds for reading (read them before polling);
// 1 for whole records it holds undecrypted.
int qn_io_pending(qn_conn* conn);
// Class of the last failed read: 0 try later, 1 closed, 3 connection error,
// 4 data was read after all, 7 other TLS error.
int qn_io_check_read_error(const qn_conn* conn);
// Writes all bytes before deadline_ms. 0 done, 1 connection closed, 3
// connection error, 6 deadline passed, 7 other error, 8 stopped.
int qn_io_buff_write(qn_conn* conn, const void* bytes, int length, long long deadline_ms, int stop_fd);
// What qn_io_buff_write_now answers when the connection takes no more bytes
// without waiting.
inline constexpr int QN_WRITE_WOULD_WAIT = 9;
// Writes from *done on as far as the connection takes bytes without waiting,
// advancing *done: 0 all written, QN_WRITE_WOULD_WAIT, or a code of
// qn_io_buff_write. The rest must be finished, before any other write on the
// connection, with qn_io_buff_write(bytes + *done, length - *done): a TLS
// record already begun goes on with the same bytes.
int qn_io_buff_write_now(qn_conn* conn, const void* bytes, int length, int* done);
// The 4-byte frame header for a body of length bytes.
void qn_io_frame_header(uint8_t* out, int type, int length, int version);
// Writes the header into buffer[0..3] and the frame (header and body) on
// pair->write. Bodies above QN_FRAME_BODY_MAX are refused (7).
int qn_io_frame_write(qn_conn_pair* pair, int type, uint8_t* buffer, int length, int version,
                      long long deadline_ms, int stop_fd);

// One complete frame out of buffer (count bytes): the new count, with the
// header filled (zeroed when no whole frame is there yet, count unchanged);
// -1 when the body would not fit in body_size.
int qn_io_frame_get(uint8_t* buffer, int count, qn_frame_header* header, uint8_t* body, int body_size);
// Walks the whole frames at the start of buffer (count bytes) in place:
// on_frame gets each header and its body where it lies, until a partial
// frame remains or on_frame returns nonzero. The bytes of the frames walked.
int qn_io_frames_walk(const uint8_t* buffer, int count,
                      int (*on_frame)(const qn_frame_header* header, const uint8_t* body, void* arg), void* arg);
// One line (with its line feed and a NUL) out of buffer: the new count; the
// line is empty and count unchanged when no line feed is there; -1 when the
// line needs more than line_size - 1 bytes.
int qn_io_line_get(uint8_t* buffer, int count, char* line, int line_size);

// TLS writes made so far by this process (a test hook: how many writes a
// burst of frames took).
uint64_t qn_io_tls_writes(void);

// 1 TCP segment with payload, 0 TCP without payload, -1 anything else.
int qn_tcp_is_tcp_packet(const uint8_t* packet, int length);
