// The system's calls that the library makes, as a table that each context
// holds: the real calls by default. An internal test puts a table of its
// own in one context to make a call fail there, and nowhere else.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>

#include "os/dynamic_library.h"

namespace libmorvik::os {

struct Calls {
  ssize_t (*read)(int fd, void* buf, std::size_t n);
  ssize_t (*write)(int fd, const void* buf, std::size_t n);
  ssize_t (*pread)(int fd, void* buf, std::size_t n, off_t at);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatfs)(int fd, struct statfs* fs);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, int mode, off_t at, off_t n);
  int (*fcntl)(int fd, int command);
  ssize_t (*copy_file_range)(int from, off_t* from_at, int to, off_t* to_at, std::size_t n,
                             unsigned int flags);
  void* (*mmap)(void* at, std::size_t n, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* at, std::size_t n);
  int (*madvise)(void* at, std::size_t n, int advice);
  void* (*mremap)(void* at, std::size_t n, std::size_t grown, int flags);
  int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                        void* argument);
  Loader loader;
};

// The system's own calls.
const Calls& System();

}  // namespace libmorvik::os
