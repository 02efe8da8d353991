// The one pseudo-process of the stack and the context of a call.
//
// Every thread of the app shares ovtcpip_proc and its descriptor table. Each
// call of the stack's interface builds a fresh call_context on its own stack.
#pragma once

#include "ovtcpip/sys/mutex.h"

namespace ovtcpip {

struct filedesc;

struct proc {
  filedesc* p_fd;
  mtx p_mtx;  // initialised at start-up; nothing takes it
};

extern proc ovtcpip_proc;

struct call_context {
  proc* td_proc;
  int td_retval[2];  // td_retval[0] receives the call's value
};

// A context for a call from the current thread.
inline call_context call_context_new() { return call_context{&ovtcpip_proc, {0, 0}}; }

}  // namespace ovtcpip
