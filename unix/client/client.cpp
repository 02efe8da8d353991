// The tunnel driver: session set-up and handshake, the reader and writer
// threads, keep-alives and the silence check, the one teardown, and the
// stack's output hook.
//
// Threads: the host's thread runs qn_init (the handshake); the reader thread
// runs qn_main_loop, the receive pass, keep-alives and the silence check, and
// at the end the teardown; the writer thread sends queued packets. The
// stack's threads only queue packets (qn_protocol_enqueue) and never wait:
// nothing of the relay connection is ever touched under the stack's locks.
// A teardown is requested from any thread with qnc_exit (first code wins) and
// carried out by the thread that owns the connections.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "qnlib/broker.h"
#include "unix/client/client.h"
#include "unix/lib/linklist.h"
#include "unix/lib/log.h"
#include "unix/lib/ssl.h"
#include "unix/lib/util.h"

namespace {

qnc_send_list_ctrl send_list_ctrl;
std::once_flag send_list_once;
std::atomic<int> send_list_ok{0};
std::atomic<int> last_exit_status{0};
std::atomic<int> output_open{0};
std::atomic<uint64_t> output_dropped{0};
std::atomic<uint64_t> output_pushed_back{0};
// Output was refused since the stack was last told of room.
std::atomic<bool> output_refused{false};
std::atomic<void (*)(qn_session*)> exit_claim_hook{nullptr};

long long timeout_s(const qn_session* s) { return s->configs.timeout; }

// Stops the writer, sends CONN_CLOSE when the host ended a linked session,
// takes the stack's interface down, closes the API sockets and the relay
// connections. Runs once, on the thread that owns the connections.
void session_teardown(qn_session* s) {
  if (s->torn_down.exchange(1)) return;
  qnc_set_output_open(0);
  last_exit_status = s->exit_status.load();
  qns_set_disconnect();
  s->writer_stop = 1;
  if (send_list_ok) qn_send_list_cancel(qn_send_list());
  if (s->writer.joinable() && s->writer.get_id() != std::this_thread::get_id()) s->writer.join();
  const bool closing = s->disconnect_requested && s->exit_status == QN_EXIT_NONE && s->stats.linked;
  // A CONN_CLOSE can follow only a batch finished whole.
  qnc_settle_pending_write(s, qn_now_ms() + (closing ? 2000 : 0));
  if (closing) {
    // The host's end of a linked session: tell the relay, once. The stop
    // event is set by now, so this write waits on its deadline alone.
    // Not after a failed write, which may have left part of a record.
    uint8_t frame[4];
    std::lock_guard<std::mutex> g(s->send_lock);
    if (!s->write_failed)
      qn_io_frame_write(&s->stats.pair, QN_FRAME_CONN_CLOSE, frame, 0, s->stats.version, qn_now_ms() + 2000, -1);
    stat_put(0);
  }
  s->stats.linked = 0;
  qn_stack_if_down();
  QNS_closeAll();
  qn_conn_pair& p = s->stats.pair;
  if (p.read.fd >= 0 && p.read.fd != p.write.fd) qn_tcp_close_fd(&p.read);
  p.read = qn_conn{};
  qn_tcp_close_fd(&p.write);
  qnc_resource_free(s);
  qn_ssl_ctx_free(s->ctx);
  s->ctx = nullptr;
  qn_debug(QN_TR_STATE, "session ended with code %d", s->exit_status.load());
}

void keepalive_check(qn_session* s, long long now) {
  const long long k = (long long)s->configs.keepalive * 1000;
  if (k > 0 && s->stats.linked && (now - s->stats.last_keepalive >= k || now < s->stats.last_keepalive))
    send_keep_alive(s, now);
}

// Waits for the read connection (draining what TLS already holds first) and
// runs one read and the periodic checks.
void reader_step(qn_session* s) {
  qn_conn* rc = &s->stats.pair.read;
  int w = 1;
  if (qn_io_pending(rc) == 0) w = qn_wait_fd(rc->fd, POLLIN, qn_now_ms() + 250, s->stop_fd);
  if (w == -2) return;
  const long long now = qn_now_ms();
  if (w != 0) tcp_read(s, now);  // readable, or a hang-up the read reports
  if (s->exit_requested) return;
  qnc_check_timeout(s, now);
  keepalive_check(s, now);
}

int setup_failure(qn_session* s, int code, const char* message) {
  std::fprintf(stderr, "%s: %s\n", s->configs.program_name, message);
  qnc_exit(s, code);
  session_teardown(s);
  return 0;
}

}  // namespace

qnc_send_list_ctrl* qn_send_list(void) { return &send_list_ctrl; }

