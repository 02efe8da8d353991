// The stack's tick clock, shared by the stack and the tunnel client.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock since the first reading in this process,
// as an unsigned 32-bit count. It wraps after about 49.7 days; differences of
// two readings taken modulo 2^32 ((int32_t)(a - b)) stay right across the wrap,
// and setting the wall clock does not move it. Thread-safe.
uint32_t qnstack_now(void);

// The count qnstack_now gives for a monotonic reading mono_ms when the clock
// started at start_ms: the low 32 bits of the difference. Pure, for tests.
uint32_t qnclock_ticks(uint64_t mono_ms, uint64_t start_ms);

// Wall-clock time of day (seconds and microseconds since the epoch), and the
// monotonic clock as seconds and microseconds since an arbitrary start. The
// stack reads the host's clocks only through these.
void qnclock_walltime(int64_t* sec, int64_t* usec);
void qnclock_monotime(int64_t* sec, int64_t* usec);
