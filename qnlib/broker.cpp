/*
 * Asks one of two configured brokers over HTTPS which relay address and ports to use, and turns
 * the outcome into a result code for the caller. qnc_broker_request drives it in rounds: each
 * round copies the settings of the current broker into the params, sends one POST, parses the
 * key=value reply, and falls over to the other broker when the connection fails. Two file-level
 * indexes carry the broker in use and the last one that answered from call to call. Transport
 * failures and error numbers sent by the broker meet in one table, which also decides whether
 * another round follows after a pause.
 */
#include "qnlib/broker.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unix/lib/io.h"
#include "unix/lib/log.h"
#include "unix/lib/ssl.h"
#include "unix/lib/util.h"

namespace {

// Index, 0 or 1, of the last broker that completed an exchange; each round starts there. This and
// CurBrkr are plain ints, so two requests must not run at the same time.
int PrevSuccessBrkr = 0;
int CurBrkr = 0;
// Atomic, unlike the indexes above, so another thread can change it while a request runs; the new
// value counts from the next pause.
std::atomic<int> retry_pause_ms{10000};

constexpr int kReplyMax = 4095;
// Longest reply body that is parsed. broker_comm cuts to it and broker_parse_response sizes its
// line buffer by it, so both must keep using the same constant.
constexpr int kBodyUsed = 1536;
constexpr int kDefaultTimeout = 30;

// What the caller gets for one round: the result code, whether another round may help, and a text
// used only in the debug log.
struct outcome {
  int result;
  bool retry;
  const char* message;
};

// Transport 0 means a reply was parsed, and only then does error count. The same result can go
// either way on retry: 404 and 405 both give 5, but only 405 is tried again.
outcome map_outcome(int transport, int error) {
  if (transport == 0) {
    switch (error) {
      case 0: return {0, false, "broker communication was done normally."};
      case 101: return {4, true, "connection server is not found."};
      case 102: return {4, false, "broker protocol is unmatch."};
      case 300: return {4, false, "this request is not suppoted."};
      case 400: return {4, false, "invalid broker request."};
      case 403: return {5, false, "authentication - illegal password."};
      case 404: return {5, false, "authentication - this account is not entry."};
      case 405: return {5, true, "authentication - this account is suspemsion."};
      case 406: return {5, false, "authentication - this account is closed."};
      case 500: return {4, true, "broker process error."};
      case 503: return {4, true, "broker status is busy."};
      default: return {-1, false, "unknown broker error."};
    }
  }
  switch (transport) {
    case 1: return {4, true, "broker communication error."};
    case 2: return {4, true, "ssl prosessing error."};
    case 3: return {4, true, "illegal data to the broker communication."};
    case 4: return {4, false, "setsockopt() error."};
    case 5: return {2, false, "broker initialize error"};
    case 6: return {9, false, "ssl certificate error."};
    case -2: return {4, true, "broker communication error"};
    default: return {-1, false, "unknown broker communication error."};
  }
}

// Peeks without blocking. The descriptor is not read, so it stays readable and later checks see
// the stop as well. A negative stop_fd means the caller offers no way to stop.
bool stopped(int stop_fd) {
  if (stop_fd < 0) return false;
  pollfd p{stop_fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Sleeps ms or until stop_fd becomes readable; false when stopped.
bool pause_for(int ms, int stop_fd) {
  if (stop_fd < 0) {
    usleep(useconds_t(ms) * 1000);
    return true;
  }
  // Here stop_fd is the descriptor waited for, so 0, the deadline passing, is the good case;
  // readiness or an error ends the pause as stopped.
  return qn_wait_fd(stop_fd, POLLIN, qn_now_ms() + ms, -1) == 0;
}

// Reads a comma-separated port list into relay_ports and ends it with -1. "4000,4001" gives 4000,
// 4001, -1. One bad item refuses the whole list, and entries already written stay in the reply.
int parse_ports(const qnc_config* config, const char* value, broker_reply* reply) {
  int n = 0;
  const char* p = value;
  for (;;) {
    char item[128];
    const int off = qn_opt_extract_divided_parameter(p, item, sizeof(item), ',');
    if (off < 0) {
      _qn_log(__func__, "C05028");
      return -1;
    }
    char* end = nullptr;
    const long port = std::strtol(item, &end, 10);
    if (item[0] == '\0' || *end != '\0' || port <= 0 || port > 65535) return -1;
    // At most eight ports are stored, so the closing -1 lands at index 8 at the latest and
    // relay_ports needs nine entries.
    if (n >= 8) return -1;  // more ports than the reply can carry
    reply->relay_ports[n++] = int(port);
    if (p[off] == '\0') break;
    p += off + 1;
  }
  reply->relay_ports[n] = -1;
  // Under protocol 2 a preferred port must be among those offered, and the list then shrinks to
  // it: 4000, 4001, 4002 with 4001 preferred becomes 4001, -1. If it is not offered, the reply is
  // refused.
  if (config->protocol_version == 2 && config->preferred_port != -1) {
    for (int i = 0; i < n; ++i) {
      if (reply->relay_ports[i] == config->preferred_port) {
        reply->relay_ports[0] = config->preferred_port;
        reply->relay_ports[1] = -1;
        return 0;
      }
    }
    _qn_log(__func__, "C05029");
    return -1;
  }
  return 0;
}

}  // namespace

void qnc_broker_set_retry_pause_ms(int ms) { retry_pause_ms = ms; }
int qnc_broker_preferred(void) { return PrevSuccessBrkr; }

// Splits the URL and resolves its host to IPv4 text. Returns 0, -1 for a URL or host that will not
// do, or -2 when the resolver reports a temporary failure, which the caller treats as worth
// another try. The outputs count only after 0.
int qnc_parse_url(const char* url, char host[65], char address[16], int* port, int* tls) {
  // Only "https://": the request carries the password.
  static const char scheme[] = "https://";
  if (std::strncmp(url, scheme, sizeof(scheme) - 1) != 0) {
    _qn_log(__func__, "C04005");
    return -1;
  }
  // The URL becomes the request target: no blank or control character may
  // end the request line early or add header lines.
  for (const char* c = url; *c != '\0'; ++c) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // refuse them as control characters.
    if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7f) {
      _qn_log(__func__, "C04005");
      return -1;
    }
  }
  *tls = 1;
  *port = 443;
  const char* h = url + sizeof(scheme) - 1;
  const char* slash = std::strchr(h, '/');
  // A slash must follow the host, even for the root path, since it marks where the host part ends.
  if (slash == nullptr) {
    _qn_log(__func__, "C04006");
    return -1;
  }
  // This length includes any ":port", so the limit of 64 covers both and the copy below fits with
  // its terminator.
  const int hostlen = int(slash - h);
  if (hostlen > 64 || hostlen == 0) {
    _qn_log(__func__, "C04007");
    return -1;
  }
  char hostport[65];
  std::memcpy(hostport, h, size_t(hostlen));
  hostport[hostlen] = '\0';
  if (char* colon = std::strchr(hostport, ':')) {
    char* end = nullptr;
    const long p = std::strtol(colon + 1, &end, 10);
    // "broker:8443" gives port 8443; "broker:", "broker:84x" and "broker:70000" are refused.
    if (end == colon + 1 || *end != '\0' || p <= 0 || p > 65535) {
      _qn_log(__func__, "C04009");
      return -1;
    }
    *port = int(p);
    *colon = '\0';
  }
  if (hostport[0] == '\0') return -1;
  std::memcpy(host, hostport, std::strlen(hostport) + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc == EAI_AGAIN) {
    _qn_log(__func__, "C04003");
    return -2;
  }
  if (rc != 0 || res == nullptr) {
    _qn_log(__func__, "C04003");
    if (res) freeaddrinfo(res);
    return -1;
  }
  // The hints ask for AF_INET only, which makes this cast valid and 16 bytes enough for the text.
  // Only the first address found is used.
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const bool ok = inet_ntop(AF_INET, &sin->sin_addr, address, 16) != nullptr;
  freeaddrinfo(res);
  if (!ok) {
    _qn_log(__func__, "C04004");
    return -1;
  }
  return 0;
}

