// What the readers of an original with offsets share: moves, the kernel's
// copies and putting the stream back.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine.h"
#include "stream_io.h"

namespace libmorvik {

void OffsetReader::StartAt(Stream s, int file, off_t at, off_t length) {
  stream = s;
  fd = file;
  base = at;
  size = length;
  movable = 1;
}

void OffsetReader::ReadFile(Engine& e, unsigned char* into, std::size_t n, off_t at) const {
  for (std::size_t got = 0; got < n;) {
    const ssize_t k = pread(fd, into + got, n - got, at + static_cast<off_t>(got));
    if (k < 0)
      Fail(e.ctx, MORVIK_ERR_IO, "Could not read original file: %s.", std::strerror(errno));
    if (k == 0) Changed(e, "original");
    got += static_cast<std::size_t>(k);
  }
}

bool OffsetReader::MoveOut(Engine&, std::int64_t target) {
  std::int64_t offset = 0;
  // Past the end of a file, the system still decides whether the place
  // exists, as it does for a stream.
  if (__builtin_add_overflow(static_cast<std::int64_t>(base), target, &offset) || offset < 0 ||
      (fd >= 0 && offset > size && lseek(fd, offset, SEEK_SET) < 0))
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

void OffsetReader::PutBack() {
  if (fd >= 0) SeekTo(stream, base + static_cast<off_t>(pos));
}

}  // namespace libmorvik
