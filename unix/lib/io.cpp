/*
 * Moves bytes over a relay connection, plain or TLS, and cuts the receive buffer into frames and
 * lines. Both write calls go through write_while_taken: qn_io_buff_write waits in qn_wait_fd and
 * resumes at the same offset, while qn_io_buff_write_now leaves the rest to its caller. A failed
 * qn_io_read leaves its result, errno and TLS error in the connection, and qn_io_check_read_error
 * classifies them, so ask before the next operation on that connection overwrites them. The TLS
 * calls here run under the connection's lock.
 */
#include "unix/lib/io.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "unix/lib/log.h"

namespace {
// Counts SSL_write calls, including those that took no bytes. Relaxed order is enough because no
// other data depends on the count.
std::atomic<uint64_t> tls_writes{0};
}

uint64_t qn_io_tls_writes(void) { return tls_writes.load(std::memory_order_relaxed); }

// Being monotonic, it keeps deadlines correct when the wall clock is changed. Fractions are cut
// off: 5 s and 250999999 ns give 5250.
long long qn_now_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The time left is computed anew each round, so interruptions and short polls never extend the
// deadline. Once it has passed, the answer is 0 without a poll, even if fd is ready.
int qn_wait_fd(int fd, short events, long long deadline_ms, int stop_fd) {
  for (;;) {
    const long long left = deadline_ms - qn_now_ms();
    if (left <= 0) return 0;
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    // A negative stop_fd drops the second entry. One poll lasts at most a second: with 2500 ms
    // left, the rounds wait about 1000, 1000 and 500 ms.
    const int n = poll(p, stop_fd >= 0 ? 2 : 1, left > 1000 ? 1000 : int(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) continue;
    // Tested first, so a stop request wins over a socket that is ready too.
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return -2;
    // Readiness comes before the error bits: data that arrives together with a hang-up can still
    // be read.
    if (p[0].revents & events) return 1;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
  }
}

int qn_io_read(qn_conn* conn, void* buffer, int size) {
  // A stale WANT_READ from an earlier read would make qn_io_pending answer 0 wrongly.
  conn->ssl_error = 0;
  if (conn->fd < 0 || size <= 0) {
    conn->last_result = 0;
    conn->last_errno = EBADF;
    return -1;
  }
  int n;
  if (conn->tls != nullptr) {
    std::lock_guard<std::mutex> g(*conn->lock);
    // SSL_get_error also looks at this thread's error queue, so entries left by earlier calls must
    // go first.
    ERR_clear_error();
    n = SSL_read(conn->tls, buffer, size);
    if (n <= 0) {
      conn->ssl_error = SSL_get_error(conn->tls, n);
      conn->last_errno = errno;
    }
  } else {
    n = int(recv(conn->fd, buffer, size_t(size), 0));
    if (n < 0) conn->last_errno = errno;
  }
  // A recv result of 0 is an orderly close. The caller gets -1 for it, but the stored 0 lets
  // qn_io_check_read_error answer 1.
  conn->last_result = n;
  if (n > 0) return n;
  _qn_log(__func__, "L07004");
  return -1;
}

int qn_io_pending(qn_conn* conn) {
  if (conn->tls == nullptr) return 0;
  std::lock_guard<std::mutex> g(*conn->lock);
  const int n = SSL_pending(conn->tls);
  if (n > 0) return n;
  // With read-ahead the library may hold whole records not yet decrypted,
  // which SSL_pending does not count and a poll of the socket would miss.
  // After a read that wanted more input, what it holds is a partial record:
  // only the socket can complete it.
  if (conn->ssl_error == SSL_ERROR_WANT_READ) return 0;
  return SSL_has_pending(conn->tls);
}

int qn_io_check_read_error(const qn_conn* conn) {
  if (conn->last_result > 0) return 4;
  if (conn->fd < 0) return 1;
  if (conn->tls != nullptr) {
    switch (conn->ssl_error) {
      case SSL_ERROR_NONE:
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return 0;
      case SSL_ERROR_ZERO_RETURN:
        return 1;
      // With a negative result the TLS error says too little, so control leaves this switch and
      // errno decides below.
      case SSL_ERROR_SYSCALL:
        if (conn->last_result == 0) return 1;  // the peer closed without close_notify
        break;
      case SSL_ERROR_SSL:
        return 3;
      default:
        _qn_log(__func__, "L07005");
        return 7;
    }
  }
  if (conn->last_result == 0) return 1;
  switch (conn->last_errno) {
    // Nothing was lost here: the socket is merely empty or the call was interrupted.
    case EINTR:
    case EAGAIN:
      return 0;
    case EIO:
    case ECONNRESET:
      _qn_log(__func__, "L07006");
      return 3;
    default:
      _qn_log(__func__, "L07007");
      return 3;
  }
}

namespace {

// Writes from *done on while the connection takes bytes. 0 all written;
// QN_WRITE_WOULD_WAIT when it takes no more now, with *want the event to wait
// for (a TLS write may need input first); else a qn_io_buff_write code.
int write_while_taken(qn_conn* conn, const uint8_t* p, int length, int* done, short* want) {
  if (conn->fd < 0) return 1;
  while (*done < length) {
    *want = POLLOUT;
    if (conn->tls != nullptr) {
      int n, err = SSL_ERROR_NONE;
      {
        // The lock covers a single SSL_write and its error lookup, so others sharing it can get in
        // between two writes.
        std::lock_guard<std::mutex> g(*conn->lock);
        ERR_clear_error();
        n = SSL_write(conn->tls, p + *done, length - *done);
        if (n <= 0) err = SSL_get_error(conn->tls, n);
        tls_writes.fetch_add(1, std::memory_order_relaxed);
      }
      if (n > 0) {
        *done += n;
        continue;
      }
      // Polling for output here would return at once on a writable socket and spin, since TLS
      // needs input to go on.
      if (err == SSL_ERROR_WANT_READ) {
        *want = POLLIN;
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        return 1;
      } else if (err == SSL_ERROR_SYSCALL) {
        // Saved first because ERR_clear_error may change errno.
        const int e = errno;
        ERR_clear_error();
        if (e == ECONNRESET || e == EIO) return 3;
        return 1;  // broken pipe, or the peer vanished
      } else if (err == SSL_ERROR_SSL) {
        ERR_clear_error();
        return 3;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        _qn_log("qn_io_buff_write", "L07005");
        return 7;
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
      // the process.
      const ssize_t n = send(conn->fd, p + *done, size_t(length - *done), MSG_NOSIGNAL);
      if (n > 0) {
        *done += int(n);
        continue;
      }
      if (n < 0) {
        switch (errno) {
          case EINTR:
            continue;
          case EAGAIN:
            break;
          case EIO:
          case ECONNRESET:
            _qn_log("qn_io_buff_write", "L07006");
            return 3;
          case EPIPE:
          case ETIMEDOUT:
          case EHOSTUNREACH:
            return 1;
          default:
            _qn_log("qn_io_buff_write", "L07007");
            return 7;
        }
      }
    }
    // *done counts only the bytes accepted so far, so the next call starts exactly at the first
    // unsent one.
    return QN_WRITE_WOULD_WAIT;
  }
  conn->last_result = 0;
  conn->last_errno = 0;
  return 0;
}

}  // namespace

// Since done survives the wait, each retry passes the same pointer and length as the write that
// stalled, as OpenSSL expects by default.
int qn_io_buff_write(qn_conn* conn, const void* bytes, int length, long long deadline_ms, int stop_fd) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  int done = 0;
  for (;;) {
    short want = POLLOUT;
    const int rc = write_while_taken(conn, p, length, &done, &want);
    if (rc != QN_WRITE_WOULD_WAIT) {
      if (rc == 0) qn_debug(QN_DUMP_VAR6, "wrote %d bytes", length);
      return rc;
    }
    const int w = qn_wait_fd(conn->fd, want, deadline_ms, stop_fd);
    if (w == 0) return 6;
    if (w == -2) return 8;
    if (w < 0) {
      // A hang-up while waiting to write: the peer is gone. Let the next
      // write attempt report whether it was a reset or an orderly close.
      if (want == POLLOUT) {
        const ssize_t n = send(conn->fd, p + done, 0, MSG_NOSIGNAL);
        if (n < 0 && errno == ECONNRESET) return 3;
      }
      _qn_log(__func__, "L07011");
      return 1;
    }
  }
}

int qn_io_buff_write_now(qn_conn* conn, const void* bytes, int length, int* done) {
  short want = POLLOUT;
  return write_while_taken(conn, static_cast<const uint8_t*>(bytes), length, done, &want);
}

// The length has 12 bits, its top four in out[2]: 300 (0x12c) becomes 0x01 and 0x2c. Higher bits
// are dropped, so callers must keep length within QN_FRAME_BODY_MAX.
void qn_io_frame_header(uint8_t* out, int type, int length, int version) {
  out[0] = uint8_t(version);
  out[1] = uint8_t(type);
  out[2] = uint8_t((length >> 8) & 0x0f);
  out[3] = uint8_t(length);
}

// The body must already lie at buffer + 4, with the first four bytes free for the header; a body
// of 300 sends 304 bytes.
int qn_io_frame_write(qn_conn_pair* pair, int type, uint8_t* buffer, int length, int version,
                      long long deadline_ms, int stop_fd) {
  if (length < 0 || length > QN_FRAME_BODY_MAX) return 7;
  qn_io_frame_header(buffer, type, length, version);
  return qn_io_buff_write(&pair->write, buffer, length + 4, deadline_ms, stop_fd);
}

int qn_io_frame_get(uint8_t* buffer, int count, qn_frame_header* header, uint8_t* body, int body_size) {
  *header = {};
  if (count < 4) return count;
  const int length = ((buffer[2] & 0x0f) << 8) | buffer[3];
  // Checked before completeness, so an oversized body is refused as soon as its header is in. The
  // buffer stays as it was.
  if (length > body_size) return -1;
  if (count < 4 + length) return count;
  header->version = buffer[0];
  header->type = buffer[1];
  header->length = length;
  std::memcpy(body, buffer + 4, size_t(length));
  // The remainder moves to the front, and the ranges may overlap, hence memmove. With count 310
  // and length 300, 6 bytes remain.
  std::memmove(buffer, buffer + 4 + length, size_t(count - 4 - length));
  return count - 4 - length;
}

int qn_io_frames_walk(const uint8_t* buffer, int count,
                      int (*on_frame)(const qn_frame_header* header, const uint8_t* body, void* arg), void* arg) {
  int at = 0;
  while (count - at >= 4) {
    const uint8_t* f = buffer + at;
    qn_frame_header h;
    h.version = f[0];
    h.type = f[1];
    h.length = ((f[2] & 0x0f) << 8) | f[3];
    if (count - at < 4 + h.length) break;  // no whole frame yet
    // Advanced before the callback, so a frame that stops the walk still counts as walked. Bodies
    // of 5 and 3 bytes give 9 + 7 = 16; the caller must drop those bytes itself.
    at += 4 + h.length;
    if (on_frame(&h, f + 4, arg) != 0) break;
  }
  return at;
}

int qn_io_line_get(uint8_t* buffer, int count, char* line, int line_size) {
  if (line_size > 0) line[0] = '\0';
  const void* lf = std::memchr(buffer, '\n', size_t(count));
  if (lf == nullptr) return count;
  const int len = int(static_cast<const uint8_t*>(lf) - buffer) + 1;
  // len includes the line feed, and one byte is kept for the NUL: a line_size of 8 takes lines of
  // up to 7 bytes.
  if (len > line_size - 1) return -1;
  std::memcpy(line, buffer, size_t(len));
  line[len] = '\0';
  std::memmove(buffer, buffer + len, size_t(count - len));
  return count - len;
}
