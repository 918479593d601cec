// In-memory streams for the fuzz targets: an original that reads and seeks
// like a file on disk (a seek past the end succeeds, reads there meet end of
// input) and an output that keeps only its length.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fuzz {

struct Source {
  std::string_view bytes;
  off64_t pos = 0;
};

inline std::FILE* OpenSource(Source& s) {
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t n) -> ssize_t {
    auto* s = static_cast<Source*>(c);
    const auto size = static_cast<off64_t>(s->bytes.size());
    if (s->pos >= size) return 0;
    const auto k = static_cast<size_t>(std::min<off64_t>(static_cast<off64_t>(n), size - s->pos));
    std::memcpy(buf, s->bytes.data() + s->pos, k);
    s->pos += static_cast<off64_t>(k);
    return static_cast<ssize_t>(k);
  };
  io.seek = [](void* c, off64_t* offset, int whence) -> int {
    auto* s = static_cast<Source*>(c);
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? s->pos
                                        : static_cast<off64_t>(s->bytes.size());
    off64_t target;
    if (__builtin_add_overflow(base, *offset, &target) || target < 0) return -1;
    s->pos = *offset = target;
    return 0;
  };
  return fopencookie(&s, "rb", io);
}

// A regular file in memory holding `bytes`, open for reading at its start.
inline std::FILE* OpenMemoryFile(std::string_view bytes) {
  const int fd = memfd_create("original", 0);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  return fdopen(fd, "rb");
}

inline std::FILE* OpenCounter(size_t& written) {
  cookie_io_functions_t io{};
  io.write = [](void* c, const char*, size_t n) -> ssize_t {
    *static_cast<size_t*>(c) += n;
    return static_cast<ssize_t>(n);
  };
  return fopencookie(&written, "wb", io);
}

}  // namespace fuzz
