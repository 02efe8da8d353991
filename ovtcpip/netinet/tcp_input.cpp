// TCP input: intake and validation of a segment, demultiplexing to its
// connection, time-wait record or listening socket, option parsing, and the
// connection state machine with header prediction, NewReno fast recovery,
// limited transmit and the round-trip-time estimator.
//
// tcp_input runs on the IPv6 input thread. It takes the global TCP lock
// before the lookup and the PCB lock after it; the header-prediction paths
// release the global lock as soon as they are chosen, every other path at the
// end, after the last transition that can free the control block. Socket
// buffer locks come after both.

#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/ip.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet/ip_icmp.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/tcp_syncache.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet/tcpip.h"
#include "ovtcpip/netinet6/in6_pcb.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/libkern.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/time.h"
#include "ovtcpip/sys/tunables.h"

namespace ovtcpip {

namespace {

// Reasons of the reset rate limit: BANDLIM_RST_CLOSEDPORT, BANDLIM_RST_OPENPORT, or
// none.
constexpr int BANDLIM_UNLIMITED = -1;
// Counted separately for each reset reason, because each has its own pps_state: a burst towards
// closed ports leaves the allowance for open ports untouched.
constexpr int tcp_rst_ppslim = 200;  // resets per second and reason
// Challenge ACKs per second (all connections together): enough for every
// honest peer, too few to turn the stack into a reflector.
constexpr int tcp_challenge_ack_ppslim = 1000;

// Counts 1 and 2 go to limited transmit, 3 is where a fast retransmit can start, and higher counts
// inflate the congestion window.
constexpr int tcprexmtthresh = 3;
// A timestamp recorded this long ago (24 days) no longer guards against
// wrapped sequence numbers.
constexpr int TCP_PAWS_IDLE = 24 * 24 * 60 * 60 * 1000;

// Rate-limit state. Only the input thread sends resets and challenge ACKs
// from here, under the global TCP lock.
struct pps_state {
  int lasttime = 0;
  int curpps = 0;
};
pps_state rst_closedport_pps;
pps_state rst_openport_pps;
pps_state challenge_ack_pps;

// Broadcast or multicast at either end: never answered.
bool multicast_ends(const ip6_hdr* ip6, const ip* ip4, const mbuf* m) {
  // Callers set one of the two header pointers, so a null ip6 means that ip4 can be dereferenced.
  if (ip6 != nullptr)
    return IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst) || IN6_IS_ADDR_MULTICAST(&ip6->ip6_src);
  return IN_MULTICAST(ntohl(ip4->ip_dst.s_addr)) || IN_MULTICAST(ntohl(ip4->ip_src.s_addr)) ||
         ip4->ip_src.s_addr == htonl(INADDR_BROADCAST) ||
         in_broadcast(ip4->ip_dst, m->m_pkthdr.rcvif) != 0;
}

// IPv4 resets share the ICMP rate table; IPv6 ones have their own limits.
bool reset_allowed(int reason, bool isipv6) {
  // The two limiters answer in opposite senses: zero from badport_bandlim lets the reset out,
  // while ppsratecheck says so with a non-zero value.
  if (!isipv6 && (reason == BANDLIM_RST_CLOSEDPORT || reason == BANDLIM_RST_OPENPORT))
    return badport_bandlim(reason) == 0;
  // st stays null for BANDLIM_UNLIMITED, so those resets pass uncounted: the ones for a bad ACK in
  // SYN-SENT and for data arriving after the user has gone.
  pps_state* st = nullptr;
  if (reason == BANDLIM_RST_CLOSEDPORT) st = &rst_closedport_pps;
  if (reason == BANDLIM_RST_OPENPORT) st = &rst_openport_pps;
  if (st == nullptr) return true;
  return ppsratecheck(&st->lasttime, &st->curpps, tcp_rst_ppslim) != 0;
}

// Takes the receive buffer lock itself, so a caller must not hold it. The result can be negative
// when the buffer is over its limit; the window computation in tcp_input clamps that to 0.
long rcv_space(socket* so) {
  SOCKBUF_LOCK(&so->so_rcv);
  long space = sbspace(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_rcv);
  return space;
}

// Scaling applies if both sides offered it, otherwise both shifts stay as they are. It is called
// when our SYN is found to be acknowledged, not earlier, because windows in SYN segments are
// unscaled.
void apply_window_scaling(tcpcb* tp) {
  if ((tp->t_flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE)) {
    tp->snd_scale = tp->requested_s_scale;
    tp->rcv_scale = tp->request_r_scale;
  }
}

// Restores the congestion state saved at the first retransmission timeout
// when an ACK shows that retransmission was needless.
void undo_needless_rexmit(tcpcb* tp) {
  // The saved values describe the state before the first timeout, so a shift other than 1 rules
  // the undo out. t_badrxtwin is a deadline, and the signed difference survives a clock wrap: now
  // 5000 and deadline 5040 give -40, an ACK so early that it is taken to answer the original
  // transmission.
  if (tp->t_rxtshift == 1 && static_cast<int32_t>(qnstack_now() - tp->t_badrxtwin) < 0) {
    TCPSTAT_INC(tcps_badrxtwin_undo);
    tp->snd_cwnd = tp->snd_cwnd_prev;
    tp->snd_ssthresh = tp->snd_ssthresh_prev;
    tp->snd_recover = tp->snd_recover_prev;
    if (tp->t_flags & TF_WASFRECOVERY) ENTER_FASTRECOVERY(tp);
    // The data sent before the timeout counts as still on its way, so sending resumes at the
    // highest sequence number instead of repeating it.
    tp->snd_nxt = tp->snd_max;
    tp->t_badrxtwin = 0;
  }
}

// RTT sample from the timestamp echo, else from the timed segment.
void take_rtt_sample(tcpcb* tp, const tcpopt* to, tcp_seq th_ack) {
  uint32_t now = qnstack_now();
  // An echo of 0 counts as no echo. tcp_dooptions also turns an echo from the future into 0, so
  // the difference below does not come out negative.
  if ((to->to_flags & TOF_TS) != 0 && to->to_tsecr != 0) {
    int rtt = static_cast<int>(now - to->to_tsecr);
    if (tp->t_rttlow == 0 || tp->t_rttlow > rtt) tp->t_rttlow = rtt;
    // tcp_xmit_timer takes one off again when it updates an existing estimate; the extra one keeps
    // a sample within a single tick from being 0. With echo 1000 and now 1040, t_rttlow sees 40
    // and the estimator 41.
    tcp_xmit_timer(tp, rtt + 1);
  } else if (tp->t_rtttime != 0 && SEQ_GT(th_ack, tp->t_rtseq)) {
    // One segment is timed at a time, and the ACK must lie beyond t_rtseq to cover it. Fast
    // retransmit and newreno_partial_ack clear t_rtttime, since an ACK after a resend cannot tell
    // which copy it answers.
    int rtt = static_cast<int>(now - static_cast<uint32_t>(tp->t_rtttime));
    if (tp->t_rttlow == 0 || tp->t_rttlow > rtt) tp->t_rttlow = rtt;
    tcp_xmit_timer(tp, rtt);
  }
  tcp_xmit_bandwidth_limit(tp, th_ack);
}

// NewReno partial ACK: resend the next hole at once and stay in recovery.
void newreno_partial_ack(tcpcb* tp, tcp_seq th_ack) {
  // tcp_output is steered by setting snd_nxt back to the hole and lending it a small window, after
  // which both are put right again. The caller has not moved snd_una yet, so the window must span
  // the newly acknowledged bytes too: snd_una 1000, th_ack 4000 and t_maxseg 1000 give 4000, which
  // reaches to 5000, one segment past the start of the hole.
  tcp_seq onxt = tp->snd_nxt;
  uint32_t ocwnd = tp->snd_cwnd;
  // Stopped for the resend; process_ack arms it again afterwards, unless everything sent is
  // acknowledged or the persist timer runs.
  callout_stop(tp->tt_rexmt);
  tp->t_rtttime = 0;
  tp->snd_nxt = th_ack;
  tp->snd_cwnd = tp->t_maxseg + (th_ack - tp->snd_una);
  tp->t_flags |= TF_ACKNOW;
  (void)tcp_output(tp);
  tp->snd_cwnd = ocwnd;
  if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
  // Deflates the window by what this ACK covered and adds one segment back: 10000 with 3000
  // acknowledged and t_maxseg 1000 becomes 8000. The floor at 0 keeps the unsigned subtraction
  // from wrapping.
  uint32_t acked = th_ack - tp->snd_una;
  tp->snd_cwnd = tp->snd_cwnd > acked ? tp->snd_cwnd - acked : 0;
  tp->snd_cwnd += tp->t_maxseg;
}

// Takes the urgent byte out of the payload (off: where the payload starts in
// the chain) into t_iobc and closes the gap.
void pull_out_of_band(tcpcb* tp, const tcphdr* th, mbuf* m, int off) {
  // th_urp points one past the urgent byte, hence the minus one: off 40 and th_urp 5 give chain
  // offset 44, the fifth payload byte. The caller has checked that th_urp is neither 0 nor greater
  // than tlen.
  int cnt = off + th->th_urp - 1;
  mbuf* head = m;
  while (cnt >= 0 && m != nullptr) {
    if (m->m_len > cnt) {
      char* cp = mtod(m, char*) + cnt;
      tp->t_iobc = static_cast<uint8_t>(*cp);
      tp->t_oobflags |= TCPOOB_HAVEDATA;
      std::memmove(cp, cp + 1, static_cast<size_t>(m->m_len - cnt - 1));
      // The chain gets shorter but the caller's tlen does not: the urgent byte has its own
      // sequence number, and rcv_nxt must still advance over it.
      m->m_len--;
      if (head->m_flags & M_PKTHDR) head->m_pkthdr.len--;
      return;
    }
    cnt -= m->m_len;
    m = m->m_next;
  }
}

// Handles a segment for a connection in time-wait. True when the time-wait
// ended and the segment is to be looked up again; otherwise the segment is
// finished and both locks are released.
bool tcp_timewait(tcptw* tw, tcphdr* th, mbuf* m, int tlen) {
  inpcb* inp = tw->tw_inpcb;
  const int thflags = th->th_flags;
  // A reset does not end the time-wait, so an old duplicate cannot cut short the period that
  // protects the next connection between the same ends.
  if (thflags & TH_RST) goto drop;
  if ((thflags & TH_SYN) && SEQ_GT(th->th_seq, tw->rcv_nxt)) {
    // A new incarnation: the listener may take it.
    tcp_twclose(tw, 0);
    // The global lock stays held and the old PCB must not be touched again; the caller repeats the
    // lookup and locks what that finds.
    return true;
  }
  if ((thflags & TH_ACK) == 0) goto drop;
  if (thflags & TH_FIN) {
    tcp_seq seq_end = th->th_seq + static_cast<uint32_t>(tlen) + ((thflags & TH_SYN) ? 1 : 0);
    // The peer's FIN sent again, which suggests that our last ACK was lost, so the wait starts
    // over. A bare FIN at 5000 with rcv_nxt 5001 matches: 5000 + 0 + 1.
    if (seq_end + 1 == tw->rcv_nxt) tcp_timer_2msl_reset(tw, 1);
  }
  // A bare ACK carrying exactly the expected numbers gets no answer, otherwise two ends could
  // acknowledge each other endlessly. Other segments with ACK set are told where this side stands.
  if (thflags != TH_ACK || tlen != 0 || th->th_seq != tw->rcv_nxt || th->th_ack != tw->snd_nxt)
    (void)tcp_twrespond(tw, TH_ACK);
drop:
  INP_UNLOCK(inp);
  INP_INFO_WUNLOCK(&tcbinfo);
  m_freem(m);
  return false;
}

}  // namespace

