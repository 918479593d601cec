// The differ's C calls: the matcher and the patch writer behind a context
// that keeps the settings, the message and the totals.

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/compress.h"
#include "diff/input.h"
#include "diff/matcher.h"
#include "diff/patch_writer.h"
#include "diff/shortest_copy.h"
#include "libmorvik.h"
#include "os/calls.h"
#include "os/stream.h"
#include "os/thread.h"

// Setters only store what the caller chose, and nothing is opened, read or allocated for the diff
// until a run starts. Start then refuses missing choices and resets the results, Run loads both
// files, and Diff aligns them and sends the patch through an optional compressor to Output.
// Failures in Diff travel as exceptions, which it turns into a status, a message and the totals
// reached so far. Choices stay in the context for the next run, while results are reset. The
// atomics are what other threads or a signal handler may touch during a run.
struct morvik_diff_ctx {
  enum class Output { kNone, kFile, kFd, kCallback };

  enum class Codec { kNone, kZstd, kXz };

  bool check = true;
  Codec codec = Codec::kNone;
  int zstd_level = 0;
  bool mapping = false;
  // 0 asks for as many threads as the machine has cores; Align clamps the number to between 1 and
  // 256.
  unsigned threads = 1;
  // The bound on the matcher's index in bytes, 0 for none. The index doubles its block stride
  // until it fits: an original of 1 MiB takes 786436 bytes at stride 8, so a bound of 400000 gives
  // stride 16 and 393220 bytes. Longer strides miss shorter matches.
  std::uint64_t memory = 0;
  // Offsets count from the first byte taken of the original, not from the start of its file. Empty
  // leaves the choice to Run.
  std::vector<libmorvik::Extent> extents;
  libmorvik::DiffSource original;
  libmorvik::DiffSource updated;
  // The files of the diff that runs, for morvik_diff_fault_role and
  // morvik_diff_get_new_size, which may be called from a signal handler.
  std::atomic<const libmorvik::DiffInput*> inputs[2] = {nullptr, nullptr};
  std::atomic<std::uint64_t> new_size{0};
  morvik_progress_fn progress = nullptr;
  void* progress_opaque = nullptr;
  Output output = Output::kNone;
  std::FILE* file = nullptr;
  int fd = -1;
  morvik_write_fn write = nullptr;
  void* write_opaque = nullptr;
  // Set by morvik_diff_cancel, from any thread or a signal handler.
  std::atomic<bool> cancel{false};
  std::string message;
  morvik_diff_totals totals{};
};

