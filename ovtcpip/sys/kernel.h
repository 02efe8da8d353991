// Start-up parameters and the tick clock of the stack.
//
// Time is counted in ticks of one millisecond (hz 1000). The tick counter is
// qnstack_now(): an unsigned 32-bit millisecond count of the monotonic clock.
// Compare two readings by their modular difference, (int32_t)(a - b), never
// with a plain < on the raw values.
#pragma once

#include "ovtcpip/sys/tunables.h"
#include "unix/lib/qnclock.h"

namespace ovtcpip {

// Elapsed ticks from `since` to now, right across the counter's wrap.
inline int ticks_since(uint32_t since) { return static_cast<int32_t>(qnstack_now() - since); }

void init_param1(void);                  // hz, tick, process-size limits
void init_param2(long physpages);        // maxusers, maxproc, maxfiles, maxsockets, ...
void init_param3(long kmempages);        // maxpipekva
// Start-up step 1: init_param1, init_param2(65,536), init_param3(512). The mode
// (null: tunnel mode) is returned unchanged. A second call does nothing more.
void* ovtcpip_init_param(void* mode);

}  // namespace ovtcpip