// While the delayed-ACK timer is already running the answer is no, so the next data segment is
// acknowledged at once instead of prolonging the delay. After a zero window was advertised the ACK
// also goes out at once, as the peer is waiting to hear of new room.
bool DELAY_ACK(tcpcb* tp) {
  return !callout_active(tp->tt_delack) && (tp->t_flags & TF_RXWIN0SENT) == 0 &&
         (tcp_delack_enabled != 0 || (tp->t_flags & TF_NEEDSYN) != 0);
}

// Takes the chain over from the caller: *mp is cleared, and the mbuf is either freed here or
// handed to icmp6_error or tcp_input. IPPROTO_DONE therefore comes back on every path, and header
// processing ends here.
int tcp6_input(mbuf** mp, int* offp, int proto) {
  (void)proto;
  mbuf* m = *mp;
  const int off = *offp;
  *mp = nullptr;
  if (!ip6_first_mbuf_holds(m, off + static_cast<int>(sizeof(tcphdr)))) {
    m_freem(m);
    return IPPROTO_DONE;
  }
  // A segment to one of our anycast addresses cannot be answered from it.
  const ip6_hdr* ip6 = mtod(m, const ip6_hdr*);
  in6_ifaddr* ia6 = in6ifa_ifpwithaddr(m->m_pkthdr.rcvif, &ip6->ip6_dst);
  if (ia6 != nullptr && (ia6->ia6_flags & IN6_IFF_ANYCAST)) {
    icmp6_error(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR,
                static_cast<int>(offsetof(ip6_hdr, ip6_dst)));
    return IPPROTO_DONE;
  }
  tcp_input(m, off);
  return IPPROTO_DONE;
}

// Nothing is reported about malformed options: a bad length ends the loop and keeps what was
// parsed before it, while a known kind with an unexpected length is stepped over. A break inside
// the switch leaves just the switch. to_sacks points into the segment itself, so it is valid only
// as long as the mbuf is.
void tcp_dooptions(tcpopt* to, const uint8_t* cp, int cnt, int is_syn) {
  to->to_flags = 0;
  to->to_nsacks = 0;
  to->to_sacks = nullptr;
  while (cnt > 0) {
    int opt = cp[0];
    if (opt == TCPOPT_EOL) break;
    int optlen;
    if (opt == TCPOPT_NOP) {
      optlen = 1;
    } else {
      // The length byte must exist and covers the kind and itself. A length of 0 would leave the
      // loop standing still, and one above cnt would read past the options.
      if (cnt < 2) break;
      optlen = cp[1];
      if (optlen < 2 || optlen > cnt) break;
    }
    switch (opt) {
      case TCPOPT_MAXSEG:
        if (optlen != TCPOLEN_MAXSEG || !is_syn) break;
        to->to_flags |= TOF_MSS;
        to->to_mss = static_cast<uint16_t>(cp[2] << 8 | cp[3]);
        break;
      case TCPOPT_WINDOW:
        if (optlen != TCPOLEN_WINDOW || !is_syn) break;
        to->to_flags |= TOF_SCALE;
        // A larger shift is cut down to the limit rather than refused, so the peer still counts as
        // having offered scaling.
        to->to_requested_s_scale = static_cast<uint8_t>(imin(cp[2], TCP_MAX_WINSHIFT));
        break;
      case TCPOPT_SACK_PERMITTED:
        if (optlen != TCPOLEN_SACK_PERMITTED || !is_syn || !tcp_do_sack) break;
        to->to_flags |= TOF_SACK;
        break;
      case TCPOPT_SACK:
        if (optlen <= 2 || (optlen - 2) % TCPOLEN_SACK != 0) break;
        // Two bytes of kind and length precede the blocks, so an option length of 26 gives (26 -
        // 2) / 8 = 3 blocks. They are left in place as received.
        to->to_nsacks = static_cast<uint8_t>((optlen - 2) / TCPOLEN_SACK);
        to->to_sacks = cp + 2;
        TCPSTAT_INC(tcps_sack_rcv_blocks);
        break;
      case TCPOPT_TIMESTAMP: {
        if (optlen != TCPOLEN_TIMESTAMP) break;
        to->to_flags |= TOF_TS;
        to->to_tsval = static_cast<uint32_t>(cp[2]) << 24 | static_cast<uint32_t>(cp[3]) << 16 |
                       static_cast<uint32_t>(cp[4]) << 8 | cp[5];
        to->to_tsecr = static_cast<uint32_t>(cp[6]) << 24 | static_cast<uint32_t>(cp[7]) << 16 |
                       static_cast<uint32_t>(cp[8]) << 8 | cp[9];
        // An echo of a time we have not reached yet measures nothing.
        if (to->to_tsecr != 0 && TSTMP_GT(to->to_tsecr, qnstack_now())) to->to_tsecr = 0;
        break;
      }
      default:
        break;
    }
    cp += optlen;
    cnt -= optlen;
  }
}

