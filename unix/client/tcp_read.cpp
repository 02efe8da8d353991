// The reader's side of a relay connection: one read, then the receive pass
// that splits the bytes into text lines (before LINK) or frames (after).
#include <cstring>

#include "unix/client/client.h"
#include "unix/lib/log.h"

void tcp_read(qn_session* s, long long now) {
  qnc_stats& st = s->stats;
  const int room = (st.linked ? QN_RECV_FRAMES : QN_RECV_BUFFER) - st.recv_count;
  if (room <= 0) {
    // Only reachable when a pass left a full buffer it could not take.
    _qn_log(__func__, "C04543");
    return qnc_exit(s, QN_EXIT_LINE);
  }
  const int n = qn_io_read(&st.pair.read, st.recv_buffer + st.recv_count, room);
  if (n > 0) {
    st.recv_count += n;
    qn_debug(QN_COMM_REAL_RECV, "read %d bytes", n);
    proc_buffer(s, now);
    st.last_receive = now;
    st.echo_sent = 0;
    return;
  }
  switch (qn_io_check_read_error(&st.pair.read)) {
    case 0:
      return;
    case 1:
      _qn_log(__func__, "C04576");
      return qnc_exit(s, QN_EXIT_CLOSED);
    case 3:
      _qn_log(__func__, "C04569");
      return qnc_exit(s, QN_EXIT_IO);
    default:
      _qn_log(__func__, "C04568");
      return qnc_exit(s, QN_EXIT_REFUSED);
  }
}

namespace {

struct frame_pass {
  qn_session* s;
  long long now;
};

// One frame of the receive pass; nonzero once the session is to end.
int on_frame(const qn_frame_header* h, const uint8_t* body, void* arg) {
  auto* pass = static_cast<frame_pass*>(arg);
  if (h->type != QN_FRAME_DATA) {
    // Any other frame may answer on the relay connection and wait for the
    // writer there: the packets handed on so far are not held meanwhile.
    qn_stack_input_release();
    qn_stack_input_hold();
  }
  // An empty DATA frame carries nothing, but the frames behind it must
  // still be taken in this pass.
  if (!(h->type == QN_FRAME_DATA && h->length == 0)) qnc_protocol_frame(pass->s, h, body, pass->now);
  return pass->s->exit_requested ? 1 : 0;
}

// Takes every whole frame of the receive buffer in place (each body handed
// on from where it lies), then moves the partial rest to the start once.
//
// The TCP segments among the frames are handled by the stack on this thread,
// and each lets it send a segment or two: the writer is woken for those once
// they fill a record, so that they leave in full records instead of a few at
// a time, and a socket's reader is woken once at the end of the pass. What is
// left at the end (a pass of a few segments leaves their acknowledgements)
// goes out from this thread when it can without waiting: waking the writer
// for one small write costs more than the write. A reader that takes its data
// before that write's frames are taken has its window update join them.
// Other packets (and any behind one that waits) go to the stack's input
// thread, woken once 16 of them wait or the pass ends, not for each packet it
// would find alone.
void take_frames(qn_session* s, long long now) {
  qnc_stats& st = s->stats;
  frame_pass pass{s, now};
  qn_send_list_hold_wakeups();
  qn_stack_input_hold();
  const int at = qn_io_frames_walk(st.recv_buffer, st.recv_count, on_frame, &pass);
  {
    // From the readers' wake-up until the pass's output is taken (which
    // ends it sooner), or in any case to the end of this scope.
    struct gathering {
      gathering() { qn_stack_output_gathering(1); }
      ~gathering() { qn_stack_output_gathering(0); }
    } g;
    qn_stack_input_release();
    qnc_send_pass_output(s);
  }
  if (at > 0) {
    std::memmove(st.recv_buffer, st.recv_buffer + at, size_t(st.recv_count - at));
    st.recv_count -= at;
  }
}

}  // namespace

void proc_buffer(qn_session* s, long long now) {
  qnc_stats& st = s->stats;
  while (!s->exit_requested) {
    if (st.linked) {
      take_frames(s, now);
      break;
    }
    char line[QN_LINE_MAX];
    const int left = qn_io_line_get(st.recv_buffer, st.recv_count, line, sizeof(line));
    if (left < 0) {
      _qn_log(__func__, "C04542");
      return qnc_exit(s, QN_EXIT_LINE);
    }
    if (line[0] == '\0') {
      if (st.recv_count >= QN_RECV_BUFFER) {
        _qn_log(__func__, "C04543");
        return qnc_exit(s, QN_EXIT_LINE);
      }
      break;
    }
    st.recv_count = left;
    qnc_protocol_message(s, line);
    if (st.recv_count == 0) break;
  }
}