// Fills params for the broker at CurBrkr, so the index must be set before the call. Passes on -2
// from the URL parser; -1 means the settings cannot be used.
int set_broker_request(qnc_config* config, broker_params* params) {
  const int rc = qnc_parse_url(config->broker_url[CurBrkr], params->host, params->address, &params->port,
                               &params->tls);
  if (rc == -2) return -2;
  if (rc < 0) {
    _qn_log(__func__, "C04008");
    return -1;
  }
  if (qn_strlcpy(params->url, config->broker_url[CurBrkr], sizeof(params->url)) != 0 ||
      qn_strlcpy(params->account, config->account, sizeof(params->account)) != 0 ||
      qn_strlcpy(params->password, config->password, sizeof(params->password)) != 0 ||
      qn_strlcpy(params->cipher, config->cipher, sizeof(params->cipher)) != 0 ||
      qn_strlcpy(params->ca_dir, config->ca_dir, sizeof(params->ca_dir)) != 0)
    return -1;
  params->use_client_cert = config->use_client_cert;
  if (config->use_client_cert) {
    qn_strlcpy(params->cert_file, config->cert_file, sizeof(params->cert_file));
    qn_strlcpy(params->key_file, config->key_file, sizeof(params->key_file));
  }
  config->use_tls = params->tls;
  qn_debug(QN_TR_FUNC, "broker %d: host %s address %s port %d account %s", CurBrkr, params->host,
           params->address, params->port, params->account);
  return 0;
}