// The exit labels differ in what they expect. check_delack wants the global lock released and the
// segment consumed. challenge_ack and dropafterack want both locks held, and they free the
// segment. dropwithreset and drop consult inp and info_locked, so a path that gives up its PCB
// must clear inp first, or it would be unlocked again. dropwithreset hands the segment to
// tcp_respond instead of freeing it.
void tcp_input(mbuf* m, int off0) {
  ip6_hdr* ip6 = nullptr;
  ip* ip4 = nullptr;
  bool isipv6;
  tcphdr* th;
  inpcb* inp = nullptr;
  tcpcb* tp = nullptr;
  socket* so = nullptr;
  const uint8_t* optp = nullptr;
  int optlen = 0;
  int off, tlen, thflags, drop_hdrlen, todrop, acked;
  int ourfinisacked = 0, needoutput = 0;
  int syn_acked = 0;  // this ACK completes a passive handshake: it covers our SYN
  int rstreason = 0;
  bool info_locked = false;
  uint32_t tiwin;
  tcpopt to{};
  in_conninfo inc{};

  TCPSTAT_INC(tcps_rcvtotal);
  isipv6 = m->m_len > 0 && (mtod(m, uint8_t*)[0] >> 4) == 6;
  if (!isipv6 && m->m_len > 0 && (mtod(m, uint8_t*)[0] >> 4) == IPVERSION &&
      off0 > static_cast<int>(sizeof(ip))) {
    // IPv4 options mean nothing to TCP: drop them so the TCP header follows
    // the fixed header.
    ip_stripoptions(m);
    off0 = static_cast<int>(sizeof(ip));
  }
  // Brings IPv4 and TCP headers into one mbuf so that they can be read through plain pointers.
  // IPv6 segments had this checked in tcp6_input. m_pullup frees the chain when it fails, hence
  // the return without m_freem.
  if (!isipv6 && m->m_len > 0 && m->m_len < static_cast<int>(sizeof(ip) + sizeof(tcphdr)) &&
      m->m_pkthdr.len >= static_cast<int>(sizeof(ip) + sizeof(tcphdr))) {
    m = m_pullup(m, static_cast<int>(sizeof(ip) + sizeof(tcphdr)));
    if (m == nullptr) {
      TCPSTAT_INC(tcps_rcvshort);
      return;
    }
  }
  if (m->m_len < off0 + static_cast<int>(sizeof(tcphdr)) ||
      (!isipv6 && (mtod(m, uint8_t*)[0] >> 4) != IPVERSION)) {
    TCPSTAT_INC(tcps_rcvshort);
    m_freem(m);
    return;
  }
  tlen = m->m_pkthdr.len - off0;
  if (isipv6) {
    ip6 = mtod(m, ip6_hdr*);
    if (in6_cksum(m, IPPROTO_TCP, static_cast<uint32_t>(off0), static_cast<uint32_t>(tlen)) != 0) {
      TCPSTAT_INC(tcps_rcvbadsum);
      goto drop;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&ip6->ip6_src)) goto drop;
  } else {
    // ip_len arrives as the payload length in host order.
    ip4 = mtod(m, ip*);
    // tlen feeds the checksum and all sequence arithmetic, so it must agree with the length that
    // IP reported.
    if (ip4->ip_len != tlen) {
      TCPSTAT_INC(tcps_rcvshort);
      goto drop;
    }
    uint32_t sum = in_pseudo(ip4->ip_src.s_addr, ip4->ip_dst.s_addr,
                             htonl(static_cast<uint32_t>(tlen + IPPROTO_TCP)));
    // in_cksum_skip returns the complement, so it is inverted back into a plain sum. Two folds are
    // needed because the first can carry again: 0x1ffff becomes 0x10000, then 0x0001. With its
    // checksum field included, an intact segment adds up to 0xffff.
    sum += static_cast<uint16_t>(~in_cksum_skip(m, off0 + tlen, off0));
    sum = (sum >> 16) + (sum & 0xffff);
    sum = (sum >> 16) + (sum & 0xffff);
    if (sum != 0xffff) {
      TCPSTAT_INC(tcps_rcvbadsum);
      goto drop;
    }
    if (ip4->ip_src.s_addr == INADDR_ANY) goto drop;
  }

  th = reinterpret_cast<tcphdr*>(mtod(m, uint8_t*) + off0);
  // The header length counts 32-bit words: 8 words make 32 bytes, of which 12 are options. Once
  // off has been checked, tlen shrinks to the payload alone.
  off = th_off(th) << 2;
  if (off < static_cast<int>(sizeof(tcphdr)) || off > tlen) {
    TCPSTAT_INC(tcps_rcvbadoff);
    goto drop;
  }
  tlen -= off;
  if (off > static_cast<int>(sizeof(tcphdr))) {
    // tcp_dooptions reads the options as one flat byte range, so they must lie entirely in the
    // first mbuf.
    if (m->m_len < off0 + off) {
      TCPSTAT_INC(tcps_rcvshort);
      goto drop;
    }
    optlen = off - static_cast<int>(sizeof(tcphdr));
    optp = reinterpret_cast<const uint8_t*>(th + 1);
  }
  thflags = th->th_flags;
  // Converted in place, above findpcb, so that a second lookup after a time-wait does not swap the
  // fields again.
  th->th_seq = ntohl(th->th_seq);
  th->th_ack = ntohl(th->th_ack);
  th->th_win = ntohs(th->th_win);
  th->th_urp = ntohs(th->th_urp);
  // Distance from the front of the chain to the first payload byte still wanted. Trimming
  // duplicate data only raises it; a single m_adj later removes headers and duplicates together,
  // so the headers stay readable until then.
  drop_hdrlen = off0 + off;

  INP_INFO_WLOCK(&tcbinfo);
  info_locked = true;

// Reached again when a SYN has ended a time-wait. The final argument of 1 admits wildcard matches,
// without which a listening socket would not be found.
findpcb:
  if (isipv6)
    inp = in6_pcblookup_hash(&tcbinfo, &ip6->ip6_src, th->th_sport, &ip6->ip6_dst, th->th_dport, 1);
  else
    inp = in_pcblookup_hash(&tcbinfo, ip4->ip_src, th->th_sport, ip4->ip_dst, th->th_dport, 1);
  if (inp == nullptr) {
    rstreason = BANDLIM_RST_CLOSEDPORT;
    goto dropwithreset;
  }
  INP_LOCK(inp);
  if (inp->ip_minttl != 0 && (isipv6 ? ip6->ip6_hlim : ip4->ip_ttl) < inp->ip_minttl) goto drop;
  if (inp->vflag & INPV_TIMEWAIT) {
    if (thflags & TH_SYN) tcp_dooptions(&to, optp, optlen, 1);
    if (tcp_timewait(intotw(inp), th, m, tlen)) goto findpcb;
    return;
  }
  tp = intotcpcb(inp);
  // The PCB is unlocked here and inp cleared, so the reset path answers without a connection and
  // does not unlock it twice.
  if (tp == nullptr) {
    INP_UNLOCK(inp);
    inp = nullptr;
    rstreason = BANDLIM_RST_CLOSEDPORT;
    goto dropwithreset;
  }
  if (tp->t_state == TCPS_CLOSED) goto drop;
  so = inp->socket;
  if (so == nullptr) goto drop;

  tiwin = th->th_win;
  // The window in a SYN is sent unscaled. Otherwise a th_win of 500 with snd_scale 7 means 64000
  // bytes.
  if ((thflags & TH_SYN) == 0) tiwin <<= tp->snd_scale;

  if (so_options_locked(so) & SO_ACCEPTCONN) {
    inc.foreign_port = th->th_sport;
    inc.local_port = th->th_dport;
    if (isipv6) {
      inc.conn_flags = INC_ISIPV6;
      inc.foreign_addr = ip6->ip6_src;
      inc.local_addr = ip6->ip6_dst;
    } else {
      // inc starts zeroed, so an IPv4 address sits in the last word with the other words 0 and the
      // flag for IPv6 unset.
      inc.foreign_addr.s6_addr32[3] = ip4->ip_src.s_addr;
      inc.local_addr.s6_addr32[3] = ip4->ip_dst.s_addr;
    }
    switch (thflags & (TH_RST | TH_ACK | TH_SYN)) {
      case TH_SYN: {
        if (isipv6 && !ip6_use_deprecated) {
          in6_ifaddr* ia6 = in6ifa_ifpwithaddr(m->m_pkthdr.rcvif, &ip6->ip6_dst);
          if (ia6 != nullptr && (ia6->ia6_flags & IN6_IFF_DEPRECATED)) {
            INP_UNLOCK(inp);
            inp = nullptr;
            tp = nullptr;
            rstreason = BANDLIM_RST_OPENPORT;
            goto dropwithreset;
          }
        }
        // A SYN with identical ends would make the listener shake hands with itself.
        if (th->th_sport == th->th_dport &&
            IN6_ARE_ADDR_EQUAL(&inc.foreign_addr, &inc.local_addr))
          goto drop;
        if ((m->m_flags & (M_BCAST | M_MCAST)) || multicast_ends(ip6, ip4, m)) goto drop;
        ACCEPT_LOCK();
        bool full = so->so_qlen > so->so_qlimit;
        ACCEPT_UNLOCK();
        if (full) goto drop;
        tcp_dooptions(&to, optp, optlen, 1);
        // On success the segment belongs to the cache, hence the return below without freeing it;
        // on failure drop frees it.
        if (!syncache_add(&inc, &to, th, &so, m)) goto drop;
        INP_UNLOCK(inp);
        INP_INFO_WUNLOCK(&tcbinfo);
        return;
      }
      case TH_ACK: {
        tcp_dooptions(&to, optp, optlen, 0);
        // Three outcomes: false means that no handshake matches and draws a reset, true with a
        // null so means that the segment is used up, and true with a socket yields the new
        // connection.
        if (!syncache_expand(&inc, &to, th, &so, m)) {
          TCPSTAT_INC(tcps_badsyn);
          rstreason = BANDLIM_RST_OPENPORT;
          goto dropwithreset;
        }
        if (so == nullptr) {
          // The cache consumed the segment.
          INP_UNLOCK(inp);
          INP_INFO_WUNLOCK(&tcbinfo);
          return;
        }
        // The listener is unlocked before the new connection's PCB is locked, so two PCB locks are
        // not held together. The global lock stays held across the switch.
        INP_UNLOCK(inp);
        inp = static_cast<inpcb*>(so->so_pcb);
        INP_LOCK(inp);
        tp = intotcpcb(inp);
        // As the SYN-ACK's transmission would have left them.
        tp->snd_up = tp->snd_una;
        tp->snd_max = tp->snd_nxt = tp->iss + 1;
        tp->last_ack_sent = tp->rcv_nxt;
        tp->snd_wnd = th->th_win;
        // The ACK's own window is already scaled when scaling was agreed.
        tiwin = th->th_win;
        if ((tp->t_flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE))
          tiwin <<= tp->requested_s_scale;
        goto after_listen;
      }
      default:
        if (thflags & TH_RST) {
          syncache_chkrst(&inc, th);
          goto drop;
        }
        if ((thflags & (TH_ACK | TH_SYN)) == (TH_ACK | TH_SYN)) {
          syncache_badack(&inc);
          TCPSTAT_INC(tcps_badsyn);
          rstreason = BANDLIM_RST_OPENPORT;
          goto dropwithreset;
        }
        goto drop;
    }
  }

