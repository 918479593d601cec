// A shared library loaded by its SONAME when it is first needed, so that a
// run that never needs it loads nothing more.
#pragma once

#include <dlfcn.h>

#include <string>

namespace libmorvik {

class DynamicLibrary {
 public:
  // Loads `soname`; on failure `error()` says why, naming it.
  explicit DynamicLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) Failed(soname);
  }
  ~DynamicLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr && error_.empty(); }
  const std::string& error() const { return error_; }

  // Sets `f` to the function `name`; a missing one makes the library fail.
  template <class F>
  void Bind(F*& f, const char* name) {
    f = nullptr;
    if (handle_ == nullptr) return;
    f = reinterpret_cast<F*>(dlsym(handle_, name));
    if (f == nullptr && error_.empty()) Failed(name);
  }

 private:
  void Failed(const char* what) {
    const char* why = dlerror();
    error_ = std::string("cannot load ") + what + " (" + (why != nullptr ? why : "not found") + ")";
  }

  void* handle_;
  std::string error_;
};

}  // namespace libmorvik
