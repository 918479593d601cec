// The check of the original against the digest it must have, before
// anything is rebuilt from it.
#include "read/check_original.h"

#include <cerrno>
#include <cstring>

#include "common/failure.h"
#include "digest/sha256.h"
#include "os/stream.h"

namespace libmorvik {

morvik_status CheckOriginal(morvik_ctx& ctx, const OriginalChoice& original) {
  ctx.message[0] = '\0';
  ctx.error = {};
  if (!ctx.check_original) return MORVIK_OK;
  Sha256 hash;
  switch (original.kind) {
    case Kind::kNone:
      return Report(ctx, MORVIK_ERR_USAGE, "No original chosen.");
    case Kind::kMemory:
      hash.Update(original.data, original.size);
      break;
    case Kind::kCallback:
      for (std::uint64_t at = 0;;) {
        errno = 0;
        const std::int64_t n = original.read(original.opaque, at, ctx.buffers, kBufferSize);
        if (n < 0)
          return Report(ctx, SystemError(MORVIK_ROLE_ORIGINAL), MORVIK_ERR_IO,
                        "Could not read original file: %s.",
                        errno != 0 ? std::strerror(errno) : "the read callback failed");
        if (n == 0) break;
        hash.Update(ctx.buffers, static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
      }
      break;
    case Kind::kStream: {
      const off_t start = os::Tell(*ctx.os, original.stream);
      if (start < 0)
        return Report(ctx, MORVIK_ERR_USAGE,
                      "Original file cannot be read twice to check its SHA-256 (it is a pipe).");
      ssize_t n;
      while ((n = os::ReadSome(*ctx.os, original.stream, ctx.buffers, kBufferSize)) > 0)
        hash.Update(ctx.buffers, static_cast<std::size_t>(n));
      if (n < 0 || !os::SeekTo(*ctx.os, original.stream, start))
        return Report(ctx, SystemError(MORVIK_ROLE_ORIGINAL), MORVIK_ERR_IO,
                      "Could not read original file: %s.", std::strerror(errno));
      break;
    }
  }
  const Digest actual = hash.Final();
  if (actual != ctx.expected_original)
    return Report(ctx, MORVIK_ERR_DIGEST,
                  "Original file does not match the expected SHA-256 (it is %s).",
                  Hex(actual).data());
  return MORVIK_OK;
}

}  // namespace libmorvik
