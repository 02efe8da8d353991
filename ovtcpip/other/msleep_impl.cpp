// Sleeping on wait channels. A channel is always a cv cell created with
// cv_init, so sleeping is a timed condition wait on it.
#include "ovtcpip/sys/systm.h"

namespace ovtcpip {

int msleep(cv* chan, mtx* m, int, const char*, int ticks) {
  // Priority (with its catch-signals bit) and message mean nothing here: there
  // are no signals, so a sleep ends only by a wake-up or its time-out.
  return cv_timedwait(chan, m, ticks);
}

void wakeup(cv* chan) { cv_broadcastpri(chan, 0); }

void wakeup_one(cv* chan) { cv_signal(chan); }

}  // namespace ovtcpip