int broker_make_request(const qnc_config* config, const broker_params* params, char* out, int size) {
  char reject[64] = "";
  if (params->reject_address[0] != '\0')
    std::snprintf(reject, sizeof(reject), "&server.reject.ipaddr=%s&server.reject.port=%d",
                  params->reject_address, params->reject_port);
  // snprintf returns the length it needed, so n equal to size already means the last character was
  // lost: with 1024 bytes, 1023 characters fit.
  const int n = std::snprintf(out, size_t(size),
                              "request=%s&client.name=%s&client.product.version=%s&client.protocol.version=%d"
                              "&client.ostype=%s&self.account.name=%s&self.account.password=%s%s",
                              "server.ppp", "QuenrowClientController", "2.2.1.0", config->protocol_version,
                              "Linux", params->account, params->password, reject);
  return n < 0 || n >= size ? -1 : n;
}

// Sends the body in one POST and copies out the body of the reply. Returns 0, 1 for a failed
// connection or transfer, 3 for a request that does not fit or a reply without a header end, 5 for
// a TLS setup problem, 6 for a refused certificate. Only 1 makes the caller try the other broker.
int broker_comm(const broker_params* params, const char* body, char* reply_body, int reply_size,
                int timeout_s, int stop_fd) {
  // One deadline spans connect, handshake, write and all reads; a slow step leaves less time for
  // the next.
  const long long deadline = qn_now_ms() + (long long)(timeout_s > 0 ? timeout_s : kDefaultTimeout) * 1000;
  char request[2048];
  const int req_len =
      std::snprintf(request, sizeof(request),
                    "POST %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                    "Content-Length: %d\r\n\r\n%s",
                    params->url, params->address, int(std::strlen(body)), body);
  if (req_len < 0 || req_len >= int(sizeof(request))) return 3;
  // Logs the size and account but not the body, which holds the password.
  qn_debug(0x100, "broker request to %s (%d bytes; account %s)", params->url, req_len, params->account);

  if (!params->tls) return 5;  // only reached through a mistaken caller
  qn_ssl_init();
  if (qn_ssl_cipher_acceptable(params->cipher) != 0) {
    _qn_log(__func__, "C05016");
    return 5;
  }
  X509_STORE* store = qn_ssl_get_store(0);
  SSL_CTX* ctx = qn_ssl_ctx_new(params->cipher, store, params->ca_dir,
                                params->use_client_cert ? params->cert_file : "",
                                params->use_client_cert ? params->key_file : "");
  if (store) X509_STORE_free(store);
  if (ctx == nullptr) {
    _qn_log(__func__, "C05004");
    return 5;
  }
  qn_conn conn;
  std::mutex lock;
  conn.lock = &lock;
  int result = 0;
  // Connect without TLS first so that a refused connection (1) is told
  // apart from a refused certificate (6).
  if (qn_tcp_connect(&conn, params->address, params->port, nullptr, deadline, stop_fd) != 0) {
    _qn_log(__func__, "C05021");
    qn_ssl_ctx_free(ctx);
    return 1;
  }
  int cert_failed = 0;
  conn.tls = qn_ssl_connect(ctx, conn.fd, params->host, deadline, stop_fd, &cert_failed);
  if (conn.tls == nullptr) {
    _qn_log(__func__, cert_failed ? "C05007" : "C05005");
    result = cert_failed ? 6 : 1;
  }
  // From here on a failure only sets result, so that every path reaches the shared close and free
  // below.
  if (result == 0 && qn_io_buff_write(&conn, request, req_len, deadline, stop_fd) != 0) {
    _qn_log(__func__, "C05019");
    result = 1;
  }
  char res_http[kReplyMax + 1];
  int got = 0;
  while (result == 0) {
    char chunk[2048];
    const int n = qn_io_read(&conn, chunk, 2047);
    if (n > 0) {
      // The last byte of res_http is kept for the terminator: 4000 bytes held plus 95 fit, plus 96
      // do not.
      if (got + n > kReplyMax) {
        _qn_log(__func__, "C05022");
        result = 1;
        break;
      }
      std::memcpy(res_http + got, chunk, size_t(n));
      got += n;
      continue;
    }
    const int cls = qn_io_check_read_error(&conn);
    if (cls == 1) break;  // the broker closed: the reply is complete
    if (cls != 0) {
      _qn_log(__func__, "C05018");
      result = 1;
      break;
    }
    // TLS may already hold decrypted bytes that poll on the socket would not report; waiting
    // without this check could stall until the deadline.
    if (qn_io_pending(&conn) > 0) continue;
    const int w = qn_wait_fd(conn.fd, POLLIN, deadline, stop_fd);
    // A timeout and a stop both end as 1; the caller then notices the stop itself before its next
    // attempt or during its pause.
    if (w != 1) {
      _qn_log(__func__, "C05018");
      result = 1;
    }
  }
  qn_tcp_close_fd(&conn);
  qn_ssl_ctx_free(ctx);
  if (result != 0) return result;
  res_http[got] = '\0';
  const char* sep = std::strstr(res_http, "\r\n\r\n");
  if (sep == nullptr) {
    _qn_log(__func__, "C05015");
    return 3;
  }
  const char* body_start = sep + 4;
  int body_len = int(std::strlen(body_start));
  // A longer body is cut, not refused. A line cut in half has lost its line feed, so the parser
  // ignores it.
  if (body_len > kBodyUsed) body_len = kBodyUsed;
  if (body_len > reply_size - 1) body_len = reply_size - 1;
  std::memcpy(reply_body, body_start, size_t(body_len));
  reply_body[body_len] = '\0';
  return 0;
}

