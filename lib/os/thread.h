// Threads, their lock and their signals, for the writer's ring and the
// differ's search.
#pragma once

#include <pthread.h>

#include "os/calls.h"

namespace libmorvik::os {

class Lock {
 public:
  void Take() { pthread_mutex_lock(&mutex_); }
  void Give() { pthread_mutex_unlock(&mutex_); }

 private:
  friend class Signal;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// A condition that threads wait on, holding `lock` while they look at it.
class Signal {
 public:
  void Wait(Lock& lock) { pthread_cond_wait(&cond_, &lock.mutex_); }
  void WakeOne() { pthread_cond_signal(&cond_); }
  void WakeAll() { pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};

using Thread = pthread_t;

// Starts `start(argument)` on a thread of its own, with the asynchronous
// signals blocked there so that they go to the caller's threads; false
// where the system cannot.
bool StartThread(const Calls& os, Thread& thread, void* (*start)(void*), void* argument);

// The cores the calling thread may run on, at least 1.
unsigned Cores();

inline void Join(Thread thread) { pthread_join(thread, nullptr); }

// Ends `thread` at its next point of cancel: a write that waits on its
// sink is one.
inline void Cancel(Thread thread) { pthread_cancel(thread); }

// Whether the calling thread may be ended by Cancel: it may only while it
// holds no lock.
inline void AllowCancel(bool allow) {
  int state = 0;
  pthread_setcancelstate(allow ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &state);
}

}  // namespace libmorvik::os