after_listen : {
  const uint32_t now = qnstack_now();

  // Small-segment guard (off while tcp_minmssoverload is 0).
  if (tcp_minmss != 0 && tcp_minmssoverload != 0 && tp->t_state == TCPS_ESTABLISHED && tlen > 0) {
    if (tp->rcv_second == 0 || static_cast<int32_t>(now - tp->rcv_second) >= 1000) {
      tp->rcv_second = now + 1000;
      tp->rcv_pps = 1;
      tp->rcv_byps = static_cast<uint32_t>(tlen);
    } else {
      tp->rcv_pps++;
      tp->rcv_byps += static_cast<uint32_t>(tlen);
      if (tp->rcv_pps > static_cast<uint32_t>(tcp_minmssoverload) &&
          tp->rcv_byps / tp->rcv_pps < static_cast<uint32_t>(tcp_minmss)) {
        tp = tcp_drop(tp, ECONNRESET);
        inp = nullptr;
        goto drop;
      }
    }
  }

  // Set ahead of the sequence checks, so a segment matched to the connection restarts the
  // keepalive period even if it is refused later. t_acktime copies this value when new data is
  // acknowledged.
  tp->t_rcvtime = now;
  if (TCPS_HAVEESTABLISHED(tp->t_state)) callout_reset(tp->tt_keep, tcp_keepidle, tcp_timer_keep, tp);

  tcp_dooptions(&to, optp, optlen, thflags & TH_SYN);
  if (tp->t_state == TCPS_SYN_SENT && (thflags & TH_SYN)) {
    if (to.to_flags & TOF_SCALE) {
      tp->t_flags |= TF_RCVD_SCALE;
      tp->requested_s_scale = to.to_requested_s_scale;
    }
    if (to.to_flags & TOF_TS) {
      tp->t_flags |= TF_RCVD_TSTMP;
      tp->ts_recent = to.to_tsval;
      tp->ts_recent_age = now;
    }
    // No MSS option means the peer's default, which tcp_mss picks.
    tcp_mss(tp, (to.to_flags & TOF_MSS) ? to.to_mss : 0);
    // SACK stays on only if the peer's SYN offered it as well.
    if (tp->sack_enable) {
      if ((to.to_flags & TOF_SACK) == 0)
        tp->sack_enable = 0;
      else
        tp->t_flags |= TF_SACK_PERMIT;
    }
  }

  // Header prediction: the two common cases on an established connection.
  if (tp->t_state == TCPS_ESTABLISHED && (thflags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) == TH_ACK &&
      (tp->t_flags & (TF_NEEDSYN | TF_NEEDFIN)) == 0 &&
      ((to.to_flags & TOF_TS) == 0 || TSTMP_GEQ(to.to_tsval, tp->ts_recent)) &&
      th->th_seq == tp->rcv_nxt && tiwin != 0 && tiwin == tp->snd_wnd && tp->snd_nxt == tp->snd_max) {
    // The segment starts at rcv_nxt with an unchanged window and nothing being resent, so the
    // trimming and window steps further down would find no work. While a delayed ACK is pending,
    // th_seq lies beyond last_ack_sent and the older timestamp is kept, which lets the peer's
    // measurement include the delay.
    if ((to.to_flags & TOF_TS) != 0 && SEQ_LEQ(th->th_seq, tp->last_ack_sent)) {
      tp->ts_recent_age = now;
      tp->ts_recent = to.to_tsval;
    }
    if (tlen == 0) {
      const bool recovery_clear =
          (tcp_do_newreno || tp->sack_enable)
              ? (!IN_FASTRECOVERY(tp) && to.to_nsacks == 0 && TAILQ_EMPTY(&tp->snd_holes))
              : tp->t_dupacks < tcprexmtthresh;
      // This path does not grow snd_cwnd, so it is taken only when the peer's window is the
      // tighter limit or the two are equal.
      if (SEQ_GT(th->th_ack, tp->snd_una) && SEQ_LEQ(th->th_ack, tp->snd_max) &&
          tp->snd_cwnd >= tp->snd_wnd && recovery_clear) {
        INP_INFO_WUNLOCK(&tcbinfo);
        info_locked = false;
        TCPSTAT_INC(tcps_predack);
        // Must come before the RTT sample: tcp_xmit_timer zeroes t_rxtshift, and the undo needs to
        // find it at 1.
        undo_needless_rexmit(tp);
        take_rtt_sample(tp, &to, th->th_ack);
        acked = static_cast<int>(th->th_ack - tp->snd_una);
        TCPSTAT_INC(tcps_rcvackpack);
        TCPSTAT_ADD(tcps_rcvackbyte, acked);
        SOCKBUF_LOCK(&so->so_snd);
        sbdrop_locked(&so->so_snd, acked);
        // snd_recover stays put while snd_una travels round the sequence space, and in time it
        // would compare as lying ahead. When an ACK steps across that point, snd_recover is pulled
        // to just below it.
        if (SEQ_GT(tp->snd_una, tp->snd_recover) && SEQ_LEQ(th->th_ack, tp->snd_recover))
          tp->snd_recover = th->th_ack - 1;
        tp->snd_una = th->th_ack;
        tp->t_acktime = tp->t_rcvtime;
        tp->snd_wl2 = th->th_ack;
        tp->t_dupacks = 0;
        m_freem(m);
        m = nullptr;
        if (tp->snd_una == tp->snd_max)
          callout_stop(tp->tt_rexmt);
        else if (!callout_active(tp->tt_persist))
          callout_reset(tp->tt_rexmt, tp->t_rxtcur, tcp_timer_rexmt, tp);
        // Read while the send buffer lock is still held; sowwakeup_acked_locked releases it.
        bool more = so->so_snd.sb_cc != 0;
        sowwakeup_acked_locked(so, tp->snd_una == tp->snd_max);
        if (more) (void)tcp_output(tp);
        goto check_delack;
      }
    } else if (th->th_ack == tp->snd_una && LIST_EMPTY(&tp->t_segq) && tlen <= rcv_space(so)) {
      // The payload is next in sequence, nothing waits behind a gap and it fits the buffer, so it
      // can bypass reassembly. No state transition follows, so the global lock can go.
      INP_INFO_WUNLOCK(&tcbinfo);
      info_locked = false;
      if (tp->sack_enable && tp->rcv_numsacks != 0) tcp_clean_sackreport(tp);
      TCPSTAT_INC(tcps_preddat);
      TCPSTAT_INC(tcps_rcvpack);
      TCPSTAT_ADD(tcps_rcvbyte, tlen);
      tp->rcv_nxt += static_cast<uint32_t>(tlen);
      tp->snd_wl1 = th->th_seq;
      // Keeping rcv_up level with rcv_nxt stops an old urgent position from appearing to lie ahead
      // after the sequence numbers wrap.
      tp->rcv_up = tp->rcv_nxt;
      m_adj(m, drop_hdrlen);
      SOCKBUF_LOCK(&so->so_rcv);
      // Data for a reader that has shut down is discarded yet still acknowledged, rcv_nxt having
      // already moved past it.
      if (so->so_rcv.sb_state & SBS_CANTRCVMORE)
        m_freem(m);
      else
        sbappendstream_locked(&so->so_rcv, m);
      m = nullptr;
      sorwakeup_data_locked(so);
      if (DELAY_ACK(tp)) {
        tp->t_flags |= TF_DELACK;
      } else {
        tp->t_flags |= TF_ACKNOW;
        (void)tcp_output(tp);
      }
      goto check_delack;
    }
  }

  // Receive window: never shrink what was already advertised.
  {
    // rcv_adv is the right edge last told to the peer. With rcv_nxt 10000, rcv_adv 18000 and 5000
    // bytes free, the window stays at 8000, so data sent in good faith is not cut off.
    long win = rcv_space(so);
    if (win < 0) win = 0;
    tp->rcv_wnd = static_cast<uint32_t>(lmax(win, static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt)));
  }

  if (tp->t_state == TCPS_SYN_SENT) {
    // An acceptable ACK lies above iss and not beyond snd_max: with iss 1000 and just the SYN
    // sent, that is 1001. A reset with a bad ACK also comes this way and is dropped, since
    // dropwithreset does not answer resets.
    if ((thflags & TH_ACK) && (SEQ_LEQ(th->th_ack, tp->iss) || SEQ_GT(th->th_ack, tp->snd_max))) {
      rstreason = BANDLIM_UNLIMITED;
      goto dropwithreset;
    }
    if (thflags & TH_RST) {
      // A reset without an ACK does not show that it answers our SYN, so it is ignored.
      if (thflags & TH_ACK) {
        tp = tcp_drop(tp, ECONNREFUSED);
        inp = nullptr;
      }
      goto drop;
    }
    if ((thflags & TH_SYN) == 0) goto drop;
    tp->snd_wnd = th->th_win;
    tp->irs = th->th_seq;
    tcp_rcvseqinit(tp);
    if (thflags & TH_ACK) {
      TCPSTAT_INC(tcps_connects);
      soisconnected(so);
      apply_window_scaling(tp);
      tp->rcv_adv += tp->rcv_wnd;
      // Counts our SYN, so process_ack finds nothing else to credit: iss 1000 and ACK 1001 give
      // snd_una 1001 and acked 0.
      tp->snd_una++;
      if (tlen != 0 && DELAY_ACK(tp))
        callout_reset(tp->tt_delack, tcp_delacktime, tcp_timer_delack, tp);
      else
        tp->t_flags |= TF_ACKNOW;
      tp->t_starttime = now;
      // The user closed before the handshake was over, so the connection skips ESTABLISHED and
      // goes on to send its FIN.
      if (tp->t_flags & TF_NEEDFIN) {
        tp->t_state = TCPS_FIN_WAIT_1;
        tp->t_flags &= ~TF_NEEDFIN;
        thflags &= ~TH_SYN;
      } else {
        tp->t_state = TCPS_ESTABLISHED;
        callout_reset(tp->tt_keep, tcp_keepidle, tcp_timer_keep, tp);
      }
    } else {
      // Simultaneous open.
      tp->t_flags |= TF_ACKNOW;
      callout_stop(tp->tt_rexmt);
      tp->t_state = TCPS_SYN_RECEIVED;
    }
    // Steps over the peer's SYN, after which th_seq names the first payload byte.
    th->th_seq++;
    if (tlen > static_cast<int>(tp->rcv_wnd)) {
      todrop = tlen - static_cast<int>(tp->rcv_wnd);
      m_adj(m, -todrop);
      tlen = static_cast<int>(tp->rcv_wnd);
      thflags &= ~TH_FIN;
      TCPSTAT_INC(tcps_rcvpackafterwin);
      TCPSTAT_ADD(tcps_rcvbyteafterwin, todrop);
    }
    // One below th_seq, so that step_window sees a newer segment and takes the window from it.
    tp->snd_wl1 = th->th_seq - 1;
    tp->rcv_up = th->th_seq;
    // The ACK of our SYN: time it and stop the retransmission timer.
    if (thflags & TH_ACK) goto process_ack;
    goto step_data;
  }

  if (tp->t_state == TCPS_SYN_RECEIVED && (thflags & TH_ACK) &&
      (SEQ_LEQ(th->th_ack, tp->snd_una) || SEQ_GT(th->th_ack, tp->snd_max))) {
    rstreason = BANDLIM_RST_OPENPORT;
    goto dropwithreset;
  }

  // Resets. Only one exactly at rcv_nxt is believed; one elsewhere in the
  // window may be forged blind, so it draws a challenge ACK that a genuine
  // peer answers with an exact reset.
  if (thflags & TH_RST) {
    // With rcv_nxt 5000 and rcv_wnd 1000, a reset at 5000 is obeyed, one from 5001 to 5999 draws a
    // challenge ACK and one at 6000 is dropped. A zero window has no range, so the exact number
    // alone passes.
    const bool exact = th->th_seq == tp->rcv_nxt;
    const bool in_window = tp->rcv_wnd == 0
                               ? exact
                               : SEQ_GEQ(th->th_seq, tp->rcv_nxt) &&
                                     SEQ_LT(th->th_seq, tp->rcv_nxt + tp->rcv_wnd);
    if (!in_window) goto drop;
    if (!exact) {
      TCPSTAT_INC(tcps_badrst);
      goto challenge_ack;
    }
    switch (tp->t_state) {
      case TCPS_SYN_RECEIVED:
      case TCPS_ESTABLISHED:
      case TCPS_CLOSE_WAIT:
      case TCPS_FIN_WAIT_1:
      case TCPS_FIN_WAIT_2:
        SOCK_LOCK(so);
        so->so_error = tp->t_state == TCPS_SYN_RECEIVED ? ECONNREFUSED : ECONNRESET;
        SOCK_UNLOCK(so);
        tp->t_state = TCPS_CLOSED;
        TCPSTAT_INC(tcps_drops);
        // tcp_close gives the PCB up, so inp is cleared to keep drop from unlocking it. The same
        // holds after the other tcp_close and tcp_drop calls in this function.
        tp = tcp_close(tp);
        inp = nullptr;
        break;
      case TCPS_CLOSING:
      case TCPS_LAST_ACK:
        tp = tcp_close(tp);
        inp = nullptr;
        break;
      default:
        break;
    }
    goto drop;
  }

  // PAWS: a timestamp older than the last one recorded marks an old
  // duplicate from before the sequence numbers wrapped.
  if ((to.to_flags & TOF_TS) != 0 && tp->ts_recent != 0 && TSTMP_LT(to.to_tsval, tp->ts_recent)) {
    // After so long a silence the peer's timestamp clock may itself have wrapped, so the old value
    // is forgotten; otherwise its segments could go on being refused.
    if (static_cast<int32_t>(now - tp->ts_recent_age) > TCP_PAWS_IDLE) {
      tp->ts_recent = 0;
    } else {
      TCPSTAT_INC(tcps_rcvduppack);
      TCPSTAT_ADD(tcps_rcvdupbyte, tlen);
      TCPSTAT_INC(tcps_pawsdrop);
      // Old data is answered because its sender may have missed our ACK; an empty segment is not,
      // which avoids answering one ACK with another.
      if (tlen != 0) goto dropafterack;
      goto drop;
    }
  }

  if (tp->t_state == TCPS_SYN_RECEIVED && SEQ_LT(th->th_seq, tp->irs)) {
    rstreason = BANDLIM_RST_OPENPORT;
    goto dropwithreset;
  }

  // Duplicate data at the front.
  todrop = static_cast<int>(tp->rcv_nxt - th->th_seq);
  if (todrop > 0) {
    if (thflags & TH_SYN) {
      thflags &= ~TH_SYN;
      th->th_seq++;
      if (th->th_urp > 1)
        th->th_urp--;
      else
        thflags &= ~TH_URG;
      todrop--;
    }
    // A FIN right behind fully duplicate data is still new: th_seq 1000, tlen 500 and rcv_nxt 1500
    // put the FIN at 1500. It goes when there is even more to drop than payload. TF_ACKNOW repeats
    // our ACK to a sender that seems to have missed it.
    if (todrop > tlen || (todrop == tlen && (thflags & TH_FIN) == 0)) {
      thflags &= ~TH_FIN;
      tp->t_flags |= TF_ACKNOW;
      todrop = tlen;
      TCPSTAT_INC(tcps_rcvduppack);
      TCPSTAT_ADD(tcps_rcvdupbyte, todrop);
    } else {
      TCPSTAT_INC(tcps_rcvpartduppack);
      TCPSTAT_ADD(tcps_rcvpartdupbyte, todrop);
    }
    drop_hdrlen += todrop;
    th->th_seq += static_cast<uint32_t>(todrop);
    tlen -= todrop;
    if (th->th_urp > todrop) {
      th->th_urp = static_cast<uint16_t>(th->th_urp - todrop);
    } else {
      thflags &= ~TH_URG;
      th->th_urp = 0;
    }
  }

  // Data for a socket whose user has gone after closing.
  if (tp->t_state > TCPS_CLOSE_WAIT && tlen != 0) {
    SOCK_LOCK(so);
    bool gone = (so->so_state & SS_NOFDREF) != 0;
    SOCK_UNLOCK(so);
    if (gone) {
      tp = tcp_close(tp);
      inp = nullptr;
      TCPSTAT_INC(tcps_rcvafterclose);
      rstreason = BANDLIM_UNLIMITED;
      goto dropwithreset;
    }
  }

  // Data beyond the right edge of the window.
  todrop = static_cast<int>(th->th_seq + static_cast<uint32_t>(tlen) - (tp->rcv_nxt + tp->rcv_wnd));
  if (todrop > 0) {
    TCPSTAT_INC(tcps_rcvpackafterwin);
    if (todrop >= tlen) {
      TCPSTAT_ADD(tcps_rcvbyteafterwin, tlen);
      // A probe of a closed window: its data is cut away, but its ACK is still processed below,
      // and TF_ACKNOW makes a reply carry the current window.
      if (tp->rcv_wnd == 0 && th->th_seq == tp->rcv_nxt) {
        tp->t_flags |= TF_ACKNOW;
        TCPSTAT_INC(tcps_rcvwinprobe);
      } else {
        goto dropafterack;
      }
    } else {
      TCPSTAT_ADD(tcps_rcvbyteafterwin, todrop);
    }
    m_adj(m, -todrop);
    tlen -= todrop;
    thflags &= ~(TH_PUSH | TH_FIN);
  }

  // Records the timestamp only if the segment spans last_ack_sent. One that lies behind a gap
  // starts later and leaves the value alone, so the echo belongs to data that advanced the
  // acknowledgement.
  if ((to.to_flags & TOF_TS) != 0 && SEQ_LEQ(th->th_seq, tp->last_ack_sent) &&
      SEQ_LEQ(tp->last_ack_sent,
              th->th_seq + static_cast<uint32_t>(tlen) + ((thflags & (TH_SYN | TH_FIN)) != 0))) {
    tp->ts_recent_age = now;
    tp->ts_recent = to.to_tsval;
  }

  // A SYN inside the window of a synchronised connection may be forged
  // blind: answer with a challenge ACK rather than reset the connection.
  if (thflags & TH_SYN) goto challenge_ack;

  if ((thflags & TH_ACK) == 0) {
    if (tp->t_state == TCPS_SYN_RECEIVED || (tp->t_flags & TF_NEEDSYN)) goto step_data;
    if (tp->t_flags & TF_ACKNOW) goto dropafterack;
    goto drop;
  }

  if (tp->t_state == TCPS_SYN_RECEIVED) {
    TCPSTAT_INC(tcps_connects);
    syn_acked = 1;
    soisconnected(so);
    apply_window_scaling(tp);
    tp->t_starttime = now;
    if (tp->t_flags & TF_NEEDFIN) {
      tp->t_state = TCPS_FIN_WAIT_1;
      tp->t_flags &= ~TF_NEEDFIN;
    } else {
      tp->t_state = TCPS_ESTABLISHED;
      callout_reset(tp->tt_keep, tcp_keepidle, tcp_timer_keep, tp);
    }
    // Delivers data queued during SYN-RECEIVED. A segment with data or a FIN of its own leaves
    // this to step_data, where it joins the queue first.
    if (tlen == 0 && (thflags & TH_FIN) == 0) (void)tcp_reass(tp, nullptr, nullptr, nullptr);
    tp->snd_wl1 = th->th_seq - 1;
  }

  // ACK processing.
  if (SEQ_GT(th->th_ack, tp->snd_max)) {
    TCPSTAT_INC(tcps_rcvacktoomuch);
    goto dropafterack;
  }
  // An acknowledgement older than the largest window the peer ever offered
  // cannot come from the peer's current state: a blind injection guessing
  // the sequence space. Its data is refused and the peer told where we are
  // (RFC 5961, 5.2), rate-limited like the other challenge ACKs.
  if (SEQ_LT(th->th_ack, tp->snd_una - tp->max_sndwnd)) {
    TCPSTAT_INC(tcps_rcvacktooold);
    goto challenge_ack;
  }
  if (tp->sack_enable && (to.to_nsacks > 0 || !TAILQ_EMPTY(&tp->snd_holes)))
    tcp_sack_doack(tp, &to, th->th_ack);
  if (SEQ_LEQ(th->th_ack, tp->snd_una)) {
    // A first FIN is news, not a duplicate ACK: in a simultaneous close it
    // must reach the FIN processing below.
    if ((thflags & TH_FIN) && !TCPS_HAVERCVDFIN(tp->t_state)) goto step_window;
    if (tlen == 0 && tiwin == tp->snd_wnd) {
      TCPSTAT_INC(tcps_rcvdupack);
      // Not counted when the retransmission timer is idle or the ACK is below snd_una: neither
      // points to a loss in the data now outstanding.
      if (!callout_active(tp->tt_rexmt) || th->th_ack != tp->snd_una) {
        tp->t_dupacks = 0;
      } else if (++tp->t_dupacks > tcprexmtthresh ||
                 ((tcp_do_newreno || tp->sack_enable) && IN_FASTRECOVERY(tp))) {
        if (tp->sack_enable && IN_FASTRECOVERY(tp)) {
          // Estimates what is still in flight: the bytes sent beyond the highest one reported by
          // SACK, plus those resent. The window opens by a segment only while this is below
          // snd_ssthresh, and not past it.
          uint32_t awnd = (tp->snd_nxt - tp->snd_fack) +
                          static_cast<uint32_t>(tp->sackhint.sack_bytes_rexmit);
          if (awnd < tp->snd_ssthresh) {
            tp->snd_cwnd += tp->t_maxseg;
            if (tp->snd_cwnd > tp->snd_ssthresh) tp->snd_cwnd = tp->snd_ssthresh;
          }
        } else {
          // This duplicate means that another segment has left the network, so the window is
          // inflated by one to let a new one out.
          tp->snd_cwnd += tp->t_maxseg;
        }
        (void)tcp_output(tp);
        goto drop;
      } else if (tp->t_dupacks == tcprexmtthresh) {
        if ((tp->sack_enable && IN_FASTRECOVERY(tp)) ||
            (tcp_do_newreno && SEQ_LEQ(th->th_ack, tp->snd_recover))) {
          // This loss was already dealt with.
          tp->t_dupacks = 0;
        } else {
          // Half the usable window in whole segments, but at least two. With snd_wnd 64000,
          // snd_cwnd 20000 and t_maxseg 1460, 10000 / 1460 gives 6 and snd_ssthresh becomes 8760.
          uint32_t win = min(tp->snd_wnd, tp->snd_cwnd) / 2 / tp->t_maxseg;
          if (win < 2) win = 2;
          tp->snd_ssthresh = win * tp->t_maxseg;
          ENTER_FASTRECOVERY(tp);
          // Recovery lasts until an ACK reaches this mark, which shows that what was outstanding
          // at the time of the loss has arrived.
          tp->snd_recover = tp->snd_max;
          callout_stop(tp->tt_rexmt);
          tp->t_rtttime = 0;
          if (tp->sack_enable) {
            TCPSTAT_INC(tcps_sack_recovery_episode);
            tp->sack_newdata = tp->snd_nxt;
            tp->snd_cwnd = tp->t_maxseg;
            (void)tcp_output(tp);
            goto drop;
          }
          // As in newreno_partial_ack, snd_nxt steps back and a window of one segment makes
          // tcp_output resend just the missing one. Afterwards snd_nxt returns to where it was.
          tcp_seq onxt = tp->snd_nxt;
          tp->snd_nxt = th->th_ack;
          tp->snd_cwnd = tp->t_maxseg;
          (void)tcp_output(tp);
          // The three duplicates stand for three segments that left the network, less those that
          // limited transmit already replaced: with snd_limited 2, one segment is added to
          // snd_ssthresh.
          tp->snd_cwnd = tp->snd_ssthresh +
                         tp->t_maxseg * static_cast<uint32_t>(tp->t_dupacks - tp->snd_limited);
          if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
          goto drop;
        }
      } else {
        // Limited transmit: each of the first two duplicates lets one new
        // segment out.
        if (tp->t_dupacks == 1) tp->snd_limited = 0;
        uint32_t oldcwnd = tp->snd_cwnd;
        tcp_seq oldsndmax = tp->snd_max;
        // Lends a window of the data in flight plus the unused allowance. If the first duplicate
        // let nothing out, the second may send two segments; if it let one out, one more. The old
        // window is restored afterwards, so the loan does not count as growth.
        tp->snd_cwnd = (tp->snd_nxt - tp->snd_una) +
                       static_cast<uint32_t>(tp->t_dupacks - tp->snd_limited) * tp->t_maxseg;
        (void)tcp_output(tp);
        uint32_t sent = tp->snd_max - oldsndmax;
        if (sent > tp->t_maxseg)
          tp->snd_limited = 2;
        else if (sent > 0)
          tp->snd_limited++;
        tp->snd_cwnd = oldcwnd;
        goto drop;
      }
    } else {
      tp->t_dupacks = 0;
    }
    goto step_window;
  }

  // New data acknowledged.
  if (tcp_do_newreno || tp->sack_enable) {
    if (IN_FASTRECOVERY(tp)) {
      if (SEQ_LT(th->th_ack, tp->snd_recover)) {
        if (tp->sack_enable)
          tcp_sack_partialack(tp, th);
        else
          newreno_partial_ack(tp, th->th_ack);
      } else if (SEQ_GT(th->th_ack + tp->snd_ssthresh, tp->snd_max)) {
        // Little is left in flight, and jumping to snd_ssthresh would release a burst. With
        // snd_max 50000, th_ack 48000, t_maxseg 1000 and snd_ssthresh 8000, the window becomes
        // 3000.
        tp->snd_cwnd = tp->snd_max - th->th_ack + tp->t_maxseg;
      } else {
        tp->snd_cwnd = tp->snd_ssthresh;
      }
    }
  } else if (tp->t_dupacks >= tcprexmtthresh && tp->snd_cwnd > tp->snd_ssthresh) {
    tp->snd_cwnd = tp->snd_ssthresh;
  }
  tp->t_dupacks = 0;
  // Our SYN was still unacknowledged. Stepping over its sequence number here makes acked below
  // count data, and a FIN if there is one.
  if (tp->t_flags & TF_NEEDSYN) {
    tp->t_flags &= ~TF_NEEDSYN;
    tp->snd_una++;
    apply_window_scaling(tp);
  }

