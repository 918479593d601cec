// The rebuild: reads the patch once, front to back, reads and seeks the
// original, and writes the rebuilt file through the context's buffers.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "context.h"
#include "decompress.h"
#include "mapping.h"
#include "number.h"
#include "stream_io.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The byte that starts every operation, and the codes after it. The current
// mode is the code of the last operation: data bytes are inserted in kIns,
// replace bytes of the original in kMod, and are dropped in every other mode.
constexpr int kEsc = 0xA7;
enum class Mode { kBkt = 0xA2, kEql = 0xA3, kDel = 0xA4, kIns = 0xA5, kMod = 0xA6, kEsc = kEsc };

// What the trace shows, chosen once per rebuild so that each level gets a
// loop of its own and a rebuild without trace pays nothing for it.
enum class Trace { kNone, kOperations, kBytes };

// For the steps of the main loop, which must not cost a call each.
#define MORVIK_HOT [[gnu::always_inline]] inline

// A failure ends the rebuild from wherever it is found; Rebuild catches it.
struct Failure {
  morvik_status status;
};

// A read of a stream after a seek away from its buffer starts small, since a
// patch that jumps about may need only a few bytes there; each read after it
// doubles, up to the whole buffer.
constexpr std::size_t kFirstRead = std::min(std::size_t{4} * 1024, kBufferSize);

// Bytes [pos, len) of `buf` are read but not yet used; buf[0] is the byte at
// offset `base` of the input.
struct Input {
  Stream stream;
  unsigned char* buf;
  std::size_t pos = 0;
  std::size_t len = 0;
  std::size_t next_read = kBufferSize;
  std::uint64_t used_before = 0;  // bytes of the buffers before this one
  // An input that is a regular file of its own is mapped, or (the original
  // only) read in cached blocks; `fd` is its descriptor then, else -1. `buf`
  // is a window of the mapping or a block, or empty at `base` until the next
  // read. The stream is put back in place at the end.
  int fd = -1;
  off_t base = 0;
  off_t size = 0;    // of the file, when mapped or read in blocks
  off_t origin = 0;  // where reading started
  off_t end = -1;    // where a patch read from a regular file must end, else -1
  // The decompressor of a compressed patch, which is never mapped.
  Decompressor* decompressor = nullptr;
  Mapping map = {};
  off_t used_from = -1;  // the mapped windows used since their pages were last given back
  off_t used_to = 0;
  std::size_t active = 0;  // blocks in use: more only once the patch goes back
  off_t furthest = -1;     // the start of the furthest block read
  std::uint64_t clock = 0;
};

// A rebuild that reads its original front to back needs few blocks, and
// each block first used costs the system a fresh page for every 4 KiB.
constexpr std::size_t kFirstBlocks = std::min<std::size_t>(4, kBlocks);

// Bytes [0, len) of `buf` are rebuilt but not yet handed to `stream`.
struct Output {
  Stream stream;
  unsigned char* buf;
  std::size_t len = 0;
  std::uint64_t handed = 0;  // bytes handed to the stream
  Sha256* hash = nullptr;    // of every byte handed on, when asked for
};

struct Totals {
  long long copied = 0;
  long long inserted = 0;
  long long modified = 0;
  unsigned long long skipped = 0;  // signed sums, kept unsigned to wrap
  unsigned long long back = 0;
};

// A mapped input is looked at through windows of this size, so that the
// copies and seeks within them take the short paths; pages behind are given
// back to the system after every so many bytes written.
// The tests build the library with tiny ones, to release pages often.
#ifndef MORVIK_WINDOW
#define MORVIK_WINDOW (std::size_t{1} << 20)
#endif
#ifndef MORVIK_RELEASE_EVERY
#define MORVIK_RELEASE_EVERY (std::uint64_t{8} << 20)
#endif
constexpr std::size_t kWindow = MORVIK_WINDOW;
constexpr std::uint64_t kReleaseEvery = MORVIK_RELEASE_EVERY;

