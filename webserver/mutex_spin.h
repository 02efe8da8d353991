#pragma once
// Locks that many connection threads take for a few instructions each.

#include <mutex>
#include <pthread.h>

// Makes m spin for a moment before a thread that finds it taken sleeps:
// sleeping and being woken would cost far more than the wait. Call before
// first use.
inline void mutex_spins_first(std::mutex &m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(m.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
}
