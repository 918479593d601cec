#include "diff/input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace libmorvik {

namespace {

// A descriptor read from where it stands, through the context's calls.
struct Descriptor {
  const os::Calls* os;
  int fd;
};

std::int64_t ReadDescriptor(void* opaque, std::uint64_t, void* buf, std::size_t len) {
  const auto& d = *static_cast<const Descriptor*>(opaque);
  for (;;) {
    const ssize_t n = d.os->read(d.fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// In decimal, through the C library: std::to_string's table would be a
// name that the shared library exports.
std::string Decimal(std::uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
  return text;
}

std::int64_t ReadStream(void* opaque, std::uint64_t, void* buf, std::size_t len) {
  auto* file = static_cast<std::FILE*>(opaque);
  errno = 0;
  const std::size_t n = std::fread(buf, 1, len, file);
  if (n == 0 && std::ferror(file) != 0) return -1;
  return static_cast<std::int64_t>(n);
}

}  // namespace

bool Chosen(const DiffSource& source) {
  switch (source.kind) {
    case DiffSource::Kind::kFile:
      return source.file != nullptr;
    case DiffSource::Kind::kFd:
      return source.fd >= 0;
    case DiffSource::Kind::kMemory:
      return source.data != nullptr || source.size == 0;
    case DiffSource::Kind::kCallback:
      return source.read != nullptr;
    default:
      return false;
  }
}

std::uint64_t MostFromAStream() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{1} << 32;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

DiffInput::~DiffInput() {
  Unmap(os_, mapping_);
  if (memory_ != nullptr) os_.munmap(memory_, reserved_);
}

bool DiffInput::Take(const DiffSource& source, bool map, std::uint64_t most) {
  switch (source.kind) {
    case DiffSource::Kind::kMemory:
      data_ = source.data;
      size_ = source.size;
      return true;
    case DiffSource::Kind::kCallback:
      return ReadAll(source.read, source.opaque, most);
    case DiffSource::Kind::kFd:
      return TakeFile(source.fd, os_.lseek(source.fd, 0, SEEK_CUR), map, most);
    default: {
      // A stream's own buffer may hold bytes its descriptor has passed: a
      // regular file is taken from the stream's position, and the stream
      // left at its end; anything else is read through the stream.
      const int fd = fileno(source.file);
      if (fd < 0 || !Watch(os_, fd).watched) return ReadAll(ReadStream, source.file, most);
      if (!TakeFile(fd, ftello(source.file), map, most)) return false;
      return fseeko(source.file, watched_.at_start.st_size, SEEK_SET) == 0 ||
             Failed(std::strerror(errno));
    }
  }
}

bool DiffInput::TakeFile(int fd, off_t at, bool map, std::uint64_t most) {
  watched_ = Watch(os_, fd);
  if (!watched_.watched) {
    Descriptor d{&os_, fd};
    return ReadAll(ReadDescriptor, &d, most);
  }
  fd_ = fd;
  const off_t end = watched_.at_start.st_size;
  at = std::clamp<off_t>(at, 0, end);
  const auto size = static_cast<std::size_t>(end - at);
  FindExtents(fd, at, end);
  // Left at its end, as a file read through is.
  os_.lseek(fd, end, SEEK_SET);
  if (size == 0) return true;
  if (map) mapping_ = MapFile(os_, fd, end);
  if (mapping_.data != nullptr) {
    data_ = mapping_.data + at;
    size_ = size;
    os_.madvise(mapping_.data, static_cast<std::size_t>(end), MADV_WILLNEED);
    return true;
  }
  if (!Grow(size)) return false;
  for (std::size_t have = 0; have < size;) {
    const ssize_t n = os_.pread(fd, memory_ + have, size - have, at + static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(std::strerror(errno));
    if (n == 0) return Failed("it changed while it was read");
    have += static_cast<std::size_t>(n);
  }
  data_ = memory_;
  size_ = size;
  return true;
}

// Into memory that grows by remapping, so that no byte is copied however
// large the file: a stream of gigabytes needs its size, not twice it.
bool DiffInput::ReadAll(std::int64_t (*read)(void*, std::uint64_t, void*, std::size_t),
                        void* opaque, std::uint64_t most) {
  std::size_t have = 0;
  for (;;) {
    if (have == reserved_) {
      if (reserved_ >= most)
        return Failed("it is longer than " + Decimal(most) +
                      " bytes, the most read from a pipe or device (half the memory)");
      const std::size_t grown =
          reserved_ == 0 ? std::size_t{1} << 20 : std::min<std::uint64_t>(2 * reserved_, most);
      if (!Grow(grown)) return false;
    }
    errno = 0;
    const std::int64_t n = read(opaque, have, memory_ + have, reserved_ - have);
    if (n < 0) return Failed(errno != 0 ? std::strerror(errno) : "the read callback failed");
    if (static_cast<std::uint64_t>(n) > reserved_ - have)
      return Failed("the read callback returned more than asked");
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data_ = memory_;
  size_ = have;
  return true;
}

bool DiffInput::Grow(std::size_t to) {
  void* p = memory_ == nullptr
                ? os_.mmap(nullptr, to, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : os_.mremap(memory_, reserved_, to, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    const std::size_t have = memory_ == nullptr ? 0 : reserved_;
    return Failed("it does not fit in memory (" + Decimal(have) + " bytes read)");
  }
  memory_ = static_cast<unsigned char*>(p);
  reserved_ = to;
  return true;
}

bool DiffInput::Changed() const { return HasChanged(os_, watched_, fd_); }

bool DiffInput::Holds(const void* address) const {
  const auto* at = static_cast<const unsigned char*>(address);
  return mapping_.data != nullptr && at >= mapping_.data && at < mapping_.data + mapping_.length;
}

bool DiffInput::Failed(const std::string& reason) {
  reason_ = reason;
  return false;
}

// The data of a sparse file from `from` on, and the first bytes of each
// hole, which stand for all its zeros. A file without holes, or whose holes
// the system cannot tell, is indexed whole.
void DiffInput::FindExtents(int fd, off_t from, off_t end) {
  constexpr off_t kHoleHead = 64;
  std::vector<Extent> found;
  auto add = [&found, from](off_t begin, off_t stop) {
    found.push_back(
        {static_cast<std::uint64_t>(begin - from), static_cast<std::uint64_t>(stop - from)});
  };
  for (off_t at = from; at < end;) {
    const off_t data = os_.lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return;
      add(at, std::min(at + kHoleHead, end));  // a hole up to the end
      break;
    }
    const off_t hole = std::min(os_.lseek(fd, data, SEEK_HOLE), end);
    if (hole < 0) return;
    if (data > at) add(at, std::min(at + kHoleHead, data));
    add(data, hole);
    at = hole;
  }
  if (found.size() > 1) extents_ = std::move(found);
}

}  // namespace libmorvik
