// The calls of libmorvik.h: contexts, settings, results.
#include "context.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

// A message of more than 255 characters is cut there, and still ends in a null byte.
morvik_status Report(morvik_ctx& ctx, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(ctx.message, sizeof ctx.message, format, args);
  va_end(args);
  return status;
}

namespace {

// A null digest turns the check off and leaves the earlier bytes as they were; otherwise as many
// bytes are copied as a Digest holds.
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

}  // namespace

extern "C" {

morvik_ctx* morvik_create(void) {
  auto* ctx = new (std::nothrow) morvik_ctx;
  if (ctx == nullptr) return nullptr;
  // aligned_alloc wants a size that is a multiple of 64, which holds because both slot sizes are
  // rounded up to one: 262144 + 16 bytes become 262208.
  ctx->buffers =
      static_cast<unsigned char*>(std::aligned_alloc(64, 3 * kSlot + kBlocks * kBlockSlot));
  if (ctx->buffers == nullptr) {
    delete ctx;
    return nullptr;
  }
  // The blocks lie behind the three stream buffers, and the offset -1 marks each as empty, as 0
  // would be a real place in the file.
  for (std::size_t i = 0; i < kBlocks; ++i)
    ctx->blocks[i] = {ctx->buffers + 3 * kSlot + i * kBlockSlot, -1, 0, 0};
  return ctx;
}

void morvik_free(morvik_ctx* ctx) {
  if (ctx == nullptr) return;
  std::free(ctx->buffers);
  delete ctx;
}

void morvik_set_trace(morvik_ctx* ctx, int level, FILE* stream) {
  ctx->trace_level = level;
  ctx->trace = stream;
}

void morvik_set_mapping(morvik_ctx* ctx, int on) { ctx->map_inputs = on != 0; }

void morvik_set_raw_patch(morvik_ctx* ctx, int on) { ctx->raw_patch = on != 0; }

// Tells which mapping holds the address: 1 for the original's, 2 for the patch's, 0 for neither. A
// range's end lies outside it, so a range with begin and end both 0 matches nothing.
int morvik_fault_role(const morvik_ctx* ctx, const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (int role = 0; role < 2; ++role)
    if (at >= ctx->mapped_begin[role].load(std::memory_order_relaxed) &&
        at < ctx->mapped_end[role].load(std::memory_order_relaxed))
      return role + 1;
  return 0;
}

void morvik_expect_original_sha256(morvik_ctx* ctx, const unsigned char* digest) {
  Expect(ctx->check_original, ctx->expected_original, digest);
}

void morvik_expect_output_sha256(morvik_ctx* ctx, const unsigned char* digest) {
  Expect(ctx->check_output, ctx->expected_output, digest);
}

morvik_status morvik_apply(morvik_ctx* ctx, FILE* original, FILE* patch, FILE* output) {
  if (original == nullptr || patch == nullptr || output == nullptr)
    return Report(*ctx, MORVIK_ERR_USAGE, "No stream given for the original, patch or output.");
  return Rebuild(*ctx, {original, -1}, {patch, -1}, {output, -1});
}

morvik_status morvik_apply_fd(morvik_ctx* ctx, int original, int patch, int output) {
  if (original < 0 || patch < 0 || output < 0)
    return Report(*ctx, MORVIK_ERR_USAGE, "No descriptor given for the original, patch or output.");
  return Rebuild(*ctx, {nullptr, original}, {nullptr, patch}, {nullptr, output});
}

morvik_status morvik_check_original(morvik_ctx* ctx, FILE* original) {
  return CheckOriginal(*ctx, {original, -1});
}

// The text lives in the context: the next Report overwrites it, and morvik_free ends it.
const char* morvik_message(const morvik_ctx* ctx) { return ctx->message; }

morvik_totals morvik_get_totals(const morvik_ctx* ctx) { return ctx->totals; }

// Either pointer may be null. The two counts are loaded one after the other, so during an apply
// they may stem from different moments.
void morvik_get_progress(const morvik_ctx* ctx, uint64_t* patch_read, uint64_t* written) {
  if (patch_read != nullptr) *patch_read = ctx->patch_read.load(std::memory_order_relaxed);
  if (written != nullptr) *written = ctx->written.load(std::memory_order_relaxed);
}

int morvik_parse_sha256(const char* hex, unsigned char* digest) {
  if (std::strlen(hex) != std::size_t{2} * SHA256_DIGEST_SIZE) return 0;
  for (std::size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    // A bad digit stops here with the bytes before it already stored, so after a return of 0 the
    // digest is not to be used.
    if (high < 0 || low < 0) return 0;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return 1;
}

int morvik_exit_status(morvik_status status) {
  return status == MORVIK_ERR_TRUNCATED_PATCH ? MORVIK_ERR_SHORT_ORIGINAL : status;
}

const char* morvik_version(void) { return MORVIK_VERSION; }

}  // extern "C"
