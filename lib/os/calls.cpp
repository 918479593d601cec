/*
 * Hands each call on to the system with its arguments as they came, and returns the result with
 * errno as the call left it, so that callers can test for EINTR as usual. The wrappers meet in one
 * constant table, which System() lends out by reference; it lasts as long as the program, so a
 * context may keep the reference.
 */
#include "os/calls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace libmorvik::os {

namespace {

// Through functions of its own: a few of these are overloaded or declared
// with attributes that do not fit the table's types.
ssize_t Read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t Write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
ssize_t Pread(int fd, void* buf, std::size_t n, off_t at) { return ::pread(fd, buf, n, at); }
off_t Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Fstatfs(int fd, struct statfs* fs) { return ::fstatfs(fd, fs); }
int Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int Fallocate(int fd, int mode, off_t at, off_t n) { return ::fallocate(fd, mode, at, n); }
// Passes no third argument, so only commands that need none, such as F_GETFL, may go through it.
int Fcntl(int fd, int command) { return ::fcntl(fd, command); }
ssize_t CopyFileRange(int from, off_t* from_at, int to, off_t* to_at, std::size_t n,
                      unsigned int flags) {
  return ::copy_file_range(from, from_at, to, to_at, n, flags);
}
void* Mmap(void* at, std::size_t n, int protection, int flags, int fd, off_t offset) {
  return ::mmap(at, n, protection, flags, fd, offset);
}
int Munmap(void* at, std::size_t n) { return ::munmap(at, n); }
int Madvise(void* at, std::size_t n, int advice) { return ::madvise(at, n, advice); }
void* Mremap(void* at, std::size_t n, std::size_t grown, int flags) {
  return ::mremap(at, n, grown, flags);
}
int PthreadCreate(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                  void* argument) {
  return ::pthread_create(thread, attributes, start, argument);
}

// Filled by position: a call added to Calls needs its wrapper at the same place here. Loader{}
// brings the dl functions from its own member defaults.
constexpr Calls kSystem = {Read,      Write,     Pread,         Lseek,         Fstat, Fstatfs,
                           Ftruncate, Fallocate, Fcntl,         CopyFileRange, Mmap,  Munmap,
                           Madvise,   Mremap,    PthreadCreate, Loader{}};

}  // namespace

const Calls& System() { return kSystem; }

}  // namespace libmorvik::os