struct Engine {
  morvik_ctx& ctx;
  Input& original;
  Input& patch;
  Output out;
  std::FILE* trace;
  int seekable = -1;   // unknown until the first BKT or DEL
  int in_kernel = -1;  // copies through the kernel: unknown until the first long copy
  Totals totals;
  std::uint64_t release_at = kReleaseEvery;
};

// Makes the counters that morvik_get_progress reads current.
void Publish(Engine& e) {
  // Of a compressed patch, the compressed bytes: what its file size counts.
  const Decompressor* const d = e.patch.decompressor;
  e.ctx.patch_read.store(d != nullptr ? d->consumed() : e.patch.used_before + e.patch.pos,
                         std::memory_order_relaxed);
  e.ctx.written.store(e.out.handed, std::memory_order_relaxed);
}

[[noreturn]] void WriteFailed(Engine& e) {
  throw Failure{
      Report(e.ctx, MORVIK_ERR_IO, "Could not write output file: %s.", std::strerror(errno))};
}

// Gives the system back the mapped pages that the rebuild is unlikely to
// read soon, so that the process stays small: the patch's pages behind its
// position, and the original's (which a step back faults in again).
void ReleaseMapped(Engine& e) {
  for (Input* in : {&e.original, &e.patch}) {
    if (in->used_from < 0) continue;
    // The patch is read once: what lies behind its window goes, and only
    // the pages used since the last time (the system walks what it is given).
    const off_t to = in == &e.patch ? in->base : in->used_to;
    Release(in->map, static_cast<std::size_t>(in->used_from), static_cast<std::size_t>(to));
    in->used_from = in->base;
    in->used_to = in->base + static_cast<off_t>(in->len);
  }
  e.release_at = e.out.handed + kReleaseEvery;
}

// Hands bytes to the output stream, hashing them on the way.
void Emit(Engine& e, const unsigned char* p, std::size_t n) {
  if (e.out.hash != nullptr) e.out.hash->Update(p, n);
  if (!WriteAll(e.out.stream, p, n)) WriteFailed(e);
  e.out.handed += n;
  Publish(e);
  if (e.out.handed >= e.release_at) ReleaseMapped(e);
}

void Flush(Engine& e) {
  if (e.out.len != 0) Emit(e, e.out.buf, e.out.len);
  e.out.len = 0;
}

// Ends the rebuild for a failure of the patch or the original, leaving the
// bytes rebuilt so far in the output stream.
[[noreturn]] __attribute__((format(printf, 3, 4))) void Abort(Engine& e, morvik_status status,
                                                              const char* format, ...) {
  WriteAll(e.out.stream, e.out.buf, e.out.len);
  e.out.len = 0;
  va_list args;
  va_start(args, format);
  std::vsnprintf(e.ctx.message, sizeof e.ctx.message, format, args);
  va_end(args);
  throw Failure{status};
}

// Large blocks go straight from the input buffer to the stream: copying
// them into the output buffer first would only cost time.
constexpr std::size_t kDirect = kBufferSize / 4;

// Copies this long or longer are left to the kernel where it can: from
// there a system call costs less than moving the bytes through the buffers.
constexpr std::int64_t kInKernel = std::int64_t{64} * 1024;

