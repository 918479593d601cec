// Where the decoder reads the original: a window of its bytes, and the
// reader that fills the window, one kind of reader for each kind of
// original. A reader takes of the apply only what it needs (ReadEnv), so
// that it can be read and tested on its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/failure.h"
#include "common/sizes.h"
#include "os/calls.h"

namespace libmorvik {

// Bytes [pos, len) of `buf` are read but not yet used. Every window may be
// read kWide bytes past `len`: short copies and scans move 16 bytes at once.
struct Window {
  const unsigned char* buf = nullptr;
  std::size_t pos = 0;
  std::size_t len = 0;
};

// What a reader takes of the apply that reads it.
struct ReadEnv : PartEnv {
  // kSlot bytes that a reader of a mapped original may read into.
  unsigned char* room = nullptr;
  // Told after each read of a stream, which may be the patch too.
  void (*progress)(void* opaque) = nullptr;
  void* opaque = nullptr;
};

// Where the original is read. The decoder uses the window as it stands and
// asks the reader only when it runs out or must leave it.
class Original : public Window {
 public:
  Original() = default;
  Original(const Original&) = delete;
  Original& operator=(const Original&) = delete;
  virtual ~Original() = default;

  // Makes the window hold the bytes from the position on; false at the end
  // of the original.
  virtual bool Refill() = 0;
  // Moves the position to `target` bytes from the window's start, outside
  // the window; false when the original cannot be moved there.
  virtual bool MoveOut(std::int64_t target) = 0;
  // The position, as the trace shows it (from the start of the file or the
  // memory), or -1 where the stream cannot tell.
  virtual long long Position() const = 0;
  // Whether the original can be moved at all: a stream that cannot seek
  // refuses every move, even within its window.
  virtual bool CanMove() const { return true; }
  // A regular file that the kernel may copy from, at the position: its
  // descriptor, or -1.
  virtual int KernelSource(off_t& at) const {
    at = 0;
    return -1;
  }
  // Whether the kernel's copy can start at the position itself, the
  // window's bytes included: they are still in the file.
  virtual bool KernelCopiesWindow() const { return false; }
  // After the kernel copied `n` bytes from the position.
  virtual bool SkipCopied(std::int64_t n) {
    static_cast<void>(n);
    return false;
  }
  // Reads up to n bytes from the position on, the window's included,
  // straight into `into`, and moves the position after them: how many, 0
  // at the end or where the original is not a file read by offset.
  virtual std::size_t ReadInto(unsigned char* into, std::size_t n) {
    static_cast<void>(into);
    static_cast<void>(n);
    return 0;
  }
  // Leaves the stream where the rebuild left the position.
  virtual void PutBack() {}

  int movable = -1;  // CanMove(), once asked

 protected:
  const ReadEnv* env = nullptr;  // set when the reader starts
};

}  // namespace libmorvik
