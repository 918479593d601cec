/*
 * Turns exit into an exception while a rebuild is running.
 */
#include "engine_exit.h"

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (fuzz::gInRebuild) throw fuzz::Exited{status};
  __real_exit(status);
}
