// The readers of the original, one for each kind of original.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libmorvik.h"
#include "os/mapping.h"
#include "os/stream.h"
#include "read/block.h"
#include "read/original.h"

namespace libmorvik {

// A stream or descriptor that is not a regular file with a true size (a
// pipe, a terminal, a file of /proc), or one stream in both roles: read
// through the context's buffer, moved by seeking the stream.
class StreamReader final : public Original {
 public:
  void Start(const ReadEnv& read_env, Stream stream, unsigned char* buffer);
  bool Refill() override;
  bool MoveOut(std::int64_t target) override;
  long long Position() const override;
  bool CanMove() const override;
  int KernelSource(off_t& at) const override;
  bool SkipCopied(std::int64_t n) override;
  void PutBack() override;
  // Bytes of the stream used since the apply took it up.
  std::uint64_t Consumed() const { return used_before + pos; }

  Stream stream{nullptr, -1};
  // Whose read a failure is (MORVIK_ROLE_*): one stream in both roles reads
  // for the patch too.
  int role = MORVIK_ROLE_ORIGINAL;

 private:
  unsigned char* own = nullptr;
  std::size_t next_read = 0;
  std::uint64_t used_before = 0;  // bytes of the windows before this one
};

// An original whose position is an offset from its start: a regular file,
// the caller's memory or a read callback.
class OffsetReader : public Original {
 public:
  bool MoveOut(std::int64_t target) override;
  long long Position() const override { return base + static_cast<off_t>(pos); }
  int KernelSource(off_t& at) const override;
  bool KernelCopiesWindow() const override { return fd >= 0; }
  bool SkipCopied(std::int64_t n) override;
  std::size_t ReadInto(unsigned char* into, std::size_t n) override;
  void PutBack() override;

 protected:
  void StartAt(const ReadEnv& read_env, Stream s, int file, off_t at, off_t length);
  // Reads bytes [at, at + n) of the file, which it held at the start: fewer
  // means that it shrank under the rebuild.
  void ReadFile(unsigned char* into, std::size_t n, off_t at) const;

  Stream stream{nullptr, -1};
  int fd = -1;      // of a regular file, else -1
  off_t base = 0;   // the offset of buf[0], or of the position when the window is empty
  off_t size = -1;  // -1 for a callback, which says where its original ends
};

// A regular file read with pread, or a callback that reads by position:
// aligned blocks that stay cached, so that a patch that jumps back and
// forth about its position reads each byte about once.
class BlockReader final : public OffsetReader {
 public:
  // `count` blocks, at most kBlocks.
  void StartFile(const ReadEnv& read_env, Stream stream, int fd, off_t at, off_t size,
                 Block* blocks, std::size_t count = kBlocks);
  void StartCallback(const ReadEnv& read_env, morvik_read_fn read, void* opaque, Block* blocks,
                     std::size_t count = kBlocks);
  bool Refill() override;

 private:
  morvik_read_fn read = nullptr;
  void* opaque = nullptr;
  Block* blocks = nullptr;
  std::size_t count = 0;
  std::size_t active = 0;  // blocks in use: more only once the patch goes back
  off_t furthest = -1;     // the start of the furthest block read
  std::uint64_t clock = 0;
};

// A window of the mapped original whose pages are kept.
struct KeptWindow {
  off_t start = -1;
  std::uint64_t used = 0;
};

// A mapped input is looked at through windows of this size, so that the
// copies and seeks within them take the short paths. The patch gives back
// the pages of each window it leaves; the original keeps the pages of the
// few windows used last, and gives back those of the one used longest ago
// when it needs another, so that its resident pages stay few whatever the
// patch does. A mapping starts on a 2 MiB boundary, where a page table
// starts (with 4 KiB pages): a fault maps pages of its own table alone, so
// that a window of 2 MiB holds every page that a read in it mapped. The
// tests build the library with tiny windows and two of them kept, to give
// pages back often.
#ifdef MORVIK_WINDOW
constexpr std::size_t kWindow = MORVIK_WINDOW;
#else
constexpr std::size_t kWindow = std::size_t{2} << 20;
#endif
#ifdef MORVIK_KEPT_WINDOWS
constexpr std::size_t kKeptWindows = MORVIK_KEPT_WINDOWS;
#else
constexpr std::size_t kKeptWindows = 8;
#endif

// Gives back the pages of the window at `start` of a mapping.
void ReleaseWindow(const os::Calls& os, const Mapping& map, off_t start);

// A regular file mapped into memory, or the caller's memory: read in place.
// Where the patch jumps to a part of the file that no kept window holds, it
// is read with pread until the patch reads on there.
class WindowReader final : public OffsetReader {
 public:
  void StartMapped(const ReadEnv& read_env, Stream stream, int fd, off_t at, off_t size,
                   const Mapping& map);
  void StartMemory(const ReadEnv& read_env, const unsigned char* data, std::size_t size,
                   unsigned char* tail);
  bool Refill() override;

 private:
  bool Kept(off_t start) const;
  void Keep(off_t start);
  void MapWindow(off_t start, off_t target, unsigned char* room);
  void ReadBlock(off_t target, unsigned char* room);

  const unsigned char* data = nullptr;
  const Mapping* map = nullptr;   // null for memory
  unsigned char* tail = nullptr;  // for memory: its last bytes, with room after them
  KeptWindow kept[kKeptWindows] = {};
  std::uint64_t clock = 0;
  off_t reach = 0;      // the end of the last window, where reading on starts
  std::size_t run = 0;  // bytes read on since the last jump
};

}  // namespace libmorvik
