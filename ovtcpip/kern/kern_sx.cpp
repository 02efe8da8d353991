// Shared/exclusive locks, taken only exclusively by the stack.
#include "ovtcpip/sys/sx.h"

namespace ovtcpip {

void sx_init(sx* s, const char*) {
  s->sx_lock = mtx_pool_find(mtxpool_lockbuilder, s);
  s->sx_cnt = 0;
  cv_init(&s->sx_shrd_cv, "sx shared");
  s->sx_shrd_wcnt = 0;
  cv_init(&s->sx_excl_cv, "sx exclusive");
  s->sx_excl_wcnt = 0;
  s->sx_xholder = nullptr;
}

void sx_destroy(sx* s) {
  cv_destroy(&s->sx_shrd_cv);
  cv_destroy(&s->sx_excl_cv);
  s->sx_lock = nullptr;
}

void _sx_xlock(sx* s, const char*, int) {
  // The interlock may be shared with other sx locks (pool of 128); it is held
  // only inside these two operations, so sharing it is harmless.
  mtx_lock(s->sx_lock);
  while (s->sx_cnt != 0) {
    s->sx_excl_wcnt++;
    cv_wait(&s->sx_excl_cv, s->sx_lock);
    s->sx_excl_wcnt--;
  }
  s->sx_cnt = -1;
  mtx_unlock(s->sx_lock);
}

void _sx_xunlock(sx* s, const char*, int) {
  mtx_lock(s->sx_lock);
  s->sx_cnt++;
  s->sx_xholder = nullptr;
  if (s->sx_shrd_wcnt > 0)
    cv_broadcast(&s->sx_shrd_cv);
  else if (s->sx_excl_wcnt > 0)
    cv_signal(&s->sx_excl_cv);
  mtx_unlock(s->sx_lock);
}

}  // namespace ovtcpip