namespace {

// The bytes of the new file that the lengths of the shortest copy are tried
// on before a compressed patch is written: on the Debian pairs, enough to
// choose as a trial of the whole does but on one of 7 (0.14 % larger), at
// a tenth of a second.
constexpr std::uint64_t kCompressedSample = std::uint64_t{1} << 20;

// A write of the output that failed, with errno's value then (0: none told).
struct WriteFailed {
  int error;
};
// Thrown to leave the matcher or the patch writer from within their callbacks. It derives from no
// standard exception, so the handler for std::runtime_error in Diff cannot take it for a
// compression failure.
struct Cancelled {};

morvik_status Report(morvik_diff_ctx& ctx, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Text beyond 511 characters is cut. The status is handed back so that a caller can report and
// return in one statement.
morvik_status Report(morvik_diff_ctx& ctx, morvik_status status, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ctx.message = text;
  return status;
}

// Writes all n bytes to a stream or descriptor as the applier's writer
// does, retrying after a signal; a write that takes nothing is a full disk.
void WriteAll(libmorvik::Stream stream, const unsigned char* p, std::size_t n) {
  // Cleared first, so that a value left by an earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  if (!libmorvik::os::WriteAll(libmorvik::os::System(), stream, p, n))
    throw WriteFailed{errno != 0 ? errno : ENOSPC};
}

// Hands `n` bytes of the patch to the chosen output, and counts them.
void Output(morvik_diff_ctx& ctx, const unsigned char* p, std::size_t n) {
  // The flag guards no other data, so relaxed order is enough. This check covers the writing; the
  // progress callback in Diff covers the matching.
  if (ctx.cancel.load(std::memory_order_relaxed)) throw Cancelled{};
  switch (ctx.output) {
    case morvik_diff_ctx::Output::kFile:
      WriteAll({ctx.file, -1}, p, n);
      break;
    case morvik_diff_ctx::Output::kFd:
      WriteAll({nullptr, ctx.fd}, p, n);
      break;
    // Only kCallback gets here, since Start refuses a run for which OutputChosen is false. A
    // callback that fails without setting errno gives a message with no reason.
    default:
      errno = 0;
      if (ctx.write(ctx.write_opaque, p, n) != 0) throw WriteFailed{errno};
      break;
  }
  // Counted only once the whole piece is out, and after compression, unlike the totals that
  // TakeTotals copies from the patch writer.
  ctx.totals.written += n;
}

bool OutputChosen(const morvik_diff_ctx& ctx) {
  switch (ctx.output) {
    case morvik_diff_ctx::Output::kFile:
      return ctx.file != nullptr;
    case morvik_diff_ctx::Output::kFd:
      return ctx.fd >= 0;
    case morvik_diff_ctx::Output::kCallback:
      return ctx.write != nullptr;
    default:
      return false;
  }
}

void TakeTotals(morvik_diff_ctx& ctx, const libmorvik::PatchWriter& patch) {
  const libmorvik::PatchTotals& t = patch.totals();
  ctx.totals.copied = t.copied;
  ctx.totals.inserted = t.inserted;
  ctx.totals.modified = t.modified;
  ctx.totals.jumps = t.jumps;
}

morvik_status Diff(morvik_diff_ctx& ctx, libmorvik::Bytes original, libmorvik::Bytes updated,
                   const std::vector<libmorvik::Extent>& extents) {
  using libmorvik::PatchWriter;
  libmorvik::PatchWriter::Sink sink = [&ctx](const unsigned char* p, std::size_t n) {
    Output(ctx, p, n);
  };
  // Left empty for a raw patch, and tested as such below.
  libmorvik::MakeCompressor make;
  if (ctx.codec == morvik_diff_ctx::Codec::kZstd)
    make = [level = ctx.zstd_level](PatchWriter::Sink out, std::optional<std::uint64_t> size) {
      return libmorvik::ZstdCompressor(std::move(out), level, size);
    };
  // A raw patch is rarely longer than twice the new file: a dictionary as
  // long holds all of it.
  if (ctx.codec == morvik_diff_ctx::Codec::kXz)
    make = [most = 2 * std::uint64_t{updated.size()} + 4096](PatchWriter::Sink out,
                                                             std::optional<std::uint64_t> size) {
      // Without a size the bound comes from the new file: for 1 MiB it is 2 * 1048576 + 4096 =
      // 2101248 bytes, and for an empty file still 4096.
      return libmorvik::XzCompressor(std::move(out), size.value_or(most));
    };
  // Both are declared outside the try so that the handlers can read the totals of a patch cut
  // short. The patch writer is destroyed first, before the compressor that its sink calls.
  std::unique_ptr<libmorvik::Compressor> compressor;
  std::optional<PatchWriter> patch;
  try {
    if (make) {
      // The compressor must get its copy of the sink while that still leads to Output. The sink is
      // then pointed at the compressor, which would otherwise feed itself.
      compressor = make(sink, std::nullopt);
      if (compressor->error()[0] != '\0')
        return Report(ctx, MORVIK_ERR_IO, "Could not compress the patch: %s.", compressor->error());
      sink = [&compressor](const unsigned char* p, std::size_t n) { compressor->Write(p, n); };
    }
    // Align calls this on the calling thread, about every 16 MiB of the new file, and a cancel is
    // looked for even when no progress function is set. The exception unwinds through the matcher,
    // whose destructor stops and joins its helper threads.
    libmorvik::DiffSettings settings{extents, [&ctx](std::uint64_t done) {
                                       if (ctx.cancel.load(std::memory_order_relaxed))
                                         throw Cancelled{};
                                       if (ctx.progress != nullptr)
                                         ctx.progress(ctx.progress_opaque, done);
                                     }};
    settings.threads = ctx.threads != 0 ? ctx.threads : libmorvik::os::Cores();
    settings.memory = ctx.memory;
    // The alignment is complete before the patch writer exists, so a cancel or a lack of memory
    // here leaves the totals of operations at zero.
    const libmorvik::Alignment steps = libmorvik::Align(original, updated, settings);
    // Shared by the length trials and the real patch, so that both open the same way.
    const libmorvik::StartPatch start = [&](PatchWriter& p) {
      if (ctx.check) p.Check(original.size(), updated.data(), updated.size());
    };
    // Raw patches are cheap to write: each length is tried on the whole.
    const std::size_t shortest =
        libmorvik::ShortestCopy(original, updated, steps, start, make,
                                make ? kCompressedSample : UINT64_MAX, settings.threads);
    patch.emplace(sink);
    start(*patch);
    libmorvik::Write(original, updated, steps, 0, *patch, shortest);
    // The order matters: Finish may still send bytes to the compressor, End then closes the
    // compressed stream, and the flush comes last.
    patch->Finish();
    if (compressor) compressor->End();
    // Stdio may still hold the last bytes. Without the flush, a full disk would show only when the
    // caller closes the stream, after MORVIK_OK.
    if (ctx.output == morvik_diff_ctx::Output::kFile && std::fflush(ctx.file) != 0)
      throw WriteFailed{errno};
  } catch (const WriteFailed& e) {
    if (patch) TakeTotals(ctx, *patch);
    if (e.error == 0) return Report(ctx, MORVIK_ERR_IO, "Could not write patch file.");
    return Report(ctx, MORVIK_ERR_IO, "Could not write patch file: %s.", std::strerror(e.error));
  } catch (const Cancelled&) {
    if (patch) TakeTotals(ctx, *patch);
    return Report(ctx, MORVIK_ERR_CANCELLED, "Diff cancelled.");
  } catch (const std::bad_alloc&) {
    if (patch) TakeTotals(ctx, *patch);
    return Report(ctx, MORVIK_ERR_IO, "Could not allocate memory for the diff.");
  } catch (const std::runtime_error& e) {
    if (patch) TakeTotals(ctx, *patch);
    return Report(ctx, MORVIK_ERR_IO, "Could not compress the patch: %s.", e.what());
  }
  TakeTotals(ctx, *patch);
  return MORVIK_OK;
}

}  // namespace

morvik_diff_ctx* morvik_diff_create() noexcept { return new (std::nothrow) morvik_diff_ctx; }

// Null is accepted, as by delete. Streams, descriptors and memory given to the context stay the
// caller's to close or free.
void morvik_diff_free(morvik_diff_ctx* ctx) noexcept { delete ctx; }

void morvik_diff_set_check(morvik_diff_ctx* ctx, int on) noexcept { ctx->check = on != 0; }

// Level 0 turns compression off altogether, also where xz was chosen before.
void morvik_diff_set_zstd(morvik_diff_ctx* ctx, int level) noexcept {
  ctx->codec = level != 0 ? morvik_diff_ctx::Codec::kZstd : morvik_diff_ctx::Codec::kNone;
  ctx->zstd_level = level;
}

// The last codec call wins: turning xz off drops a zstd choice too.
void morvik_diff_set_xz(morvik_diff_ctx* ctx, int on) noexcept {
  ctx->codec = on != 0 ? morvik_diff_ctx::Codec::kXz : morvik_diff_ctx::Codec::kNone;
}

void morvik_diff_set_threads(morvik_diff_ctx* ctx, unsigned threads) noexcept {
  ctx->threads = threads;
}

void morvik_diff_set_memory(morvik_diff_ctx* ctx, uint64_t bytes) noexcept { ctx->memory = bytes; }

// The new list is built aside and moved in at the end, so a refused call leaves the old one in
// force. A count of 0 clears it. Empty extents pass, and ends beyond the original are clipped by
// the index.
morvik_status morvik_diff_set_extents(morvik_diff_ctx* ctx, const morvik_extent* extents,
                                      size_t count) noexcept {
  ctx->message.clear();
  if (extents == nullptr && count > 0)
    return Report(*ctx, MORVIK_ERR_USAGE, "No extents given for a count of %zu.", count);
  std::vector<libmorvik::Extent> taken;
  try {
    // Reserved in one go, so that the loop below, which is outside the try, allocates nothing.
    taken.reserve(count);
  } catch (const std::bad_alloc&) {
    return Report(*ctx, MORVIK_ERR_IO, "Could not allocate %zu extents.", count);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (extents[i].end < extents[i].begin)
      return Report(*ctx, MORVIK_ERR_USAGE, "Extent %zu ends before it begins.", i);
    taken.push_back({extents[i].begin, extents[i].end});
  }
  ctx->extents = std::move(taken);
  return MORVIK_OK;
}

void morvik_diff_set_progress(morvik_diff_ctx* ctx, morvik_progress_fn progress,
                              void* opaque) noexcept {
  ctx->progress = progress;
  ctx->progress_opaque = opaque;
}

void morvik_diff_output_file(morvik_diff_ctx* ctx, FILE* output) noexcept {
  ctx->output = morvik_diff_ctx::Output::kFile;
  ctx->file = output;
}

void morvik_diff_output_fd(morvik_diff_ctx* ctx, int output) noexcept {
  ctx->output = morvik_diff_ctx::Output::kFd;
  ctx->fd = output;
}

void morvik_diff_output_callback(morvik_diff_ctx* ctx, morvik_write_fn write,
                                 void* opaque) noexcept {
  ctx->output = morvik_diff_ctx::Output::kCallback;
  ctx->write = write;
  ctx->write_opaque = opaque;
}

namespace {

// Takes both files, runs the diff, and fails it where a file changed while
// it was read.
morvik_status Run(morvik_diff_ctx& ctx) {
  const libmorvik::os::Calls& os = libmorvik::os::System();
  libmorvik::DiffInput original(os);
  libmorvik::DiffInput updated(os);
  // Forgotten by morvik_diff_fault_role before they are freed.
  struct Forget {
    explicit Forget(morvik_diff_ctx& forgetting) : ctx(forgetting) {}
    morvik_diff_ctx& ctx;
    ~Forget() {
      // `forget` is declared after both inputs, so this runs before their destructors on every
      // return and on a throw. A handler then finds null instead of an input being freed.
      for (auto& input : ctx.inputs) input.store(nullptr);
    }
    Forget(const Forget&) = delete;
    Forget& operator=(const Forget&) = delete;
  } forget{ctx};
  const struct {
    libmorvik::DiffInput& input;
    const libmorvik::DiffSource& source;
    const char* role;
  } files[] = {{original, ctx.original, "original file"}, {updated, ctx.updated, "new file"}};
  for (int i = 0; i < 2; ++i) {
    // Published before Take, so that a fault during the taking can already be traced; Holds
    // answers false until there is a mapping.
    ctx.inputs[i].store(&files[i].input);
    if (!files[i].input.Take(files[i].source, ctx.mapping, libmorvik::MostFromAStream()))
      return Report(ctx, MORVIK_ERR_IO, "Could not read %s: %s.", files[i].role,
                    files[i].input.reason().c_str());
  }
  // Counted from where the file was taken, so a stream at byte 100 of 1000 gives 900. It reads 0
  // until both files are in.
  ctx.new_size.store(updated.bytes().size());
  // The caller's extents win over those found in a sparse file. With 1 MiB of data and then a hole
  // to the end, those found are [0, 1048576) and the hole's first 64 bytes, [1048576, 1048640).
  const morvik_status status =
      Diff(ctx, original.bytes(), updated.bytes(),
           ctx.extents.empty() && ctx.original.kind != libmorvik::DiffSource::Kind::kMemory
               ? original.extents()
               : ctx.extents);
  if (status != MORVIK_OK) return status;
  // A mapped file is read throughout the diff, so this can be judged only afterwards. The patch is
  // already written by then, and the status alone tells the caller not to use it.
  for (const auto& file : files)
    if (file.input.Changed())
      return Report(ctx, MORVIK_ERR_IO, "Could not read %s: it changed while it was read.",
                    file.role);
  return MORVIK_OK;
}

// The checks run from the output to the original to the new file, and the first that fails gives
// the message. Results are reset before them, so a refused run never shows those of the last one.
morvik_status Start(morvik_diff_ctx& ctx) {
  const int saved_errno = errno;
  ctx.message.clear();
  ctx.totals = {};
  ctx.new_size.store(0);
  morvik_status status = MORVIK_OK;
  if (!OutputChosen(ctx)) {
    status = Report(ctx, MORVIK_ERR_USAGE, "No output chosen for the patch.");
  } else if (!libmorvik::Chosen(ctx.original) || !libmorvik::Chosen(ctx.updated)) {
    const bool first = !libmorvik::Chosen(ctx.original);
    const libmorvik::DiffSource& source = first ? ctx.original : ctx.updated;
    if (source.kind == libmorvik::DiffSource::Kind::kMemory) {
      status = Report(ctx, MORVIK_ERR_USAGE, "No data given for a file of %zu bytes.", source.size);
    } else {
      status = Report(ctx, MORVIK_ERR_USAGE, "No %s file chosen.", first ? "original" : "new");
    }
  } else {
    // A cancel made while no diff ran is dropped.
    ctx.cancel.store(false, std::memory_order_relaxed);
    try {
      status = Run(ctx);
    } catch (const std::bad_alloc&) {
      status = Report(ctx, MORVIK_ERR_IO, "Could not allocate the index of the original file.");
    }
  }
  // The run clears and sets errno for its own messages, so the caller's value is put back.
  errno = saved_errno;
  return status;
}

}  // namespace

// Reading a mapped file that has been cut short raises SIGBUS, which the caller must handle, with
// morvik_diff_fault_role to tell which file it was. Where mapping fails, the file is read instead.
void morvik_diff_set_mapping(morvik_diff_ctx* ctx, int on) noexcept { ctx->mapping = on != 0; }

namespace {

using Kind = libmorvik::DiffSource::Kind;

libmorvik::DiffSource FromFile(std::FILE* file) {
  libmorvik::DiffSource source{Kind::kFile};
  source.file = file;
  return source;
}

libmorvik::DiffSource FromFd(int fd) {
  libmorvik::DiffSource source{Kind::kFd};
  source.fd = fd;
  return source;
}

// The bytes are not copied, so they must stay valid and unchanged until the run ends. Null with a
// size of 0 is an empty file; null with any other size is refused by Start.
libmorvik::DiffSource FromMemory(const void* data, std::size_t size) {
  libmorvik::DiffSource source{Kind::kMemory};
  source.data = static_cast<const unsigned char*>(data);
  source.size = size;
  return source;
}

libmorvik::DiffSource FromCallback(morvik_read_fn read, void* opaque) {
  libmorvik::DiffSource source{Kind::kCallback};
  source.read = read;
  source.opaque = opaque;
  return source;
}

}  // namespace

void morvik_diff_original_file(morvik_diff_ctx* ctx, FILE* original) noexcept {
  ctx->original = FromFile(original);
}

void morvik_diff_original_fd(morvik_diff_ctx* ctx, int original) noexcept {
  ctx->original = FromFd(original);
}

void morvik_diff_original_memory(morvik_diff_ctx* ctx, const void* data, size_t size) noexcept {
  ctx->original = FromMemory(data, size);
}

// The function may return fewer bytes than asked for. 0 ends the file, and a negative value, or
// more than was asked for, fails the run.
void morvik_diff_original_callback(morvik_diff_ctx* ctx, morvik_read_fn read,
                                   void* opaque) noexcept {
  ctx->original = FromCallback(read, opaque);
}

void morvik_diff_new_file(morvik_diff_ctx* ctx, FILE* updated) noexcept {
  ctx->updated = FromFile(updated);
}

void morvik_diff_new_fd(morvik_diff_ctx* ctx, int updated) noexcept {
  ctx->updated = FromFd(updated);
}

void morvik_diff_new_memory(morvik_diff_ctx* ctx, const void* data, size_t size) noexcept {
  ctx->updated = FromMemory(data, size);
}

void morvik_diff_new_callback(morvik_diff_ctx* ctx, morvik_read_fn read, void* opaque) noexcept {
  ctx->updated = FromCallback(read, opaque);
}

// A second run needs its files rewound: a regular file is left at its end, and would be taken as
// empty from there.
morvik_status morvik_diff_run(morvik_diff_ctx* ctx) noexcept { return Start(*ctx); }

// Replaces both chosen sources, and they stay replaced: a later morvik_diff_run would read these
// same pointers.
morvik_status morvik_diff_memory(morvik_diff_ctx* ctx, const void* original, size_t original_size,
                                 const void* updated, size_t new_size) noexcept {
  ctx->original = FromMemory(original, original_size);
  ctx->updated = FromMemory(updated, new_size);
  return Start(*ctx);
}

// 1 stands for the original, 2 for the new file and 0 for neither. A file that was read rather
// than mapped gives 0.
int morvik_diff_fault_role(const morvik_diff_ctx* ctx, const void* address) noexcept {
  for (int i = 0; i < 2; ++i) {
    const libmorvik::DiffInput* input = ctx->inputs[i].load();
    if (input != nullptr && input->Holds(address)) return i + 1;
  }
  return 0;
}

uint64_t morvik_diff_get_new_size(const morvik_diff_ctx* ctx) noexcept {
  return ctx->new_size.load();
}

void morvik_diff_cancel(morvik_diff_ctx* ctx) noexcept {
  ctx->cancel.store(true, std::memory_order_relaxed);
}

// The pointer holds only until the next run, morvik_diff_set_extents or morvik_diff_free. The
// message is empty after a success.
const char* morvik_diff_message(const morvik_diff_ctx* ctx) noexcept {
  return ctx->message.c_str();
}

// After a failed or cancelled run these are the totals of what was done until then.
morvik_diff_totals morvik_diff_get_totals(const morvik_diff_ctx* ctx) noexcept {
  return ctx->totals;
}