process_ack:
  acked = static_cast<int>(th->th_ack - tp->snd_una);
  TCPSTAT_INC(tcps_rcvackpack);
  TCPSTAT_ADD(tcps_rcvackbyte, acked);
  // The undo must precede the sample here as well, for the sake of t_rxtshift.
  undo_needless_rexmit(tp);
  take_rtt_sample(tp, &to, th->th_ack);
  // With nothing outstanding there is nothing to resend. Otherwise the timer starts afresh, except
  // while the persist timer runs, since the two are not meant to run together.
  if (th->th_ack == tp->snd_max) {
    callout_stop(tp->tt_rexmt);
    needoutput = 1;
  } else if (!callout_active(tp->tt_persist)) {
    callout_reset(tp->tt_rexmt, tp->t_rxtcur, tcp_timer_rexmt, tp);
  }
  // Our SYN takes a sequence number but is no data: it must neither grow
  // the congestion window nor take a byte out of the send buffer.
  if (syn_acked) {
    tp->snd_una++;
    acked--;
  }
  // Nothing but our SYN was covered and snd_una already equals th_ack, so the buffer and state
  // steps can be skipped.
  if (acked == 0) goto step_window;

  if (!((tcp_do_newreno || tp->sack_enable) && IN_FASTRECOVERY(tp))) {
    // Below or at snd_ssthresh the window grows by a full segment per ACK, above it by about one
    // segment per window: t_maxseg 1460 with snd_cwnd 14600 adds 146. The cap is the largest
    // window that snd_scale can express.
    uint32_t incr = tp->t_maxseg;
    if (tp->snd_cwnd > tp->snd_ssthresh) incr = incr * incr / tp->snd_cwnd;
    tp->snd_cwnd = min(tp->snd_cwnd + incr, static_cast<uint32_t>(TCP_MAXWIN) << tp->snd_scale);
  }

  SOCKBUF_LOCK(&so->so_snd);
  // A FIN takes a sequence number but no byte in the buffer, so acknowledging more than the buffer
  // holds means that our FIN arrived: sb_cc 100 and acked 101.
  if (static_cast<uint32_t>(acked) > so->so_snd.sb_cc) {
    uint32_t cc = so->so_snd.sb_cc;
    tp->snd_wnd = tp->snd_wnd > cc ? tp->snd_wnd - cc : 0;
    sbdrop_locked(&so->so_snd, static_cast<int>(cc));
    ourfinisacked = 1;
  } else {
    sbdrop_locked(&so->so_snd, acked);
    // The peer's window is counted from snd_una, which is about to move up, so it shrinks by the
    // same amount until step_window reads a new value. The floor at 0 avoids an unsigned wrap.
    tp->snd_wnd = tp->snd_wnd > static_cast<uint32_t>(acked) ? tp->snd_wnd - static_cast<uint32_t>(acked) : 0;
    ourfinisacked = 0;
  }
  sowwakeup_acked_locked(so, SEQ_GEQ(th->th_ack, tp->snd_max));

  if (tcp_do_newreno || tp->sack_enable) {
    // Needs the old snd_una next to the new ACK, so it must run before snd_una is moved.
    if (!IN_FASTRECOVERY(tp) && SEQ_GT(tp->snd_una, tp->snd_recover) &&
        SEQ_LEQ(th->th_ack, tp->snd_recover))
      tp->snd_recover = th->th_ack - 1;
    if (IN_FASTRECOVERY(tp) && SEQ_GEQ(th->th_ack, tp->snd_recover)) EXIT_FASTRECOVERY(tp);
  }
  tp->snd_una = th->th_ack;
  tp->t_acktime = tp->t_rcvtime;
  if (tp->sack_enable && SEQ_GT(tp->snd_una, tp->snd_recover)) tp->snd_recover = tp->snd_una;
  // After a timeout set snd_nxt back, an ACK can cover more than has been resent; sending then
  // continues from the ACK.
  if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;

  switch (tp->t_state) {
    case TCPS_FIN_WAIT_1:
      if (ourfinisacked) {
        SOCKBUF_LOCK(&so->so_rcv);
        bool rcv_shut = (so->so_rcv.sb_state & SBS_CANTRCVMORE) != 0;
        SOCKBUF_UNLOCK(&so->so_rcv);
        // Our side is done; bound the wait for the peer's FIN when nobody
        // can read what it might still send.
        if (rcv_shut) {
          soisdisconnected(so);
          callout_reset(tp->tt_2msl, tcp_maxidle, tcp_timer_2msl, tp);
        }
        tp->t_state = TCPS_FIN_WAIT_2;
      }
      break;
    case TCPS_CLOSING:
      if (ourfinisacked) {
        // tcp_twstart takes over the connection with its lock, so only the global lock and the
        // segment are released here.
        tcp_twstart(tp);
        INP_INFO_WUNLOCK(&tcbinfo);
        m_freem(m);
        return;
      }
      break;
    case TCPS_LAST_ACK:
      if (ourfinisacked) {
        tp = tcp_close(tp);
        inp = nullptr;
        goto drop;
      }
      break;
    case TCPS_TIME_WAIT:
      callout_reset(tp->tt_2msl, 2 * tcp_msl, tcp_timer_2msl, tp);
      goto dropafterack;
    default:
      break;
  }

