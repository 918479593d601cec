#include "input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The mapped inputs, for the fault handler: at most the original and the
// new file.
struct Mapped {
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
  const char* role = nullptr;
};
std::array<Mapped, 2> gMapped;

bool SameTimes(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::uint64_t MostFromAStream() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{1} << 32;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

InputFile::~InputFile() {
  for (Mapped& m : gMapped)
    if (m.begin == data_ && mapped_) m = {};
  if (mapped_) munmap(data_, size_);
  if (reserved_ > 0) munmap(data_, reserved_);
  if (fd_ > 0) close(fd_);
}

bool InputFile::Open(const char* name, const char* role) {
  role_ = role;
  fd_ = std::strcmp(name, "-") == 0 ? 0 : open(name, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st {};
  if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return true;
}

bool InputFile::Read() {
  if (fstat(fd_, &at_start_) != 0) {
    reason_ = std::strerror(errno);
    return false;
  }
  // A regular file that claims no size may still have bytes (as those of
  // /proc do): it is read like a pipe.
  if (S_ISREG(at_start_.st_mode) && at_start_.st_size > 0) {
    const auto size = static_cast<std::size_t>(at_start_.st_size);
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<unsigned char*>(p);
      size_ = size;
      mapped_ = true;
      for (Mapped& m : gMapped) {
        if (m.begin != nullptr) continue;
        m = {data_, data_ + size_, role_};
        break;
      }
      madvise(p, size, MADV_WILLNEED);
      FindExtents(size);
      return true;
    }
  }
  return ReadStream();
}

// Into memory that grows by remapping, so that no byte is copied however
// large the input: a stream of gigabytes needs its size, not twice it.
bool InputFile::ReadStream() {
  const std::uint64_t most = MostFromAStream();
  std::size_t reserved = std::size_t{1} << 20;
  void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    reason_ = std::strerror(errno);
    return false;
  }
  data_ = static_cast<unsigned char*>(p);
  reserved_ = reserved;
  std::size_t have = 0;
  for (;;) {
    if (have == reserved_) {
      if (reserved_ >= most) {
        reason_ = "it is longer than " + std::to_string(most) +
                  " bytes, the most read from a pipe or device (half the memory)";
        return false;
      }
      const std::size_t grown = std::min<std::uint64_t>(2 * reserved_, most);
      void* q = mremap(data_, reserved_, grown, MREMAP_MAYMOVE);
      if (q == MAP_FAILED) {
        reason_ = "it does not fit in memory (" + std::to_string(have) + " bytes read)";
        return false;
      }
      data_ = static_cast<unsigned char*>(q);
      reserved_ = grown;
    }
    const ssize_t n = read(fd_, data_ + have, reserved_ - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason_ = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  size_ = have;
  return true;
}

bool InputFile::Unchanged() {
  struct stat now {};
  if (!mapped_ || (fstat(fd_, &now) == 0 && SameTimes(now, at_start_))) return true;
  reason_ = "it changed while it was read";
  return false;
}

const char* InputFile::RoleAt(const void* address) {
  const auto* at = static_cast<const unsigned char*>(address);
  for (const Mapped& m : gMapped)
    if (m.begin != nullptr && at >= m.begin && at < m.end) return m.role;
  return nullptr;
}

// The data of a sparse file, and the first bytes of each hole, which stand
// for all its zeros. A file without holes, or whose holes the system cannot
// tell, is indexed whole.
void InputFile::FindExtents(std::uint64_t size) {
  constexpr std::uint64_t kHoleHead = 64;
  const auto end = static_cast<off_t>(size);
  std::vector<morvik_extent> found;
  auto hole_at = [&found](off_t at) {
    found.push_back({static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(at) + kHoleHead});
  };
  for (off_t at = 0; at < end;) {
    const off_t data = lseek(fd_, at, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return;
      hole_at(at);  // a hole up to the end
      break;
    }
    const off_t hole = lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) return;
    if (data > at) hole_at(at);
    found.push_back({static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole)});
    at = hole;
  }
  if (found.size() > 1) extents_ = std::move(found);
}