MORVIK_HOT void Put(Engine& e, const unsigned char* p, std::size_t n) {
  Output& out = e.out;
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

[[noreturn]] void Changed(Engine& e, const char* role) {
  Abort(e, MORVIK_ERR_IO, "Could not read %s file: it changed during the rebuild.", role);
}

// Makes the block that holds the byte at `base + len` the buffer: from the
// cache, or read into the block used longest ago. False at end of input.
bool Load(Engine& e, Input& in) {
  const off_t target = in.base + static_cast<off_t>(in.len);
  if (in.map.data != nullptr) {
    if (target >= in.size) {
      in.base = target;
      in.pos = in.len = 0;
      return false;
    }
    const off_t start = target - target % static_cast<off_t>(kWindow);
    in.buf = in.map.data + start;
    in.base = start;
    in.len =
        static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kWindow), in.size - start));
    in.pos = static_cast<std::size_t>(target - start);
    in.used_before = static_cast<std::uint64_t>(start - in.origin);
    in.used_from = in.used_from < 0 ? start : std::min(in.used_from, start);
    in.used_to = std::max(in.used_to, start + static_cast<off_t>(in.len));
    return true;
  }
  const off_t start = target - target % static_cast<off_t>(kBlock);
  Block* const blocks = e.ctx.blocks;
  Block* block = nullptr;
  Block* oldest = blocks;
  for (Block* b = blocks; b != blocks + in.active && block == nullptr; ++b) {
    if (b->offset == start) block = b;
    if (b->used < oldest->used) oldest = b;
  }
  if (block == nullptr) {
    // Reading again what was read before: the patch goes back and forth,
    // and more blocks keep more of what it goes back to.
    if (start <= in.furthest && in.active < kBlocks) oldest = blocks + in.active++;
    in.furthest = std::max(in.furthest, start);
    block = oldest;
    // Only the bytes the file had at the start count: fewer means that it
    // shrank under the rebuild.
    const auto want = static_cast<std::size_t>(
        start < in.size ? std::min<off_t>(static_cast<off_t>(kBlock), in.size - start) : 0);
    const ssize_t n = want > 0 ? pread(in.fd, block->data, want, start) : 0;
    if (n < 0) Abort(e, MORVIK_ERR_IO, "Could not read original file: %s.", std::strerror(errno));
    if (static_cast<std::size_t>(n) < want) Changed(e, "original");
    block->offset = start;
    block->len = want;
  }
  block->used = ++in.clock;
  if (target >= start + static_cast<off_t>(block->len)) {  // at or past the end
    in.base = target;
    in.pos = in.len = 0;
    return false;
  }
  in.buf = block->data;
  in.base = start;
  in.len = block->len;
  in.pos = static_cast<std::size_t>(target - start);
  return true;
}

// Refills an empty buffer; false at end of input.
bool Fill(Engine& e, Input& in, const char* role) {
  if (in.fd >= 0) return Load(e, in);
  in.used_before += in.len;
  in.pos = 0;
  Decompressor* const d = in.decompressor;
  const ssize_t n =
      d != nullptr ? d->Read(in.buf, in.next_read) : ReadSome(in.stream, in.buf, in.next_read);
  if (n < 0)
    Abort(e, MORVIK_ERR_IO, "Could not read %s file: %s.", role,
          d != nullptr ? d->reason().c_str() : std::strerror(errno));
  in.len = static_cast<std::size_t>(n);
  if (n == 0 && in.end >= 0 && in.origin + static_cast<off_t>(in.used_before) < in.end)
    Changed(e, role);
  in.next_read = std::min(2 * in.next_read, kBufferSize);
  Publish(e);
  return in.len != 0;
}

MORVIK_HOT int Get(Engine& e, Input& in, const char* role) {
  if (in.pos == in.len && !Fill(e, in, role)) return -1;
  return in.buf[in.pos++];
}

// Reads the number of an operation; a patch that ends inside it is cut short.
std::int64_t NumberSlow(Engine& e) {
  Input& p = e.patch;
  if (p.len - p.pos >= 9) return DecodeNumber([&p] { return std::int64_t{p.buf[p.pos++]}; });
  bool ended = false;
  const std::int64_t n = DecodeNumber([&] {
    const int c = Get(e, p, "patch");
    ended |= c < 0;
    return std::int64_t{c};
  });
  if (ended)
    Abort(e, MORVIK_ERR_TRUNCATED_PATCH, "Patch file ends inside an operation (truncated patch?).");
  return n;
}

// `p` is the patch, as the main loop holds it.
MORVIK_HOT std::int64_t Number(Engine& e, Input& p) {
  if (p.pos < p.len && p.buf[p.pos] <= 251) return p.buf[p.pos++] + 1;
  return NumberSlow(e);
}

