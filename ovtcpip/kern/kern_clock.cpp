// Time of day, uptime and the BSD time arithmetic.
#include <climits>

#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

void timevalfix(timeval* t) {
  if (t->tv_usec < 0) {
    t->tv_sec--;
    t->tv_usec += 1000000;
  }
  if (t->tv_usec >= 1000000) {
    t->tv_sec++;
    t->tv_usec -= 1000000;
  }
}

void timevaladd(timeval* a, const timeval* b) {
  a->tv_sec += b->tv_sec;
  a->tv_usec += b->tv_usec;
  timevalfix(a);
}

void timevalsub(timeval* a, const timeval* b) {
  a->tv_sec -= b->tv_sec;
  a->tv_usec -= b->tv_usec;
  timevalfix(a);
}

int tvtohz(const timeval* tv) {
  long sec = tv->tv_sec;
  long usec = tv->tv_usec;
  if (sec < 0) return 1;  // also after any borrow below
  // Microseconds far outside 0..999,999 give a count beyond the largest one
  // (or below 1) either way; bounding them keeps the sums from overflowing.
  constexpr long kUsecBound = 1L << 42;  // 4.4e9 ticks: past INT_MAX
  if (usec > kUsecBound) usec = kUsecBound;
  if (usec < -kUsecBound) usec = -kUsecBound;
  if (usec < 0) {
    sec--;
    usec += 1000000;
  }
  long ticks;
  if (sec < 0) {
    ticks = 1;
  } else if (sec <= 2147) {
    // Exact in microseconds while that cannot overflow a 32-bit count.
    ticks = (sec * 1000000 + usec + tick - 1) / tick + 1;
  } else if (sec <= 0x7fffffffL / hz) {
    ticks = sec * hz + (usec + tick - 1) / tick + 1;
  } else {
    ticks = 0x7fffffffL;
  }
  if (ticks > INT_MAX) ticks = INT_MAX;
  // A microsecond part still negative after the borrow would count down.
  if (ticks < 1) ticks = 1;
  return static_cast<int>(ticks);
}

int itimerfix(timeval* tv) {
  if (tv->tv_sec < 0 || tv->tv_sec > 100000000 || tv->tv_usec < 0 || tv->tv_usec >= 1000000)
    return EINVAL;
  if (tv->tv_sec == 0 && tv->tv_usec != 0 && tv->tv_usec < tick) tv->tv_usec = tick;
  return 0;
}

int ppsratecheck(int* lasttime, int* curpps, int maxpps) {
  return ppsratecheck_at(static_cast<int>(qnstack_now()), lasttime, curpps, maxpps);
}

// Every tick value, 0 included, is a window start: the clock reads 0 in its
// first millisecond and again at each wrap, so a stamp of 0 cannot mean "no
// window yet". An open window has counted at least its first event, so a
// count of 0 says that instead (a zeroed pair opens a window at once).
int ppsratecheck_at(int now, int* lasttime, int* curpps, int maxpps) {
  // Window age by modular difference, so the clock's wrap does not matter.
  int age = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(*lasttime));
  if (*curpps <= 0 || age >= hz || age < 0) {
    *lasttime = now;
    *curpps = 1;
    return maxpps != 0 ? 1 : 0;
  }
  if (*curpps < INT_MAX) (*curpps)++;
  return (maxpps < 0 || *curpps < maxpps) ? 1 : 0;
}

void getmicrotime(timeval* tv) {
  int64_t sec, usec;
  qnclock_walltime(&sec, &usec);
  tv->tv_sec = static_cast<long>(sec);
  tv->tv_usec = static_cast<long>(usec);
}

void getmicrouptime(timeval* tv) {
  int64_t sec, usec;
  qnclock_monotime(&sec, &usec);
  tv->tv_sec = static_cast<long>(sec);
  tv->tv_usec = static_cast<long>(usec);
}

void binuptime(struct bintime* bt) {
  int64_t sec, usec;
  qnclock_walltime(&sec, &usec);
  bt->sec = sec;
  bt->frac = static_cast<uint64_t>(usec) * 18446744073709ULL;  // 2^64 / 10^6
}

void bintime(struct bintime* bt) { binuptime(bt); }

void microtime(timeval* tv) {
  struct bintime bt;
  bintime(&bt);
  tv->tv_sec = static_cast<long>(bt.sec);
  tv->tv_usec = static_cast<long>((1000000ULL * (bt.frac >> 32)) >> 32);
}

}  // namespace ovtcpip
