// Writing to the relay: frames under the session's send lock, text requests
// during the handshake, and the writer thread that drains the send list.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "unix/client/client.h"
#include "unix/lib/log.h"

namespace {

std::atomic<void (*)(qn_session*, int)> write_failed_hook{nullptr};

long long write_deadline(const qn_session* s) {
  return qn_now_ms() + (long long)(s->configs.timeout > 0 ? s->configs.timeout : 30) * 1000;
}

// Under send_lock: gives the units of a batch back, their queued copies
// dropped when the batch was sent.
void units_back(send_unit** units, int n, bool sent) {
  for (int i = 0; i < n; ++i) {
    if (sent) qn_send_list_delete_duplication(qn_send_list(), units[i]);
    qn_send_list_pool_back(qn_send_list(), units[i]);
  }
}

// Under send_lock: finishes the batch that a write without waiting left
// written in part (0 when there is none), before the deadline; its units go
// back either way. After a failed write nothing more is written.
int finish_pending(qn_session* s, long long deadline_ms, int stop_fd) {
  if (s->pending_units == 0) return 0;
  const int rc = s->write_failed ? 8
                                 : qn_io_buff_write(&s->stats.pair.write, s->batch + s->pending_done,
                                                    s->pending_bytes - s->pending_done, deadline_ms, stop_fd);
  units_back(s->pending, s->pending_units, rc == 0);
  s->pending_units = 0;
  if (rc != 0) s->write_failed = true;
  return rc;
}

// Under send_lock: writes bytes on the write connection, unless an earlier
// write failed. A write that gives up (its deadline, a stop) may leave part
// of a TLS record behind, and the TLS layer refuses any other write after
// that as a fault of its own: the session ends by the first failure, with
// its code, and nothing more goes on the connection (8, as for a stop). A
// batch left written in part goes first, for the same reason.
int guarded_write(qn_session* s, const void* bytes, int length) {
  if (s->write_failed) return 8;
  int rc = finish_pending(s, write_deadline(s), s->stop_fd);
  if (rc == 0) rc = qn_io_buff_write(&s->stats.pair.write, bytes, length, write_deadline(s), s->stop_fd);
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

namespace {

// The units' frames one after another in the session's batch buffer; their
// bytes.
int fill_batch(qn_session* s, send_unit** units, int n) {
  int used = 0;
  for (int i = 0; i < n; ++i) {
    qn_io_frame_header(s->batch + used, QN_FRAME_DATA, units[i]->length, s->stats.version);
    std::memcpy(s->batch + used + 4, units[i]->packet, size_t(units[i]->length));
    used += units[i]->length + 4;
  }
  return used;
}

// Under send_lock: the units as consecutive DATA frames in one write (one
// TLS record when TLS is on): the frames on the wire are the same as when
// each went alone, but the relay path pays one record and one system call
// per batch instead of per packet. A lone unit goes from where it lies.
int write_units(qn_session* s, send_unit** units, int n) {
  if (n == 1) return guarded_frame_write(s, QN_FRAME_DATA, units[0]->header, units[0]->length);
  // guarded_write finishes a batch written in part first, but that batch
  // lies in the buffer fill_batch writes over.
  if (const int rc = finish_pending(s, write_deadline(s), s->stop_fd); rc != 0) return rc;
  return guarded_write(s, s->batch, fill_batch(s, units, n));
}

// After write_units, the send lock released.
void units_written(qn_session* s, send_unit** units, int n, int rc) {
  units_back(units, n, rc == 0);
  qnc_output_room();
  if (rc == 0) {
    qn_debug(QN_COMM_REAL_SEND, "%d frames", n);
    return;
  }
  frame_write_failed(s, rc, QN_EXIT_REFUSED);
}

// The frames a receive pass queued, written on the reader thread when the
// connection is free, nothing is left half-written, and they fit in one
// write; false when they are the writer's (it is busy, or there is more).
// Never waits for the connection: what it does not take at once stays
// pending, and the writer, woken for it, finishes it before anything else,
// so that the reader goes on reading whatever the relay does.
bool write_from_reader(qn_session* s) {
  if (s->writer_stop || s->exit_requested) return false;
  std::unique_lock<std::mutex> g(s->send_lock, std::try_to_lock);
  if (!g.owns_lock() || s->write_failed || s->pending_units > 0) return false;
  send_unit* units[QN_SEND_UNITS];
  const int n = qn_send_list_take_all(qn_send_list(), units, QN_SEND_UNITS, QN_WRITE_BATCH);
  // A window update made from here on would not join these frames.
  qn_stack_output_gathering(0);
  if (n < 0) return false;
  if (n == 0) return true;  // the writer took them meanwhile
  const int bytes = fill_batch(s, units, n);
  int done = 0;
  const int rc = qn_io_buff_write_now(&s->stats.pair.write, s->batch, bytes, &done);
  if (rc == QN_WRITE_WOULD_WAIT) {
    std::copy(units, units + n, s->pending);
    s->pending_units = n;
    s->pending_bytes = bytes;
    s->pending_done = done;
    g.unlock();
    qn_send_list_kick(qn_send_list());
    return true;
  }
  if (rc != 0) s->write_failed = true;
  g.unlock();
  units_written(s, units, n, rc);
  return true;
}

std::mutex writer_gate;

}  // namespace

void send_proc(qn_session* s, send_unit* unit) {
  int rc;
  {
    std::lock_guard<std::mutex> g(s->send_lock);
    rc = write_units(s, &unit, 1);
  }
  units_written(s, &unit, 1, rc);
}

void qnc_send_pass_output(qn_session* s) {
  if (qn_send_list_release_wakeups_owed() && !write_from_reader(s)) qn_send_list_wake(qn_send_list());
}

void qnc_settle_pending_write(qn_session* s, long long deadline_ms) {
  bool had;
  {
    std::lock_guard<std::mutex> g(s->send_lock);
    had = s->pending_units > 0;
    finish_pending(s, deadline_ms, -1);
  }
  if (had) qnc_output_room();
}

std::mutex& qnc_writer_gate(void) { return writer_gate; }

void qnc_tcp_write_thread(qn_session* s) {
  qn_debug(QN_TR_EVENT, "TCP stream write thread started");
  qnc_send_list_ctrl* list = qn_send_list();
  send_unit* units[QN_SEND_UNITS];
  static_assert(QN_WRITE_BATCH >= QN_PACKET_MAX + 4);
  while (!s->writer_stop && !s->exit_requested) {
    qn_send_list_wait(list);
    { std::lock_guard<std::mutex> g(writer_gate); }
    int n = 0, rc;
    {
      // Taken and written under one hold of the send lock, so that frames
      // leave in the order they were queued whichever thread writes them.
      std::lock_guard<std::mutex> g(s->send_lock);
      rc = finish_pending(s, write_deadline(s), s->stop_fd);
      if (rc == 0) n = qn_send_list_take(list, units, QN_SEND_UNITS, QN_WRITE_BATCH);
      if (n > 0 && (s->writer_stop || s->exit_requested)) {
        units_back(units, n, false);
        n = -1;
      } else if (n > 0) {
        rc = write_units(s, units, n);
      }
    }
    if (n < 0) {
      qnc_output_room();
      break;
    }
    if (n > 0) {
      units_written(s, units, n, rc);
    } else if (rc != 0) {
      qnc_output_room();
      frame_write_failed(s, rc, QN_EXIT_REFUSED);
    }
  }
  qn_debug(QN_TR_EVENT, "TCP stream write thread stopped");
}
