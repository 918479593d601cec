// Regular files: copies inside the kernel from one to another, their sizes,
// their truncation and blocks allocated ahead of their writes.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "os/calls.h"

namespace libmorvik::os {

// Copies up to n bytes from `from` at `at`, which moves on by the bytes
// copied, to `to` at its offset: how many, 0 where `from` ends, -1 where
// the kernel cannot copy between these files.
ssize_t KernelCopy(const Calls& os, int from, off_t& at, int to, std::size_t n);

// Whether `fd` is open on a regular file.
bool IsRegularFile(const Calls& os, int fd);

// The size of the regular file open as `fd`, or -1 for anything else.
off_t RegularFileSize(const Calls& os, int fd);

// Cuts the file open as `fd` to `length` bytes; false on a failure.
bool Truncate(const Calls& os, int fd, off_t length);

// Whether writes to `fd` go to the end of its file whatever its offset.
bool IsAppending(const Calls& os, int fd);

// Gives the file open as `fd` the blocks of bytes [at, at + n) ahead of
// its writes, leaving its size as it is; false where the system refuses.
bool AllocateAhead(const Calls& os, int fd, off_t at, off_t n);

}  // namespace libmorvik::os
