// Callouts: the stack's timers.
//
// Every armed callout has a thread of its own, started by the first
// callout_reset and living until callout_destroy. The thread waits on the
// callout's condition until the deadline of the latest arming and then calls
// the handler with no stack lock held (checked in debug builds when the
// handler returns).
//
// The record the owner embeds holds only a pointer to a heap core shared with
// the thread. callout_destroy never waits for a running handler (which may be
// blocked on a lock the destroyer holds): the thread is detached, finishes the
// handler, sees the callout destroyed and frees the core itself. So the owner
// may free the object that embeds the callout right after callout_destroy, and
// a handler may stop or destroy its own callout.
//
// Handlers follow the BSD pattern, with one extra first step for callouts whose
// owner can be destroyed while a handler runs:
//   take the owner's locks;
//   if (callout_current_destroyed()) { unlock; return; }  // owner is gone
//   if (callout_pending(c) || !callout_active(c)) { unlock; return; }
//   callout_deactivate(c); ...work...; maybe callout_reset(c, ...)
#pragma once

#include "ovtcpip/sys/mutex.h"

namespace ovtcpip {

struct callout_core;  // kern_timeout.cpp

inline constexpr int CALLOUT_ACTIVE = 0x0002;     // armed
inline constexpr int CALLOUT_PENDING = 0x0004;    // armed and not yet fired
inline constexpr int CALLOUT_DESTROYED = 0x0020;  // the thread is to end

struct callout {
  callout_core* c_core;  // null before callout_init and after callout_destroy
};

void callout_init(callout* c, int mpsafe);  // mpsafe ignored; no thread yet
// Arms the callout: period = ticks ms (below 1 becomes 1), handler and argument
// stored, active and pending set; the period restarts from now. Returns 1 when
// the callout was pending (armed and not yet fired) at the time of the call,
// else 0. Wakes the callout's thread only when the new deadline is earlier
// than the one it waits for.
int callout_reset(callout* c, int ticks, void (*func)(void*), void* arg);
// Clears active and pending; always 1. The thread goes idle at its next look.
// A handler whose period ran out just before still runs once: handlers test
// the flags.
int _callout_stop_safe(callout* c, int safe);
inline int callout_stop(callout* c) { return _callout_stop_safe(c, 0); }
// Ends the callout. Joins its thread when the thread is only waiting; when the
// handler is running (on this thread or another) the thread is detached and
// cleans up after the handler returns. Afterwards the record may be freed.
void callout_destroy(callout* c);

// Flags of the callout, readable and clearable without its lock (as BSD
// handlers do under their own locks).
int callout_active(const callout* c);
int callout_pending(const callout* c);
void callout_deactivate(callout* c);

// What the callout's thread has done, for tests of its wake-ups: waits begun,
// waits ended before their time ran out (by a signal), and signals sent by
// re-arms. Zeros for a destroyed callout.
struct callout_stats {
  int waits;
  int early_wakeups;
  int signals;
};
callout_stats callout_get_stats(const callout* c);

// Threads of callouts destroyed while their handler ran that have not yet
// freed what they hold (they end on their own when the handler returns).
int callout_orphans_running(void);

// From inside a handler: 1 when the callout whose handler this thread is
// running has been destroyed since it fired (its owner is being freed or is
// gone: touch nothing of it), else 0. 0 outside a callout handler.
int callout_current_destroyed(void);

}  // namespace ovtcpip
