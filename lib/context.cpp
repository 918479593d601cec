// The calls of libmorvik.h: contexts, settings, results.
#include "context.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace libmorvik {

morvik_status Report(morvik_ctx& ctx, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(ctx.message, sizeof ctx.message, format, args);
  va_end(args);
  return status;
}

void DropMappings(morvik_ctx& ctx) {
  for (int role = 0; role < 2; ++role) {
    ctx.mapped_begin[role].store(0, std::memory_order_relaxed);
    ctx.mapped_end[role].store(0, std::memory_order_relaxed);
    Unmap(ctx.maps[role]);
  }
}

namespace {

void Expect(bool& check, Digest& expected, const unsigned char* digest) {
  check = digest != nullptr;
  if (check) std::memcpy(expected.data(), digest, expected.size());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A call that fails has no totals and no progress, whatever it found in the
// context.
morvik_status UsageError(morvik_ctx& ctx, const char* message) {
  ctx.totals = {};
  ctx.patch_read.store(0, std::memory_order_relaxed);
  ctx.written.store(0, std::memory_order_relaxed);
  return Report(ctx, MORVIK_ERR_USAGE, "%s", message);
}

// The system's error number as the caller left it, whatever the call did
// with it on the way.
class KeepErrno {
 public:
  KeepErrno() = default;
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;
  ~KeepErrno() { errno = saved_; }

 private:
  int saved_ = errno;
};

}  // namespace
}  // namespace libmorvik

using libmorvik::kBlocks;
using libmorvik::kBlockSlot;
using libmorvik::KeepErrno;
using libmorvik::kSlot;

extern "C" {

morvik_ctx* morvik_create(void) {
  auto* ctx = new (std::nothrow) morvik_ctx;
  if (ctx == nullptr) return nullptr;
  ctx->buffers =
      static_cast<unsigned char*>(std::aligned_alloc(64, 3 * kSlot + kBlocks * kBlockSlot));
  if (ctx->buffers == nullptr) {
    delete ctx;
    return nullptr;
  }
  for (std::size_t i = 0; i < kBlocks; ++i)
    ctx->blocks[i] = {ctx->buffers + 3 * kSlot + i * kBlockSlot, -1, 0, 0};
  return ctx;
}

void morvik_free(morvik_ctx* ctx) {
  if (ctx == nullptr) return;
  libmorvik::DropMappings(*ctx);
  std::free(ctx->buffers);
  delete ctx;
}

void morvik_set_trace(morvik_ctx* ctx, int level, FILE* stream) {
  ctx->trace_level = level;
  ctx->trace = stream;
}

void morvik_set_mapping(morvik_ctx* ctx, int on) { ctx->map_inputs = on != 0; }

void morvik_reset(morvik_ctx* ctx) {
  libmorvik::DropMappings(*ctx);
  ctx->message[0] = '\0';
  ctx->totals = {};
  ctx->patch_read.store(0, std::memory_order_relaxed);
  ctx->written.store(0, std::memory_order_relaxed);
}

int morvik_fault_role(const morvik_ctx* ctx, const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (int role = 0; role < 2; ++role)
    if (at >= ctx->mapped_begin[role].load(std::memory_order_relaxed) &&
        at < ctx->mapped_end[role].load(std::memory_order_relaxed))
      return role + 1;
  return 0;
}

void morvik_expect_original_sha256(morvik_ctx* ctx, const unsigned char* digest) {
  libmorvik::Expect(ctx->check_original, ctx->expected_original, digest);
}

void morvik_expect_output_sha256(morvik_ctx* ctx, const unsigned char* digest) {
  libmorvik::Expect(ctx->check_output, ctx->expected_output, digest);
}

morvik_status morvik_apply(morvik_ctx* ctx, FILE* original, FILE* patch, FILE* output) {
  if (original == nullptr || patch == nullptr || output == nullptr)
    return libmorvik::UsageError(*ctx, "No stream given for the original, patch or output.");
  const KeepErrno keep;
  return libmorvik::Rebuild(*ctx, {original, -1}, {patch, -1}, {output, -1});
}

morvik_status morvik_apply_fd(morvik_ctx* ctx, int original, int patch, int output) {
  if (original < 0 || patch < 0 || output < 0)
    return libmorvik::UsageError(*ctx, "No descriptor given for the original, patch or output.");
  const KeepErrno keep;
  return libmorvik::Rebuild(*ctx, {nullptr, original}, {nullptr, patch}, {nullptr, output});
}

morvik_status morvik_check_original(morvik_ctx* ctx, FILE* original) {
  if (original == nullptr)
    return libmorvik::Report(*ctx, MORVIK_ERR_USAGE, "No stream given for the original.");
  const KeepErrno keep;
  return libmorvik::CheckOriginal(*ctx, {original, -1});
}

const char* morvik_message(const morvik_ctx* ctx) { return ctx->message; }

morvik_totals morvik_get_totals(const morvik_ctx* ctx) { return ctx->totals; }

void morvik_get_progress(const morvik_ctx* ctx, uint64_t* patch_read, uint64_t* written) {
  if (patch_read != nullptr) *patch_read = ctx->patch_read.load(std::memory_order_relaxed);
  if (written != nullptr) *written = ctx->written.load(std::memory_order_relaxed);
}

int morvik_parse_sha256(const char* hex, unsigned char* digest) {
  if (hex == nullptr || digest == nullptr ||
      std::strlen(hex) != std::size_t{2} * SHA256_DIGEST_SIZE)
    return 0;
  // Read whole before any of it is written, so that a bad digit leaves the
  // caller's digest as it was.
  libmorvik::Digest read{};
  for (std::size_t i = 0; i < read.size(); ++i) {
    const int high = libmorvik::HexValue(hex[2 * i]);
    const int low = libmorvik::HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    read[i] = static_cast<unsigned char>(high * 16 + low);
  }
  std::memcpy(digest, read.data(), read.size());
  return 1;
}

int morvik_exit_status(morvik_status status) {
  return status == MORVIK_ERR_TRUNCATED_PATCH ? MORVIK_ERR_SHORT_ORIGINAL : status;
}

const char* morvik_status_name(morvik_status status) {
  switch (status) {
    case MORVIK_OK:
      return "MORVIK_OK";
    case MORVIK_ERR_USAGE:
      return "MORVIK_ERR_USAGE";
    case MORVIK_ERR_OPEN_ORIGINAL:
      return "MORVIK_ERR_OPEN_ORIGINAL";
    case MORVIK_ERR_OPEN_PATCH:
      return "MORVIK_ERR_OPEN_PATCH";
    case MORVIK_ERR_OPEN_OUTPUT:
      return "MORVIK_ERR_OPEN_OUTPUT";
    case MORVIK_ERR_SEEK:
      return "MORVIK_ERR_SEEK";
    case MORVIK_ERR_SHORT_ORIGINAL:
      return "MORVIK_ERR_SHORT_ORIGINAL";
    case MORVIK_ERR_IO:
      return "MORVIK_ERR_IO";
    case MORVIK_ERR_DIGEST:
      return "MORVIK_ERR_DIGEST";
    case MORVIK_ERR_TRUNCATED_PATCH:
      return "MORVIK_ERR_TRUNCATED_PATCH";
  }
  return "unknown status";
}

const char* morvik_version(void) { return LIBMORVIK_VERSION_STRING; }

unsigned morvik_version_number(void) { return LIBMORVIK_VERSION_NUMBER; }

}  // extern "C"
