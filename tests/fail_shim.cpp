// Loaded with LD_PRELOAD into the program under test, to make calls fail
// that a test cannot make fail otherwise: MORVIK_FAIL_FSYNC makes fsync and
// fdatasync fail with EIO, and MORVIK_FAIL_XATTR=NAME makes fsetxattr of
// the extended attribute NAME fail with ENOSPC (as on a full filesystem).
#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  if (std::getenv("MORVIK_FAIL_FSYNC") != nullptr) {
    errno = EIO;
    return -1;
  }
  return Next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  if (std::getenv("MORVIK_FAIL_FSYNC") != nullptr) {
    errno = EIO;
    return -1;
  }
  return Next<int (*)(int)>("fdatasync")(fd);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  const char* failing = std::getenv("MORVIK_FAIL_XATTR");
  if (failing != nullptr && std::strcmp(failing, name) == 0) {
    errno = ENOSPC;
    return -1;
  }
  return Next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                size, flags);
}
}
