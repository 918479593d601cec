// What operations do to the original: the hot paths inline, the rest
// beyond them in operations.cpp.
#pragma once

#include <cstdint>

#include "apply/engine.h"
#include "write/put.h"

namespace libmorvik {

[[noreturn]] void SeekFailed(Engine& e, std::int64_t n);
void SeekSlow(Engine& e, std::int64_t n, bool back);
// Copies n bytes of a copy of `whole`, which a failure's message names.
void CopySlow(Engine& e, std::int64_t n, std::int64_t whole);
void DiscardSlow(Engine& e, std::size_t n);

// The hot paths take the original as the decoder holds it, `o`, which is
// *e.original.

// Reads one byte of the original: 0 to 255, or -1 at its end.
MORVIK_HOT int GetOriginal(Original& o) {
  if (o.pos == o.len && !o.Refill()) return -1;
  return o.buf[o.pos++];
}

// Moves the original n bytes back or forward; most moves are short and
// land inside the window.
MORVIK_HOT void Seek(Engine& e, Original& o, std::int64_t n, bool back) {
  constexpr auto kNear = static_cast<std::int64_t>(kBufferSize);
  if (o.movable > 0 && n >= -kNear && n <= kNear) {
    const std::int64_t target = static_cast<std::int64_t>(o.pos) + (back ? -n : n);
    if (target >= 0 && target <= static_cast<std::int64_t>(o.len)) {
      o.pos = static_cast<std::size_t>(target);
      return;
    }
  }
  SeekSlow(e, n, back);
}

// Copies this long or longer go by the kernel or are read straight into the
// output buffer where they can: from there a system call costs less than
// moving the bytes through the buffers, or faulting in the pages of a
// mapping.
constexpr std::int64_t kInKernel = std::int64_t{64} * 1024;

MORVIK_HOT void Copy(Engine& e, Original& o, std::int64_t n, std::int64_t whole) {
  if (n > 0 && n <= static_cast<std::int64_t>(o.len - o.pos) && n < kInKernel) {
    const auto k = static_cast<std::size_t>(n);
    Put(e.out, o.buf + o.pos, k, Made::kCopied);
    o.pos += k;
    e.totals.copied += n;
    return;
  }
  CopySlow(e, n, whole);
}

MORVIK_HOT void Copy(Engine& e, Original& o, std::int64_t n) { Copy(e, o, n, n); }

// Reads and drops up to n bytes of the original, as modify mode replaces
// them; at its end the position stays where it is.
MORVIK_HOT void Discard(Engine& e, Original& o, std::size_t n) {
  if (n <= o.len - o.pos) {
    o.pos += n;
    return;
  }
  DiscardSlow(e, n);
}

// Makes the counters that morvik_get_progress reads current.
void Publish(Engine& e);

}  // namespace libmorvik