// The number of bytes from `p` up to the next escape byte or the end.
MORVIK_HOT std::size_t RunLength(const unsigned char* p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  unsigned escapes = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(kEsc)))));
  if (n < kShort) escapes |= 1U << n;
  if (escapes != 0) return static_cast<std::size_t>(__builtin_ctz(escapes));
  const void* esc = std::memchr(p + kShort, kEsc, n - kShort);
#else
  const void* esc = std::memchr(p, kEsc, n);
#endif
  return esc == nullptr ? n : static_cast<std::size_t>(static_cast<const unsigned char*>(esc) - p);
}

// --- Trace -----------------------------------------------------------------

// Positions are the files' own, 0-based, or -1 where the stream cannot tell.
long long OriginalPosition(const Engine& e) {
  if (e.original.fd >= 0) return e.original.base + static_cast<off_t>(e.original.pos);
  const off_t at = Tell(e.original.stream);
  return at < 0 ? -1 : at - static_cast<off_t>(e.original.len - e.original.pos);
}

long long OutputPosition(Engine& e) {
  Flush(e);  // also keeps rebuilt bytes ahead of a trace line after them
  const off_t at = Tell(e.out.stream);
  return at < 0 ? -1 : at;
}

// Every trace line starts with the two positions, each shown as the high and
// the low 32 bits of one 64-bit value. They are taken unsigned, so that one
// past the largest wraps instead of overflowing.
void TracePositions(const Engine& e, unsigned long long o, unsigned long long w) {
  std::fprintf(e.trace, "%8llx-%8llx %8llx-%8llx ", o >> 32, o & 0xffffffffULL, w >> 32,
               w & 0xffffffffULL);
}

// A line written before its action shows the next byte of each stream.
void TraceBefore(Engine& e) {
  const auto o = static_cast<unsigned long long>(OriginalPosition(e));
  TracePositions(e, o + 1, static_cast<unsigned long long>(OutputPosition(e)) + 1);
}

void TraceOperation(Engine& e, const char* mnemonic, std::int64_t n) {
  TraceBefore(e);
  const auto v = static_cast<unsigned long long>(n);
  std::fprintf(e.trace, "%s %8llx-%8llx\n", mnemonic, v >> 32, v & 0xffffffffULL);
}

void TraceText(Engine& e, const char* text) {
  TraceBefore(e);
  std::fputs(text, e.trace);
}

void TraceInserted(Engine& e, int byte) {
  TraceBefore(e);
  std::fprintf(e.trace, "INS     %3o\n", static_cast<unsigned>(byte));
}

// Written after its action: shows the byte just read and just written.
void TraceModified(Engine& e, int replaced, int written) {
  const auto o = static_cast<unsigned long long>(OriginalPosition(e));
  TracePositions(e, o, static_cast<unsigned long long>(OutputPosition(e)));
  if (replaced < 0)
    std::fprintf(e.trace, "MOD EOF %3o\n", static_cast<unsigned>(written));
  else
    std::fprintf(e.trace, "MOD %3o %3o\n", static_cast<unsigned>(replaced),
                 static_cast<unsigned>(written));
}

// --- Operations ------------------------------------------------------------

