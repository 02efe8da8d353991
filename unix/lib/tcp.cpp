// Relay connections: set-up and close, and the TCP test of outbound packets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "unix/lib/io.h"
#include "unix/lib/log.h"
#include "unix/lib/ssl.h"

// Returns 0, or -4 for a certificate failure, -2 for another TLS failure, -3 when the connect wait
// ends with -2, and -1 otherwise. conn is written only on success, and a failed call closes its
// own socket. A null ctx gives a plain connection.
int qn_tcp_connect(qn_conn* conn, const char* address, int port, SSL_CTX* ctx, long long deadline_ms,
                   int stop_fd) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, address, &sin.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    _qn_log(__func__, "L07117");
    return -1;
  }
  const int one = 1, sndbuf = 131072;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0) {
    _qn_log(__func__, "L07118");
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    if (errno != EINPROGRESS) {
      _qn_log(__func__, "L07110");
      close(fd);
      return -1;
    }
    const int w = qn_wait_fd(fd, POLLOUT, deadline_ms, stop_fd);
    int err = 0;
    socklen_t len = sizeof(err);
    // A socket also turns writable when the connect failed, so SO_ERROR gives the real outcome.
    if (w != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      _qn_log(__func__, "L07111");
      close(fd);
      return w == -2 ? -3 : -1;
    }
  }
  SSL* tls = nullptr;
  if (ctx != nullptr) {
    int cert_failed = 0;
    tls = qn_ssl_connect(ctx, fd, address, deadline_ms, stop_fd, &cert_failed);
    if (tls == nullptr) {
      _qn_log(__func__, "L07109");
      close(fd);
      return cert_failed ? -4 : -2;
    }
  }
  conn->fd = fd;
  conn->tls = tls;
  conn->last_result = 0;
  conn->last_errno = 0;
  return 0;
}

void qn_tcp_close_fd(qn_conn* conn) {
  if (conn->fd < 0) return;
  const int fd = conn->fd;
  // Cleared first, so that a repeated call returns at once and does not close a reused descriptor
  // number.
  conn->fd = -1;
  if (conn->tls != nullptr) {
    if (conn->lock != nullptr) conn->lock->lock();
    // Needs the socket still open, hence before close; the lock, when there is one, covers the
    // session's shutdown and release.
    SSL_shutdown(conn->tls);  // one close_notify, without waiting for the answer
    SSL_free(conn->tls);
    conn->tls = nullptr;
    if (conn->lock != nullptr) conn->lock->unlock();
  }
  close(fd);
  _qn_log(__func__, "L07112");
}

// 1 for a TCP segment with payload, 0 for one without (a bare ACK, for instance), -1 for anything
// else.
int qn_tcp_is_tcp_packet(const uint8_t* p, int length) {
  if (length < 1) return -1;
  int payload;
  if ((p[0] >> 4) == 4) {
    if (length < 20 || p[9] != 6) return -1;
    const int ihl = (p[0] & 15) * 4;
    // The TCP data offset sits at byte ihl + 12, so that byte must be present.
    if (ihl < 20 || length < ihl + 13) return -1;
    const int total = (p[2] << 8) | p[3];
    // Sizes come from the headers, not from length: total 60, ihl 20 and an offset byte of 0x80
    // (32 bytes) leave 8 bytes of payload.
    payload = total - ihl - (p[ihl + 12] >> 4) * 4;
  } else if ((p[0] >> 4) == 6) {
    // TCP must follow the fixed 40-byte IPv6 header directly; a packet with extension headers
    // gives -1. Byte 52 is the data offset, and the IPv6 length field already excludes the fixed
    // header.
    if (length < 53 || p[6] != 6) return -1;
    payload = ((p[4] << 8) | p[5]) - (p[52] >> 4) * 4;
  } else {
    return -1;
  }
  return payload > 0 ? 1 : 0;
}
