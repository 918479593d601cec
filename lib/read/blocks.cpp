// The original read by position, from a regular file or through the
// caller's callback, in aligned blocks that stay cached.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "read/readers.h"

namespace libmorvik {

namespace {

// A rebuild that reads its original front to back needs few blocks, and
// each block first used costs the system a fresh page for every 4 KiB.
constexpr std::size_t kFirstBlocks = 4;

}  // namespace

void BlockReader::StartFile(const ReadEnv& read_env, Stream s, int file, off_t at, off_t file_size,
                            Block* cache, std::size_t cached) {
  StartAt(read_env, s, file, at, file_size);
  read = nullptr;
  blocks = cache;
  count = cached;
  // An empty window, but one that a 16-byte copy may read.
  buf = blocks[0].data;
  pos = len = 0;
  active = std::min(kFirstBlocks, count);
  furthest = -1;
  clock = 0;
  for (std::size_t i = 0; i < count; ++i) blocks[i] = {blocks[i].data, -1, 0, 0};
}

void BlockReader::StartCallback(const ReadEnv& read_env, morvik_read_fn fn, void* data,
                                Block* cache, std::size_t cached) {
  StartFile(read_env, {nullptr, -1}, -1, 0, -1, cache, cached);
  read = fn;
  opaque = data;
}

// Makes the block that holds the byte at `base + len` the window: from the
// cache, or read into the block used longest ago.
bool BlockReader::Refill() {
  CheckCancel(*env);
  const off_t target = base + static_cast<off_t>(len);
  const off_t start = target - target % static_cast<off_t>(kBlock);
  Block* block = nullptr;
  Block* oldest = blocks;
  for (Block* b = blocks; b != blocks + active && block == nullptr; ++b) {
    if (b->offset == start) block = b;
    if (b->used < oldest->used) oldest = b;
  }
  if (block == nullptr) {
    // Reading again what was read before: the patch goes back and forth,
    // and more blocks keep more of what it goes back to.
    if (start <= furthest && active < count) oldest = blocks + active++;
    furthest = std::max(furthest, start);
    block = oldest;
    // Only the bytes the file had at the start count: fewer means that it
    // shrank under the rebuild. A callback says where its original ends.
    const auto want =
        size < 0
            ? kBlock
            : static_cast<std::size_t>(
                  start < size ? std::min<off_t>(static_cast<off_t>(kBlock), size - start) : 0);
    std::size_t got = want;
    if (fd >= 0) {
      ReadFile(block->data, want, start);
    } else {
      // As pread(2) does: fewer bytes than asked for are not the end, 0 is.
      for (got = 0; got < want;) {
        errno = 0;
        const std::int64_t n =
            read(opaque, static_cast<std::uint64_t>(start) + got, block->data + got, want - got);
        if (n < 0)
          Fail(*env, SystemError(MORVIK_ROLE_ORIGINAL), MORVIK_ERR_IO,
               "Could not read original file: %s.",
               errno != 0 ? std::strerror(errno) : "the read callback failed");
        if (static_cast<std::uint64_t>(n) > want - got)
          Fail(*env, Cause{MORVIK_ROLE_ORIGINAL, 0}, MORVIK_ERR_IO,
               "Could not read original file: the read callback returned more than asked.");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    block->offset = start;
    block->len = got;
  }
  block->used = ++clock;
  if (target >= start + static_cast<off_t>(block->len)) {  // at or past the end
    base = target;
    pos = len = 0;
    return false;
  }
  buf = block->data;
  base = start;
  len = block->len;
  pos = static_cast<std::size_t>(target - start);
  return true;
}

}  // namespace libmorvik
