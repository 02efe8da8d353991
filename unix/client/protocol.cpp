// The relay session's text dialogue (banner, UA, USER, PASS, SESSION,
// ROUTE, IPADDR, DNSADDR, LINK), the tunnel address, the private resolver
// file, and the dispatch of received frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "unix/client/client.h"
#include "unix/lib/log.h"
#include "unix/lib/ssl.h"
#include "unix/lib/util.h"

namespace {

// Guards qn_ipaddr. Both accessors below copy the whole text while holding it, so a reader on
// another thread cannot see half of an old address and half of a new one.
std::mutex ipaddr_lock;
char qn_ipaddr[48] = "";

// Pairs a reply code with the code handed to qnc_exit. The tables stand at each call in
// handle_reply because the same reply code may end the session differently by state: 403 gives 5
// after IPADDR but 9 after LINK.
struct error_row {
  int code;
  int exit_code;
};

// Ends the session with the row's code for a listed error, or with a
// protocol violation for anything else.
void refuse(qn_session* s, int code, std::initializer_list<error_row> rows) {
  for (const auto& r : rows) {
    if (r.code == code) {
      qnc_exit(s, r.exit_code);
      return;
    }
  }
  _qn_log("refuse", "C04550", code);
  qnc_exit(s, QN_EXIT_PROTOCOL);
}

void send_request(qn_session* s, const char* text) {
  // The request lines carry no secret except PASS and SESSION, which are
  // never traced.
  if (std::strncmp(text, "PASS", 4) != 0 && std::strncmp(text, "SESSION", 7) != 0)
    qn_debug(QN_TR_EVENT, "send: %.*s", qn_chop(text), text);
  // The result can be dropped: qnc_client_send_mesg ends the session itself when a write fails,
  // and a stop needs no further action here.
  qnc_client_send_mesg(s, text, int(std::strlen(text)));
}

const char* type_text(int server_type) { return server_type == 2 ? "PPP" : "HUB"; }

bool field_ok(const std::string& f, size_t lo, size_t hi) { return f.size() >= lo && f.size() <= hi; }

// Base 0 lets strtol pick the base from the prefix, so "0x10" gives 16 and "010" gives 8. Text
// without a leading number gives 0, and whatever follows the number is ignored.
long number_of(const std::string& f) {
  char* end = nullptr;
  const long v = std::strtol(f.c_str(), &end, 0);
  return end == f.c_str() ? 0 : v;
}

// Splits the banner at each slash and wants four fields, or five when a code and a text follow.
// "a/b/HUB/2" gives four; "a/b/HUB/2/101 busy" gives five, with code 101. The third field must
// name the same server type the session was set up for. Only a banner that passes every check
// moves the state on to UA.
void handle_banner(qn_session* s, const char* line) {
  std::string text(line, size_t(qn_chop(line)));
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    const size_t slash = text.find('/', at);
    f.push_back(text.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  bool ok = (f.size() == 4 || f.size() == 5) && field_ok(f[0], 1, 64) && field_ok(f[1], 1, 128) &&
            field_ok(f[2], 1, 3) && field_ok(f[3], 1, 3);
  long code = 0;
  // The optional fifth field is a number of 1 to 3 characters, a blank, then 1 to 32 characters of
  // text. Without that field the code stays 0, which counts as no error.
  if (ok && f.size() == 5) {
    const size_t blank = f[4].find(' ');
    ok = blank != std::string::npos && field_ok(f[4].substr(0, blank), 1, 3) &&
         field_ok(f[4].substr(blank + 1), 1, 32);
    if (ok) code = number_of(f[4].substr(0, blank));
  }
  if (!ok) {
    _qn_log(__func__, "C04538");
    qnc_exit(s, QN_EXIT_PROTOCOL);
    return;
  }
  if (code == 101) {
    _qn_log(__func__, "C04532");
    qnc_exit(s, QN_EXIT_SERVICE);
    return;
  }
  if (code != 0) {
    _qn_log(__func__, "C04534");
    qnc_exit(s, QN_EXIT_PROTOCOL);
    return;
  }
  if (strcasecmp(f[2].c_str(), type_text(s->stats.server_type)) != 0) {
    _qn_log(__func__, "C04531");
    qnc_exit(s, QN_EXIT_PROTOCOL);
    return;
  }
  const long proto = number_of(f[3]);
  // Clamps the offered version to 0..2: -1 becomes 0, 1 stays 1 and 5 becomes 2. The result goes
  // out in the UA line, and later decides whether PASS is answered with data lines and whether
  // frame headers follow version 2.
  s->stats.version = proto < 2 ? int(proto < 0 ? 0 : proto) : 2;
  char ua[QN_LINE_MAX];
  std::snprintf(ua, sizeof(ua), "UA %s/%s/%s/%s/%d\r\n", "QuenrowClient for Linux", "2.3.0.0", "Linux",
                type_text(s->stats.server_type), s->stats.version);
  s->stats.state = QN_ST_UA;
  s->stats.multi_line = 0;
  qn_debug(QN_TR_STATE, "AUTHENTICATE");
  send_request(s, ua);
}

// The text between '<' and the following '>' (1..32 characters); false otherwise.
bool bracketed(const char* param, char out[33]) {
  const char* lt = std::strchr(param, '<');
  const char* gt = lt ? std::strchr(lt + 1, '>') : nullptr;
  if (gt == nullptr) return false;
  const size_t n = size_t(gt - lt - 1);
  if (n < 1 || n > 32) return false;
  std::memcpy(out, lt + 1, n);
  out[n] = '\0';
  return true;
}

// Hashes the three parts joined without separators, so their order matters: handle_reply passes
// challenge, account, password for PASS, but password, account, second challenge for SESSION.
// Input past 1023 bytes is cut off. The output needs 33 bytes, for 32 hex digits and the NUL.
void challenge_response(const char* a, const char* b, const char* c, char out[33]) {
  std::string joined = std::string(a) + b + c;
  if (joined.size() > 1023) joined.resize(1023);
  qn_md5_hex(joined.data(), joined.size(), out);
}

// The version-2 read connection, from the PASS reply's three data lines.
bool session_connection(qn_session* s, const char* data, int lines, char second[33]) {
  // This check must come first, since the pointers below step from one NUL-terminated line to the
  // next and would run past the collected data if fewer lines had arrived.
  if (lines != 3) return false;
  const char* l1 = data;
  const char* l2 = l1 + std::strlen(l1) + 1;
  const char* l3 = l2 + std::strlen(l2) + 1;
  const size_t n1 = std::strlen(l1), n2 = std::strlen(l2);
  // The limits include both brackets: 34 characters leave at most 32, which with the NUL fill the
  // caller's 33 bytes. Likewise 17 for the address below leaves 15, the longest dotted IPv4 text.
  if (n1 < 3 || n1 > 34 || l1[0] != '<' || l1[n1 - 1] != '>') return false;
  std::memcpy(second, l1 + 1, n1 - 2);
  second[n1 - 2] = '\0';
  if (n2 < 3 || n2 > 17 || l2[0] != '<' || l2[n2 - 1] != '>') return false;
  char address[16];
  std::memcpy(address, l2 + 1, n2 - 2);
  address[n2 - 2] = '\0';
  in_addr a;
  if (inet_pton(AF_INET, address, &a) != 1) return false;
  if (l3[0] != '<' || std::strchr(l3, '>') == nullptr) return false;
  std::vector<int> ports;
  const char* p = l3 + 1;
  // Reads 1 to 8 decimal ports up to the closing bracket. For "<443 8443>" strtol stops at the
  // blank, which is skipped, then reads 8443 and stops at the bracket. A ninth port, a value
  // outside 1..65535 or an early end of the line refuses the whole reply.
  while (*p != '>') {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v <= 0 || v > 65535 || ports.size() >= 8) return false;
    ports.push_back(int(v));
    p = end;
    if (*p != '>') ++p;  // one separator character
    if (*p == '\0') return false;
  }
  if (ports.empty()) return false;
  qn_conn* rc = &s->stats.pair.read;
  // Connects in a local record, so that the session's read connection is replaced only once a
  // connection stands. The lock pointer is set beforehand because the whole record is copied over.
  qn_conn fresh;
  fresh.lock = &s->stats.lock_read;
  // One deadline covers all the ports together, not each of them: with no time-out configured,
  // eight ports share 30 seconds.
  const long long deadline = qn_now_ms() + (long long)(s->configs.timeout > 0 ? s->configs.timeout : 30) * 1000;
  for (int port : ports) {
    const int r = qn_tcp_connect(&fresh, address, port, s->stats.pair.tls ? s->ctx : nullptr, deadline,
                                 s->stop_fd);
    if (r == 0) {
      *rc = fresh;
      _qn_log(__func__, "C04507");
      return true;
    }
    // These results end the session at once, without trying the remaining ports; results not
    // listed here are logged and the next port is tried.
    if (r == -2 || r == -4) {
      _qn_log(__func__, "C04593");
      qnc_exit(s, r == -4 ? QN_EXIT_CERTIFICATE : QN_EXIT_AUTH);
      return true;  // the teardown already runs
    }
    if (r == -3) return true;
    _qn_log(__func__, "C04525");
  }
  _qn_log(__func__, "C04592");
  qnc_exit(s, QN_EXIT_AUTH);
  return true;
}

// Writes the address in network byte order, 4 bytes for IPv4 or 16 for IPv6, and returns the
// host's family constant, or 0 when the text is neither. After an IPv4 result the last 12 bytes
// are left as they were, so callers that compare or print must go by the family.
int entry_family(const char* text, uint8_t out[16]) {
  if (qn_is_ipaddr(text) && inet_pton(AF_INET, text, out) == 1) return AF_INET;
  if (qn_is_ipaddr6(text) && inet_pton(AF_INET6, text, out) == 1) return AF_INET6;
  return 0;
}

// Compares the binary forms, so "::1" equals "0:0:0:0:0:0:0:1" although the texts differ. Text
// that is not an address matches nothing, not even itself.
bool same_address(const char* a, const char* b) {
  uint8_t x[16] = {}, y[16] = {};
  const int fa = entry_family(a, x), fb = entry_family(b, y);
  return fa != 0 && fa == fb && std::memcmp(x, y, fa == AF_INET ? 4 : 16) == 0;
}

// Takes one complete reply and advances the dialogue by one step. A code other than 200 ends the
// session through refuse. Otherwise the case sets the next state and multi_line before it sends
// the next request, so that the following line is read in the form that request's answer has.
void handle_reply(qn_session* s, int code, const char* param, const char* data, int lines) {
  qnc_stats& st = s->stats;
  switch (st.state) {
    case QN_ST_UA:
      if (code != 200)
        return refuse(s, code, {{100, 7}, {101, 7}, {102, 7}, {401, 7}, {400, 5}, {405, 5}, {500, 5}});
      {
        char user[QN_LINE_MAX];
        std::snprintf(user, sizeof(user), "USER %s\r\n", st.account);
        st.state = QN_ST_USER;
        st.multi_line = 0;
        send_request(s, user);
      }
      return;
    case QN_ST_USER: {
      if (code != 200) return refuse(s, code, {{400, 5}, {405, 5}, {500, 5}});
      char chal[33];
      if (!bracketed(param, chal)) {
        _qn_log(__func__, "C04539");
        return qnc_exit(s, QN_EXIT_PROTOCOL);
      }
      char resp[33];
      challenge_response(chal, st.account, st.password, resp);
      char pass[QN_LINE_MAX];
      std::snprintf(pass, sizeof(pass), "PASS <%s><%s>\r\n", resp, s->configs.unique_id);
      st.state = QN_ST_PASS;
      // In version 2 the PASS reply carries data lines that session_connection needs, so 1 asks
      // qnc_protocol_message to collect them. Older versions answer with a single line.
      st.multi_line = st.version == 2 ? 1 : 0;
      send_request(s, pass);
      return;
    }
    case QN_ST_PASS:
      if (code != 200) return refuse(s, code, {{401, 7}, {402, 8}, {400, 5}, {405, 5}, {500, 5}});
      if (st.version == 2) {
        char second[33];
        if (!session_connection(s, data, lines, second)) {
          _qn_log(__func__, "C04550");
          return qnc_exit(s, QN_EXIT_PROTOCOL);
        }
        // session_connection also returns true after it has itself ended the session, so without
        // this check a SESSION request would follow a failed connection.
        if (s->exit_requested) return;
        char resp[33];
        challenge_response(st.password, st.account, second, resp);
        char session[QN_LINE_MAX];
        std::snprintf(session, sizeof(session), "SESSION <%s>\r\n", resp);
        st.state = QN_ST_SESSION;
        st.multi_line = 0;
        qn_debug(QN_TR_STATE, "PLURAL");
        send_request(s, session);
      } else {
        st.state = QN_ST_ROUTE;
        st.multi_line = 1;
        qn_debug(QN_TR_STATE, "CONFIGURE");
        send_request(s, "ROUTE\r\n");
      }
      return;
    case QN_ST_SESSION:
      if (code != 200) return refuse(s, code, {{400, 5}, {407, 5}, {500, 5}});
      st.state = QN_ST_ROUTE;
      st.multi_line = 1;
      qn_debug(QN_TR_STATE, "CONFIGURE");
      send_request(s, "ROUTE\r\n");
      return;
    // The route lines are collected and counted like any multi-line reply, but only the reply code
    // is used.
    case QN_ST_ROUTE:
      if (code != 200) return refuse(s, code, {{400, 5}, {405, 5}, {500, 5}, {501, 9}});
      st.state = QN_ST_IPADDR;
      st.multi_line = 0;
      send_request(s, "IPADDR\r\n");
      return;
    case QN_ST_IPADDR: {
      if (code != 200)
        return refuse(s, code, {{101, 5}, {400, 5}, {403, 5}, {404, 5}, {405, 5}, {406, 5}, {500, 5}, {501, 9}});
      char text[48];
      int family = 0;
      if (qnc_set_tunnel_address(param, text, &family) != 0) {
        _qn_log(__func__, "C04540");
        return qnc_exit(s, QN_EXIT_PROTOCOL);
      }
      _qn_log(__func__, "C04510");
      st.state = QN_ST_DNSADDR;
      st.multi_line = 1;
      send_request(s, "DNSADDR\r\n");
      return;
    }
    case QN_ST_DNSADDR: {
      if (code != 200) return refuse(s, code, {{400, 5}, {405, 5}, {500, 5}});
      s->resolver.clear();
      const char* p = data;
      // The step to the next line sits in the loop header so that a skipped entry also advances.
      // An unusable address is logged and passed over; it does not end the session.
      for (int i = 0; i < lines; ++i, p += std::strlen(p) + 1) {
        uint8_t bytes[16];
        if (std::strlen(p) < 1 || std::strlen(p) > 45 || entry_family(p, bytes) == 0) {
          _qn_log(__func__, "C04585");
          continue;
        }
        qn_resolver_entry e{};
        qn_strlcpy(e.address, p, sizeof(e.address));
        s->resolver.push_back(e);
      }
      // The file is left alone when the relay gave no usable resolver or no file is configured. A
      // failed update ends the session before LINK is requested.
      if (!s->resolver.empty() && s->configs.resolver_file[0] != '\0' &&
          qnc_dns_dnsaddr_append(s, s->configs.resolver_file) != 0) {
        _qn_log(__func__, "C04554");
        return qnc_exit(s, QN_EXIT_RESOLVER);
      }
      st.state = QN_ST_LINK;
      st.multi_line = 0;
      qn_debug(QN_TR_STATE, "LINK");
      send_request(s, "LINK\r\n");
      return;
    }
    case QN_ST_LINK:
      if (code != 200) return refuse(s, code, {{400, 5}, {403, 9}, {404, 9}, {405, 5}, {500, 5}});
      // From here on proc_buffer treats the receive buffer as frames. It checks this flag before
      // each step, so frames that arrived in the same read as the LINK reply are not mistaken for
      // text.
      st.linked = 1;
      _qn_log(__func__, "C04512");
      stat_put(1);
      return;
    default:
      qnc_exit(s, QN_EXIT_PROTOCOL);
  }
}

// "200 <abc>" gives code 200 and parameter "<abc>": the fourth character is skipped whatever it
// is. A line that does not start with three digits gives code 0, which handle_reply refuses. The
// parameter is cut to fit and is NUL-terminated in every case.
void parse_reply(const char* line, int* code, char* param, int param_size) {
  const int len = qn_chop(line);
  *code = 0;
  if (len >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
      std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])))
    *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  const int start = len > 4 ? 4 : len;
  int n = len - start;
  if (n > param_size - 1) n = param_size - 1;
  std::memcpy(param, line + start, size_t(n));
  param[n] = '\0';
}

}  // namespace

