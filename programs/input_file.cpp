#include "input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

InputFile::~InputFile() {
  if (mapped_) munmap(data_, size_);
  if (fd_ > 0) close(fd_);
}

bool InputFile::Open(const char* name) {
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
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  // A regular file that claims no size may still have bytes (as those of
  // /proc do): it is read like a pipe.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<unsigned char*>(p);
      size_ = size;
      mapped_ = true;
      madvise(p, size, MADV_WILLNEED);
      FindExtents(size);
      return true;
    }
  }
  std::size_t have = 0;
  read_.resize(std::size_t{1} << 16);
  for (;;) {
    if (have == read_.size()) read_.resize(2 * have);
    const ssize_t n = read(fd_, read_.data() + have, read_.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  read_.resize(have);
  read_.shrink_to_fit();
  data_ = read_.data();
  size_ = have;
  return true;
}

// The data of a sparse file, and the first bytes of each hole, which stand
// for all its zeros. A file without holes, or whose holes the system cannot
// tell, is indexed whole.
void InputFile::FindExtents(std::uint64_t size) {
  constexpr std::uint64_t kHoleHead = 64;
  const auto end = static_cast<off_t>(size);
  std::vector<Extent> found;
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
