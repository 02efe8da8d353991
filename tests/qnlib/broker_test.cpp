// The broker request against the test broker: reply bodies to result codes
// and round counts, failover and stickiness, bounds, scheme and certificates.
#include "qnlib/broker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qnlib/peer_process.h"

namespace {

// Runs the broker request end to end against a scripted peer process and checks the result code,
// the parsed reply and the requests the peer logged. A test starts the peer, installs a CA text,
// derives a client configuration from the peer, and only then calls qnc_broker_request. The retry
// pause and the preferred broker are set or read without the configuration, so they outlast a
// single request. A table row drives one peer, and its reason text is traced so that a failure
// names the case.
struct BrokerRow {
  std::string replies;  // JSON list of scripted replies
  // Extra rounds after the first: a busy broker with 2 here sees three requests, while a final
  // answer such as error=403 ends after one even with 5.
  int retry;
  int want_result;
  size_t want_rounds;   // requests the broker saw
  std::string want_address;
  std::vector<int> want_ports;  // without the closing -1
  const char* why;
};

TEST(Broker, RepliesToResultsAndRounds) {
  qnc_broker_set_retry_pause_ms(0);
  const BrokerRow rows[] = {
      {R"([{"body": "server.ppp.ipaddr=198.51.100.7\nserver.ppp.port=5000, 5001\n"}])", 0, 0, 1, "198.51.100.7",
       {5000, 5001}, "relay found, ports trimmed"},
      {R"([{"body": "broker.name=b1\r\nserver.ppp.ipaddr=198.51.100.7\r\nserver.ppp.port=7\r\ntrailing"}])", 0, 0,
       1, "198.51.100.7", {7}, "CR dropped, text after the last line feed ignored"},
      {R"([{"body": "error=503\n"}])", 0, 4, 1, "", {}, "busy, no retries allowed"},
      {R"([{"body": "error=503\n"}])", 2, 4, 3, "", {}, "busy: three rounds with two retries"},
      {R"([{"body": "error=503\n"}, {"body": "server.ppp.ipaddr=198.51.100.8\nserver.ppp.port=9\n"}])", 3, 0, 2,
       "198.51.100.8", {9}, "busy, then found on the retry"},
      {R"([{"body": "error=403\n"}])", 5, 5, 1, "", {}, "refused password: no retry"},
      {R"([{"body": "error=406\n"}])", 5, 5, 1, "", {}, "closed account: no retry"},
      {R"([{"body": "error=405\n"}])", 1, 5, 2, "", {}, "suspended account: retried"},
      {R"([{"body": "error=777\n"}])", 5, -1, 1, "", {}, "unknown broker error"},
      {R"([{"body": "surprise=1\n"}])", 1, 4, 2, "", {}, "unknown key: unusable, retried"},
      {R"([{"body": "\n"}])", 0, 4, 1, "", {}, "empty line"},
      {R"([{"body": ""}])", 0, 4, 1, "", {}, "empty body"},
      {R"([{"body": "server.ppp.port=1,2,3,4,5,6,7,8,9\n"}])", 0, 4, 1, "", {}, "more than eight ports"},
      {R"([{"body": "server.ppp.ipaddr=198.51.100.700\n"}])", 0, 4, 1, "", {}, "not an address"},
      {R"([{"body": "server.ppp.ipaddr=1234567890123456\n"}])", 0, 4, 1, "", {}, "address too long"},
      {R"([{"big": 5000}])", 0, 4, 1, "", {}, "reply over 4095 bytes"},
      {R"([{"close": true}])", 0, 4, 1, "", {}, "closed without a reply"},
      {R"([{"raw": "HTTP/1.1 200 OK\r\n\r\n"}])", 0, 4, 1, "", {}, "header without body"},
  };
  for (const BrokerRow& r : rows) {
    SCOPED_TRACE(r.why);
    // The row supplies just the reply list, which is spliced into the peer's script object. A list
    // may be shorter than the number of rounds: the busy row with two retries scripts one reply
    // and still expects three requests.
    peer::Process p(R"({"broker": )" + r.replies + "}");
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(QNS_setCACertString(p.ca_pem().c_str()), 0);
    qnc_config c = peer::settings(p);
    c.broker_retry = r.retry;
    broker_params params{};
    broker_reply reply{};
    EXPECT_EQ(qnc_broker_request(&c, &params, &reply, -1), r.want_result);
    // Checked for failing rows too, so use_tls has to be 1 whatever the broker answered.
    EXPECT_EQ(c.use_tls, 1);
    // Takes exactly as many requests as the row expects. This has to come before take_all below,
    // which would otherwise find the expected requests and report them as surplus.
    const auto requests = [&] {
      std::vector<std::string> seen;
      for (size_t i = 0; i < r.want_rounds; ++i) seen.push_back(p.wait("broker_request"));
      return seen;
    }();
    for (const auto& e : requests) {
      ASSERT_FALSE(e.empty()) << "fewer broker requests than expected";
      // The request line carries the whole URL with scheme, host and port, not just the path.
      EXPECT_EQ(peer::field(e, "request_line"),
                "POST https://localhost:" + std::to_string(p.broker_port()) + "/broker HTTP/1.1");
      EXPECT_EQ(peer::field(e, "account"), "alice");
      EXPECT_EQ(peer::field(e, "password_ok"), "true");
    }
    EXPECT_TRUE(p.take_all("broker_request").empty()) << "more broker requests than expected";
    // The reply is compared on success only; failing rows leave their address and port
    // expectations empty.
    if (r.want_result == 0) {
      EXPECT_STREQ(reply.relay_address, r.want_address.c_str());
      std::vector<int> ports;
      // Nine slots hold up to eight ports and the closing -1. The index bound ends the loop even
      // if no -1 is found; "5000, 5001" yields two ports and stops at slot 2.
      for (int i = 0; i < 9 && reply.relay_ports[i] != -1; ++i) ports.push_back(reply.relay_ports[i]);
      EXPECT_EQ(ports, r.want_ports);
    }
  }
}

// The broker offers 5000 and 5001 each time. Preferring 5001 narrows the list to that port,
// preferring 6000 fails with 4 because it is not offered, and -1 states no preference, so the
// first offered port leads.
TEST(Broker, PreferredPortOfVersionTwo) {
  qnc_broker_set_retry_pause_ms(0);
  struct Row {
    int preferred;
    int want_result;
    int want_first;
  };
  for (const Row& r : {Row{5001, 0, 5001}, Row{6000, 4, 0}, Row{-1, 0, 5000}}) {
    peer::Process p(R"({"broker": [{"body": "server.ppp.ipaddr=198.51.100.7\nserver.ppp.port=5000,5001\n"}]})");
    ASSERT_TRUE(p.ok());
    QNS_setCACertString(p.ca_pem().c_str());
    // The second argument selects the protocol version, which shows up as protocol_version in the
    // request.
    qnc_config c = peer::settings(p, 2);
    c.preferred_port = r.preferred;
    broker_params params{};
    broker_reply reply{};
    EXPECT_EQ(qnc_broker_request(&c, &params, &reply, -1), r.want_result) << r.preferred;
    if (r.want_result == 0) {
      EXPECT_EQ(reply.relay_ports[0], r.want_first);
    }
    if (r.preferred == 5001) {
      EXPECT_EQ(reply.relay_ports[1], -1);
    }
    // Holds for the failing row as well: the broker is asked first, and the missing port is
    // noticed only in its reply.
    EXPECT_EQ(peer::field(p.wait("broker_request"), "protocol_version"), "2");
  }
}

// Bad URLs end with 2 and certificate failures with 9. In both cases the request, which carries
// the account and password, must not have been sent.
TEST(Broker, RefusedSettingsAndCertificatesSendNoRequest) {
  qnc_broker_set_retry_pause_ms(0);
  struct Row {
    std::string script;
    std::string url;  // {port} is the broker's port
    // Installs a CA other than the one behind the broker's certificate, so an otherwise correct
    // URL fails verification.
    bool trust_other_ca;
    int want_result;
    const char* why;
  };
  const Row rows[] = {
      {"{}", "http://localhost:{port}/broker", false, 2, "plain http would carry the password in clear"},
      {"{}", "ftp://localhost:{port}/broker", false, 2, "other scheme"},
      {"{}", "https://localhost:{port}", false, 2, "no path"},
      {"{}", "https://localhost:{port}x/broker", false, 2, "junk after the port"},
      {"{}", "https://no-such-host.invalid/broker", false, 2, "unknown host"},
      {"{}", "https://localhost:{port}/broker HTTP/1.1\r\nX-Injected: 1\r\n\r\n", false, 2,
       "request line and header injection"},
      {R"({"broker_cert": "wrong"})", "https://localhost:{port}/broker", false, 9, "certificate for another name"},
      {"{}", "https://localhost:{port}/broker", true, 9, "broker CA not trusted"},
      {R"({"broker_cert": "untrusted"})", "https://localhost:{port}/broker", false, 9, "issuer not trusted"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    peer::Process p(r.script);
    ASSERT_TRUE(p.ok());
    QNS_setCACertString((r.trust_other_ca ? p.other_ca_pem() : p.ca_pem()).c_str());
    qnc_config c = peer::settings(p);
    // With three retries allowed, the check for no requests covers later rounds as well as the
    // first.
    c.broker_retry = 3;
    std::string url = r.url;
    if (auto at = url.find("{port}"); at != std::string::npos) url.replace(at, 6, std::to_string(p.broker_port()));
    // Copying through %s keeps the CR and LF of the injection row intact, so the client itself has
    // to refuse them.
    std::snprintf(c.broker_url[0], sizeof(c.broker_url[0]), "%s", url.c_str());
    broker_params params{};
    broker_reply reply{};
    EXPECT_EQ(qnc_broker_request(&c, &params, &reply, -1), r.want_result);
    EXPECT_TRUE(p.take_all("broker_request").empty()) << "nothing may reach the broker";
  }
}

TEST(Broker, FailoverToTheSecondUrlAndStickiness) {
  qnc_broker_set_retry_pause_ms(0);
  peer::Process p(R"({"broker": [{"body": "server.ppp.ipaddr=198.51.100.7\nserver.ppp.port=5000\n"}]})");
  ASSERT_TRUE(p.ok());
  QNS_setCACertString(p.ca_pem().c_str());
  // A port nobody listens on: bind one and close it again.
  int closed_port = 0;
  {
    // The inner scope ends this process before the port is used. Since p is already running and
    // holds its own port, the two numbers differ.
    peer::Process gone("{}");
    closed_port = gone.broker_port();
  }
  qnc_config c = peer::settings(p);
  std::snprintf(c.broker_url[0], sizeof(c.broker_url[0]), "https://localhost:%d/broker", closed_port);
  std::snprintf(c.broker_url[1], sizeof(c.broker_url[1]), "https://localhost:%d/broker", p.broker_port());
  broker_params params{};
  broker_reply reply{};
  EXPECT_EQ(qnc_broker_request(&c, &params, &reply, -1), 0);
  // The index counts from 0, so 1 is the second URL. It is remembered outside the configuration,
  // and the next request relies on it.
  EXPECT_EQ(qnc_broker_preferred(), 1);
  EXPECT_FALSE(p.wait("broker_request").empty());
  // The next request starts with broker 2 and needs no failover.
  EXPECT_EQ(qnc_broker_request(&c, &params, &reply, -1), 0);
  EXPECT_FALSE(p.wait("broker_request").empty());

  // Broker 2 empty and broker 1 unreachable: one attempt, a communication error.
  std::snprintf(c.broker_url[0], sizeof(c.broker_url[0]), "https://localhost:%d/broker", closed_port);
  // The remembered broker now has no URL, so the request has to fall back to the unreachable first
  // one and fail with 4 instead of reporting success.
  c.broker_url[1][0] = '\0';
  c.broker_retry = 0;
  EXPECT_EQ(qnc_broker_request(&c, &params, &reply, -1), 4);
}

}  // namespace
