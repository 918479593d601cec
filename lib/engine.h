// The state of an apply and the parts that share it: the readers of the
// original (one kind each), the writer of the output, the decoder of the
// patch and the trace. The context holds one Engine for its whole life, so
// that an apply fed piece by piece keeps its place between calls.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "context.h"
#include "decompress.h"
#include "format/number.h"
#include "mapping.h"
#include "regular_file.h"
#include "sha256.h"
#include "xxh3.h"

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

// For the steps of the decoder, which must not cost a call each.
#define MORVIK_HOT [[gnu::always_inline]] inline

// A failure ends the apply from wherever it is found; the call that runs
// the apply catches it.
struct Failure {
  morvik_status status;
};

// Sets the context's message and ends the apply with `status`.
[[noreturn]] void Fail(morvik_ctx& ctx, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Bytes [pos, len) of `buf` are read but not yet used. Every window may be
// read kShort bytes past `len`: short copies and scans move 16 bytes at once.
struct Window {
  const unsigned char* buf = nullptr;
  std::size_t pos = 0;
  std::size_t len = 0;
};

struct Engine;

// Where the original is read. The decoder uses the window as it stands and
// asks the reader only when it runs out or must leave it; each kind of
// original has a reader of its own.
class Original : public Window {
 public:
  Original() = default;
  Original(const Original&) = delete;
  Original& operator=(const Original&) = delete;
  virtual ~Original() = default;

  // Makes the window hold the bytes from the position on; false at the end
  // of the original.
  virtual bool Refill(Engine& e) = 0;
  // Moves the position to `target` bytes from the window's start, outside
  // the window; false when the original cannot be moved there.
  virtual bool MoveOut(Engine& e, std::int64_t target) = 0;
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
  // Leaves the stream where the rebuild left the position.
  virtual void PutBack() {}

  int movable = -1;  // CanMove(), once asked
};

// A stream or descriptor that is not a regular file with a true size (a
// pipe, a terminal, a file of /proc), or one stream in both roles: read
// through the context's buffer, moved by seeking the stream.
class StreamReader final : public Original {
 public:
  void Start(Stream stream, unsigned char* buffer);
  bool Refill(Engine& e) override;
  bool MoveOut(Engine& e, std::int64_t target) override;
  long long Position() const override;
  bool CanMove() const override;
  int KernelSource(off_t& at) const override;
  bool SkipCopied(std::int64_t n) override;
  void PutBack() override;
  // Bytes of the stream used since the apply took it up.
  std::uint64_t Consumed() const { return used_before + pos; }

  Stream stream{nullptr, -1};
  // Whose read a failure is: one stream in both roles reads for the patch
  // too.
  const char* role = "original";

 private:
  unsigned char* own = nullptr;
  std::size_t next_read = 0;
  std::uint64_t used_before = 0;  // bytes of the windows before this one
};

// An original whose position is an offset from its start: a regular file,
// the caller's memory or a read callback.
class OffsetReader : public Original {
 public:
  bool MoveOut(Engine& e, std::int64_t target) override;
  long long Position() const override { return base + static_cast<off_t>(pos); }
  int KernelSource(off_t& at) const override;
  bool KernelCopiesWindow() const override { return fd >= 0; }
  bool SkipCopied(std::int64_t n) override;
  void PutBack() override;

 protected:
  void StartAt(Stream s, int file, off_t at, off_t length);
  // Reads bytes [at, at + n) of the file, which it held at the start: fewer
  // means that it shrank under the rebuild.
  void ReadFile(Engine& e, unsigned char* into, std::size_t n, off_t at) const;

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
  void StartFile(Stream stream, int fd, off_t at, off_t size, Block* blocks);
  void StartCallback(morvik_read_fn read, void* opaque, Block* blocks);
  bool Refill(Engine& e) override;

 private:
  morvik_read_fn read = nullptr;
  void* opaque = nullptr;
  Block* blocks = nullptr;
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
#ifndef MORVIK_WINDOW
#define MORVIK_WINDOW (std::size_t{2} << 20)
#endif
#ifndef MORVIK_KEPT_WINDOWS
#define MORVIK_KEPT_WINDOWS 8
#endif
constexpr std::size_t kWindow = MORVIK_WINDOW;
constexpr std::size_t kKeptWindows = MORVIK_KEPT_WINDOWS;

// Gives back the pages of the window at `start` of a mapping.
void ReleaseWindow(const Mapping& map, off_t start);

// A regular file mapped into memory, or the caller's memory: read in place.
// Where the patch jumps to a part of the file that no kept window holds, it
// is read with pread until the patch reads on there.
class WindowReader final : public OffsetReader {
 public:
  void StartMapped(Stream stream, int fd, off_t at, off_t size, const Mapping& map);
  void StartMemory(const unsigned char* data, std::size_t size, unsigned char* tail);
  bool Refill(Engine& e) override;

 private:
  bool Kept(off_t start) const;
  void Keep(off_t start);
  void MapWindow(off_t start, off_t target, unsigned char* room);
  void ReadBlock(Engine& e, off_t target, unsigned char* room);

  const unsigned char* data = nullptr;
  const Mapping* map = nullptr;   // null for memory
  unsigned char* tail = nullptr;  // for memory: its last bytes, with room after them
  KeptWindow kept[kKeptWindows] = {};
  std::uint64_t clock = 0;
  off_t reach = 0;      // the end of the last window, where reading on starts
  std::size_t run = 0;  // bytes read on since the last jump
};

// Where the rebuilt bytes go.
enum class Sink { kStream, kBuffer, kCallback };

// The digests that the rebuilt bytes go through: the SHA-256 the caller
// expects and the patch's own check, each when asked for.
struct OutputHashes {
  Sha256* sha = nullptr;
  Xxh3* xxh3 = nullptr;
  explicit operator bool() const { return sha != nullptr || xxh3 != nullptr; }
  void Update(const unsigned char* p, std::size_t n) const {
    if (sha != nullptr) sha->Update(p, n);
    if (xxh3 != nullptr) xxh3->Update(p, n);
  }
};

// Bytes [0, len) of `buf` are rebuilt but not yet handed to the sink.
struct Writer {
  Sink sink = Sink::kStream;
  Stream stream{nullptr, -1};
  unsigned char* user = nullptr;  // kBuffer: the caller's buffer, or null to count only
  std::size_t capacity = 0;
  morvik_write_fn write = nullptr;
  void* opaque = nullptr;
  unsigned char* buf = nullptr;
  std::size_t len = 0;
  std::uint64_t handed = 0;  // bytes the sink took
  // The most bytes the sink may take: the caller's limit, or the size that
  // the patch's check gives where that is less (`checked`).
  std::uint64_t limit = UINT64_MAX;
  bool checked = false;
  OutputHashes hash;    // of every byte handed on
  bool failed = false;  // the sink refused bytes: nothing more goes to it
  // With the writer's thread asked for: the bytes handed after which it
  // starts, and whether it runs; `buf` is then one of the ring's buffers.
  std::uint64_t thread_from = UINT64_MAX;
  bool threaded = false;
};

// The writer's thread: the loop fills one of the ring's buffers while the
// thread writes those filled before it, in the order they were handed.
// Each takes four of the loop's fills of its output buffer before it is
// handed: a hand-off wakes the other thread, which costs more than the
// write (a 193 MB tar to /dev/null: 182 ms with 1 MiB, 205 ms with 256 KiB).
// Jobs are the ring's buffers, or long runs of bytes that stay where they
// are until the apply ends (a mapped input, the caller's original), which
// the thread writes in place.
constexpr std::size_t kRingBuffers = 4;
constexpr std::size_t kRingJobs = 2 * kRingBuffers;
constexpr std::size_t kRingFill = 4 * kBufferSize;
// As much room past each fill as the output buffer has past its end.
constexpr std::size_t kRingSlot = (kRingFill + (kSlot - kBufferSize) + 63) / 64 * 64;

// A job is written as the loop would have written it, one write for each
// of its fills, so that a write that fails ends it where the loop's write
// would have, with the same bytes counted as taken.
constexpr std::size_t kJobFills = 16;

struct Job {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  bool ours = false;  // one of the ring's buffers
  std::size_t count = 0;
  std::uint32_t fills[kJobFills] = {};
};

struct Ring {
  pthread_t writer{};
  pthread_t hasher{};  // the output's digest, when asked for, beside the writer
  bool hashing = false;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t to_threads = PTHREAD_COND_INITIALIZER;  // a job, or the end
  pthread_cond_t to_loop = PTHREAD_COND_INITIALIZER;     // a job done
  Job jobs[kRingJobs] = {};                              // job k at k % kRingJobs
  std::uint64_t handed = 0;                              // jobs handed
  std::uint64_t wrote = 0;                               // jobs the writer is done with
  std::uint64_t hashed = 0;                              // jobs the hasher is done with
  std::size_t busy = 0;  // the ring's buffers among the jobs not done
  std::size_t next = 0;  // the ring's buffer the loop fills
  Job filling;           // what the loop put in it so far
  bool end = false;      // no more jobs: the threads end once they are done
  bool abandon = false;  // the apply is gone: the threads end at once
  // The first write that failed: its errno, and for a bad address, the
  // input it pointed into (as morvik_fault_role names it); no write after it.
  bool failed = false;
  int error = 0;
  int role = 0;
  // Bytes the sink took, for the progress and the totals.
  std::atomic<std::uint64_t> written{0};
};

struct Totals {
  long long copied = 0;
  long long inserted = 0;
  long long modified = 0;
  unsigned long long skipped = 0;  // signed sums, kept unsigned to wrap
  unsigned long long back = 0;
};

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

// The check that a patch may carry in its first data bytes, which every
// applier drops: "morvik-patch 1 ORIGINAL NEW DIGEST\n", the sizes of the
// original and the new file in decimal and the new file's XXH3-128 in
// lower-case hexadecimal.
constexpr std::size_t kHeaderMax = 90;
enum class CheckState { kOff, kScanning, kFound, kAbsent };

struct PatchCheck {
  CheckState state = CheckState::kOff;
  // The patch's first bytes, while they may still be a header.
  unsigned char head[kHeaderMax] = {};
  std::size_t len = 0;
  std::uint64_t original = 0;
  std::uint64_t rebuilt = 0;
  Digest128 digest{};
  Xxh3 hash;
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
  std::unique_ptr<Decompressor> decompressor;
  // An apply begun and not yet ended, and how it ended if it failed.
  bool open = false;
  morvik_status failed = MORVIK_OK;
};

constexpr std::uint64_t kUnknownSize = UINT64_MAX;

// --- The writer (write.cpp) ------------------------------------------------

// Hands bytes to the sink, hashing them on the way.
void Emit(Engine& e, const unsigned char* p, std::size_t n);

inline void Flush(Engine& e) {
  if (e.out.len != 0) Emit(e, e.out.buf, e.out.len);
  e.out.len = 0;
}

// After the failure `status` of the patch or the original: the bytes
// rebuilt before it go to the sink as far as it takes them. Returns the
// failure to report: a buffer or limit too small for those bytes, which was
// met first, or `status`.
morvik_status FlushAfterFailure(Engine& e, morvik_status status);

// The output's position for the trace, or -1 where its stream cannot tell.
long long OutputPosition(const Engine& e);

// Waits until the writer's thread, if it runs, has written every job
// handed to it, and fails as the write would have when one failed.
void Drain(Engine& e);
// Ends the writer's thread, if it runs, once it has written what was
// handed to it.
void StopWriter(Engine& e);
// Ends the writer's thread of an apply left without an end (a jump out of
// a signal handler), also in the middle of a write that waits on the sink.
void AbandonWriter(Engine& e);

// Large blocks go straight from the input to the sink: copying them into
// the output buffer first would only cost time.
constexpr std::size_t kDirect = kBufferSize / 4;

MORVIK_HOT void Put(Engine& e, const unsigned char* p, std::size_t n) {
  Writer& out = e.out;
  if (n <= kShort && n <= kBufferSize - out.len) {
    std::memcpy(out.buf + out.len, p, kShort);
    out.len += n;
    return;
  }
  if (n < kDirect && n <= kBufferSize - out.len) {
    std::memcpy(out.buf + out.len, p, n);
    out.len += n;
    return;
  }
  Flush(e);
  if (n < kDirect) {
    std::memcpy(out.buf, p, n);
    out.len = n;
  } else {
    Emit(e, p, n);
  }
}

MORVIK_HOT void PutByte(Engine& e, int byte) {
  if (e.out.len == kBufferSize) Flush(e);
  e.out.buf[e.out.len++] = static_cast<unsigned char>(byte);
}

// --- What operations do to the original (operations.cpp) ---------------------

[[noreturn]] void Changed(Engine& e, const char* role);
[[noreturn]] void SeekFailed(Engine& e, std::int64_t n);
void SeekSlow(Engine& e, std::int64_t n, bool back);
void CopySlow(Engine& e, std::int64_t n);
void DiscardSlow(Engine& e, std::size_t n);

// The hot paths take the original as the decoder holds it, `o`, which is
// *e.original.

// Reads one byte of the original: 0 to 255, or -1 at its end.
MORVIK_HOT int GetOriginal(Engine& e, Original& o) {
  if (o.pos == o.len && !o.Refill(e)) return -1;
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

MORVIK_HOT void Copy(Engine& e, Original& o, std::int64_t n) {
  if (n > 0 && n <= static_cast<std::int64_t>(o.len - o.pos)) {
    const auto k = static_cast<std::size_t>(n);
    Put(e, o.buf + o.pos, k);
    o.pos += k;
    e.totals.copied += n;
    return;
  }
  CopySlow(e, n);
}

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

// --- The decoder (decode.cpp) ------------------------------------------------

// Decodes the operations and data of `piece` that start before `end`; every
// one of them ends inside the piece, which may be read kShort bytes past
// its length. With `last`, `end` is the piece's length and the patch ends
// there: an operation cut short is the patch's end.
void Decode(Engine& e, Window& piece, std::size_t end, bool last);

// Decodes the whole patch from one stream in both roles.
void DecodeShared(Engine& e);

// The length of the longest start of `p` that ends with a whole operation
// or data byte.
std::size_t CompletePart(const unsigned char* p, std::size_t n);

// --- The trace (trace.cpp) ---------------------------------------------------

void TraceOperation(Engine& e, const char* mnemonic, std::int64_t n);
void TraceText(Engine& e, const char* text);
void TraceInserted(Engine& e, int byte);
void TraceModified(Engine& e, int replaced, int written);

// --- An apply from its beginning to its end (apply.cpp) --------------------

// Starts an apply with the context's choices of original and output; with
// `shared`, the original's stream is the patch too.
morvik_status Begin(morvik_ctx& ctx, bool shared);
// Takes the next piece of a pushed patch.
morvik_status Feed(morvik_ctx& ctx, const unsigned char* piece, std::size_t n);
// Ends a pushed patch, finishes the rebuild and returns its status.
morvik_status End(morvik_ctx& ctx);
// A checkpoint of the apply begun, between two pieces.
morvik_status Checkpoint(morvik_ctx& ctx, unsigned char* out);
// Begins an apply from a checkpoint.
morvik_status Resume(morvik_ctx& ctx, const unsigned char* in, std::uint64_t& patch_from);
// Applies the chosen patch, read to its end.
morvik_status Run(morvik_ctx& ctx);
// Takes a piece of the patch within an apply: decodes what it can and
// keeps the rest in the carry.
void TakePiece(Engine& e, const unsigned char* piece, std::size_t n);

// --- Checkpoints (checkpoint.cpp) -------------------------------------------

// Takes the first bytes of a resumed patch, up to the place the checkpoint
// was made at, and fails when they are not the patch's.
void CheckResumedPatch(Engine& e, const unsigned char*& piece, std::size_t& n);
// Ends a resumed patch that ended before that place.
[[noreturn]] void CheckResumedEnd(Engine& e);
// Writes the state between two pieces, the output flushed; MORVIK_OK, or
// the reason none can be made (the apply goes on).
morvik_status WriteCheckpoint(Engine& e, unsigned char* out);
// Fails unless `in` is a whole checkpoint of this layout.
void CheckCheckpoint(morvik_ctx& ctx, const unsigned char* in);
// Takes up the state of `in` in an apply just begun, and says where the
// patch is to be fed from.
void RestoreCheckpoint(Engine& e, const unsigned char* in, std::uint64_t& patch_from);

// --- The patch's check (patch_check.cpp) --------------------------------------

// Looks for the header in the patch's first bytes, `n` more of them at `p`,
// while they may still be one; once it is found, fails for an original of
// another size before anything is written, and has the rebuilt bytes
// checked from then on.
void ScanHeader(Engine& e, const unsigned char* p, std::size_t n);
// The patch ended while its first bytes could still have been a header:
// past the header's first word, it was one cut short, and fails so.
void EndScan(Engine& e);
// Has the rebuilt bytes checked against the header found, from the output
// handed so far on, whose bytes are in the check's hash.
void TakeHeader(Engine& e);
// At the end of a rebuild that succeeded: MORVIK_ERR_DIGEST, with its
// message, when the rebuilt file does not have the size and digest that the
// header gives.
morvik_status CheckRebuilt(Engine& e);
// The rebuild passes the size that the header gives, or the caller's limit.
[[noreturn]] void PassedLimit(Engine& e);

// Reads the chosen patch to its end, a piece at a time (patch_source.cpp).
void ReadPatch(Engine& e);

// Checks the original's digest, when one is expected (check_original.cpp).
morvik_status CheckOriginal(morvik_ctx& ctx, const OriginalChoice& original);

}  // namespace libmorvik
