// Patches compressed with zstd, xz, gzip or bzip2, recognised by their
// first bytes and read through the system's library for the format, which
// is loaded only when such a patch is met.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "apply/context.h"
#include "common/memory.h"
#include "common/sizes.h"

namespace libmorvik {

class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // Up to n bytes of the patch as it was before compression: the count, 0
  // at its end, which is the end of a whole frame, -1 on a failure, which
  // reason() then tells: corrupt, cut short or followed by other bytes.
  virtual ssize_t Read(unsigned char* out, std::size_t n) = 0;
  // As Read, up to kBufferSize bytes, which it leaves in `buffer` or, with
  // no copy, in memory of its own, where they stay until its next call:
  // `at` tells which.
  virtual ssize_t Next(unsigned char* buffer, const unsigned char*& at) {
    at = buffer;
    return Read(buffer, kBufferSize);
  }
  const char* reason() const { return reason_; }
  // The error number of a read of the compressed bytes that failed, else 0.
  int error() const { return error_; }
  // Of a patch pushed in pieces (OpenPushed), the next piece, which stays
  // where it is until Read has taken it: Read then returns 0 once it needs
  // the piece after, and after Finish, which says that none comes, at the
  // end of a whole frame.
  virtual void Give(const unsigned char* piece, std::size_t n) = 0;
  virtual void Finish() = 0;
  // The compressed bytes decompressed so far.
  virtual std::uint64_t consumed() const = 0;

 protected:
  // Sets the reason, as printf writes `format`; "%s" keeps it as it is.
  void Reason(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // In the context's memory, as the decompressor is: no allocation of its
  // own.
  char reason_[kMessageSize] = "";
  int error_ = 0;
};

// A decompressor in the memory of the context's allocator.
using DecompressorPtr = std::unique_ptr<Decompressor, Dropper<Decompressor>>;

// The most first bytes that tell a patch's format.
constexpr std::size_t kHeadBytes = 10;

// Whether a patch whose first bytes are `head` (all of them, if fewer than
// ten) is compressed.
bool StartsCompressed(const unsigned char* head, std::size_t n);

// Whether a patch whose first bytes are `head` is read through OpenPatch:
// one that starts compressed, or any where the context expects a format.
bool Decompresses(const morvik_ctx& ctx, const unsigned char* head, std::size_t n);

// Reads the first bytes of `patch`. When they start a compressed stream,
// sets `decompressor` to read it, with those bytes taken. Otherwise gives
// them back: `patch` is put back where it stood when it can seek, else they
// are left in `buffer`, `kept` of them. A failure, or a library that cannot
// be loaded, is reported in the context.
morvik_status OpenPatch(morvik_ctx& ctx, Stream patch, unsigned char* buffer, std::size_t& kept,
                        DecompressorPtr& decompressor);

// Of a patch pushed in pieces, whose first bytes are the `n` at `head`, all
// of the patch where `ended`: sets `more` when more bytes could tell its
// format, else `decompressor` to read it when they start a compressed
// stream (given them already, which stay where they are while it reads),
// leaving it empty for a raw patch. A failure is reported in the context.
morvik_status OpenPushed(morvik_ctx& ctx, const unsigned char* head, std::size_t n, bool ended,
                         bool& more, DecompressorPtr& decompressor);

}  // namespace libmorvik