int qn_client_init_once(void) {
  std::call_once(send_list_once, [] {
    send_list_ok = qn_linklist_init() == 0 && qn_send_list_init(&send_list_ctrl, QN_SEND_UNITS) == 0;
  });
  return send_list_ok ? 0 : -1;
}
int qn_last_exit_status(void) { return last_exit_status; }
uint64_t qn_output_dropped(void) { return output_dropped; }
uint64_t qn_output_pushed_back(void) { return output_pushed_back; }
void qnc_output_room(void) {
  if (output_refused.load() && output_refused.exchange(false)) qn_stack_output_room();
}
void qnc_set_output_open(int open) { output_open = open; }
void qnc_set_exit_claim_hook(void (*hook)(qn_session* s)) { exit_claim_hook = hook; }

qn_session* qn_session_new(void) {
  auto* s = new (std::nothrow) qn_session();
  if (s == nullptr) return nullptr;
  s->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stop_fd < 0) {
    delete s;
    return nullptr;
  }
  return s;
}

void qn_session_free(qn_session* s) {
  if (s == nullptr) return;
  qnc_exit(s, QN_EXIT_NONE);
  if (s->reader.joinable()) s->reader.join();
  // A session that never got its reader is torn down here.
  session_teardown(s);
  if (s->writer.joinable()) s->writer.join();
  close(s->stop_fd);
  delete s;
}

void qnc_exit(qn_session* s, int code) {
  int expected = 0;
  if (!s->exit_claimed.compare_exchange_strong(expected, 1)) return;
  if (void (*hook)(qn_session*) = exit_claim_hook.load()) hook(s);
  s->exit_status = code;
  // Published only with its code: the thread that sees the end first (and
  // tears down) must never record a session ended by a fault as a clean end.
  s->exit_requested = 1;
  qnc_set_output_open(0);
  const uint64_t one = 1;
  (void)!write(s->stop_fd, &one, sizeof(one));
  s->writer_stop = 1;
  if (send_list_ok) qn_send_list_cancel(qn_send_list());
}

void qn_disconnect(qn_session* s) {
  s->disconnect_requested = 1;
  qnc_exit(s, QN_EXIT_NONE);
}

void send_keep_alive(qn_session* s, long long now) {
  uint8_t frame[4];
  qnc_client_send_frame(s, QN_FRAME_ECHO_REQUEST, frame, 0);
  s->stats.last_keepalive = now;
}

void qnc_check_timeout(qn_session* s, long long now) {
  // Milliseconds: counted in whole seconds, an echo sent late in one second
  // would get up to a second less than half the time-out for its answer.
  const long long t = timeout_s(s) * 1000;
  if (t <= 0) return;
  qnc_stats& st = s->stats;
  if (!st.linked) {
    // Before LINK the stream carries text: an echo frame would break it, so
    // the whole time-out is silence.
    if (now - st.last_receive >= t) {
      _qn_log(__func__, "C04580");
      qnc_exit(s, QN_EXIT_TIMEOUT);
    }
    return;
  }
  if (st.echo_sent != 0) {
    if (now - st.echo_sent >= t / 2) {
      _qn_log(__func__, "C04580");
      qnc_exit(s, QN_EXIT_TIMEOUT);
    }
    return;
  }
  if (now - st.last_receive >= t / 2) {
    _qn_log(__func__, "C04581");
    send_keep_alive(s, now);
    st.echo_sent = now;
  }
}

