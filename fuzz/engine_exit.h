// The engine ends the process on a failure, as the program must. Under the
// fuzzer that would end the run, so the fuzz targets link with
// -Wl,--wrap=exit: inside a rebuild, exit throws instead, and the target
// catches it and goes on with the next input.
#pragma once

#include <cstdlib>

namespace fuzz {

struct Exited {
  int status;
};

inline bool gInRebuild = false;

// Runs `rebuild`, returning the status it would have ended the process with.
template <class F>
int Status(F rebuild) {
  gInRebuild = true;
  int status = 0;
  try {
    rebuild();
  } catch (const Exited& e) {
    status = e.status;
  }
  gInRebuild = false;
  return status;
}

}  // namespace fuzz

// Defined in engine_exit.cpp.
extern "C" [[noreturn]] void __wrap_exit(int status);
