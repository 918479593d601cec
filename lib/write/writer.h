// Where the rebuilt bytes go: a stream, a descriptor, the caller's buffer
// or callback, hashed on the way, within the limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/failure.h"
#include "digest/sha256.h"
#include "digest/xxh3.h"
#include "os/stream.h"
#include "write/counts.h"
#include "write/ring.h"

namespace libmorvik {

// Where the rebuilt bytes go; kStep: the caller's buffer of the step that
// runs (morvik_step).
enum class Sink { kStream, kBuffer, kCallback, kStep };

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

// What the writer takes of the apply: beside the calls, the cancel and the
// failures' message, the memory of the ring and what it asks of the inputs.
struct WriteEnv : PartEnv {
  unsigned char* ring = nullptr;  // kRingBuffers slots of kRingSlot bytes
  // The input that `address` points into, as morvik_fault_role names it.
  int (*fault_role)(void* opaque, const void* address) = nullptr;
  // Whether n bytes at p stay where they are until the apply ends (in a
  // mapped input, in the caller's original), so that the writer's thread
  // may write them in place.
  bool (*stays_put)(void* opaque, const unsigned char* p, std::size_t n) = nullptr;
  // Told after each write, for the progress.
  void (*progress)(void* opaque) = nullptr;
  void* opaque = nullptr;
};

// A regular file as the output gets its blocks ahead of its writes, once
// it passes kAllocateFrom, kAllocateStep at a time: ext4 otherwise reserves
// blocks for every buffered write, a large share of its cost (a 193 MB tar
// rebuilt in 72 ms took 60 ms so); with the size that the patch's check
// gives, all of them with the first write. The blocks go past the file's end and
// leave its size as it is, so that it is never longer than the bytes
// written, whatever ends the apply; the end of the apply gives back the
// blocks past the last byte. The tests' tiny build allocates from a few
// bytes on, a few at a time.
#ifdef MORVIK_ALLOCATE_FROM
constexpr std::uint64_t kAllocateFrom = MORVIK_ALLOCATE_FROM;
constexpr std::uint64_t kAllocateStep = MORVIK_ALLOCATE_STEP;
#else
constexpr std::uint64_t kAllocateFrom = std::uint64_t{2} << 20;
constexpr std::uint64_t kAllocateStep = std::uint64_t{16} << 20;
#endif

struct Ahead {
  // The output's bytes handed after which it allocates again; UINT64_MAX
  // where it does not (not a regular file, one open for appending, the
  // system refused, or the limit reached).
  std::uint64_t next = kAllocateFrom;
  int fd = -1;  // the output's descriptor, once asked about it
  // The file's offset minus the bytes handed, where they were first
  // allocated after.
  off_t base = 0;
  bool allocated = false;  // blocks were, which the end gives back
};

// Bytes [from, len) of `buf` are rebuilt but not yet handed to the sink.
// A block starts as far into the buffer as leaves it room for what the sink
// may still take, up to a buffer's worth; right after a hand-off it has
// none (both are kBufferSize), so that the first byte put after it takes
// the slow path, which notes where the block starts.
struct Writer {
  const WriteEnv* env = nullptr;
  Sink sink = Sink::kStream;
  Stream stream{nullptr, -1};
  unsigned char* user = nullptr;  // kBuffer: the caller's buffer, or null to count only
  std::size_t capacity = 0;
  morvik_write_fn write = nullptr;
  void* opaque = nullptr;
  // kStep: where the step's buffer takes the next byte, and how many more
  // it takes; the decoder asks for no more than that.
  unsigned char* step_to = nullptr;
  std::size_t step_room = 0;
  // The block: the writer's own, one of the ring's, or, of a step, the
  // step's buffer itself. Past a hand-off nothing is written through it
  // before the next block starts (the short paths' moves stay inside a
  // block), so it may point into a buffer that a step has handed back.
  unsigned char* buf = nullptr;
  std::size_t from = kBufferSize;
  std::size_t len = kBufferSize;
  const Totals* totals = nullptr;  // the decoder's, for the start of each block
  BlockStart start;                // of the block in `buf`, or of the run written straight
  std::uint64_t handed = 0;        // bytes the sink took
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
  Ring* ring = nullptr;  // the engine's, which stays put between applies
  Ahead ahead;           // of a stream's regular file
};

// Writes bytes to the sink, within its limit, hashing them on the way;
// from the writer's thread once that runs.
void Write(Writer& out, const unsigned char* p, std::size_t n);

// After the failure `status` of the patch or the original: the bytes
// rebuilt before it go to the sink as far as it takes them. Returns the
// failure to report: a buffer or limit too small for those bytes, which was
// met first, or `status`.
// A compressed patch that failed to read (`corrupt`) is the failure
// wherever its operations fail.
morvik_status FlushAfterFailure(Writer& out, morvik_status status, bool corrupt);

// The output's position for the trace, or -1 where its stream cannot tell.
long long OutputPosition(const Writer& out);

// Waits until the writer's thread, if it runs, has written every job
// handed to it, and fails as the write would have when one failed.
void Drain(Writer& out);
// Ends the writer's thread, if it runs, once it has written what was
// handed to it.
void StopWriter(Writer& out);
// Ends the writer's thread of an apply left without an end (a jump out of
// a signal handler), also in the middle of a write that waits on the sink.
void AbandonWriter(Writer& out);

// Allocates the output file's blocks for the n bytes about to be handed
// to it, and those of a step after them, as far as the limit goes.
void AllocateAhead(Writer& out, std::size_t n);
// Gives back the blocks allocated past the output file's last byte.
void FreeAhead(Writer& out);

// The rebuild passes the size that the patch's check gives, or the
// caller's limit.
[[noreturn]] void PassedLimit(Writer& out);

// Large blocks go straight from the input to the sink: copying them into
// the output buffer first would only cost time.
constexpr std::size_t kDirect = kBufferSize / 4;

// Puts what does not fit in the buffer's room: writes the buffer, starts
// the next block, and writes straight what is too long for it.
void PutSlow(Writer& out, const unsigned char* p, std::size_t n, Made made);

// Puts up to n bytes that one operation made, which `read` reads straight
// into the buffer (up to k bytes at `into`: how many, 0 where it has no
// more), a buffer at a time: how many it put. Stops short at the limit,
// which the ordinary path then meets.
std::uint64_t PutRead(Writer& out, std::uint64_t n, Made made,
                      std::size_t (*read)(void* opaque, unsigned char* into, std::size_t k),
                      void* opaque);

// The totals of the bytes the sink took: the decoder's `decoded`, or,
// where the sink took fewer, those up to its last byte.
Totals Counted(const Writer& out, const Totals& decoded);

}  // namespace libmorvik
