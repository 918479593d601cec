// The differ's C calls: the matcher and the patch writer behind a context
// that keeps the settings, the message and the totals.

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/compress.h"
#include "diff/matcher.h"
#include "diff/patch_writer.h"
#include "libmorvik.h"
#include "os/calls.h"
#include "os/stream.h"

struct morvik_diff_ctx {
  enum class Output { kNone, kFile, kFd, kCallback };

  bool check = true;
  int zstd_level = 0;
  std::vector<libmorvik::Extent> extents;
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

// A write of the output that failed, with errno's value then (0: none told).
struct WriteFailed {
  int error;
};
struct Cancelled {};

morvik_status Report(morvik_diff_ctx& ctx, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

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
  errno = 0;
  if (!libmorvik::os::WriteAll(libmorvik::os::System(), stream, p, n))
    throw WriteFailed{errno != 0 ? errno : ENOSPC};
}

// Hands `n` bytes of the patch to the chosen output, and counts them.
void Output(morvik_diff_ctx& ctx, const unsigned char* p, std::size_t n) {
  if (ctx.cancel.load(std::memory_order_relaxed)) throw Cancelled{};
  switch (ctx.output) {
    case morvik_diff_ctx::Output::kFile:
      WriteAll({ctx.file, -1}, p, n);
      break;
    case morvik_diff_ctx::Output::kFd:
      WriteAll({nullptr, ctx.fd}, p, n);
      break;
    default:
      errno = 0;
      if (ctx.write(ctx.write_opaque, p, n) != 0) throw WriteFailed{errno};
      break;
  }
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

morvik_status Diff(morvik_diff_ctx& ctx, libmorvik::Bytes original, libmorvik::Bytes updated) {
  using libmorvik::PatchWriter;
  libmorvik::PatchWriter::Sink sink = [&ctx](const unsigned char* p, std::size_t n) {
    Output(ctx, p, n);
  };
  std::optional<libmorvik::ZstdSink> zstd;
  std::optional<PatchWriter> patch;
  try {
    if (ctx.zstd_level != 0) {
      zstd.emplace(sink, ctx.zstd_level);
      if (zstd->error()[0] != '\0')
        return Report(ctx, MORVIK_ERR_IO, "Could not compress the patch: %s.", zstd->error());
      sink = [&zstd](const unsigned char* p, std::size_t n) { zstd->Write(p, n); };
    }
    patch.emplace(sink);
    if (ctx.check) patch->Check(original.size(), updated.data(), updated.size());
    libmorvik::DiffSettings settings{ctx.extents, [&ctx](std::uint64_t done) {
                                       if (ctx.cancel.load(std::memory_order_relaxed))
                                         throw Cancelled{};
                                       if (ctx.progress != nullptr)
                                         ctx.progress(ctx.progress_opaque, done);
                                     }};
    libmorvik::Diff(original, updated, *patch, settings);
    if (zstd) zstd->End();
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
    return Report(ctx, MORVIK_ERR_IO, "Could not allocate the index of the original file.");
  } catch (const std::runtime_error& e) {
    if (patch) TakeTotals(ctx, *patch);
    return Report(ctx, MORVIK_ERR_IO, "Could not compress the patch: %s.", e.what());
  }
  TakeTotals(ctx, *patch);
  return MORVIK_OK;
}

}  // namespace

morvik_diff_ctx* morvik_diff_create() noexcept { return new (std::nothrow) morvik_diff_ctx; }

void morvik_diff_free(morvik_diff_ctx* ctx) noexcept { delete ctx; }

void morvik_diff_set_check(morvik_diff_ctx* ctx, int on) noexcept { ctx->check = on != 0; }

void morvik_diff_set_zstd(morvik_diff_ctx* ctx, int level) noexcept { ctx->zstd_level = level; }

morvik_status morvik_diff_set_extents(morvik_diff_ctx* ctx, const morvik_extent* extents,
                                      size_t count) noexcept {
  ctx->message.clear();
  if (extents == nullptr && count > 0)
    return Report(*ctx, MORVIK_ERR_USAGE, "No extents given for a count of %zu.", count);
  std::vector<libmorvik::Extent> taken;
  try {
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

morvik_status morvik_diff_memory(morvik_diff_ctx* ctx, const void* original, size_t original_size,
                                 const void* updated, size_t new_size) noexcept {
  const int saved_errno = errno;
  ctx->message.clear();
  ctx->totals = {};
  morvik_status status = MORVIK_OK;
  if (!OutputChosen(*ctx)) {
    status = Report(*ctx, MORVIK_ERR_USAGE, "No output chosen for the patch.");
  } else if ((original == nullptr && original_size > 0) || (updated == nullptr && new_size > 0)) {
    status = Report(*ctx, MORVIK_ERR_USAGE, "No data given for a file of %zu bytes.",
                    original == nullptr && original_size > 0 ? original_size : new_size);
  } else {
    // A cancel made while no diff ran is dropped.
    ctx->cancel.store(false, std::memory_order_relaxed);
    status = Diff(*ctx, {static_cast<const unsigned char*>(original), original_size},
                  {static_cast<const unsigned char*>(updated), new_size});
  }
  errno = saved_errno;
  return status;
}

void morvik_diff_cancel(morvik_diff_ctx* ctx) noexcept {
  ctx->cancel.store(true, std::memory_order_relaxed);
}

const char* morvik_diff_message(const morvik_diff_ctx* ctx) noexcept {
  return ctx->message.c_str();
}

morvik_diff_totals morvik_diff_get_totals(const morvik_diff_ctx* ctx) noexcept {
  return ctx->totals;
}