step_window:
  // A window is believed from a later sequence number, from the same one with a later ACK, or from
  // the same pair if it is larger. A delayed old segment thus cannot bring back an outdated
  // window.
  if ((thflags & TH_ACK) &&
      (SEQ_LT(tp->snd_wl1, th->th_seq) ||
       (tp->snd_wl1 == th->th_seq &&
        (SEQ_LT(tp->snd_wl2, th->th_ack) || (tp->snd_wl2 == th->th_ack && tiwin > tp->snd_wnd))))) {
    if (tlen == 0 && tp->snd_wl2 == th->th_ack && tiwin > tp->snd_wnd) TCPSTAT_INC(tcps_rcvwinupd);
    tp->snd_wnd = tiwin;
    tp->snd_wl1 = th->th_seq;
    tp->snd_wl2 = th->th_ack;
    if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
    needoutput = 1;
  }

  // Urgent data.
  if ((thflags & TH_URG) && th->th_urp != 0 && !TCPS_HAVERCVDFIN(tp->t_state)) {
    SOCKBUF_LOCK(&so->so_rcv);
    // An urgent pointer reaching past the buffer limit is ignored, while the segment's data is
    // still processed.
    if (static_cast<uint32_t>(th->th_urp) + so->so_rcv.sb_cc > sb_max) {
      th->th_urp = 0;
      thflags &= ~TH_URG;
      SOCKBUF_UNLOCK(&so->so_rcv);
      goto step_data;
    }
    if (SEQ_GT(th->th_seq + th->th_urp, tp->rcv_up)) {
      tp->rcv_up = th->th_seq + th->th_urp;
      // Counts the ordinary bytes ahead of the urgent one: with sb_cc 100, th_seq at rcv_nxt and
      // th_urp 5 the mark is 104. At 0 the reader already stands at the mark.
      so->so_oobmark = so->so_rcv.sb_cc + (tp->rcv_up - tp->rcv_nxt) - 1;
      if (so->so_oobmark == 0) so->so_rcv.sb_state |= SBS_RCVATMARK;
      SOCKBUF_UNLOCK(&so->so_rcv);
      sohasoutofband(so);
      tp->t_oobflags &= ~(TCPOOB_HAVEDATA | TCPOOB_HADDATA);
    } else {
      SOCKBUF_UNLOCK(&so->so_rcv);
    }
    // The pointer can announce a byte that a later segment carries; nothing is taken out then.
    if (th->th_urp <= static_cast<uint32_t>(tlen) && (so_options_locked(so) & SO_OOBINLINE) == 0)
      pull_out_of_band(tp, th, m, drop_hdrlen);
  } else if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) {
    tp->rcv_up = tp->rcv_nxt;
  }

