// Inputs that are regular files: which of them tell their size truly, and
// whether one changed while a rebuild read it.
#pragma once

#include <sys/stat.h>

#include "os/calls.h"

namespace libmorvik {

// What a rebuild notes of an input that is a regular file, to find out at
// its end whether the file was changed under it: cut short, grown or
// rewritten in place, which moves its change time. (A file that another
// takes the place of under its name is still read whole as it was: the
// rebuild reads the open file.) A change within the filesystem's tick of
// the clock after an earlier one, or made with the clock put back, is not
// seen; only a digest of the bytes can tell that.
struct Watched {
  bool watched = false;
  struct stat at_start {};
};

// Notes the file open as `fd` when it is a regular file of a real
// filesystem, whose size is then its length, so that it may be mapped or
// read in blocks. Files of /proc and /sys are regular files that are made
// up as they are read, whose sizes say nothing (0, or 4096 for a few
// bytes): they are never watched, and must be read as streams.
Watched Watch(const os::Calls& os, int fd);

// Whether the watched file is no longer as it was noted.
bool HasChanged(const os::Calls& os, const Watched& watched, int fd);

}  // namespace libmorvik
