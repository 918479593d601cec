// Loaded with LD_PRELOAD into the program under test, to make calls fail
// that a test cannot make fail otherwise: MORVIK_FAIL_FSYNC makes fsync and
// fdatasync fail with EIO, MORVIK_FAIL_XATTR=NAME makes fsetxattr of the
// extended attribute NAME fail with ENOSPC (as on a full filesystem),
// MORVIK_NO_XATTRS makes flistxattr fail with ENOTSUP (as on a filesystem
// without extended attributes), and MORVIK_GROW_XATTR=NAME makes the first
// fgetxattr of NAME into a buffer fail with ERANGE (as when the attribute
// grew after its size was asked). MORVIK_NO_RANDOM makes getrandom give
// zeros, so that the names the program makes up are known in advance.
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/xattr.h>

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

ssize_t flistxattr(int fd, char* list, size_t size) {
  if (std::getenv("MORVIK_NO_XATTRS") != nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  return Next<ssize_t (*)(int, char*, size_t)>("flistxattr")(fd, list, size);
}

ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
  if (std::getenv("MORVIK_NO_RANDOM") != nullptr) {
    std::memset(buffer, 0, size);
    return static_cast<ssize_t>(size);
  }
  return Next<ssize_t (*)(void*, size_t, unsigned)>("getrandom")(buffer, size, flags);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  static bool grown = false;
  const char* growing = std::getenv("MORVIK_GROW_XATTR");
  if (!grown && size > 0 && growing != nullptr && std::strcmp(growing, name) == 0) {
    grown = true;
    errno = ERANGE;
    return -1;
  }
  return Next<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr")(fd, name, value, size);
}
}
