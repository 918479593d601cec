// An input of the differ, whole in memory: a regular file is mapped, any
// other (a pipe, standard input) is read to its end.
#pragma once

#include <string>
#include <vector>

#include "matcher.h"

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `name` ("-" is standard input); false, with errno set, when it
  // cannot be opened or is a folder.
  bool Open(const char* name);
  // Maps or reads it; false, with errno set, when reading fails.
  bool Read();

  Bytes bytes() const { return {data_, size_}; }
  // Where a sparse file holds data; empty when it has no holes.
  const std::vector<Extent>& extents() const { return extents_; }

 private:
  void FindExtents(std::uint64_t size);

  int fd_ = -1;
  bool mapped_ = false;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<unsigned char> read_;
  std::vector<Extent> extents_;
};