void qn_get_ipaddr(char out[48]) {
  std::lock_guard<std::mutex> g(ipaddr_lock);
  std::memcpy(out, qn_ipaddr, sizeof(qn_ipaddr));
}

void qn_set_ipaddr(const char* text) {
  std::lock_guard<std::mutex> g(ipaddr_lock);
  qn_strlcpy(qn_ipaddr, text, sizeof(qn_ipaddr));
}

// Accepts an address with an optional prefix length, clears the bits behind the prefix, publishes
// the text and gives the address to the stack. The outputs are written only on success, and
// out_text must hold 48 bytes.
int qnc_set_tunnel_address(const char* param, char* out_text, int* out_family) {
  char address[46];
  const char* slash = std::strchr(param, '/');
  const size_t alen = slash ? size_t(slash - param) : std::strlen(param);
  if (alen < 1 || alen > 45) return -1;
  std::memcpy(address, param, alen);
  address[alen] = '\0';
  uint8_t bytes[16] = {};
  const int family = entry_family(address, bytes);
  if (family == 0) return -1;
  long prefix = 32;
  if (slash != nullptr) {
    char* end = nullptr;
    // strtol alone would accept a sign or leading blanks, as in "/+64"; the digit check rules
    // those out, along with an empty prefix. An overflowing number comes back as LONG_MAX and
    // fails the range check below.
    if (!std::isdigit(static_cast<unsigned char>(slash[1]))) return -1;
    prefix = std::strtol(slash + 1, &end, 10);
    if (*end != '\0' || prefix <= 0 || prefix > (family == AF_INET ? 32 : 128)) return -1;
  }
  const int nbytes = family == AF_INET ? 4 : 16;
  // Clears bit by bit from the first one behind the prefix. With /60 it starts in byte 7 at mask
  // 0x08, so that byte keeps its upper four bits.
  for (int bit = int(prefix); bit < nbytes * 8; ++bit) bytes[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
  char text[48];
  // An IPv6 tunnel address always ends in ::1 within its last 32 bits: "2001:db8:1:2::5/64"
  // becomes 2001:db8:1:2::1.
  if (family == AF_INET6) {
    bytes[12] = bytes[13] = bytes[14] = 0;
    bytes[15] = 1;
  }
  if (inet_ntop(family, bytes, text, sizeof(text)) == nullptr) return -1;
  qn_set_ipaddr(text);
  std::memcpy(out_text, text, std::strlen(text) + 1);
  *out_family = family == AF_INET ? 2 : 30;
  qn_stack_set_address(*out_family, bytes);  // the result is not examined
  return 0;
}

// Routes one line by state and multi_line: 0 means a single-line reply, 1 that the status line of
// a multi-line reply is due, and 2 or more that data lines are being collected. handle_reply runs
// only once a reply is complete, so an error status in a multi-line reply also waits for the
// closing dot.
void qnc_protocol_message(qn_session* s, const char* line) {
  qnc_stats& st = s->stats;
  if (st.state == QN_ST_BANNER) return handle_banner(s, line);
  if (st.multi_line <= 0) {
    int code;
    char param[QN_LINE_MAX];
    parse_reply(line, &code, param, sizeof(param));
    qn_debug(QN_TR_EVENT, "reply %d in state %d", code, st.state);
    return handle_reply(s, code, param, nullptr, 0);
  }
  if (st.multi_line == 1) {
    parse_reply(line, &s->multi_line_ret_code, s->multi_line_param, sizeof(s->multi_line_param));
    s->multi_line_data_len = 0;
    st.multi_line = 2;
    return;
  }
  const int len = qn_chop(line);
  if (len == 1 && line[0] == '.') {
    // The counter starts at 2 after the status line and grows by one per data line, so three lines
    // leave it at 5 and give 3 here.
    const int lines = st.multi_line - 2;
    st.multi_line = 0;
    qn_debug(QN_DUMP_VAR2, "multi-line reply %d with %d lines", s->multi_line_ret_code, lines);
    return handle_reply(s, s->multi_line_ret_code, s->multi_line_param, s->multi_line_data, lines);
  }
  // A data line and its NUL must fit the collection area.
  if (s->multi_line_data_len + len + 1 > QN_MULTI_LINE_MAX) {
    _qn_log(__func__, "C04550");
    return qnc_exit(s, QN_EXIT_PROTOCOL);
  }
  // Lines are stored back to back, each with its own NUL. session_connection and the DNSADDR case
  // rely on this when they step by strlen plus one.
  std::memcpy(s->multi_line_data + s->multi_line_data_len, line, size_t(len));
  s->multi_line_data[s->multi_line_data_len + len] = '\0';
  s->multi_line_data_len += len + 1;
  st.multi_line++;
}

// The body lies inside the session's receive buffer, which take_frames shifts after the pass, so
// no pointer to it may be kept beyond this call. Unlisted frame types are ignored.
void qnc_protocol_frame(qn_session* s, const qn_frame_header* h, const uint8_t* body, long long now) {
  switch (h->type) {
    case QN_FRAME_DATA:
      if (h->length > 0) qnc_client_send_to_ovtcpip(body, h->length);
      return;
    case QN_FRAME_CONN_CLOSE:
      s->stats.linked = 0;
      stat_put(0);
      qnc_exit(s, QN_EXIT_CLOSED);
      return;
    case QN_FRAME_ECHO_REQUEST: {
      // The sender writes the frame header into the first four bytes of the buffer it is given, so
      // even an empty reply needs this room.
      uint8_t frame[4];
      qnc_client_send_frame(s, QN_FRAME_ECHO_REPLY, frame, 0);
      return;
    }
    case QN_FRAME_ECHO_REPLY:
      s->stats.last_receive = now;
      s->stats.last_keepalive = now;
      s->stats.echo_sent = 0;
      return;
    default:
      return;
  }
}

int qnc_dns_is_dnsaddr_statement(const char* line, char out[46]) {
  out[0] = '\0';
  if (strncasecmp(line, "nameserver", 10) != 0) return 0;
  const char* p = line + 10;
  if (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) return 0;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  size_t n = 0;
  while (p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n]))) ++n;
  if (n == 0 || n > 45) return -1;
  std::memcpy(out, p, n);
  out[n] = '\0';
  uint8_t bytes[16];
  return entry_family(out, bytes) != 0 ? 1 : -1;
}

