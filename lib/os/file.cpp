/*
 * Questions and requests about one descriptor, put through the caller's table and answered by the
 * return value alone, without a message.
 */
#include "os/file.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace libmorvik::os {

ssize_t KernelCopy(const Calls& os, int from, off_t& at, int to, std::size_t n) {
  // The null makes the kernel use and move `to`'s own offset, while `from`'s stays still.
  return os.copy_file_range(from, &at, to, nullptr, n, 0);
}

bool IsRegularFile(const Calls& os, int fd) { return RegularFileSize(os, fd) >= 0; }

off_t RegularFileSize(const Calls& os, int fd) {
  struct stat st {};
  if (fd < 0 || os.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool Truncate(const Calls& os, int fd, off_t length) { return os.ftruncate(fd, length) == 0; }

bool IsAppending(const Calls& os, int fd) {
  const int flags = os.fcntl(fd, F_GETFL);
  // A failed query counts as appending.
  return flags < 0 || (flags & O_APPEND) != 0;
}

bool AllocateAhead(const Calls& os, int fd, off_t at, off_t n) {
  return os.fallocate(fd, FALLOC_FL_KEEP_SIZE, at, n) == 0;
}

}  // namespace libmorvik::os