// Takes up an input that is a regular file from where its stream stands:
// mapped when the caller allows it and the system can. False otherwise.
bool MapInput(Engine& e, Input& in, int role) {
  struct stat st {};
  const int fd = Descriptor(in.stream);
  const off_t at = Tell(in.stream);
  if (fd < 0 || at < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  in.origin = at;
  in.size = st.st_size;
  if (e.ctx.map_inputs) in.map = MapFile(fd, st.st_size);
  if (in.map.data == nullptr) return true;
  in.fd = fd;
  in.base = at;
  const auto begin = reinterpret_cast<std::uintptr_t>(in.map.data);
  e.ctx.mapped_begin[role].store(begin, std::memory_order_relaxed);
  e.ctx.mapped_end[role].store(begin + in.map.length, std::memory_order_relaxed);
  return true;
}

// An original that is a regular file of its own is mapped or read in cached
// blocks; a patch that is one is mapped, or read as a stream to the file's
// end. Neither applies to one stream in both roles.
void TakeUpFiles(Engine& e) {
  if (&e.original == &e.patch) return;
  Input& o = e.original;
  if (MapInput(e, o, 0) && o.map.data == nullptr) {
    o.fd = Descriptor(o.stream);
    o.base = o.origin;
    o.active = kFirstBlocks;
    for (Block& b : e.ctx.blocks) b = {b.data, -1, 0, 0};
  }
  if (o.fd >= 0) e.seekable = 1;
  Input& p = e.patch;
  if (p.decompressor == nullptr && MapInput(e, p, 1) && p.map.data == nullptr) p.end = p.size;
}

// Ends the mappings of a rebuild.
void DropMappings(Engine& e) {
  for (int role = 0; role < 2; ++role) {
    e.ctx.mapped_begin[role].store(0, std::memory_order_relaxed);
    e.ctx.mapped_end[role].store(0, std::memory_order_relaxed);
  }
  Unmap(e.original.map);
  Unmap(e.patch.map);
}

// Moves the original n bytes back or forward.
void SeekSlow(Engine& e, std::int64_t n, bool back) {
  Input& in = e.original;
  if (e.seekable < 0) e.seekable = Tell(in.stream) >= 0;
  std::int64_t delta = n;
  std::int64_t target = 0;  // relative to the start of the buffer
  const bool fits = !(back && __builtin_sub_overflow(std::int64_t{0}, n, &delta)) &&
                    !__builtin_add_overflow(static_cast<std::int64_t>(in.pos), delta, &target);
  if (e.seekable && fits) {
    if (target >= 0 && target <= static_cast<std::int64_t>(in.len)) {
      in.pos = static_cast<std::size_t>(target);
      return;
    }
    std::int64_t offset = 0;
    bool moved = false;
    if (in.fd >= 0) {  // to the file offset of the target
      // Past the end, the system still decides whether the place exists,
      // as it does for the stream.
      moved = !__builtin_add_overflow(static_cast<std::int64_t>(in.base), target, &offset) &&
              offset >= 0 && (offset <= in.size || lseek(in.fd, offset, SEEK_SET) >= 0);
      if (moved) {
        in.base = offset;
        in.pos = in.len = 0;
        return;
      }
    } else {  // relative to the stream's position
      moved = !__builtin_sub_overflow(target, static_cast<std::int64_t>(in.len), &offset) &&
              SeekBy(in.stream, offset);
    }
    if (moved) {
      in.used_before += in.pos;
      in.pos = in.len = 0;
      in.next_read = kFirstRead;
      return;
    }
  }
  Abort(e, MORVIK_ERR_SEEK, "Could not position on original file (seek back %lld).",
        static_cast<long long>(n));
}

// Most moves are short and land inside the buffer.
MORVIK_HOT void Seek(Engine& e, Input& in, std::int64_t n, bool back) {
  constexpr auto kNear = static_cast<std::int64_t>(kBufferSize);
  if (e.seekable > 0 && n >= -kNear && n <= kNear) {
    const std::int64_t target = static_cast<std::int64_t>(in.pos) + (back ? -n : n);
    if (target >= 0 && target <= static_cast<std::int64_t>(in.len)) {
      in.pos = static_cast<std::size_t>(target);
      return;
    }
  }
  SeekSlow(e, n, back);
}

// Copies up to n bytes from the original's position to the output inside
// the kernel, as cat does, when both are regular files; returns the bytes
// copied. The streams are flushed and positioned around it, so that they
// go on where the copy ended.
std::int64_t CopyInKernel(Engine& e, std::int64_t n) {
  Input& in = e.original;
  const int from = Descriptor(in.stream);
  const int to = Descriptor(e.out.stream);
  if (e.in_kernel < 0) {
    struct stat a {};
    struct stat b {};
    // Bytes that the kernel copies never pass through the hash.
    e.in_kernel = e.out.hash == nullptr && from >= 0 && to >= 0 && fstat(from, &a) == 0 &&
                  fstat(to, &b) == 0 && S_ISREG(a.st_mode) && S_ISREG(b.st_mode);
  }
  if (e.in_kernel == 0) return 0;
  Flush(e);
  if (!FlushStream(e.out.stream)) WriteFailed(e);
  // Also where the two offsets differ within a page, the kernel copies
  // faster than the process can, mapped or not (1 GiB of 1 MiB copies on
  // ext4: 0.44 s, against 0.66 s written from the mapping and 0.56 s from
  // cached blocks).
  off_t at = in.fd >= 0 ? in.base : Tell(in.stream);
  if (at < 0) return 0;
  std::int64_t copied = 0;
  while (at >= 0 && copied < n) {
    const ssize_t k =
        copy_file_range(from, &at, to, nullptr,
                        static_cast<std::size_t>(std::min<std::int64_t>(n - copied, 1 << 30)), 0);
    if (k <= 0) {
      // Not supported here, or the original ended: the copy goes on the
      // ordinary way, which also reports what went wrong.
      if (k < 0) e.in_kernel = 0;
      break;
    }
    copied += k;
    e.out.handed += static_cast<std::uint64_t>(k);
    Publish(e);
  }
  if (copied > 0) {
    if (in.fd >= 0)
      in.base = at;
    else if (!SeekBy(in.stream, copied))
      WriteFailed(e);
    if (!Resync(e.out.stream)) WriteFailed(e);
    e.totals.copied += copied;
  }
  return copied;
}

void CopySlow(Engine& e, std::int64_t n) {
  Input& in = e.original;
  std::int64_t left = n;
  const auto held = static_cast<std::int64_t>(in.len - in.pos);
  if (left >= held + kInKernel) {
    Put(e, in.buf + in.pos, in.len - in.pos);
    in.base += static_cast<off_t>(in.len);
    in.used_before += in.len;
    in.pos = in.len = 0;
    e.totals.copied += held;
    left -= held + CopyInKernel(e, left - held);
  }
  while (left > 0) {
    if (in.pos == in.len && !Fill(e, in, "original"))
      Abort(e, MORVIK_ERR_SHORT_ORIGINAL,
            "Original file ended during a copy of %lld bytes (wrong original file?).",
            static_cast<long long>(n));
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(in.len - in.pos)));
    Put(e, in.buf + in.pos, k);
    in.pos += k;
    left -= static_cast<std::int64_t>(k);
    e.totals.copied += static_cast<long long>(k);
  }
}

