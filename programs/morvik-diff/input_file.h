// An input of the differ, whole in memory: a regular file is mapped, any
// other (a pipe, standard input, a device) is read to its end, up to
// kMostFromAStream bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libmorvik.h"

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `name` ("-" is standard input); false, with errno set, when it
  // cannot be opened or is a folder. `role` ("original file", "new file")
  // names it in messages.
  bool Open(const char* name, const char* role);
  // Maps or reads it; false when reading fails, with reason() set.
  bool Read();
  // Whether a mapped input still is what it was when it was read: its size,
  // modification and change times. False, with reason() set, when another
  // process cut it short, grew it or wrote into it since.
  bool Unchanged();
  const std::string& reason() const { return reason_; }
  const char* role() const { return role_; }

  // The role of the mapped input that holds `address`, or null: a page of
  // a file cut short under its mapping faults there.
  static const char* RoleAt(const void* address);

  std::span<const unsigned char> bytes() const { return {data_, size_}; }
  // Where a sparse file holds data; empty when it has no holes.
  const std::vector<morvik_extent>& extents() const { return extents_; }
  // The descriptor it is open as, until it is destroyed.
  int fd() const { return fd_; }

 private:
  void FindExtents(std::uint64_t size);
  bool ReadStream();

  int fd_ = -1;
  const char* role_ = "";
  bool mapped_ = false;
  struct stat at_start_ {};
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;  // of the memory a stream is read into
  std::string reason_;
  std::vector<morvik_extent> extents_;
};

// At most this many bytes are read from an input that is not a regular
// file: half the machine's memory, since the index and the other input
// need room too.
std::uint64_t MostFromAStream();
