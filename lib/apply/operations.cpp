// What the operations do to the original and the output beyond the short
// paths: moves that leave the window, copies that run past it or are long
// enough to be read straight into the output buffer or left to the kernel,
// and the bytes that modify mode replaces.
#include "apply/operations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/file.h"
#include "os/stream.h"
#include "read/original.h"
#include "write/put.h"

namespace libmorvik {

void SeekFailed(Engine& e, std::int64_t n) {
  Fail(e.ctx, Cause{MORVIK_ROLE_ORIGINAL, 0}, MORVIK_ERR_SEEK,
       "Could not position on original file (seek back %lld).", static_cast<long long>(n));
}

void Publish(Engine& e) {
  const std::uint64_t patch = e.shared                    ? e.stream.Consumed()
                              : e.decompressor != nullptr ? e.decompressor->consumed()
                              : e.decoding != nullptr     ? e.decoding_at + e.decoding->pos
                                                          : e.patch_at - e.carry_len;
  e.ctx.patch_read.store(patch, std::memory_order_relaxed);
  e.ctx.written.store(
      e.out.threaded ? e.ring.written.load(std::memory_order_relaxed) : e.out.handed,
      std::memory_order_relaxed);
}

void SeekSlow(Engine& e, std::int64_t n, bool back) {
  Original& o = *e.original;
  if (o.movable < 0) o.movable = o.CanMove() ? 1 : 0;
  std::int64_t delta = n;
  std::int64_t target = 0;  // relative to the start of the window
  const bool fits = !(back && __builtin_sub_overflow(std::int64_t{0}, n, &delta)) &&
                    !__builtin_add_overflow(static_cast<std::int64_t>(o.pos), delta, &target);
  if (o.movable == 0 || !fits) SeekFailed(e, n);
  if (target >= 0 && target <= static_cast<std::int64_t>(o.len)) {
    o.pos = static_cast<std::size_t>(target);
    return;
  }
  if (!o.MoveOut(target)) SeekFailed(e, n);
}

namespace {

// Where the original's and the output's offsets differ within a page, the
// kernel copies more slowly than a read into the output buffer and a write
// of it (the whole of a 193 MB tar from offset 512: 74 ms by the kernel, 57
// ms written from the mapping, 48 ms read into the buffer; cat took 56 ms).
constexpr off_t kPage = 4096;

// The kernel copies in pieces of this size, so that a cancel is seen soon.
constexpr std::int64_t kKernelPiece = std::int64_t{64} << 20;

// Copies up to n bytes from the original's position to the output inside
// the kernel, as cat does, when both are regular files; returns the bytes
// copied. The streams are flushed and positioned around it, so that they
// go on where the copy ended.
std::int64_t CopyInKernel(Engine& e, std::int64_t n) {
  Original& o = *e.original;
  Writer& out = e.out;
  const os::Calls& calls = *e.ctx.os;
  off_t at = 0;
  const int from = o.KernelSource(at);
  if (e.in_kernel < 0) {
    // Bytes that the kernel copies never pass through the hash.
    e.in_kernel = out.sink == Sink::kStream && !out.hash && from >= 0 &&
                  e.original_watched.watched &&
                  os::IsRegularFile(calls, os::Descriptor(out.stream));
  }
  if (e.in_kernel == 0 || from < 0 || at < 0) return 0;
  // Where the output goes on: the writer's thread may not have written
  // every byte handed to it yet.
  off_t to = -1;
  if (!out.threaded) {
    to = os::Tell(calls, out.stream);
    if (to < 0 || (to + static_cast<off_t>(out.len - out.from) - at) % kPage != 0) return 0;
  }
  // The kernel writes after every byte handed before.
  Flush(e.out);
  Drain(e.out);
  if (!os::FlushStream(out.stream)) {
    out.failed = true;
    Fail(e.ctx, SystemError(MORVIK_ROLE_OUTPUT), MORVIK_ERR_IO, "Could not write output file: %s.",
         std::strerror(errno));
  }
  if (to < 0) {
    to = os::Tell(calls, out.stream);
    if (to < 0 || (to - at) % kPage != 0) return 0;
  }
  // The limit holds for the kernel's copies too.
  n = static_cast<std::int64_t>(std::min(static_cast<std::uint64_t>(n), out.limit - out.handed));
  std::int64_t copied = 0;
  while (copied < n) {
    if (e.ctx.cancel.load(std::memory_order_relaxed)) break;
    const ssize_t k = os::KernelCopy(calls, from, at, os::Descriptor(out.stream),
                                     static_cast<std::size_t>(std::min(n - copied, kKernelPiece)));
    if (k <= 0) {
      // Not supported here, or the original ended: the copy goes on the
      // ordinary way, which also reports what went wrong.
      if (k < 0) e.in_kernel = 0;
      break;
    }
    copied += k;
    out.handed += static_cast<std::uint64_t>(k);
    if (out.threaded)
      e.ring.written.fetch_add(static_cast<std::uint64_t>(k), std::memory_order_relaxed);
    Publish(e);
  }
  if (copied > 0) {
    // Counted before anything can fail: the output holds them.
    e.totals.copied += copied;
    if (!o.SkipCopied(copied) || !os::Resync(calls, out.stream)) {
      out.failed = true;
      Fail(e.ctx, SystemError(MORVIK_ROLE_OUTPUT), MORVIK_ERR_IO,
           "Could not write output file: %s.", std::strerror(errno));
    }
  }
  return copied;
}

std::size_t ReadOriginal(void* original, unsigned char* into, std::size_t k) {
  return static_cast<Original*>(original)->ReadInto(into, k);
}

// Copies up to n bytes from the original's position to a stream, read
// straight into the output buffer where the original is a file read by
// offset: a long copy then faults in no page of a mapping, and passes
// through the hash; returns the bytes copied. The caller's buffer or
// callback takes the bytes in place from the mapping instead, which costs
// no system call and one copy less.
std::int64_t CopyByRead(Engine& e, std::int64_t n) {
  if (e.out.sink != Sink::kStream) return 0;
  const auto copied = static_cast<std::int64_t>(
      PutRead(e.out, static_cast<std::uint64_t>(n), Made::kCopied, ReadOriginal, e.original));
  e.totals.copied += copied;
  return copied;
}

}  // namespace

void CopySlow(Engine& e, std::int64_t n, std::int64_t whole) {
  Original& o = *e.original;
  std::int64_t left = n;
  // The bytes of a stream's window are the process's alone: they go first.
  const auto held = o.KernelCopiesWindow() ? 0 : static_cast<std::int64_t>(o.len - o.pos);
  if (left >= held + kInKernel) {
    if (held > 0) {
      Put(e.out, o.buf + o.pos, static_cast<std::size_t>(held), Made::kCopied);
      o.pos = o.len;
      e.totals.copied += held;
    }
    left -= held;
    left -= CopyInKernel(e, left);
    left -= CopyByRead(e, left);
  }
  while (left > 0) {
    if (o.pos == o.len && !o.Refill())
      Fail(e.ctx, Cause{MORVIK_ROLE_ORIGINAL, 0}, MORVIK_ERR_SHORT_ORIGINAL,
           "Original file ended during a copy of %lld bytes (wrong original file?).",
           static_cast<long long>(whole));
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(o.len - o.pos)));
    Put(e.out, o.buf + o.pos, k, Made::kCopied);
    o.pos += k;
    left -= static_cast<std::int64_t>(k);
    e.totals.copied += static_cast<long long>(k);
  }
}

void DiscardSlow(Engine& e, std::size_t n) {
  Original& o = *e.original;
  while (n > 0 && (o.pos < o.len || o.Refill())) {
    const std::size_t k = std::min(n, o.len - o.pos);
    o.pos += k;
    n -= k;
  }
}

}  // namespace libmorvik
