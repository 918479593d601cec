// The cache of an original read in blocks: the context holds its blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libmorvik {

// A cached block of the original: bytes [offset, offset + len) of the file.
struct Block {
  unsigned char* data;
  long long offset;  // -1 when it holds nothing
  std::size_t len;
  std::uint64_t used;  // when last used, for choosing the block to replace
};

}  // namespace libmorvik
