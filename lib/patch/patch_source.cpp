// The patch read to its end from what the caller chose: a regular file
// mapped and taken a window at a time, a stream or a callback read into the
// context's buffer, or memory taken whole.
#include "patch/patch_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "apply/apply.h"
#include "apply/operations.h"
#include "os/mapping.h"
#include "os/stream.h"
#include "os/watch.h"
#include "patch/decompress_thread.h"
#include "read/readers.h"

namespace libmorvik {

namespace {

// Bytes of the patch still to read, as far as the caller said it goes.
std::uint64_t Left(const morvik_ctx& ctx, std::uint64_t read) {
  return ctx.patch_length == 0 ? UINT64_MAX : ctx.patch_length - read;
}

void CheckCancel(const morvik_ctx& ctx) {
  if (ctx.cancel.load(std::memory_order_relaxed))
    Fail(const_cast<morvik_ctx&>(ctx), MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
}

// A regular file's pages, a window at a time; each window's pages go back
// once it is decoded. False when the file cannot be mapped.
bool ReadMapped(Engine& e, Stream stream, off_t at) {
  morvik_ctx& ctx = e.ctx;
  const off_t size = e.patch_watched.at_start.st_size;
  Mapping& map = ctx.maps[1];
  map = MapFile(*e.ctx.os, e.patch_fd, size);
  if (map.data == nullptr) return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(map.data);
  ctx.mapped_begin[1].store(begin, std::memory_order_relaxed);
  ctx.mapped_end[1].store(begin + map.length, std::memory_order_relaxed);
  const off_t end =
      at + static_cast<off_t>(std::min<std::uint64_t>(
               Left(ctx, 0), static_cast<std::uint64_t>(std::max<off_t>(size - at, 0))));
  for (off_t from = at; from < end;) {
    CheckCancel(ctx);
    const off_t start = from - from % static_cast<off_t>(kWindow);
    const off_t to = std::min(end, start + static_cast<off_t>(kWindow));
    TakePiece(e, map.data + from, static_cast<std::size_t>(to - from));
    ReleaseWindow(*e.ctx.os, map, start);
    from = to;
  }
  // The stream stands after the patch, as one read to its end would.
  os::SeekTo(*e.ctx.os, stream, end);
  return true;
}

// The failure of operations that a compressed patch decompressed to: the
// rest of the stream is read first, since a corrupt stream gives wrong
// operations before its checksum comes, and is then the failure. (An
// operation cut short is found only once the stream has ended.)
[[noreturn]] void FailedOperations(Engine& e, morvik_status status) {
  morvik_ctx& ctx = e.ctx;
  if (WaitsForStream(status)) {
    // No output is left in the patch's buffer once a piece is taken.
    unsigned char* const buf = ctx.buffers + kSlot;
    while (!ctx.cancel.load(std::memory_order_relaxed)) {
      const ssize_t n = e.decompressor->Read(buf, kBufferSize);
      if (n == 0) break;
      if (n < 0)
        Fail(ctx, Cause{MORVIK_ROLE_PATCH, e.decompressor->error()}, MORVIK_ERR_IO,
             "Could not read patch file: %s.", e.decompressor->reason());
    }
  }
  throw Failure{status};
}

// A compressed patch, read through its decompressor.
void ReadCompressed(Engine& e) {
  morvik_ctx& ctx = e.ctx;
  unsigned char* const buf = ctx.buffers + kSlot;
  for (;;) {
    CheckCancel(ctx);
    const unsigned char* at = nullptr;
    const ssize_t n = e.decompressor->Next(buf, at);
    if (n < 0)
      Fail(ctx, Cause{MORVIK_ROLE_PATCH, e.decompressor->error()}, MORVIK_ERR_IO,
           "Could not read patch file: %s.", e.decompressor->reason());
    if (n == 0) return;
    try {
      TakePiece(e, at, static_cast<std::size_t>(n));
    } catch (const Failure& failure) {
      FailedOperations(e, failure.status);
    }
    Publish(e);
  }
}

// Takes the `kept` bytes already in the patch buffer, then the rest of the
// patch a buffer at a time from `read` (bytes into the buffer, 0 at the
// end), as far as the patch's length goes.
template <class Read>
void ReadPieces(Engine& e, std::size_t kept, Read read) {
  unsigned char* const buf = e.ctx.buffers + kSlot;
  if (kept > 0) {
    TakePiece(e, buf, kept);
    Publish(e);
  }
  for (std::uint64_t done = kept;;) {
    CheckCancel(e.ctx);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, Left(e.ctx, done)));
    if (want == 0) return;
    const std::size_t n = read(buf, want);
    if (n == 0) return;
    done += n;
    TakePiece(e, buf, n);
    Publish(e);
  }
}

// Whether a compressed patch is decompressed on a thread of its own: where
// asked, and for a regular file long enough for it to pay. The stream that
// the library opens over memory or a callback has no file behind it, so a
// callback is still called on the caller's thread.
bool DecompressesAhead(const Engine& e, off_t at) {
  const morvik_ctx& ctx = e.ctx;
  return ctx.decompress_thread && e.patch_watched.watched && at >= 0 &&
         e.patch_watched.at_start.st_size - at >= 0 &&
         static_cast<std::uint64_t>(e.patch_watched.at_start.st_size - at) >= ctx.decompress_from;
}

void ReadStream(Engine& e, Stream stream) {
  morvik_ctx& ctx = e.ctx;
  e.patch_fd = os::Descriptor(stream);
  e.patch_watched = Watch(*e.ctx.os, e.patch_fd);
  unsigned char* const buf = ctx.buffers + kSlot;
  // A patch that starts as a compressed stream does is read through the
  // library for its format; the bytes that told a raw patch from one are
  // read again, or kept where the stream cannot go back.
  std::size_t kept = 0;
  if (ctx.patch_format != MORVIK_PATCH_RAW) {
    const off_t start = os::Tell(*e.ctx.os, stream);
    if (const morvik_status opened = OpenPatch(ctx, stream, buf, kept, e.decompressor);
        opened != MORVIK_OK)
      throw Failure{opened};
    if (e.decompressor != nullptr) {
      if (DecompressesAhead(e, start))
        e.decompressor = DecompressAhead(*e.ctx.os, ctx.allocator, std::move(e.decompressor));
      return ReadCompressed(e);
    }
  }
  const off_t at = os::Tell(*e.ctx.os, stream);
  if (kept == 0 && ctx.map_inputs && e.patch_watched.watched && at >= 0 &&
      ReadMapped(e, stream, at))
    return;
  ReadPieces(e, kept, [&ctx, stream](unsigned char* into, std::size_t want) {
    const ssize_t n = os::ReadSome(*ctx.os, stream, into, want);
    if (n < 0)
      Fail(ctx, SystemError(MORVIK_ROLE_PATCH), MORVIK_ERR_IO, "Could not read patch file: %s.",
           std::strerror(errno));
    return static_cast<std::size_t>(n);
  });
}

// A compressed patch in memory or behind a callback is read through a
// stdio stream over it, as a file's would be.
struct CloseStream {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using OwnedStream = std::unique_ptr<std::FILE, CloseStream>;

// The callback's bytes, after the first ones, which were read already.
struct CallbackSource {
  morvik_next_fn next;
  void* opaque;
  const unsigned char* head;
  std::size_t head_len;
};

ssize_t ReadCallbackSource(void* cookie, char* buf, std::size_t n) {
  auto* s = static_cast<CallbackSource*>(cookie);
  if (s->head_len > 0) {
    const std::size_t k = std::min(n, s->head_len);
    std::memcpy(buf, s->head, k);
    s->head += k;
    s->head_len -= k;
    return static_cast<ssize_t>(k);
  }
  errno = 0;
  const std::int64_t k = s->next(s->opaque, buf, n);
  if (k < 0 && errno == 0) errno = EIO;
  return k < 0 || static_cast<std::uint64_t>(k) > n ? -1 : static_cast<ssize_t>(k);
}

void ReadMemory(Engine& e, const unsigned char* data, std::size_t size) {
  morvik_ctx& ctx = e.ctx;
  if (Decompresses(ctx, data, size)) {
    const OwnedStream stream(fmemopen(const_cast<unsigned char*>(data), size, "rb"));
    if (stream == nullptr)
      Fail(ctx, SystemError(MORVIK_ROLE_PATCH), MORVIK_ERR_IO, "Could not read patch file: %s.",
           std::strerror(errno));
    return ReadStream(e, {stream.get(), -1});
  }
  TakePiece(e, data, static_cast<std::size_t>(std::min<std::uint64_t>(size, Left(ctx, 0))));
}

// Takes up to `want` bytes from the callback into `buf`; 0 at the patch's
// end.
std::size_t Next(morvik_ctx& ctx, morvik_next_fn next, void* opaque, unsigned char* buf,
                 std::size_t want) {
  errno = 0;
  const std::int64_t n = next(opaque, buf, want);
  if (n < 0)
    Fail(ctx, SystemError(MORVIK_ROLE_PATCH), MORVIK_ERR_IO, "Could not read patch file: %s.",
         errno != 0 ? std::strerror(errno) : "the read callback failed");
  if (static_cast<std::uint64_t>(n) > want)
    Fail(ctx, Cause{MORVIK_ROLE_PATCH, 0}, MORVIK_ERR_IO,
         "Could not read patch file: the read callback returned more than asked.");
  return static_cast<std::size_t>(n);
}

void ReadCallback(Engine& e, morvik_next_fn next, void* opaque) {
  morvik_ctx& ctx = e.ctx;
  unsigned char* const buf = ctx.buffers + kSlot;
  // The first bytes tell a compressed patch from a raw one.
  constexpr std::size_t kHead = 10;
  std::size_t got = 0;
  bool ended = false;
  while (!ended && got < kHead && got < Left(ctx, 0)) {
    const std::size_t n =
        Next(ctx, next, opaque, buf + got,
             static_cast<std::size_t>(std::min<std::uint64_t>(kHead - got, Left(ctx, got))));
    got += n;
    ended = n == 0;
  }
  if (Decompresses(ctx, buf, got)) {
    unsigned char head[kHead];
    std::memcpy(head, buf, got);
    CallbackSource source{next, opaque, head, got};
    cookie_io_functions_t io{};
    io.read = ReadCallbackSource;
    const OwnedStream stream(fopencookie(&source, "rb", io));
    if (stream == nullptr)
      Fail(ctx, SystemError(MORVIK_ROLE_PATCH), MORVIK_ERR_IO, "Could not read patch file: %s.",
           std::strerror(errno));
    return ReadStream(e, {stream.get(), -1});
  }
  // A callback that said the patch ended is not asked again.
  ReadPieces(e, got, [&](unsigned char* into, std::size_t want) {
    return ended ? 0 : Next(ctx, next, opaque, into, want);
  });
}

}  // namespace

bool WaitsForStream(morvik_status status) {
  return status == MORVIK_ERR_SEEK || status == MORVIK_ERR_SHORT_ORIGINAL ||
         status == MORVIK_ERR_OUTPUT_FULL || status == MORVIK_ERR_OUTPUT_LIMIT;
}

void ReadPatch(Engine& e) {
  morvik_ctx& ctx = e.ctx;
  const PatchChoice& p = ctx.patch;
  switch (p.kind) {
    case Kind::kNone:
      Fail(ctx, MORVIK_ERR_USAGE, "No patch chosen.");
    case Kind::kStream:
      if (!Given(p.stream)) Fail(ctx, MORVIK_ERR_USAGE, "No stream given for the patch.");
      ReadStream(e, p.stream);
      return;
    case Kind::kMemory:
      if (p.data == nullptr && p.size != 0)
        Fail(ctx, MORVIK_ERR_USAGE, "No memory given for the patch.");
      ReadMemory(e, p.data, p.size);
      return;
    case Kind::kCallback:
      if (p.next == nullptr) Fail(ctx, MORVIK_ERR_USAGE, "No read callback given for the patch.");
      ReadCallback(e, p.next, p.opaque);
      return;
  }
}

}  // namespace libmorvik
