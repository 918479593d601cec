// A shared library loaded by its SONAME when it is first needed, so that a
// run that never needs it loads nothing more.
#pragma once

#include <dlfcn.h>

#include <cstdio>

namespace libmorvik {

namespace os {

// The system's calls for dynamic loading; the system's own by default.
struct Loader {
  void* (*dlopen)(const char* name, int flags) = ::dlopen;
  void* (*dlsym)(void* handle, const char* name) = ::dlsym;
  int (*dlclose)(void* handle) = ::dlclose;
  char* (*dlerror)() = ::dlerror;
};

}  // namespace os

class DynamicLibrary {
 public:
  // Loads `soname`; on failure `error()` says why, naming it.
  explicit DynamicLibrary(const char* soname, const os::Loader& calls = os::Loader{})
      : os_(calls), handle_(os_.dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) Failed(soname);
  }
  ~DynamicLibrary() {
    if (handle_ != nullptr) os_.dlclose(handle_);
  }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr && error_[0] == '\0'; }
  const char* error() const { return error_; }

  // Sets `f` to the function `name`; a missing one makes the library fail.
  template <class F>
  void Bind(F*& f, const char* name) {
    f = nullptr;
    if (handle_ == nullptr) return;
    f = reinterpret_cast<F*>(os_.dlsym(handle_, name));
    if (f == nullptr && error_[0] == '\0') Failed(name);
  }

 private:
  void Failed(const char* what) {
    const char* why = os_.dlerror();
    std::snprintf(error_, sizeof error_, "cannot load %s (%s)", what,
                  why != nullptr ? why : "not found");
  }

  const os::Loader os_;
  void* handle_;
  // In the object's own memory: a library that cannot be loaded allocates
  // nothing.
  char error_[256] = "";
};

}  // namespace libmorvik
