// Condition variables on the stack's recursive mutexes.
#include "ovtcpip/sys/condvar.h"

namespace ovtcpip {

void cv_init(cv* c, const char*) { c->cv_cond = boost_cond_init(); }

void cv_destroy(cv* c) {
  boost_cond_destroy(c->cv_cond);
  c->cv_cond = nullptr;
}

void cv_wait(cv* c, mtx* m) { boost_cond_wait(c->cv_cond, m->mtx_prim); }

int cv_timedwait(cv* c, mtx* m, int ticks) {
  // hz is 1000: a tick is a millisecond.
  return boost_cond_timedwait(c->cv_cond, m->mtx_prim, ticks) == EWOULDBLOCK ? EWOULDBLOCK : 0;
}

void cv_signal(cv* c) { boost_cond_signal(c->cv_cond); }

void cv_broadcastpri(cv* c, int) { boost_cond_broadcast(c->cv_cond); }

}  // namespace ovtcpip
