// One of the differ's two files, whole in memory for a diff: the caller's
// memory, a regular file mapped (where the caller handles SIGBUS) or read,
// or anything else read to its end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "diff/matcher.h"
#include "libmorvik.h"
#include "os/calls.h"
#include "os/mapping.h"
#include "os/watch.h"

namespace libmorvik {

// Where a file of the differ comes from, as the caller chose it.
struct DiffSource {
  enum class Kind { kNone, kFile, kFd, kMemory, kCallback };
  Kind kind = Kind::kNone;
  std::FILE* file = nullptr;
  int fd = -1;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  morvik_read_fn read = nullptr;
  void* opaque = nullptr;
};

// Whether `source` names a file at all (a stream, a descriptor, memory or
// a function).
bool Chosen(const DiffSource& source);

class DiffInput {
 public:
  explicit DiffInput(const os::Calls& os) : os_(os) {}
  ~DiffInput();
  DiffInput(const DiffInput&) = delete;
  DiffInput& operator=(const DiffInput&) = delete;

  // Takes the file from `source`, from where a stream or descriptor stands
  // to its end: a regular file is mapped with `map`, else read; anything
  // else is read up to `most` bytes. False, with reason() set, when it
  // cannot be.
  bool Take(const DiffSource& source, bool map, std::uint64_t most);

  Bytes bytes() const { return {data_, size_}; }
  // Where a sparse regular file holds data, with the first bytes of each
  // hole, which stand for its zeros; empty for any other file.
  const std::vector<Extent>& extents() const { return extents_; }
  // Whether a regular file it was taken from is no longer as it was.
  bool Changed() const;
  // Whether `address` lies in its mapping; safe in a signal handler.
  bool Holds(const void* address) const;
  const std::string& reason() const { return reason_; }

 private:
  bool TakeFile(int fd, off_t at, bool map, std::uint64_t most);
  bool ReadAll(std::int64_t (*read)(void*, std::uint64_t, void*, std::size_t), void* opaque,
               std::uint64_t most);
  bool Grow(std::size_t to);
  void FindExtents(int fd, off_t from, off_t end);
  bool Failed(const std::string& reason);

  const os::Calls& os_;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  Mapping mapping_;
  unsigned char* memory_ = nullptr;  // read into, of reserved_ bytes
  std::size_t reserved_ = 0;
  int fd_ = -1;
  Watched watched_;
  std::vector<Extent> extents_;
  std::string reason_;
};

// At most this many bytes are read from a file that is not a regular one:
// half the machine's memory, since the index and the other file need room
// too.
std::uint64_t MostFromAStream();

}  // namespace libmorvik
