// What the readers of an original with offsets share: moves, the kernel's
// copies and putting the stream back.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "read/readers.h"

namespace libmorvik {

void OffsetReader::StartAt(const ReadEnv& read_env, Stream s, int file, off_t at, off_t length) {
  env = &read_env;
  stream = s;
  fd = file;
  base = at;
  size = length;
  movable = 1;
}

void OffsetReader::ReadFile(unsigned char* into, std::size_t n, off_t at) const {
  const ssize_t got = os::ReadAt(*env->os, fd, into, n, at);
  if (got < 0)
    Fail(*env, SystemError(MORVIK_ROLE_ORIGINAL), MORVIK_ERR_IO,
         "Could not read original file: %s.", std::strerror(errno));
  if (static_cast<std::size_t>(got) < n) Changed(*env, MORVIK_ROLE_ORIGINAL);
}

bool OffsetReader::MoveOut(std::int64_t target) {
  std::int64_t offset = 0;
  // Past the end of a file, the system still decides whether the place
  // exists, as it does for a stream.
  if (__builtin_add_overflow(static_cast<std::int64_t>(base), target, &offset) || offset < 0 ||
      (fd >= 0 && offset > size && !os::SeekFile(*env->os, fd, offset)))
    return false;
  base = offset;
  pos = len = 0;
  return true;
}

int OffsetReader::KernelSource(off_t& at) const {
  at = base + static_cast<off_t>(pos);
  return fd;
}

bool OffsetReader::SkipCopied(std::int64_t n) {
  base += static_cast<off_t>(pos) + n;
  pos = len = 0;
  return true;
}

std::size_t OffsetReader::ReadInto(unsigned char* into, std::size_t n) {
  const off_t at = base + static_cast<off_t>(pos);
  if (fd < 0 || at >= size) return 0;
  const auto k = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(n), size - at));
  ReadFile(into, k, at);
  base = at + static_cast<off_t>(k);
  pos = len = 0;
  return k;
}

void OffsetReader::PutBack() {
  if (fd >= 0) os::SeekTo(*env->os, stream, base + static_cast<off_t>(pos));
}

}  // namespace libmorvik
