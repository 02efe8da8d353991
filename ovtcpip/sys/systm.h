// Sleeping on wait channels and the small kernel utilities.
#pragma once

#include "ovtcpip/sys/condvar.h"
#include "ovtcpip/sys/libkern.h"

namespace ovtcpip {

// Sleep priorities and the catch-signals bit: accepted for the BSD calling
// form and ignored (there are no signals; a sleep is never interrupted).
inline constexpr int PSOCK = 26;
inline constexpr int PZERO = 22;
inline constexpr int PWAIT = 32;
inline constexpr int PUSER = 50;
inline constexpr int PCATCH = 0x100;

// The channel is the address of a cv cell that its owner created with cv_init.
// The caller holds m (at any depth); it is given up for the sleep and taken
// back at the same depth. ticks are ms, 0 or less without bound. Result 0 when
// woken or spuriously, EWOULDBLOCK (35) on time-out. A wakeup sent before the
// sleeper sleeps is lost: test and sleep under the mutex the waker changes the
// condition under.
int msleep(cv* chan, mtx* m, int pri, const char* wmesg, int ticks);
void wakeup(cv* chan);      // every sleeper of the channel
void wakeup_one(cv* chan);  // one sleeper

// A table of empty list heads (each one null pointer, the shape of any
// LIST_HEAD) with the largest power of two not above `elements` heads;
// *hashmask = heads - 1. Freed with hashdestroy. `type` is ignored.
void* hashinit(int elements, int type, unsigned long* hashmask);
void hashdestroy(void* table, int type, unsigned long hashmask);

}  // namespace ovtcpip