MORVIK_HOT void Copy(Engine& e, Input& in, std::int64_t n) {
  if (n > 0 && n <= static_cast<std::int64_t>(in.len - in.pos)) {
    const auto k = static_cast<std::size_t>(n);
    Put(e, in.buf + in.pos, k);
    in.pos += k;
    e.totals.copied += n;
    return;
  }
  CopySlow(e, n);
}

// Reads and drops up to n bytes of the original, as modify mode replaces
// them; at its end the position stays where it is.
MORVIK_HOT void Discard(Engine& e, Input& in, std::size_t n) {
  if (n <= in.len - in.pos) {
    in.pos += n;
    return;
  }
  while (n > 0 && (in.pos < in.len || Fill(e, in, "original"))) {
    const std::size_t k = std::min(n, in.len - in.pos);
    in.pos += k;
    n -= k;
  }
}

// One data byte, handled as the mode says.
template <Trace kTrace>
void DataByte(Engine& e, Mode mode, int byte) {
  if (mode == Mode::kIns) {
    if constexpr (kTrace == Trace::kBytes) TraceInserted(e, byte);
    PutByte(e, byte);
    ++e.totals.inserted;
  } else if (mode == Mode::kMod) {
    PutByte(e, byte);
    const int replaced = Get(e, e.original, "original");
    if constexpr (kTrace == Trace::kBytes) TraceModified(e, replaced, byte);
    ++e.totals.modified;
  }
}

