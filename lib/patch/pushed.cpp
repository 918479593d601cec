// A pushed patch's first bytes held until they tell its format, and a
// compressed one decompressed into the patch's buffer, which a pushed apply
// has no other use for, so that a short piece that decompresses to far
// more is never held whole.
#include "patch/pushed.h"

#include <algorithm>
#include <cstring>

#include "apply/apply.h"
#include "apply/engine.h"
#include "apply/operations.h"
#include "patch/patch_source.h"

namespace libmorvik {

namespace {

unsigned char* Chunk(const Engine& e) { return e.ctx.buffers + kSlot; }

// Hands the decoder what it has not taken of the chunk. Once a failure of
// the operations waits for the rest of the stream, chunks are dropped.
void Hand(Engine& e) {
  Pushed& p = e.pushed;
  if (p.waiting == MORVIK_OK && p.chunk_taken < p.chunk_len) {
    try {
      TakePiece(e, Chunk(e) + p.chunk_taken, p.chunk_len - p.chunk_taken);
    } catch (const Failure& failure) {
      if (!WaitsForStream(failure.status)) throw;
      p.waiting = failure.status;
      std::memcpy(p.message, e.ctx.message, sizeof p.message);
    }
    Publish(e);
  }
  p.chunk_taken = p.chunk_len;
}

// The failure that waited for the rest of the stream.
[[noreturn]] void Waited(Engine& e) {
  std::memcpy(e.ctx.message, e.pushed.message, sizeof e.ctx.message);
  throw Failure{e.pushed.waiting};
}

// Decompresses what the decompressor was given, to the end of the stream
// once it is told that nothing more comes.
void Decompress(Engine& e) {
  morvik_ctx& ctx = e.ctx;
  Pushed& p = e.pushed;
  for (;;) {
    Hand(e);
    if (ctx.cancel.load(std::memory_order_relaxed)) {
      if (p.waiting != MORVIK_OK) Waited(e);
      Fail(ctx, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
    }
    const ssize_t n = e.decompressor->Read(Chunk(e), kBufferSize);
    if (n < 0)
      Fail(ctx, MORVIK_ERR_IO, "Could not read patch file: %s.", e.decompressor->reason().c_str());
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
  if (e.decompressor != nullptr)
    Decompress(e);
  else
    TakePiece(e, p.head, p.head_len);
}

}  // namespace

void BeginPushed(Engine& e) {
  e.pushed = Pushed{};
  e.pushed.told = e.ctx.patch_format == MORVIK_PATCH_RAW;
  e.decompressor.reset();
}

void FeedPushed(Engine& e, const unsigned char* piece, std::size_t n) {
  Pushed& p = e.pushed;
  const std::uint64_t length = e.ctx.patch_length;
  if (length != 0) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length - p.fed));
  p.fed += n;
  if (!p.told) {
    const std::size_t k = std::min(n, kHeadBytes - p.head_len);
    if (k != 0) std::memcpy(p.head + p.head_len, piece, k);
    p.head_len += k;
    piece += k;
    n -= k;
    Tell(e, false);
    if (!p.told) return;
  }
  if (e.decompressor == nullptr) {
    TakePiece(e, piece, n);
    return;
  }
  e.decompressor->Give(piece, n);
  Decompress(e);
}

void EndPushed(Engine& e) {
  if (!e.pushed.told) Tell(e, true);
  if (e.decompressor != nullptr) {
    e.decompressor->Finish();
    Decompress(e);
  }
  if (e.pushed.waiting != MORVIK_OK) Waited(e);
}

}  // namespace libmorvik
