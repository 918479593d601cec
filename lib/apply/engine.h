// The state of an apply and the parts that share it: the readers of the
// original, the writer of the output, the decoder of the patch and the
// trace. The context holds one Engine for its whole life, so that an apply
// fed piece by piece keeps its place between calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "apply/context.h"
#include "digest/sha256.h"
#include "digest/xxh3.h"
#include "format/number.h"
#include "format/patch_check.h"
#include "os/watch.h"
#include "patch/decompress.h"
#include "patch/pushed.h"
#include "read/readers.h"
#include "write/counts.h"
#include "write/ring.h"
#include "write/writer.h"

namespace libmorvik {

// The current mode is the code of the last operation: data bytes are
// inserted in kIns, replace bytes of the original in kMod, and are dropped
// in every other mode, kDrop (before the first operation) included.
enum class Mode {
  kBkt = libmorvik::kBkt,
  kEql = libmorvik::kEql,
  kDel = libmorvik::kDel,
  kIns = libmorvik::kIns,
  kMod = libmorvik::kMod,
  kDrop = libmorvik::kEsc
};

// What the trace shows, chosen once per apply so that each level gets a
// decoder of its own and an apply without trace pays nothing for it.
enum class Trace { kNone, kOperations, kBytes };

// The longest operation: the escape, the code and a nine-byte number.
constexpr std::size_t kLongestOperation = 11;

// A piece of the patch is decoded in place up to this far from its end, so
// that the 16-byte loads and copies stay inside it and every operation
// begun there ends there; the rest waits in the carry for the next piece.
constexpr std::size_t kMargin = 32;
constexpr std::size_t kCarry = 128;

// An apply resumed from a checkpoint is fed the patch from its start: the
// bytes up to the place the checkpoint was made at are hashed, compared
// with the checkpoint's digest of them, and not decoded.
struct ResumeCheck {
  std::uint64_t left = 0;  // bytes still to compare
  Digest128 digest{};
  // The checkpoint itself: one asked for before the check is done is it.
  unsigned char checkpoint[MORVIK_CHECKPOINT_SIZE] = {};
};

struct Engine {
  explicit Engine(morvik_ctx& context) : ctx(context) {}

  morvik_ctx& ctx;
  Original* original = nullptr;  // one of the three readers
  StreamReader stream;
  BlockReader blocks;
  WindowReader windows;
  Writer out;
  Ring ring;
  std::FILE* trace = nullptr;
  Trace level = Trace::kNone;
  bool shared = false;  // one stream in both roles
  Mode mode = Mode::kDrop;
  int in_kernel = -1;  // copies through the kernel: unknown until the first long copy
  Totals totals;
  Sha256 hash;
  PatchCheck check;
  // The original's size from its position on, where it has one (a regular
  // file, memory), else kUnknownSize.
  std::uint64_t original_size = 0;
  // The patch bytes taken so far, those waiting in the carry among them,
  // and the window being decoded with the offset in the patch of its first
  // byte, for the progress.
  std::uint64_t patch_at = 0;
  const Window* decoding = nullptr;
  std::uint64_t decoding_at = 0;
  std::uint64_t patch_limit = 0;
  unsigned char carry[kCarry + kMargin] = {};
  std::size_t carry_len = 0;
  // Of a pushed apply, which alone may be checkpointed: the XXH3-128 of the
  // patch bytes decoded, up to patch_at - carry_len.
  Xxh3 patch_hash;
  ResumeCheck resume;
  Watched original_watched;
  int original_fd = -1;
  Watched patch_watched;
  int patch_fd = -1;
  // The reader of a compressed patch, whose progress counts compressed
  // bytes, as its file's size does.
  DecompressorPtr decompressor{nullptr, {&ctx.allocator}};
  // A pushed patch between its feeds.
  Pushed pushed;
  // What the readers and the writer take of the apply.
  ReadEnv read_env;
  WriteEnv write_env;
  // Of an apply begun by morvik_step: the caller's buffer ended the
  // decoding in this step (`stalled`), and what waits for the next: the
  // bytes of a copy still to make, of the copy of `copy_whole` bytes, or
  // the second data byte of an escape (-1 for none).
  bool stepping = false;
  bool stalled = false;
  std::int64_t copy_left = 0;
  std::int64_t copy_whole = 0;
  int byte_left = -1;
  // Where the operation or data that the decoder carries out starts: in
  // the window it decodes, or in the one stream in both roles; and the
  // offset in the patch of the one that failed, where one did, else
  // kNoOffset.
  std::uint64_t op = 0;
  std::uint64_t failed_op = 0;
  // An apply begun and not yet ended, and how it ended if it failed.
  bool open = false;
  morvik_status failed = MORVIK_OK;
};

constexpr std::uint64_t kUnknownSize = UINT64_MAX;
constexpr std::uint64_t kNoOffset = UINT64_MAX;

}  // namespace libmorvik
