// Condition variables of the stack, and the cells that serve as sleep channels.
#pragma once

#include "ovtcpip/sys/mutex.h"

namespace ovtcpip {

// One pointer-sized cell. Its address is the wait channel that msleep, wakeup
// and wakeup_one take: the stack never sleeps on an arbitrary address.
struct cv {
  boost_cond* cv_cond;  // null before cv_init and after cv_destroy
};

void cv_init(cv* c, const char* desc);  // desc ignored
void cv_destroy(cv* c);
// The caller holds m at any depth; the wait gives it up completely and takes it
// back at the same depth. Spurious returns happen: callers loop on their test.
void cv_wait(cv* c, mtx* m);
// ticks are milliseconds (hz 1000); 0 or less waits without bound. 0 when woken
// (or spuriously), EWOULDBLOCK (35) on time-out.
int cv_timedwait(cv* c, mtx* m, int ticks);
void cv_signal(cv* c);
void cv_broadcastpri(cv* c, int pri);  // pri ignored
inline void cv_broadcast(cv* c) { cv_broadcastpri(c, 0); }

}  // namespace ovtcpip
