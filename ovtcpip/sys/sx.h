// Shared/exclusive locks. The stack only ever takes them exclusively; an sx is
// not recursive (a holder that takes it again waits for itself). Its interlock
// comes from the lockbuilder pool, so ovtcpip_mtx_pool_setup must have run.
#pragma once

#include "ovtcpip/sys/condvar.h"

namespace ovtcpip {

struct sx {
  mtx* sx_lock;       // interlock, held only inside the sx operations
  int sx_cnt;         // 0 free, -1 held exclusively
  cv sx_shrd_cv;      // never waited on
  int sx_shrd_wcnt;
  cv sx_excl_cv;
  int sx_excl_wcnt;
  void* sx_xholder;   // cleared on release; nothing sets it
};

void sx_init(sx* s, const char* name);  // name ignored
void sx_destroy(sx* s);                 // frees the two conditions
void _sx_xlock(sx* s, const char* file, int line);    // file, line ignored
void _sx_xunlock(sx* s, const char* file, int line);
inline void sx_xlock(sx* s) { _sx_xlock(s, nullptr, 0); }
inline void sx_xunlock(sx* s) { _sx_xunlock(s, nullptr, 0); }

}  // namespace ovtcpip
