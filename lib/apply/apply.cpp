// An apply from its beginning to its end: the original and the output taken
// up, the patch taken piece by piece, and what the end checks.
#include "apply/apply.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apply/checkpoint.h"
#include "apply/decode.h"
#include "apply/operations.h"
#include "format/patch_check.h"
#include "os/stream.h"
#include "os/watch.h"
#include "patch/patch_source.h"
#include "patch/pushed.h"
#include "read/check_original.h"
#include "write/put.h"

namespace libmorvik {

namespace {

[[noreturn]] void Usage(morvik_ctx& ctx, const char* message) {
  Fail(ctx, MORVIK_ERR_USAGE, "%s", message);
}

void Published(void* engine) { Publish(*static_cast<Engine*>(engine)); }

// The original the caller chose, mapped when the caller allows it and the
// system can, read in blocks when it is a regular file, or as a stream.
void TakeUpOriginal(Engine& e) {
  morvik_ctx& ctx = e.ctx;
  e.read_env = {{ctx.os, &ctx.cancel, ctx.message, sizeof ctx.message, &ctx.error},
                ctx.buffers,
                Published,
                &e};
  const ReadEnv& env = e.read_env;
  const os::Calls& calls = *ctx.os;
  const OriginalChoice& c = ctx.original;
  e.original_fd = -1;
  e.original_watched = {};
  e.original_size = kUnknownSize;
  switch (c.kind) {
    case Kind::kNone:
      Usage(ctx, "No original chosen.");
    case Kind::kMemory:
      if (c.data == nullptr && c.size != 0) Usage(ctx, "No memory given for the original.");
      e.original_size = c.size;
      e.windows.StartMemory(env, c.data, c.size, ctx.buffers);
      e.original = &e.windows;
      return;
    case Kind::kCallback:
      if (c.read == nullptr) Usage(ctx, "No read callback given for the original.");
      e.blocks.StartCallback(env, c.read, c.opaque, ctx.blocks, ctx.block_count);
      e.original = &e.blocks;
      return;
    case Kind::kStream:
      break;
  }
  if (!Given(c.stream)) Usage(ctx, "No stream given for the original.");
  const int fd = os::Descriptor(c.stream);
  e.original_fd = fd;
  e.original_watched = Watch(calls, fd);
  const off_t at = os::Tell(calls, c.stream);
  // One stream in both roles is read as a stream.
  if (!e.shared && at >= 0 && e.original_watched.watched) {
    const off_t size = e.original_watched.at_start.st_size;
    e.original_size = static_cast<std::uint64_t>(std::max<off_t>(size - at, 0));
    Mapping& map = ctx.maps[0];
    if (ctx.map_inputs) map = MapFile(calls, fd, size);
    if (map.data != nullptr) {
      const auto begin = reinterpret_cast<std::uintptr_t>(map.data);
      ctx.mapped_begin[0].store(begin, std::memory_order_relaxed);
      ctx.mapped_end[0].store(begin + map.length, std::memory_order_relaxed);
      e.windows.StartMapped(env, c.stream, fd, at, size, map);
      e.original = &e.windows;
    } else {
      e.blocks.StartFile(env, c.stream, fd, at, size, ctx.blocks, ctx.block_count);
      e.original = &e.blocks;
    }
    return;
  }
  e.stream.Start(env, c.stream, ctx.buffers);
  e.original = &e.stream;
}

// Whether n bytes at p stay where they are until the apply ends: in a
// mapped input, or in the caller's original.
bool StaysPut(void* engine, const unsigned char* p, std::size_t n) {
  const morvik_ctx& ctx = static_cast<Engine*>(engine)->ctx;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (int role = 0; role < 2; ++role)
    if (at >= ctx.mapped_begin[role].load(std::memory_order_relaxed) &&
        at + n <= ctx.mapped_end[role].load(std::memory_order_relaxed))
      return true;
  const OriginalChoice& o = ctx.original;
  const auto data = reinterpret_cast<std::uintptr_t>(o.data);
  return o.kind == Kind::kMemory && at >= data && at + n <= data + o.size;
}

int FaultRole(void* engine, const void* address) {
  return morvik_fault_role(&static_cast<Engine*>(engine)->ctx, address);
}

void TakeUpChosenOutput(Engine& e) {
  morvik_ctx& ctx = e.ctx;
  const OutputChoice& c = ctx.output;
  Writer& out = e.out;
  switch (c.kind) {
    case Kind::kNone:
      Usage(ctx, "No output chosen.");
    case Kind::kStream:
      if (!Given(c.stream)) Usage(ctx, "No stream given for the output.");
      out.sink = Sink::kStream;
      out.stream = c.stream;
      break;
    case Kind::kMemory:
      if (c.data == nullptr && c.capacity != 0) Usage(ctx, "No memory given for the output.");
      out.sink = Sink::kBuffer;
      out.user = c.data;
      out.capacity = c.capacity;
      break;
    case Kind::kCallback:
      if (c.write == nullptr) Usage(ctx, "No write callback given for the output.");
      out.sink = Sink::kCallback;
      out.write = c.write;
      out.opaque = c.opaque;
      break;
  }
}

// The output the caller chose, or with `step` the caller's buffer of each
// step.
void TakeUpOutput(Engine& e, bool step) {
  morvik_ctx& ctx = e.ctx;
  const OutputChoice& c = ctx.output;
  Writer& out = e.out;
  out = Writer{};
  e.write_env = {{ctx.os, &ctx.cancel, ctx.message, sizeof ctx.message, &ctx.error},
                 ctx.ring,
                 FaultRole,
                 StaysPut,
                 Published,
                 &e};
  out.env = &e.write_env;
  out.ring = &e.ring;
  out.totals = &e.totals;
  out.buf = ctx.buffers + 2 * kSlot;
  if (ctx.output_limit != 0) out.limit = ctx.output_limit;
  // No thread while tracing: the trace's lines and the output's bytes keep
  // their order.
  if (ctx.writer_thread && ctx.ring != nullptr && c.kind == Kind::kStream &&
      e.level == Trace::kNone && !step)
    out.thread_from = ctx.writer_from;
  if (step) {
    out.sink = Sink::kStep;
  } else {
    TakeUpChosenOutput(e);
  }
  if (ctx.check_output) {
    e.hash = Sha256{};
    out.hash.sha = &e.hash;
  }
}

// The failure of a rebuild whose input changed under it, which may be what
// made it fail some other way; `status` otherwise.
morvik_status CheckUnchanged(Engine& e, morvik_status status) {
  if (status != MORVIK_OK && status != MORVIK_ERR_SEEK && status != MORVIK_ERR_SHORT_ORIGINAL &&
      status != MORVIK_ERR_TRUNCATED_PATCH)
    return status;
  const int role = HasChanged(*e.ctx.os, e.original_watched, e.original_fd) ? MORVIK_ROLE_ORIGINAL
                   : HasChanged(*e.ctx.os, e.patch_watched, e.patch_fd)     ? MORVIK_ROLE_PATCH
                                                                            : MORVIK_ROLE_NONE;
  if (role == MORVIK_ROLE_NONE) return status;
  return Report(e.ctx, Cause{role, 0}, MORVIK_ERR_IO,
                "Could not read %s file: it changed during the rebuild.", RoleName(role));
}

// Ends the apply with `status`: what was rebuilt goes to the output, the
// original's stream stands where the patch left it, and the digest of the
// output is checked on a success.
morvik_status CloseApply(Engine& e, morvik_status status) {
  morvik_ctx& ctx = e.ctx;
  if (status != MORVIK_OK) {
    status = FlushAfterFailure(e.out, status, e.decompressor != nullptr);
  } else {
    try {
      Drain(e.out);
    } catch (const Failure& failure) {
      status = failure.status;
    }
  }
  StopWriter(e.out);
  // What a stdio stream still holds of the output is written before the
  // call returns, so that a failure to write it fails the apply.
  if (e.out.sink == Sink::kStream && !e.out.failed && !os::FlushStream(e.out.stream) &&
      status == MORVIK_OK) {
    e.out.failed = true;
    status = Report(ctx, SystemError(MORVIK_ROLE_OUTPUT), MORVIK_ERR_IO,
                    "Could not write output file: %s.", std::strerror(errno));
  }
  FreeAhead(e.out);
  Publish(e);
  e.decompressor.reset();
  status = CheckUnchanged(e, status);
  if (e.original != nullptr) e.original->PutBack();
  DropMappings(ctx);
  const Totals t = Counted(e.out, e.totals);
  ctx.totals = {};
  ctx.totals.written = static_cast<std::int64_t>(e.out.handed);
  ctx.totals.copied = t.copied;
  ctx.totals.inserted = t.inserted;
  ctx.totals.modified = t.modified;
  ctx.totals.skipped = static_cast<std::int64_t>(t.skipped);
  ctx.totals.stepped_back = static_cast<std::int64_t>(t.back);
  if (status == MORVIK_OK) status = CheckRebuilt(e);
  if (status == MORVIK_OK && ctx.check_output) {
    const Digest rebuilt = e.hash.Final();
    if (rebuilt != ctx.expected_output)
      return Report(ctx, MORVIK_ERR_DIGEST,
                    "Rebuilt file does not match the expected SHA-256 (it is %s).",
                    Hex(rebuilt).data());
  }
  return status;
}

// Closes the apply; a failure says where in the patch it stopped: at the
// operation that failed, else where decoding stood.
morvik_status Close(Engine& e, morvik_status status) {
  status = CloseApply(e, status);
  if (status != MORVIK_OK)
    e.ctx.error.patch_offset = e.failed_op != kNoOffset ? e.failed_op
                               : e.shared               ? e.stream.Consumed()
                                                        : e.patch_at - e.carry_len;
  return status;
}

}  // namespace

morvik_status Begin(morvik_ctx& ctx, bool shared, bool step) {
  Engine& e = *ctx.engine;
  // What an apply left open, or left by a jump out of a signal handler,
  // still holds: the bytes handed to the writer's thread of one left open
  // go to its sink.
  if (e.open)
    StopWriter(e.out);
  else
    AbandonWriter(e.out);
  ctx.message[0] = '\0';
  ctx.error = {};
  ctx.totals = {};
  ctx.patch_read.store(0, std::memory_order_relaxed);
  ctx.written.store(0, std::memory_order_relaxed);
  ctx.cancel.store(false, std::memory_order_relaxed);
  DropMappings(ctx);
  e.open = false;
  e.original = nullptr;
  e.shared = shared;
  e.mode = Mode::kDrop;
  e.in_kernel = -1;
  e.totals = {};
  e.patch_at = 0;
  e.failed_op = kNoOffset;
  e.decoding = nullptr;
  e.patch_limit = ctx.patch_limit;
  e.stepping = step;
  e.stalled = false;
  e.copy_left = 0;
  e.byte_left = -1;
  e.carry_len = 0;
  e.resume.left = 0;
  e.patch_hash.Reset();
  e.check.state = ctx.patch_check ? CheckState::kScanning : CheckState::kOff;
  e.check.len = 0;
  ctx.checked.store(false, std::memory_order_relaxed);
  e.patch_fd = -1;
  e.patch_watched = {};
  BeginPushed(e);
  e.trace = ctx.trace;
  e.level = ctx.trace == nullptr || ctx.trace_level < 2 ? Trace::kNone
            : ctx.trace_level == 2                      ? Trace::kOperations
                                                        : Trace::kBytes;
  try {
    TakeUpOriginal(e);
    TakeUpOutput(e, step);
  } catch (const Failure& failure) {
    DropMappings(ctx);
    return failure.status;
  }
  if (const morvik_status checked = CheckOriginal(ctx, ctx.original); checked != MORVIK_OK) {
    DropMappings(ctx);
    return checked;
  }
  e.open = true;
  e.failed = MORVIK_OK;
  return MORVIK_OK;
}

namespace {

// Decodes `w`, whose first byte is byte `at` of the patch, up to `end`. The
// progress counts from the window while it is decoded, and from where it
// stopped once the decoder leaves it: a failure ends the patch there, also
// one in the middle of a whole patch in memory.
void DecodeAt(Engine& e, Window& w, std::uint64_t at, std::size_t end, bool last) {
  e.decoding = &w;
  e.decoding_at = at;
  try {
    Decode(e, w, end, last);
  } catch (const Failure&) {
    e.decoding = nullptr;
    e.patch_at = at + w.pos;
    e.carry_len = 0;
    throw;
  }
  e.decoding = nullptr;
}

// Decodes the first `len` bytes of the carry up to `end` and keeps what is
// left of it.
void DecodeCarry(Engine& e, std::size_t len, std::size_t end, bool last, bool hashed) {
  Window w{e.carry, 0, len};
  DecodeAt(e, w, e.patch_at - e.carry_len, end, last);
  if (hashed) e.patch_hash.Update(e.carry, w.pos);
  e.carry_len -= w.pos;
  std::memmove(e.carry, e.carry + w.pos, e.carry_len);
}

}  // namespace

std::size_t TakePiece(Engine& e, const unsigned char* piece, std::size_t n) {
  // A patch longer than the limit is decoded up to it.
  const bool over = e.patch_limit != 0 && n > e.patch_limit - e.patch_at;
  if (over) n = static_cast<std::size_t>(e.patch_limit - e.patch_at);
  const std::size_t wanted = n;
  // No step stalls while the check line may still come, whose bytes and
  // those before the first operation make no output: the scan never sees
  // bytes that a step did not take. An empty piece may come with no memory.
  if (e.check.state == CheckState::kScanning && n != 0) ScanHeader(e, piece, n);
  if (e.resume.left != 0) CheckResumedPatch(e, piece, n);
  // Only a pushed apply is checkpointed, with a digest of the bytes decoded.
  const bool hashed = e.open;
  while (n > 0 && !e.stalled) {
    if (e.carry_len == 0 && n > kMargin) {
      Window w{piece, 0, n};
      DecodeAt(e, w, e.patch_at, n - kMargin, false);
      if (hashed) e.patch_hash.Update(piece, w.pos);
      piece += w.pos;
      n -= w.pos;
      e.patch_at += w.pos;
      continue;
    }
    // The end of a piece, and the start of the next: through the carry,
    // until what is left of it came from this piece alone.
    const std::size_t taken = std::min(n, kCarry - e.carry_len);
    std::memcpy(e.carry + e.carry_len, piece, taken);
    e.carry_len += taken;
    piece += taken;
    n -= taken;
    e.patch_at += taken;
    if (e.carry_len <= kMargin) continue;
    Window w{e.carry, 0, e.carry_len};
    DecodeAt(e, w, e.patch_at - e.carry_len, e.carry_len - kMargin, false);
    if (hashed) e.patch_hash.Update(e.carry, w.pos);
    const std::size_t left = e.carry_len - w.pos;
    if (left <= taken) {
      piece -= left;
      n += left;
      e.patch_at -= left;
      e.carry_len = 0;
    } else {
      std::memmove(e.carry, e.carry + w.pos, left);
      e.carry_len = left;
    }
  }
  // The bytes of the piece a step did not take come again in the next.
  if (e.stalled) return wanted - n;
  if (!over && e.carry_len != 0) {
    // The piece's whole operations and data are carried out now, so that a
    // failure comes from the call that holds it: only an operation that the
    // piece's end cuts waits for the next piece.
    DecodeCarry(e, e.carry_len, CompletePart(e.carry, e.carry_len), false, hashed);
  }
  if (over) {
    // What the limit cuts off ends the patch: the operations and data
    // before it are carried out, one it cuts is not.
    const std::size_t whole = CompletePart(e.carry, e.carry_len);
    DecodeCarry(e, whole, whole, true, hashed);
    if (e.stalled) return wanted;
    e.carry_len = 0;
    Fail(e.ctx, MORVIK_ERR_PATCH_LIMIT, "Patch file is longer than the limit of %llu bytes.",
         static_cast<unsigned long long>(e.patch_limit));
  }
  return wanted;
}

// The patch has ended: what waits in the carry is its last bytes.
void EndPatch(Engine& e) {
  if (e.resume.left != 0) CheckResumedEnd(e);
  EndScan(e);
  // What the end decodes is at most a lone escape's data byte, after which
  // no checkpoint comes: the digest of the patch is done with.
  if (!e.shared) DecodeCarry(e, e.carry_len, e.carry_len, true, false);
  Flush(e.out);
}

// A call of the pushed apply on one begun by morvik_step, which writes to
// no sink between steps.
morvik_status NotStepped(morvik_ctx& ctx) {
  return Report(ctx, MORVIK_ERR_USAGE, "The apply begun by morvik_step goes on with morvik_step.");
}

morvik_status Feed(morvik_ctx& ctx, const unsigned char* piece, std::size_t n) {
  Engine& e = *ctx.engine;
  if (!e.open) return Report(ctx, MORVIK_ERR_USAGE, "No apply begun on this context.");
  if (e.failed != MORVIK_OK) return e.failed;
  if (e.stepping) return NotStepped(ctx);
  try {
    if (ctx.cancel.load(std::memory_order_relaxed))
      Fail(ctx, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
    FeedPushed(e, piece, n);
    Publish(e);
  } catch (const Failure& failure) {
    e.failed = Close(e, failure.status);
  }
  return e.failed;
}

morvik_status End(morvik_ctx& ctx) {
  Engine& e = *ctx.engine;
  if (!e.open) return Report(ctx, MORVIK_ERR_USAGE, "No apply begun on this context.");
  if (e.stepping && e.failed == MORVIK_OK) return NotStepped(ctx);
  e.open = false;
  if (e.failed != MORVIK_OK) return e.failed;
  morvik_status status = MORVIK_OK;
  try {
    if (ctx.cancel.load(std::memory_order_relaxed))
      Fail(ctx, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
    EndPushed(e);
    EndPatch(e);
  } catch (const Failure& failure) {
    status = failure.status;
  }
  return Close(e, status);
}

morvik_status Step(morvik_ctx& ctx, StepBuffers& b, bool end) {
  Engine& e = *ctx.engine;
  if (!e.open) {
    if (const morvik_status begun = Begin(ctx, false, true); begun != MORVIK_OK) return begun;
  } else if (!e.stepping && e.patch_at != 0) {
    return Report(ctx, MORVIK_ERR_USAGE, "The apply fed by morvik_feed goes on with morvik_feed.");
  } else if (!e.stepping) {
    // Begun or resumed and given nothing yet: the steps' buffers take over
    // from the chosen output, which has taken nothing of this apply.
    e.stepping = true;
    e.out.sink = Sink::kStep;
    e.out.thread_from = UINT64_MAX;
  }
  if (e.failed != MORVIK_OK) return e.failed;
  Writer& out = e.out;
  out.step_to = b.out;
  out.step_room = b.room;
  morvik_status status = MORVIK_OK;
  try {
    if (ctx.cancel.load(std::memory_order_relaxed))
      Fail(ctx, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
    e.stalled = false;
    // What the last step left waiting goes first; then, unless it stalls,
    // the piece is taken whole (a patch limit that cuts it fails).
    b.taken = FeedPushed(e, b.in, b.size);
    if (!e.stalled && end) EndPushed(e);
    if (!e.stalled && end) EndPatch(e);
    Flush(out);
    Publish(e);
    if (e.stalled) {
      status = MORVIK_OUTPUT_WAITING;
    } else if (end) {
      status = e.failed = Close(e, MORVIK_OK);
      e.open = status != MORVIK_OK;
    }
  } catch (const Failure& failure) {
    status = e.failed = Close(e, failure.status);
  }
  b.put = b.room - out.step_room;
  out.step_to = nullptr;
  out.step_room = 0;
  return status;
}

morvik_status Checkpoint(morvik_ctx& ctx, unsigned char* out) {
  Engine& e = *ctx.engine;
  if (!e.open || e.failed != MORVIK_OK || e.pushed.waiting != MORVIK_OK)
    return Report(ctx, MORVIK_ERR_USAGE, "No apply running on this context to checkpoint.");
  if (e.copy_left != 0 || e.byte_left >= 0)
    return Report(ctx, MORVIK_ERR_USAGE,
                  "No checkpoint while output waits for room in the step's buffer.");
  try {
    Flush(e.out);
    Drain(e.out);
    if (e.out.sink == Sink::kStream && !os::FlushStream(e.out.stream)) {
      e.out.failed = true;
      Fail(ctx, SystemError(MORVIK_ROLE_OUTPUT), MORVIK_ERR_IO, "Could not write output file: %s.",
           std::strerror(errno));
    }
  } catch (const Failure& failure) {
    e.failed = Close(e, failure.status);
    return e.failed;
  }
  return MakeCheckpoint(e, out);
}

morvik_status Resume(morvik_ctx& ctx, const unsigned char* in, std::uint64_t& patch_from) {
  try {
    CheckCheckpoint(ctx, in);
  } catch (const Failure& failure) {
    ctx.totals = {};
    return failure.status;
  }
  morvik_status status = Begin(ctx, false, false);
  if (status != MORVIK_OK) return status;
  Engine& e = *ctx.engine;
  try {
    RestoreCheckpoint(e, in, patch_from);
  } catch (const Failure& failure) {
    e.open = false;
    DropMappings(ctx);
    status = failure.status;
  }
  return status;
}

morvik_status Run(morvik_ctx& ctx) {
  const PatchChoice& p = ctx.patch;
  const bool shared = p.kind == Kind::kStream && ctx.original.kind == Kind::kStream &&
                      p.stream == ctx.original.stream;
  morvik_status status = Begin(ctx, shared, false);
  if (status != MORVIK_OK) return status;
  Engine& e = *ctx.engine;
  e.open = false;
  try {
    if (shared)
      DecodeShared(e);
    else
      ReadPatch(e);
    EndPatch(e);
  } catch (const Failure& failure) {
    status = failure.status;
  }
  return Close(e, status);
}

}  // namespace libmorvik
