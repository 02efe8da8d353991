// TCP input: intake, demultiplexing and the connection state machine.
// Placeholder until the input path lands: every segment is dropped.

#include "ovtcpip/netinet/tcp_hostcache.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet/tcpip.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

int tcp_reass_maxseg = 0;
std::atomic<int> tcp_reass_qsize{0};
std::atomic<int> tcp_reass_overflows{0};

bool DELAY_ACK(tcpcb* tp) {
  return tcp_delack_enabled != 0 && !callout_active(tp->tt_delack);
}

int tcp6_input(mbuf** mp, int* offp, int proto) {
  (void)offp;
  (void)proto;
  m_freem(*mp);
  *mp = nullptr;
  return IPPROTO_DONE;
}

void tcp_input(mbuf* m, int off0) {
  (void)off0;
  m_freem(m);
}

void tcp_dooptions(tcpopt* to, const uint8_t* cp, int cnt, int is_syn) {
  (void)cp;
  (void)cnt;
  (void)is_syn;
  to->to_flags = 0;
}

int tcp_reass(tcpcb* tp, tcphdr* th, int* tlenp, mbuf* m) {
  (void)tp;
  (void)th;
  if (tlenp != nullptr) *tlenp = 0;
  m_freem(m);
  return 0;
}

void tcp_reass_init() { tcp_reass_maxseg = 2048; }

void tcp_xmit_timer(tcpcb* tp, int rtt) {
  (void)tp;
  (void)rtt;
}

void tcp_xmit_bandwidth_limit(tcpcb* tp, tcp_seq ack_seq) {
  (void)tp;
  (void)ack_seq;
}

}  // namespace ovtcpip