int qn_init(qn_session* s, const qnc_config* settings, const broker_reply* reply) {
  s->configs = *settings;
  qn_strlcpy(s->configs.relay_address, reply->relay_address, sizeof(s->configs.relay_address));
  for (int i = 0; i < 9; ++i) s->configs.relay_ports[i] = reply->relay_ports[i];
  s->configs.relay_ports[8] = -1;
  stat_init();
  _qn_log(__func__, "C04500", "qn-client: QuenrowClient for Linux [version 2.3.0.0 r0]");
  if (s->configs.unique_id[0] == '\0') return setup_failure(s, QN_EXIT_SETUP, "unique-string was not set");
  qn_log_init("qn-client", s->configs.log_destination, s->configs.log_facility, s->configs.log_level);
  qn_debug_setmask(s->configs.trace_mask);

  // The session always runs over TLS (the broker is reached over https
  // only), with the relay's certificate verified.
  s->stats.pair.tls = 1;
  if (qn_ssl_cipher_acceptable(s->configs.cipher) != 0) {
    _qn_log(__func__, "C04523");
    return setup_failure(s, QN_EXIT_SETUP, "invalid cipher suite given");
  }
  X509_STORE* store = qn_ssl_get_store(1);
  s->ctx = qn_ssl_ctx_new(s->configs.cipher, store, s->configs.ca_dir,
                          s->configs.use_client_cert ? s->configs.cert_file : "",
                          s->configs.use_client_cert ? s->configs.key_file : "");
  if (store != nullptr) X509_STORE_free(store);
  if (s->ctx == nullptr) {
    _qn_log(__func__, "C04513");
    return setup_failure(s, QN_EXIT_RESOURCE, "could not initialize SSL context");
  }
  // Frames delimit themselves: a relay that drops the connection without a
  // TLS close is simply gone (code 10), not a protocol error.
  SSL_CTX_set_options(s->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // One system read takes whatever the relay has sent, several records at
  // once, instead of a header read and a body read per record.
  SSL_CTX_set_read_ahead(s->ctx, 1);

  if (qn_client_init_once() != 0) {
    _qn_log(__func__, "C04515");
    return setup_failure(s, QN_EXIT_RESOURCE, "could not allocate memory for send list");
  }
  send_list_reuse(&send_list_ctrl);

  qnc_stats& st = s->stats;
  st.server_type = s->configs.server_type;
  qn_strlcpy(st.account, s->configs.account, sizeof(st.account));
  qn_strlcpy(st.password, s->configs.password, sizeof(st.password));
  st.linked = 0;
  st.state = QN_ST_BANNER;
  st.multi_line = 0;
  st.last_receive = st.last_keepalive = qn_now_ms();
  st.echo_sent = 0;
  st.pair.write.lock = &st.lock_write;

  const long long deadline_step = (long long)(s->configs.timeout > 0 ? s->configs.timeout : 30) * 1000;
  bool connected = false;
  for (int i = 0; i < 9 && s->configs.relay_ports[i] != -1; ++i) {
    const int r = qn_tcp_connect(&st.pair.write, s->configs.relay_address, s->configs.relay_ports[i], s->ctx,
                                 qn_now_ms() + deadline_step, s->stop_fd);
    if (r == 0) {
      connected = true;
      break;
    }
    if (r == -3) return setup_failure(s, QN_EXIT_NONE, "stopped");
    if (r == -4) {
      _qn_log(__func__, "C04526");
      return setup_failure(s, QN_EXIT_CERTIFICATE, "SSL server certificate verification failed");
    }
    if (r == -2) {
      _qn_log(__func__, "C04593");
      return setup_failure(s, QN_EXIT_AUTH, "could not establish connection to server");
    }
    _qn_log(__func__, "C04525");
  }
  if (!connected) {
    _qn_log(__func__, "C04592");
    return setup_failure(s, QN_EXIT_AUTH, "could not establish connection to server");
  }
  st.pair.read = st.pair.write;  // version 1: one connection in both roles
  _qn_log(__func__, "C04507");
  qn_debug(QN_TR_STATE, "ESTABLISHED");
  st.last_receive = st.last_keepalive = qn_now_ms();

  while (!s->exit_requested && !st.linked) reader_step(s);
  if (st.linked && !s->exit_requested) {
    qnc_set_output_open(1);
    // Output refused as the last session ended was never answered: its
    // writer had left, and the units came back here without a word.
    qnc_output_room();
    return 1;
  }
  session_teardown(s);
  return 0;
}

int qn_start_reader(qn_session* s) {
  try {
    s->reader = std::thread(qn_main_loop, s);
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void qn_main_loop(qn_session* s) {
  try {
    s->writer = std::thread(qnc_tcp_write_thread, s);
  } catch (const std::system_error&) {
    _qn_log(__func__, "C04517");
    std::fprintf(stderr, "%s: could not create TCP-Write thread\n", s->configs.program_name);
    qnc_exit(s, QN_EXIT_RESOURCE);
  }
  while (!s->exit_requested) reader_step(s);
  session_teardown(s);
}

int qn_protocol_enqueue(void* chain) {
  if (!output_open) {
    output_dropped++;
    return 0;
  }
  qnc_send_list_ctrl* list = qn_send_list();
  send_unit* u = qn_send_list_pool_get(list);
  if (u == nullptr) {
    // Every unit is queued or in flight, and waiting here would wait under
    // the stack's locks. What the stack keeps it is told to send again later;
    // anything else is dropped, as a full link drops.
    if (!qn_stack_chain_kept(chain)) {
      output_dropped++;
      return 0;
    }
    // Noted before a second look: a unit that comes back after the first
    // look is either found now or its return sees the note and tells the
    // stack there is room, so a refusal never goes unanswered.
    output_refused = true;
    u = qn_send_list_pool_get(list);
    if (u == nullptr) {
      output_pushed_back++;
      return QN_OUTPUT_FULL;
    }
  }
  const int len = qn_stack_copy_chain(chain, u->packet, QN_PACKET_MAX);
  if (len <= 0 || len > QN_FRAME_BODY_MAX) {
    qn_send_list_pool_back(list, u);
    // The unit may be the one another packet was just refused for.
    qnc_output_room();
    output_dropped++;
    return 0;
  }
  u->length = len;
  const int rc = qn_tcp_is_tcp_packet(u->packet, len) == 1 ? qn_send_list_enqueue_tail(list, u)
                                                             : qn_send_list_enqueue_other(list, u);
  if (rc != 0) {
    qn_send_list_pool_back(list, u);
    qnc_output_room();
    output_dropped++;
  }
  return 0;
}
