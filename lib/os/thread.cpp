/*
 * Starts threads that leave outside signals to others, and counts the cores open to the caller.
 */
#include "os/thread.h"

#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>

namespace libmorvik::os {

bool StartThread(const Calls& os, Thread& thread, void* (*start)(void*), void* argument) {
  sigset_t blocked;
  sigset_t before;
  sigfillset(&blocked);
  for (const int raised_by_the_thread :
       {SIGPIPE, SIGXFSZ, SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
    sigdelset(&blocked, raised_by_the_thread);
  // A new thread inherits this mask, so it is set before the create and put back afterwards, on
  // failure too.
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  const bool started = os.pthread_create(&thread, nullptr, start, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

unsigned Cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cores));
  // The affinity call fails where the kernel's mask is wider than cpu_set_t.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace libmorvik::os
