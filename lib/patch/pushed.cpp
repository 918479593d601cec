// A pushed patch's first bytes held until they tell its format, and a
// compressed one decompressed into the patch's buffer, which a pushed apply
// has no other use for, so that a short piece that decompresses to far
// more is never held whole.
#include "patch/pushed.h"

#include <algorithm>
#include <cstring>

#include "apply/apply.h"
#include "apply/decode.h"
#include "apply/engine.h"
#include "apply/operations.h"
#include "patch/patch_source.h"

namespace libmorvik {

namespace {

unsigned char* Chunk(const Engine& e) { return e.ctx.buffers + kSlot; }

// Hands the decoder what it has not taken of the chunk; false where a
// step's buffer filled first, which leaves the rest for the next step. Once
// a failure of the operations waits for the rest of the stream, chunks are
// dropped. A raw patch's failures end it at once.
bool Hand(Engine& e) {
  Pushed& p = e.pushed;
  // A step's buffer may have filled inside an operation, or before the
  // whole operations of the carry were carried out: those go first, also
  // where no chunk follows.
  const bool left = e.copy_left != 0 || e.byte_left >= 0;
  const bool held = e.stepping && e.carry_len != 0;
  if (p.waiting == MORVIK_OK && (p.chunk_taken < p.chunk_len || left || held)) {
    try {
      if (left) GoOn(e);
      if (!e.stalled)
        p.chunk_taken += TakePiece(e, Chunk(e) + p.chunk_taken, p.chunk_len - p.chunk_taken);
    } catch (const Failure& failure) {
      if (e.decompressor == nullptr || !WaitsForStream(failure.status)) throw;
      p.waiting = failure.status;
      std::memcpy(p.message, e.ctx.message, sizeof p.message);
      p.error = e.ctx.error;
    }
    Publish(e);
    if (e.stalled) return false;
  }
  p.chunk_taken = p.chunk_len;
  return true;
}

// The failure that waited for the rest of the stream.
[[noreturn]] void Waited(Engine& e) {
  std::memcpy(e.ctx.message, e.pushed.message, sizeof e.ctx.message);
  e.ctx.error = e.pushed.error;
  throw Failure{e.pushed.waiting};
}

// Decompresses what the decompressor was given, to the end of the stream
// once it is told that nothing more comes, or until a step's buffer fills.
void Decompress(Engine& e) {
  morvik_ctx& ctx = e.ctx;
  Pushed& p = e.pushed;
  for (;;) {
    if (!Hand(e)) return;
    if (ctx.cancel.load(std::memory_order_relaxed)) {
      if (p.waiting != MORVIK_OK) Waited(e);
      Fail(ctx, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
    }
    const ssize_t n = e.decompressor->Read(Chunk(e), kBufferSize);
    if (n < 0)
      Fail(ctx, Cause{MORVIK_ROLE_PATCH, e.decompressor->error()}, MORVIK_ERR_IO,
           "Could not read patch file: %s.", e.decompressor->reason());
    if (n == 0) return;
    p.chunk_len = static_cast<std::size_t>(n);
    p.chunk_taken = 0;
  }
}

// Tells the format from the first bytes held, all of the patch where
// `ended`, once they can: a compressed patch's are given to its
// decompressor, a raw patch's to the decoder.
void Tell(Engine& e, bool ended) {
  Pushed& p = e.pushed;
  bool more = false;
  if (const morvik_status opened =
          OpenPushed(e.ctx, p.head, p.head_len, ended, more, e.decompressor);
      opened != MORVIK_OK)
    throw Failure{opened};
  if (more) return;
  p.told = true;
  if (e.decompressor != nullptr) {
    Decompress(e);
    return;
  }
  // A raw patch's first bytes go as a chunk, which a step may take in part.
  std::memcpy(Chunk(e), p.head, p.head_len);
  p.chunk_len = p.head_len;
  p.chunk_taken = 0;
  Hand(e);
}

}  // namespace

void BeginPushed(Engine& e) {
  e.pushed = Pushed{};
  e.pushed.told = e.ctx.patch_format == MORVIK_PATCH_RAW;
  e.decompressor.reset();
}

std::size_t FeedPushed(Engine& e, const unsigned char* piece, std::size_t n) {
  Pushed& p = e.pushed;
  // What the last step left of a chunk goes first.
  if (!Hand(e)) return 0;
  // Bytes past the patch's length are taken, and dropped.
  const std::uint64_t length = e.ctx.patch_length;
  const std::size_t most =
      length == 0 ? n : static_cast<std::size_t>(std::min<std::uint64_t>(n, length - p.fed));
  std::size_t used = 0;
  if (!p.told) {
    used = std::min(most, kHeadBytes - p.head_len);
    if (used != 0) std::memcpy(p.head + p.head_len, piece, used);
    p.head_len += used;
    p.fed += used;
    Tell(e, false);
    if (!p.told || e.stalled) return !p.told ? n : used;
  }
  if (e.decompressor == nullptr) {
    const std::size_t taken = TakePiece(e, piece + used, most - used);
    p.fed += taken;
    return e.stalled ? used + taken : n;
  }
  const std::uint64_t before = e.decompressor->consumed();
  e.decompressor->Give(piece + used, most - used);
  Decompress(e);
  if (!e.stalled) {
    p.fed += most - used;
    return n;
  }
  // The piece stays the caller's: what the stream has not read of it comes
  // again in the next step.
  const auto taken = static_cast<std::size_t>(e.decompressor->consumed() - before);
  p.fed += taken;
  e.decompressor->Give(nullptr, 0);
  return used + taken;
}

void EndPushed(Engine& e) {
  if (!Hand(e)) return;
  if (!e.pushed.told) Tell(e, true);
  if (e.stalled) return;
  if (e.decompressor != nullptr) {
    e.decompressor->Finish();
    Decompress(e);
    if (e.stalled) return;
  }
  if (e.pushed.waiting != MORVIK_OK) Waited(e);
}

}  // namespace libmorvik