// Parses "key=value" lines ending in LF or CRLF. A line without a key, an empty line or an unknown
// key refuses the reply, and a repeated key overwrites the earlier value. The body must not exceed
// kBodyUsed characters, or a line could outgrow its buffer. After -1 the reply may be partly
// filled.
int broker_parse_response(const qnc_config* config, const char* body, broker_reply* reply) {
  if (body[0] == '\0') return -1;
  const char* p = body;
  for (;;) {
    const char* lf = std::strchr(p, '\n');
    if (lf == nullptr) break;  // text after the last line feed is ignored
    int len = int(lf - p);
    if (len > 0 && p[len - 1] == '\r') --len;
    char line[kBodyUsed + 1];
    std::memcpy(line, p, size_t(len));
    line[len] = '\0';
    p = lf + 1;
    char* eq = std::strchr(line, '=');
    if (eq == nullptr || eq == line) {
      _qn_log(__func__, "C05009");
      return -1;
    }
    *eq = '\0';
    const char* key = line;
    const char* value = eq + 1;
    char* end = nullptr;
    if (std::strcmp(key, "broker.name") == 0) {
      if (qn_strlcpy(reply->broker_name, value, sizeof(reply->broker_name)) != 0) return -1;
    } else if (std::strcmp(key, "broker.product.version") == 0) {
      if (qn_strlcpy(reply->product_version, value, sizeof(reply->product_version)) != 0) return -1;
    } else if (std::strcmp(key, "broker.protocol.version") == 0) {
      reply->protocol_version = int(std::strtol(value, &end, 10));
    } else if (std::strcmp(key, "server.ppp.ipaddr") == 0) {
      if (qn_strlcpy(reply->relay_address, value, sizeof(reply->relay_address)) != 0) return -1;
      struct in_addr a;
      if (inet_pton(AF_INET, value, &a) != 1) return -1;
    } else if (std::strcmp(key, "server.ppp.port") == 0) {
      if (parse_ports(config, value, reply) != 0) return -1;
    } else if (std::strcmp(key, "error") == 0) {
      reply->error = int(std::strtol(value, &end, 10));
      // Without this check "error=" or "error=x" would read as 0, which means success.
      if (end == value || *end != '\0') return -1;
    } else {
      _qn_log(__func__, "C05009");
      return -1;
    }
  }
  return 0;
}

