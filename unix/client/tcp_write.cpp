// Writing to the relay: frames under the session's send lock, text requests
// during the handshake, and the writer thread that drains the send list.
#include <atomic>
#include <cstring>
#include <new>

#include "unix/client/client.h"
#include "unix/lib/log.h"

namespace {

std::atomic<void (*)(qn_session*, int)> write_failed_hook{nullptr};

long long write_deadline(const qn_session* s) {
  return qn_now_ms() + (long long)(s->configs.timeout > 0 ? s->configs.timeout : 30) * 1000;
}

// Under send_lock: writes bytes on the write connection, unless an earlier
// write failed. A write that gives up (its deadline, a stop) may leave part
// of a TLS record behind, and the TLS layer refuses any other write after
// that as a fault of its own: the session ends by the first failure, with
// its code, and nothing more goes on the connection (8, as for a stop).
int guarded_write(qn_session* s, const void* bytes, int length) {
  if (s->write_failed) return 8;
  const int rc = qn_io_buff_write(&s->stats.pair.write, bytes, length, write_deadline(s), s->stop_fd);
  if (rc != 0) s->write_failed = true;
  return rc;
}

int guarded_frame_write(qn_session* s, int type, uint8_t* buffer, int length) {
  if (length < 0 || length > QN_FRAME_BODY_MAX) return 7;
  qn_io_frame_header(buffer, type, length, s->stats.version);
  return guarded_write(s, buffer, length + 4);
}

// Maps a failed frame write to the session's end; a stop is not a failure.
void frame_write_failed(qn_session* s, int rc, int other_code) {
  if (void (*hook)(qn_session*, int) = write_failed_hook.load()) hook(s, rc);
  switch (rc) {
    case 8:
      return;
    case 1:
      _qn_log("qnc_client_send_frame", "C04574");
      return qnc_exit(s, QN_EXIT_CLOSED);
    case 3:
      _qn_log("qnc_client_send_frame", "C04579");
      return qnc_exit(s, QN_EXIT_IO);
    case 6:
      // The relay took nothing for the whole time-out.
      _qn_log("qnc_client_send_frame", "C04580");
      return qnc_exit(s, QN_EXIT_TIMEOUT);
    default:
      _qn_log("qnc_client_send_frame", "C04578");
      return qnc_exit(s, other_code);
  }
}

}  // namespace

int qnc_client_send_frame(qn_session* s, int type, uint8_t* buffer, int length) {
  int rc;
  {
    std::lock_guard<std::mutex> g(s->send_lock);
    rc = guarded_frame_write(s, type, buffer, length);
  }
  if (rc == 0) {
    qn_debug(QN_COMM_REAL_SEND, "frame type %d, %d bytes", type, length + 4);
    return 0;
  }
  frame_write_failed(s, rc, QN_EXIT_IO);
  return -1;
}

int qnc_client_send_mesg(qn_session* s, const char* text, int length) {
  qn_conn* c = std::strncmp(text, "SESSION", 7) == 0 ? &s->stats.pair.read : &s->stats.pair.write;
  const int rc = qn_io_buff_write(c, text, length, write_deadline(s), s->stop_fd);
  switch (rc) {
    case 0:
      qn_debug(QN_COMM_REAL_SEND, "request of %d bytes", length);
      return 0;
    case 8:
      return -1;
    case 1:
      _qn_log(__func__, "C04575");
      qnc_exit(s, QN_EXIT_CLOSED);
      return -1;
    default:
      _qn_log(__func__, rc == 3 ? "C04537" : "C04536");
      qnc_exit(s, QN_EXIT_IO);
      return -1;
  }
}

void qnc_client_send_to_ovtcpip(const uint8_t* packet, int length) { qn_stack_input(packet, length); }

void qnc_set_write_failed_hook(void (*hook)(qn_session* s, int rc)) { write_failed_hook = hook; }

void send_proc(qn_session* s, send_unit* unit) {
  int rc;
  {
    std::lock_guard<std::mutex> g(s->send_lock);
    rc = guarded_frame_write(s, QN_FRAME_DATA, unit->header, unit->length);
  }
  if (rc == 0) qn_send_list_delete_duplication(qn_send_list(), unit);
  qn_send_list_pool_back(qn_send_list(), unit);
  qnc_output_room();
  if (rc != 0) frame_write_failed(s, rc, QN_EXIT_REFUSED);
}

namespace {

std::mutex writer_gate;

// Sends the units taken at one wake-up as consecutive DATA frames in one
// write (one TLS record when TLS is on): the frames on the wire are the same
// as when each went alone, but the relay path pays one record and one system
// call per batch instead of per packet.
void send_batch(qn_session* s, send_unit** units, int n, uint8_t* out) {
  int used = 0;
  for (int i = 0; i < n; ++i) {
    qn_io_frame_header(out + used, QN_FRAME_DATA, units[i]->length, s->stats.version);
    std::memcpy(out + used + 4, units[i]->packet, size_t(units[i]->length));
    used += units[i]->length + 4;
  }
  int rc;
  {
    std::lock_guard<std::mutex> g(s->send_lock);
    rc = guarded_write(s, out, used);
  }
  for (int i = 0; i < n; ++i) {
    if (rc == 0) qn_send_list_delete_duplication(qn_send_list(), units[i]);
    qn_send_list_pool_back(qn_send_list(), units[i]);
  }
  qnc_output_room();
  if (rc == 0) {
    qn_debug(QN_COMM_REAL_SEND, "%d frames, %d bytes", n, used);
    return;
  }
  frame_write_failed(s, rc, QN_EXIT_REFUSED);
}

}  // namespace

std::mutex& qnc_writer_gate(void) { return writer_gate; }

void qnc_tcp_write_thread(qn_session* s) {
  qn_debug(QN_TR_EVENT, "TCP stream write thread started");
  qnc_send_list_ctrl* list = qn_send_list();
  send_unit* units[QN_SEND_UNITS];
  static_assert(QN_WRITE_BATCH >= QN_PACKET_MAX + 4);
  auto* out = new (std::nothrow) uint8_t[QN_WRITE_BATCH];
  while (!s->writer_stop && !s->exit_requested) {
    qn_send_list_wait(list);
    { std::lock_guard<std::mutex> g(writer_gate); }
    // Without the batch buffer every unit goes alone.
    const int n = qn_send_list_take(list, units, out != nullptr ? QN_SEND_UNITS : 1, QN_WRITE_BATCH);
    if (n == 0) continue;
    if (s->writer_stop || s->exit_requested) {
      for (int i = 0; i < n; ++i) qn_send_list_pool_back(list, units[i]);
      qnc_output_room();
      break;
    }
    if (n == 1) {
      send_proc(s, units[0]);
    } else {
      send_batch(s, units, n, out);
    }
  }
  delete[] out;
  qn_debug(QN_TR_EVENT, "TCP stream write thread stopped");
}
