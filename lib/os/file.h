// Regular files: copies inside the kernel from one to another, their sizes
// and their truncation.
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

}  // namespace libmorvik::os
