// Kernel time values and the BSD time arithmetic the stack calls.
//
// The stack has its own timeval (the host's may differ in layout and is not
// the stack's business). Time of day comes from the wall clock; "uptime"
// readings come from the monotonic clock, so deadlines computed from them are
// not moved when the wall clock is set.
#pragma once

#include <cstdint>

namespace ovtcpip {

struct timeval {
  long tv_sec;
  long tv_usec;  // 0 to 999,999 once normalised
};

// Seconds plus a binary fraction of a second (2^64 units per second).
struct bintime {
  int64_t sec;
  uint64_t frac;
};

// a += b / a -= b field by field, then the microseconds normalised into
// 0..999,999 by carrying or borrowing one second.
void timevaladd(timeval* a, const timeval* b);
void timevalsub(timeval* a, const timeval* b);
void timevalfix(timeval* a);

// Ticks for a time value, at least 1, 0x7fffffff at most (the BSD conversion).
int tvtohz(const timeval* tv);
// 0, or EINVAL (22) when seconds lie outside 0..100,000,000 or microseconds
// outside 0..999,999; 0 s with fewer than `tick` microseconds (not 0) is raised
// to `tick`.
int itimerfix(timeval* tv);

// Rate limiter on the tick clock. *lasttime holds the tick at which the current
// one-second window began, *curpps the events counted in it (0: no window
// yet; any tick, 0 included, can begin one).
// 1 allowed, 0 refused. A limit of 0 allows nothing, a negative one everything;
// with a limit of n, n - 1 events pass per window.
int ppsratecheck(int* lasttime, int* curpps, int maxpps);
// The same at tick `now` (ppsratecheck passes qnstack_now()).
int ppsratecheck_at(int now, int* lasttime, int* curpps, int maxpps);

// Wall-clock time of day: interface change stamps, ICMP time stamps.
void getmicrotime(timeval* tv);
// Monotonic time (seconds since an arbitrary start): deadlines of event waits.
void getmicrouptime(timeval* tv);
// Wall clock as seconds + binary fraction (microseconds x 18,446,744,073,709);
// bintime calls binuptime. Stamps of received datagrams.
void binuptime(struct bintime* bt);
void bintime(struct bintime* bt);
// Wall clock converted back from bintime's fraction.
void microtime(timeval* tv);

}  // namespace ovtcpip
