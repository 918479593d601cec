/*
 * Compares two stats of one open file: Watch takes the first, before the input is read, and
 * HasChanged the second, after it.
 */
#include "os/watch.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace libmorvik {

namespace {

bool Same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

constexpr unsigned long kConfigFs = 0x62656570;  // not in every linux/magic.h

// The kernel's own pseudo filesystems make up their files' contents as they
// are read.
bool IsMadeUp(const os::Calls& os, int fd) {
  struct statfs fs {};
  // An unknown filesystem counts as made up, so its size is not relied on.
  if (os.fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case kConfigFs:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

Watched Watch(const os::Calls& os, int fd) {
  Watched w;
  w.watched =
      fd >= 0 && os.fstat(fd, &w.at_start) == 0 && S_ISREG(w.at_start.st_mode) && !IsMadeUp(os, fd);
  return w;
}

bool HasChanged(const os::Calls& os, const Watched& watched, int fd) {
  // False also for a file never watched, so it proves nothing there.
  if (!watched.watched) return false;
  struct stat now {};
  if (os.fstat(fd, &now) != 0) return true;
  const struct stat& then = watched.at_start;
  // The change time catches a rewrite whose modification time was set back; a mere chmod moves it
  // as well, and counts as a change.
  return now.st_size != then.st_size || !Same(now.st_mtim, then.st_mtim) ||
         !Same(now.st_ctim, then.st_ctim);
}

}  // namespace libmorvik