namespace {

bool read_lines(const char* path, std::vector<std::string>* lines) {
  FILE* f = std::fopen(path, "r");
  // A file that does not exist counts as empty, so the append can create it; any other open error
  // is a failure.
  if (f == nullptr) return errno == ENOENT;
  char buf[1024];
  std::string cur;
  while (std::fgets(buf, sizeof(buf), f) != nullptr) {
    // A line longer than the buffer arrives in several pieces, which are joined until the newline
    // comes. A last line without one is given one, so that text inserted after it starts on its
    // own line.
    cur += buf;
    if (!cur.empty() && cur.back() == '\n') {
      lines->push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) lines->push_back(cur + "\n");
  std::fclose(f);
  return true;
}

// Writes the full text beside the target and renames it into place, so a failed write leaves the
// old file as it was.
bool replace_file(const char* path, const std::vector<std::string>& lines) {
  const std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = true;
  for (const auto& l : lines) ok = ok && std::fputs(l.c_str(), f) >= 0;
  // fclose stands first so that it runs even after a failed write; it also reports errors in data
  // that was still buffered.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int qnc_dns_dnsaddr_append(qn_session* s, const char* path) {
  std::vector<std::string> lines;
  if (!read_lines(path, &lines)) {
    _qn_log(__func__, "C04519");
    return -1;
  }
  std::vector<std::string> added;
  for (auto& e : s->resolver) added.push_back(std::string("nameserver ") + e.address + "\n");
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    char addr[46];
    // Any nameserver line stops the search, even one with a bad address. The relay's resolvers go
    // in front of it because the system resolver asks servers in file order; without such a line
    // they go to the end.
    if (qnc_dns_is_dnsaddr_statement(lines[i].c_str(), addr) != 0) {
      at = i;
      break;
    }
  }
  lines.insert(lines.begin() + long(at), added.begin(), added.end());
  if (!replace_file(path, lines)) {
    _qn_log(__func__, "C04519");
    return -1;
  }
  // Marked only once the file is in place, because the delete removes lines just for marked
  // entries.
  for (auto& e : s->resolver) e.added = 1;
  return 0;
}

int qnc_dns_dnsaddr_delete(qn_session* s, const char* path) {
  std::vector<std::string> lines, kept;
  if (!read_lines(path, &lines)) {
    _qn_log(__func__, "C04519");
    return -1;
  }
  for (const auto& l : lines) {
    char addr[46];
    bool drop = false;
    if (qnc_dns_is_dnsaddr_statement(l.c_str(), addr) == 1) {
      for (auto& e : s->resolver) {
        // Clearing the mark lets each entry remove one line at most. If the file already listed
        // the same address, the first copy, which the append put in front, goes and the older one
        // stays.
        if (e.added && same_address(addr, e.address)) {
          e.added = 0;
          drop = true;
          _qn_log(__func__, "C04566");
          break;
        }
      }
    }
    if (!drop) kept.push_back(l);
  }
  return replace_file(path, kept) ? 0 : -1;
}

// The file must be restored before the list is cleared, since the delete finds its lines through
// the entries. With the list empty, a second call leaves the file alone.
void qnc_resource_free(qn_session* s) {
  bool any = false;
  for (const auto& e : s->resolver) any = any || e.added;
  if (any && s->configs.resolver_file[0] != '\0') {
    _qn_log(__func__, qnc_dns_dnsaddr_delete(s, s->configs.resolver_file) == 0 ? "C04564" : "C04590");
  }
  s->resolver.clear();
}
