// TCP timers. Each connection owns five callouts embedded in its tcpcb;
// connections in time-wait wait on one global queue that the slow timer
// reaps. All periods are ticks of 1 ms.
#pragma once

#include <cstdint>

namespace ovtcpip {

struct tcpcb;
struct tcptw;

inline constexpr int TCP_MAXRXTSHIFT = 12;  // largest back-off exponent
extern const int tcp_backoff[TCP_MAXRXTSHIFT + 1];      // 1, 2, 4, ... 512
extern const int tcp_syn_backoff[TCP_MAXRXTSHIFT + 1];  // SYN_SENT back-off
extern const int tcp_totbackoff;                        // sum of tcp_backoff: 2559

inline constexpr int TCPTV_MIN_PERSIST = 5 * 1000;   // persist lower bound
inline constexpr int TCPTV_MAX_PERSIST = 60 * 1000;  // persist upper bound
inline constexpr int TCPTV_REXMTMAX = 64 * 1000;     // largest retransmission timeout
inline constexpr int TCPTV_RTOBASE = 3 * 1000;       // first timeout without an RTT sample

// Callout handlers; the argument is the tcpcb.
void tcp_timer_rexmt(void* xtp);
void tcp_timer_persist(void* xtp);
void tcp_timer_keep(void* xtp);
void tcp_timer_2msl(void* xtp);
void tcp_timer_delack(void* xtp);

// The retransmission timeout of the RTT estimate before any back-off (slop
// not included), never below t_rttmin.
int tcp_rexmtval(const tcpcb* tp);
// The retransmission timeout tcp_timer_rexmt arms at back-off t_rxtshift
// (already advanced), t_rxtcur being the timeout that just ran out: twice
// that (in SYN_SENT the estimate times tcp_syn_backoff, never less than
// before), within t_rttmin .. TCPTV_REXMTMAX.
int tcp_rexmt_timeout(const tcpcb* tp);
// The persist interval tcp_setpersist arms at back-off t_rxtshift: from the
// estimate, but at least 5 s doubled per back-off, at most 60 s.
int tcp_persist_timeout(const tcpcb* tp);

// Time-wait queue (global TCP lock held).
void tcp_timer_init();
void tcp_timer_2msl_reset(tcptw* tw, int rearm);
void tcp_timer_2msl_stop(tcptw* tw);
tcptw* tcp_timer_2msl_tw(int reuse);
// Records on the time-wait queue (tests and diagnostics).
int tcp_timer_twq_length();

}  // namespace ovtcpip
