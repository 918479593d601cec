// Loaded with LD_PRELOAD into the program under test: MORVIK_HIDE_LIBRARY=
// NAME makes dlopen of NAME fail, as on a system without that library, and
// MORVIK_NO_DLOPEN ends the process with status 86 at any dlopen, to show
// that a run loads no library.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

extern "C" void* dlopen(const char* name, int flags) {
  if (std::getenv("MORVIK_NO_DLOPEN") != nullptr) std::_Exit(86);
  const char* hidden = std::getenv("MORVIK_HIDE_LIBRARY");
  if (hidden != nullptr && name != nullptr && std::strcmp(hidden, name) == 0) return nullptr;
  using Open = void* (*)(const char*, int);
  return reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"))(name, flags);
}
