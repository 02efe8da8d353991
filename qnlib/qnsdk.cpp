// The QNS_ set-up and session calls.
#include "qnlib/qnsdk.h"

#include <openssl/rand.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "qnlib/broker.h"
#include "unix/client/client.h"
#include "unix/lib/log.h"
#include "unix/lib/ssl.h"
#include "unix/lib/util.h"

namespace {

std::atomic<int> mConnectStatus{QNS_STATUS_NOT_INITIALISED};
std::once_flag stack_once;

// connect_mutex serialises whole logins and logouts; current_lock guards the
// pointer and the count of logouts under way, so that a logout can stop a
// login in progress. Lock order: connect_mutex, then current_lock.
std::mutex connect_mutex;
std::mutex current_lock;
qn_session* current = nullptr;
// Logouts that have started and not yet finished. A logout waits for the
// login lock; a login that holds it but has no session yet cannot be
// reached through current, so it looks here once its session exists.
int logouts_waiting = 0;
std::atomic<void (*)(int)> login_stage_hook{nullptr};

void login_stage(int stage) {
  if (void (*hook)(int) = login_stage_hook.load()) hook(stage);
}

// A logout that came while this login was still without its session ends
// the session at once: every wait of the login watches its stop event.
void set_current(qn_session* s) {
  std::lock_guard<std::mutex> g(current_lock);
  current = s;
  if (s != nullptr && logouts_waiting > 0) qn_disconnect(s);
}

// Joins and frees the previous session (its reader may still be ending).
void reap_current() {
  qn_session* s;
  {
    std::lock_guard<std::mutex> g(current_lock);
    s = current;
    current = nullptr;
  }
  qn_session_free(s);
}

// Values that would add form fields to the broker request or lines to the
// relay dialogue.
bool safe_credential(const char* v) { return std::strpbrk(v, "&=\r\n") == nullptr; }

bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

void qns_set_disconnect(void) {
  int expected = QNS_STATUS_CONNECTED;
  mConnectStatus.compare_exchange_strong(expected, QNS_STATUS_READY);
}

void qns_set_connected(void) { mConnectStatus = QNS_STATUS_CONNECTED; }

const char* qns_get_ip_addr_str(void) {
  static thread_local char text[48];
  qn_get_ipaddr(text);
  return text;
}

int QNS_init(void*) {
  std::call_once(stack_once, [] {
    // A relay that vanishes must never end the process through SIGPIPE
    // (TLS writes go through the library's own socket calls).
    struct sigaction sa;
    if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    qn_ssl_init();
    qn_client_init_once();
    qn_stack_start();
    qns_socket_reset();
  });
  int expected = QNS_STATUS_NOT_INITIALISED;
  mConnectStatus.compare_exchange_strong(expected, QNS_STATUS_READY);
  return 1;
}

int QNS_setCACertString(const char* pem) {
  X509_STORE* store = qn_ssl_store_from_pem(pem);
  if (store == nullptr) return 3;
  qn_ssl_set_store(0, store);
  return 0;
}

int QNS_setQNCACertString(const char* pem) {
  X509_STORE* store = qn_ssl_store_from_pem(pem);
  if (store == nullptr) return 0;
  qn_ssl_set_store(1, store);
  return 1;
}

int QNS_connectServer(qnc_config* config) {
  if (config == nullptr || mConnectStatus != QNS_STATUS_READY) return 0;
  std::lock_guard<std::mutex> login(connect_mutex);
  if (mConnectStatus != QNS_STATUS_READY) return 0;
  login_stage(QNS_LOGIN_LOCKED);
  reap_current();
  if (!terminated(config->account, sizeof(config->account)) ||
      !terminated(config->password, sizeof(config->password)) ||
      !terminated(config->unique_id, sizeof(config->unique_id)) ||
      !terminated(config->cipher, sizeof(config->cipher)) ||
      !terminated(config->broker_url[0], sizeof(config->broker_url[0])) ||
      !terminated(config->broker_url[1], sizeof(config->broker_url[1])) ||
      !terminated(config->ca_dir, sizeof(config->ca_dir)) ||
      !terminated(config->resolver_file, sizeof(config->resolver_file)))
    return 0;
  if (!safe_credential(config->account) || !safe_credential(config->password) ||
      std::strpbrk(config->unique_id, "<>\r\n") != nullptr) {
    errlog("E :account or password holds a character the relay protocol cannot carry");
    return 0;
  }
  qn_session* s = qn_session_new();
  if (s == nullptr) return 0;
  set_current(s);
  login_stage(QNS_LOGIN_SESSION);
  broker_params params{};
  broker_reply reply{};
  const int found = qnc_broker_request(config, &params, &reply, s->stop_fd);
  if (found != 0 || s->exit_requested) return 0;  // the session is reaped by the next call
  qn_strlcpy(config->relay_address, reply.relay_address, sizeof(config->relay_address));
  std::memcpy(config->relay_ports, reply.relay_ports, sizeof(config->relay_ports));
  config->relay_ports[8] = -1;
  login_stage(QNS_LOGIN_RELAY_FOUND);
  if (qn_init(s, config, &reply) != 1) return 0;
  qns_set_connected();
  if (qn_start_reader(s) != 0) {
    qnc_exit(s, QN_EXIT_RESOURCE);
    reap_current();
    return 0;
  }
  return 1;
}

int QNS_disconnectServer(void) {
  {
    std::lock_guard<std::mutex> g(current_lock);
    ++logouts_waiting;
    if (current != nullptr) qn_disconnect(current);
  }
  std::lock_guard<std::mutex> login(connect_mutex);
  reap_current();
  qns_set_disconnect();
  std::lock_guard<std::mutex> g(current_lock);
  --logouts_waiting;
  return 0;
}

void qns_set_login_stage_hook(void (*hook)(int stage)) { login_stage_hook = hook; }

int qns_logouts_waiting(void) {
  std::lock_guard<std::mutex> g(current_lock);
  return logouts_waiting;
}

int QNS_GetConnectionStatus(void) { return mConnectStatus; }

char* QNS_GetIPAddrStr(char* buf) {
  qn_get_ipaddr(buf);
  return buf;
}

char* QNS_make_unique_id(char* out) {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    out[0] = '\0';  // an empty id makes the login fail rather than collide
    return out;
  }
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[i * 2] = hex[bytes[i] >> 4];
    out[i * 2 + 1] = hex[bytes[i] & 15];
  }
  out[32] = '\0';
  return out;
}
