// Inputs that are regular files: which of them tell their size truly, and
// whether one changed while a rebuild read it.
#pragma once

#include <sys/stat.h>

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
// filesystem: files of /proc and /sys are regular files that are made up
// as they are read, and are never watched.
Watched Watch(int fd);

// Whether the watched file's size is its length, so that it may be mapped
// or read in blocks; a file that is not must be read as a stream.
inline bool SizeIsTrue(const Watched& w) { return w.watched && w.at_start.st_size > 0; }

// Whether the watched file is no longer as it was noted.
bool HasChanged(const Watched& watched, int fd);
