// Reading, writing and positioning a Stream, which is a stdio stream or a
// file descriptor, and reading a file by offset; the descriptors' calls go
// through the context's table.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdio>

#include "os/calls.h"

namespace libmorvik {

// A stream or a descriptor: `file` when there is one, else `fd`.
struct Stream {
  std::FILE* file;
  int fd;
};

inline bool operator==(Stream a, Stream b) { return a.file == b.file && a.fd == b.fd; }

// A stdio stream may have no descriptor behind it (fopencookie, fmemopen).
inline bool Given(Stream s) { return s.file != nullptr || s.fd >= 0; }

namespace os {

// Reads up to n bytes: the count, 0 at end of input, -1 on an error.
inline ssize_t ReadSome(const Calls& os, Stream s, unsigned char* buf, std::size_t n) {
  if (s.file != nullptr) {
    for (;;) {
      const std::size_t k = std::fread(buf, 1, n, s.file);
      if (!std::ferror(s.file)) return static_cast<ssize_t>(k);
      // A signal that came during the read is no failure of it; the error
      // flag must not outlive it either.
      if (errno != EINTR) return k == 0 ? -1 : static_cast<ssize_t>(k);
      std::clearerr(s.file);
      if (k > 0) return static_cast<ssize_t>(k);
    }
  }
  for (;;) {
    const ssize_t k = os.read(s.fd, buf, n);
    if (k >= 0 || errno != EINTR) return k;
  }
}

// Reads bytes [at, at + n) of the file `fd`: how many, fewer where the
// file ends, or -1 on an error.
inline ssize_t ReadAt(const Calls& os, int fd, unsigned char* buf, std::size_t n, off_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = os.pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

inline bool WriteAllTo(const Calls& os, int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = os.write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Writes all n bytes, retrying after a signal. A stdio stream with a
// descriptor behind it is flushed and then written through the descriptor:
// after a failed write fwrite may have dropped the bytes it held, so it
// cannot be retried. The stream then goes on from the descriptor's offset.
inline bool WriteAll(const Calls& os, Stream s, const unsigned char* p, std::size_t n) {
  if (s.file == nullptr) return WriteAllTo(os, s.fd, p, n);
  const int fd = fileno(s.file);
  if (fd < 0) return std::fwrite(p, 1, n, s.file) == n;
  if (std::fflush(s.file) != 0) return false;
  const bool ok = WriteAllTo(os, fd, p, n);
  const int error = errno;
  // A pipe has no offset to take.
  const off_t at = os.lseek(fd, 0, SEEK_CUR);
  if (at >= 0 && fseeko(s.file, at, SEEK_SET) != 0) return false;
  errno = error;
  return ok;
}

inline int Descriptor(Stream s) { return s.file != nullptr ? fileno(s.file) : s.fd; }

// The position, or -1 where the stream has none (a pipe).
inline off_t Tell(const Calls& os, Stream s) {
  return s.file != nullptr ? ftello(s.file) : os.lseek(s.fd, 0, SEEK_CUR);
}

inline bool SeekBy(const Calls& os, Stream s, off_t offset) {
  return s.file != nullptr ? fseeko(s.file, offset, SEEK_CUR) == 0
                           : os.lseek(s.fd, offset, SEEK_CUR) >= 0;
}

inline bool SeekTo(const Calls& os, Stream s, off_t offset) {
  return s.file != nullptr ? fseeko(s.file, offset, SEEK_SET) == 0
                           : os.lseek(s.fd, offset, SEEK_SET) >= 0;
}

// Moves the descriptor's offset to `offset`; false where it cannot go.
inline bool SeekFile(const Calls& os, int fd, off_t offset) {
  return os.lseek(fd, offset, SEEK_SET) >= 0;
}

// Hands a stdio stream's own buffer to the system.
inline bool FlushStream(Stream s) { return s.file == nullptr || std::fflush(s.file) == 0; }

// After a write to the descriptor behind a stdio stream: the stream goes on
// from the descriptor's offset.
inline bool Resync(const Calls& os, Stream s) {
  if (s.file == nullptr) return true;
  const off_t at = os.lseek(fileno(s.file), 0, SEEK_CUR);
  return at >= 0 && fseeko(s.file, at, SEEK_SET) == 0;
}

}  // namespace os
}  // namespace libmorvik