// A run of data bytes with no escape byte among them.
template <Trace kTrace>
MORVIK_HOT void DataRun(Engine& e, Input& original, Mode mode, const unsigned char* p,
                        std::size_t n) {
  if constexpr (kTrace == Trace::kBytes) {
    for (std::size_t i = 0; i < n; ++i) DataByte<kTrace>(e, mode, p[i]);
  } else if (mode == Mode::kIns) {
    Put(e, p, n);
    e.totals.inserted += static_cast<long long>(n);
  } else if (mode == Mode::kMod) {
    Put(e, p, n);
    Discard(e, original, n);
    e.totals.modified += static_cast<long long>(n);
  }
}

template <Trace kTrace>
MORVIK_HOT void Escape(Engine& e, Input& original, Input& patch, int code, Mode& mode) {
  constexpr bool kOperations = kTrace != Trace::kNone;
  constexpr bool kBytes = kTrace == Trace::kBytes;
  switch (code) {
    case static_cast<int>(Mode::kBkt): {
      mode = Mode::kBkt;
      const std::int64_t n = Number(e, patch);
      if constexpr (kOperations) TraceOperation(e, "BKT", n);
      Seek(e, original, n, true);
      e.totals.back += static_cast<unsigned long long>(n);
      break;
    }
    case static_cast<int>(Mode::kEql): {
      mode = Mode::kEql;
      const std::int64_t n = Number(e, patch);
      if constexpr (kOperations) TraceOperation(e, "EQL", n);
      Copy(e, original, n);
      break;
    }
    case static_cast<int>(Mode::kDel): {
      mode = Mode::kDel;
      const std::int64_t n = Number(e, patch);
      if constexpr (kOperations) TraceOperation(e, "DEL", n);
      Seek(e, original, n, false);
      e.totals.skipped += static_cast<unsigned long long>(n);
      break;
    }
    case static_cast<int>(Mode::kIns):
      mode = Mode::kIns;
      if constexpr (kTrace == Trace::kOperations) TraceText(e, "INS ...    \n");
      break;
    case static_cast<int>(Mode::kMod):
      mode = Mode::kMod;
      if constexpr (kTrace == Trace::kOperations) TraceText(e, "MOD ...    \n");
      break;
    case kEsc:
      if constexpr (kBytes) TraceText(e, "ESC ESC\n");
      DataByte<kTrace>(e, mode, kEsc);
      break;
    default:
      // 0xA7 then a byte that is no code: both are data. A patch that ends
      // right after the escape leaves the 0xA7 alone.
      if constexpr (kBytes) TraceText(e, "ESC XXX\n");
      DataByte<kTrace>(e, mode, kEsc);
      if (code >= 0) DataByte<kTrace>(e, mode, code);
      break;
  }
}

// The loop is built once per trace level and once for two streams and once
// for one stream in both roles.
template <Trace kTrace, bool kShared>
void Apply(Engine& e, Input& o, Input& p) {
  Mode mode = Mode::kEsc;
  for (;;) {
    if (p.pos == p.len && !Fill(e, p, "patch")) break;
    if (p.buf[p.pos] != kEsc) {
      // On a shared stream, modify mode alternates patch and original bytes,
      // and a byte's trace line shows the stream where that byte left it:
      // those go byte by byte. Every other run of data bytes, up to the next
      // escape, goes as a block.
      const unsigned char* run = p.buf + p.pos;
      if (kShared && (mode == Mode::kMod || kTrace == Trace::kBytes)) {
        ++p.pos;
        DataByte<kTrace>(e, mode, *run);
        continue;
      }
      const std::size_t n = RunLength(run, p.len - p.pos);
      p.pos += n;
      DataRun<kTrace>(e, o, mode, run, n);
      if (p.pos == p.len) continue;
    }
    int code;
    if (p.len - p.pos >= 3) {  // the code and a first number byte
      code = p.buf[p.pos + 1];
      p.pos += 2;
    } else {
      ++p.pos;
      code = Get(e, p, "patch");
    }
    Escape<kTrace>(e, o, p, code, mode);
  }
}

