// The tick clock: monotonic milliseconds as an unsigned 32-bit count.
#include "unix/lib/qnclock.h"

#include <time.h>

namespace {

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t clock_start() {
  static const uint64_t start = monotonic_ms();
  return start;
}

// Fix the start when the library is loaded rather than at the first reading.
const uint64_t started_at_load = clock_start();

}  // namespace

uint32_t qnclock_ticks(uint64_t mono_ms, uint64_t start_ms) {
  return static_cast<uint32_t>(mono_ms - start_ms);
}

uint32_t qnstack_now(void) {
  (void)started_at_load;
  return qnclock_ticks(monotonic_ms(), clock_start());
}

void qnclock_walltime(int64_t* sec, int64_t* usec) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *sec = ts.tv_sec;
  *usec = ts.tv_nsec / 1000;
}

void qnclock_monotime(int64_t* sec, int64_t* usec) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *sec = ts.tv_sec;
  *usec = ts.tv_nsec / 1000;
}