int broker_request(qnc_config* config, broker_params* params, broker_reply* reply, int stop_fd) {
  char body[1024];
  // A request that does not fit is a settings problem: retrying cannot help.
  if (broker_make_request(config, params, body, sizeof(body)) < 0) return 5;
  char reply_body[kBodyUsed + 1];
  const int rc = broker_comm(params, body, reply_body, sizeof(reply_body), config->timeout, stop_fd);
  if (rc != 0) return rc;
  // A reply that cannot be parsed becomes 3: the round ends without asking the other broker, but a
  // new round may follow.
  if (broker_parse_response(config, reply_body, reply) != 0) {
    _qn_log(__func__, "C05012");
    return 3;
  }
  return 0;
}

// Runs rounds until one gives a final outcome, the retries run out or stop_fd becomes readable.
// The reply is useful only when this returns 0.
int qnc_broker_request(qnc_config* config, broker_params* params, broker_reply* reply, int stop_fd) {
  params->reject_address[0] = '\0';
  params->reject_port = -1;
  for (int round = 0;; ++round) {
    _qn_log(__func__, "C04002");
    *reply = {};
    reply->relay_ports[0] = -1;
    CurBrkr = PrevSuccessBrkr;
    int transport = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Wraps to the other broker: starting at 1, a failed connection moves the index to 2 and
      // then to 0. With no second broker configured, index 1 falls back to 0.
      if (CurBrkr > 1) CurBrkr = 0;
      if (CurBrkr == 1 && config->broker_url[1][0] == '\0') {
        CurBrkr = 0;
        if (attempt > 0) break;  // broker 0 was tried already
      }
      if (stopped(stop_fd)) return 4;
      const int set = set_broker_request(config, params);
      // Unusable settings end the request at once, even if the other broker's are good; only a
      // temporary resolver failure moves on.
      if (set == -1) return 2;
      if (set == -2) {
        transport = -2;
        ++CurBrkr;
        continue;
      }
      transport = broker_request(config, params, reply, stop_fd);
      // A connection failure comes before any parsing, so the second attempt still finds the reply
      // as reset at the start of the round.
      if (transport != 1) break;
      ++CurBrkr;
    }
    // Any parsed reply counts here, even one carrying an error number: the broker was reachable,
    // so the next round starts with it.
    if (transport == 0) PrevSuccessBrkr = CurBrkr > 1 ? 0 : CurBrkr;
    const outcome o = map_outcome(transport, transport == 0 ? reply->error : 0);
    qn_debug(QN_TR_FUNC, "broker round %d: transport %d error %d -> %d (%s)", round + 1, transport,
             reply->error, o.result, o.message);
    if (!o.retry) return o.result;
    // broker_retry counts the rounds after the first: 0 gives one round, 2 gives up to three, and
    // a negative value sets no limit.
    if (config->broker_retry >= 0 && round >= config->broker_retry) {
      _qn_log(__func__, "C04016");
      return o.result;
    }
    _qn_log(__func__, "C04015");
    // A stop during the pause returns the result of the round just finished, while a stop seen
    // before an attempt returns 4.
    if (!pause_for(retry_pause_ms, stop_fd)) return o.result;
    params->reject_address[0] = '\0';
    params->reject_port = -1;
  }
}