step_data:
  if ((tlen != 0 || (thflags & TH_FIN)) && !TCPS_HAVERCVDFIN(tp->t_state)) {
    tcp_seq save_start = th->th_seq;
    m_adj(m, drop_hdrlen);
    if (th->th_seq == tp->rcv_nxt && LIST_EMPTY(&tp->t_segq) && TCPS_HAVEESTABLISHED(tp->t_state)) {
      if (DELAY_ACK(tp))
        tp->t_flags |= TF_DELACK;
      else
        tp->t_flags |= TF_ACKNOW;
      tp->rcv_nxt += static_cast<uint32_t>(tlen);
      // In both branches thflags ends up saying whether a FIN is now in sequence. Here the segment
      // itself is in order; below, tcp_reass decides, since a FIN behind a gap must wait.
      thflags &= TH_FIN;
      TCPSTAT_INC(tcps_rcvpack);
      TCPSTAT_ADD(tcps_rcvbyte, tlen);
      SOCKBUF_LOCK(&so->so_rcv);
      if (so->so_rcv.sb_state & SBS_CANTRCVMORE)
        m_freem(m);
      else
        sbappendstream_locked(&so->so_rcv, m);
      sorwakeup_data_locked(so);
    } else {
      // The queue reads the FIN from the header: make it say what is left
      // after trimming.
      th->th_flags = static_cast<uint8_t>(thflags);
      thflags = tcp_reass(tp, th, &tlen, m);
      tp->t_flags |= TF_ACKNOW;
    }
    m = nullptr;
    if (tlen > 0 && tp->sack_enable)
      tcp_update_sack_list(tp, save_start, save_start + static_cast<uint32_t>(tlen));
  } else {
    m_freem(m);
    m = nullptr;
    // Either there is no FIN or one was received before, so the transitions below must not run
    // again.
    thflags &= ~TH_FIN;
  }

  if (thflags & TH_FIN) {
    if (!TCPS_HAVERCVDFIN(tp->t_state)) {
      socantrcvmore(so);
      if (tp->t_flags & TF_NEEDSYN)
        tp->t_flags |= TF_DELACK;
      else
        tp->t_flags |= TF_ACKNOW;
      // The FIN takes a sequence number of its own, which our ACK must cover.
      tp->rcv_nxt++;
    }
    switch (tp->t_state) {
      case TCPS_SYN_RECEIVED:
        tp->t_starttime = now;
        [[fallthrough]];
      case TCPS_ESTABLISHED:
        tp->t_state = TCPS_CLOSE_WAIT;
        break;
      case TCPS_FIN_WAIT_1:
        // Our own FIN is still unacknowledged, otherwise the ACK processing above would have moved
        // on to FIN-WAIT-2.
        tp->t_state = TCPS_CLOSING;
        break;
      case TCPS_FIN_WAIT_2:
        // The chain was already consumed in step_data, and tcp_twstart takes over the PCB, so the
        // global lock is all that is left to release.
        tcp_twstart(tp);
        INP_INFO_WUNLOCK(&tcbinfo);
        return;
      case TCPS_TIME_WAIT:
        callout_reset(tp->tt_2msl, 2 * tcp_msl, tcp_timer_2msl, tp);
        break;
      default:
        break;
    }
  }

  INP_INFO_WUNLOCK(&tcbinfo);
  info_locked = false;
  if (needoutput || (tp->t_flags & TF_ACKNOW)) (void)tcp_output(tp);
}