template <bool kShared>
void ApplyTraced(Engine& e) {
  const int level = e.trace == nullptr ? 0 : e.ctx.trace_level;
  if (level >= 3)
    Apply<Trace::kBytes, kShared>(e, e.original, e.patch);
  else if (level == 2)
    Apply<Trace::kOperations, kShared>(e, e.original, e.patch);
  else
    Apply<Trace::kNone, kShared>(e, e.original, e.patch);
}

// An input stands where the rebuild left it, not where the buffer read up
// to (a pipe cannot go back: its read-ahead is lost).
void PutBack(const Input& in) {
  if (in.fd >= 0)
    SeekTo(in.stream, in.base + static_cast<off_t>(in.pos));
  else if (in.len > in.pos)
    SeekBy(in.stream, -static_cast<off_t>(in.len - in.pos));
}

}  // namespace

morvik_status Rebuild(morvik_ctx& ctx, Stream original, Stream patch, Stream output) {
  ctx.message[0] = '\0';
  ctx.totals = {};
  ctx.patch_read.store(0, std::memory_order_relaxed);
  ctx.written.store(0, std::memory_order_relaxed);
  if (const morvik_status checked = CheckOriginal(ctx, original); checked != MORVIK_OK)
    return checked;
  const bool shared = original.file == patch.file && original.fd == patch.fd;
  Input in{original, ctx.buffers};
  Input separate{patch, ctx.buffers + kSlot};
  std::unique_ptr<Decompressor> decompressor;
  if (!shared && !ctx.raw_patch) {
    if (const morvik_status opened =
            OpenPatch(ctx, patch, separate.buf, separate.len, decompressor);
        opened != MORVIK_OK)
      return opened;
    separate.decompressor = decompressor.get();
  }
  Sha256 hash;
  Engine e{ctx,
           in,
           shared ? in : separate,
           Output{output, ctx.buffers + 2 * kSlot, 0, 0, ctx.check_output ? &hash : nullptr},
           ctx.trace,
           -1,
           -1,
           Totals{}};
  morvik_status status = MORVIK_OK;
  try {
    TakeUpFiles(e);
    if (shared)
      ApplyTraced<true>(e);
    else
      ApplyTraced<false>(e);
    Flush(e);
  } catch (const Failure& failure) {
    status = failure.status;
  }
  PutBack(in);
  if (!shared && decompressor == nullptr) PutBack(separate);
  DropMappings(e);
  const Totals& t = e.totals;
  ctx.totals = {t.copied + t.inserted + t.modified,
                t.copied,
                t.inserted,
                t.modified,
                static_cast<std::int64_t>(t.skipped),
                static_cast<std::int64_t>(t.back)};
  if (status == MORVIK_OK && ctx.check_output) {
    const Digest rebuilt = hash.Final();
    if (rebuilt != ctx.expected_output)
      return Report(ctx, MORVIK_ERR_DIGEST,
                    "Rebuilt file does not match the expected SHA-256 (it is %s).",
                    Hex(rebuilt).data());
  }
  return status;
}

morvik_status CheckOriginal(morvik_ctx& ctx, Stream original) {
  ctx.message[0] = '\0';
  if (!ctx.check_original) return MORVIK_OK;
  const off_t start = Tell(original);
  if (start < 0)
    return Report(ctx, MORVIK_ERR_USAGE,
                  "Original file cannot be read twice to check its SHA-256 (it is a pipe).");
  Sha256 hash;
  ssize_t n;
  while ((n = ReadSome(original, ctx.buffers, kBufferSize)) > 0)
    hash.Update(ctx.buffers, static_cast<std::size_t>(n));
  if (n < 0 || !SeekTo(original, start))
    return Report(ctx, MORVIK_ERR_IO, "Could not read original file: %s.", std::strerror(errno));
  const Digest actual = hash.Final();
  if (actual != ctx.expected_original)
    return Report(ctx, MORVIK_ERR_DIGEST,
                  "Original file does not match the expected SHA-256 (it is %s).",
                  Hex(actual).data());
  return MORVIK_OK;
}