check_delack:
  if (tp->t_flags & TF_DELACK) {
    // TF_DELACK is a request noted while the data was handled; it becomes a timer here, for header
    // prediction and the full path alike.
    tp->t_flags &= ~TF_DELACK;
    callout_reset(tp->tt_delack, tcp_delacktime, tcp_timer_delack, tp);
  }
  INP_UNLOCK(inp);
  return;

challenge_ack:
  if (ppsratecheck(&challenge_ack_pps.lasttime, &challenge_ack_pps.curpps,
                   tcp_challenge_ack_ppslim) == 0)
    goto drop;
  TCPSTAT_INC(tcps_challenge_ack);
  INP_INFO_WUNLOCK(&tcbinfo);
  tp->t_flags |= TF_ACKNOW;
  (void)tcp_output(tp);
  INP_UNLOCK(inp);
  m_freem(m);
  return;

dropafterack:
  // An ACK that does not acknowledge our SYN-ACK means a stale half-open
  // connection on the other side: reset it rather than ACK-war with it.
  if (tp->t_state == TCPS_SYN_RECEIVED && (thflags & TH_ACK) &&
      (SEQ_LEQ(th->th_ack, tp->snd_una) || SEQ_GT(th->th_ack, tp->snd_max))) {
    rstreason = BANDLIM_RST_OPENPORT;
    goto dropwithreset;
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  tp->t_flags |= TF_ACKNOW;
  (void)tcp_output(tp);
  INP_UNLOCK(inp);
  m_freem(m);
  return;

dropwithreset:
  // A reset is not answered with a reset, or two stacks could go on exchanging them.
  if ((thflags & TH_RST) || (m->m_flags & (M_BCAST | M_MCAST)) || multicast_ends(ip6, ip4, m) ||
      !reset_allowed(rstreason, isipv6))
    goto drop;
  {
    void* ipgen = isipv6 ? static_cast<void*>(ip6) : static_cast<void*>(ip4);
    // With an ACK the reset takes its sequence number from it, which is what the peer expects
    // next. Without one it uses 0 and acknowledges the segment instead: a bare SYN at 7000 is
    // answered with ACK 7001.
    if (thflags & TH_ACK) {
      tcp_respond(tp, ipgen, th, m, 0, th->th_ack, TH_RST);
    } else {
      if (thflags & TH_SYN) tlen++;
      tcp_respond(tp, ipgen, th, m, th->th_seq + static_cast<uint32_t>(tlen), 0, TH_RST | TH_ACK);
    }
  }
  if (inp != nullptr) INP_UNLOCK(inp);
  if (info_locked) INP_INFO_WUNLOCK(&tcbinfo);
  return;

drop:
  if (inp != nullptr) INP_UNLOCK(inp);
  if (info_locked) INP_INFO_WUNLOCK(&tcbinfo);
  m_freem(m);
}

void tcp_xmit_timer(tcpcb* tp, int rtt) {
  TCPSTAT_INC(tcps_rttupdated);
  tp->t_rttupdated++;
  // With t_srtt 3200 (100 ticks) and a sample of 141, delta is 560 - 400 = 160 and t_srtt becomes
  // 3360, or 105 ticks: a gain of 1/8. For a t_rttvar of 800 the second delta is 160 - 200 = -40,
  // giving 760, a gain of 1/4. Both are held at 1 or more, since a t_srtt of 0 means that no
  // sample exists yet.
  if (tp->t_srtt != 0) {
    // srtt is scaled by 32 and rttvar by 16; the deltas work at the
    // precision of srtt >> 3 (ticks x 4).
    int delta = ((rtt - 1) << TCP_DELTA_SHIFT) - (tp->t_srtt >> (TCP_RTT_SHIFT - TCP_DELTA_SHIFT));
    if ((tp->t_srtt += delta) <= 0) tp->t_srtt = 1;
    if (delta < 0) delta = -delta;
    delta -= tp->t_rttvar >> (TCP_RTTVAR_SHIFT - TCP_DELTA_SHIFT);
    if ((tp->t_rttvar += delta) <= 0) tp->t_rttvar = 1;
    if (tp->t_rttbest > static_cast<uint32_t>(tp->t_srtt + tp->t_rttvar))
      tp->t_rttbest = static_cast<uint32_t>(tp->t_srtt + tp->t_rttvar);
  } else {
    // The first sample sets the mean to itself and the deviation to half of it: 100 ticks give
    // 3200 and 800, and so a timeout of 300 before the slop.
    tp->t_srtt = rtt << TCP_RTT_SHIFT;
    tp->t_rttvar = rtt << (TCP_RTTVAR_SHIFT - 1);
    tp->t_rttbest = static_cast<uint32_t>(tp->t_srtt + tp->t_rttvar);
  }
  // Ends the timing of the current segment and forgets the retransmission backoff, as the path has
  // just delivered a fresh measurement.
  tp->t_rtttime = 0;
  tp->t_rxtshift = 0;
  // Mean plus four deviations, the scales cancelling out: 3360 and 760 give (420 + 760) >> 2 = 295
  // ticks. The lower bound also keeps the timeout at least two ticks above the sample just taken.
  uint32_t rxt = static_cast<uint32_t>(((tp->t_srtt >> (TCP_RTT_SHIFT - TCP_DELTA_SHIFT)) + tp->t_rttvar) >>
                                       TCP_DELTA_SHIFT);
  if (rxt < tp->t_rttmin) rxt = tp->t_rttmin;
  rxt += static_cast<uint32_t>(tcp_rexmit_slop);
  uint32_t lower = max(tp->t_rttmin, static_cast<uint32_t>(rtt + 2));
  if (rxt < lower)
    rxt = lower;
  else if (rxt > static_cast<uint32_t>(TCPTV_REXMTMAX))
    rxt = TCPTV_REXMTMAX;
  tp->t_rxtcur = static_cast<int>(rxt);
  tp->t_softerror = 0;
}

void tcp_xmit_bandwidth_limit(tcpcb* tp, tcp_seq ack_seq) {
  // On a path this short the clock is too coarse to measure bandwidth, so the limit is lifted and
  // the average starts again from 0.
  if (tp->t_rttlow < tcp_inflight_rttthresh) {
    tp->snd_bwnd = TCP_MAXWIN_SCALED;
    tp->snd_bandwidth = 0;
    return;
  }
  const uint32_t now = qnstack_now();
  // A second ACK in the same tick would divide by zero below. Its bytes are not lost: t_bw_rtseq
  // stays put, so the next measurement includes them.
  if (static_cast<int>(now) == tp->t_bw_rtttime) return;
  // Bytes acknowledged since the last measurement, per second: 14600 bytes in 100 ms give 146000.
  int64_t bw = static_cast<int64_t>(static_cast<int32_t>(ack_seq - tp->t_bw_rtseq)) * 1000 /
               static_cast<int32_t>(now - static_cast<uint32_t>(tp->t_bw_rtttime));
  tp->t_bw_rtttime = static_cast<int>(now);
  tp->t_bw_rtseq = ack_seq;
  // The new reference point is already stored, so a negative result is left out of the average and
  // the next measurement starts cleanly from here.
  if (now == 0 || bw < 0) return;
  // A moving average in which a new measurement weighs 1/16, so a single burst of ACKs shifts it
  // little.
  tp->snd_bandwidth = static_cast<uint32_t>((static_cast<int64_t>(tp->snd_bandwidth) * 15 + bw) >> 4);
  // Bandwidth times round trip, plus two segments of slack. At 1000000 bytes per second, a scaled
  // round trip of 3200 (100 ms) and t_maxseg 1460, that is 100000 + 2920 = 102920.
  int64_t bwnd = static_cast<int64_t>(tp->snd_bandwidth) * ((tp->t_srtt + static_cast<int64_t>(tp->t_rttbest)) / 2) /
                     (1000 * TCP_RTT_SCALE) +
                 static_cast<int64_t>(tp->t_maxseg) * 20 / 10;
  if (bwnd < 6144) bwnd = 6144;
  if (bwnd > static_cast<int64_t>(TCP_MAXWIN_SCALED)) bwnd = TCP_MAXWIN_SCALED;
  // Applied last, so that two full segments fit even when t_maxseg is large: 9000 raises the
  // result to at least 18000.
  if (bwnd < 2 * static_cast<int64_t>(tp->t_maxseg)) bwnd = 2 * static_cast<int64_t>(tp->t_maxseg);
  tp->snd_bwnd = static_cast<uint32_t>(bwnd);
}

}  // namespace ovtcpip
