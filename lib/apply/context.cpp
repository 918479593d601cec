// The calls of libmorvik.h: contexts, settings, results.
#include "apply/context.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "apply/apply.h"
#include "apply/engine.h"
#include "read/check_original.h"

namespace libmorvik {

// Puts the C interface on top of the C++ core: settings calls record choices in the context, and
// the run, begin, feed, step, end, checkpoint and resume calls check their arguments and hand over
// to the functions of apply.h. A context owns its engine, its block buffers and, once asked for, a
// ring, taken from one allocator and given back by morvik_free. Memory can't be resized while an
// apply is open. Failures leave their text in the context, and progress counts, mapped ranges and
// the cancel flag are atomics, so other threads can reach them during an apply.
void DropMappings(morvik_ctx& ctx) {
  for (int role = 0; role < 2; ++role) {
    // The range becomes 0 to 0 before the unmap. No address is below an end of 0, so
    // morvik_fault_role then matches nothing for this role.
    ctx.mapped_begin[role].store(0, std::memory_order_relaxed);
    ctx.mapped_end[role].store(0, std::memory_order_relaxed);
    Unmap(*ctx.os, ctx.maps[role]);
  }
}

namespace {

// A null digest switches the check off and leaves the old expected bytes in place, unread while
// `check` is false. Otherwise the caller must supply a full digest, as expected.size() bytes are
// copied.
void Expect(bool& check, Digest& expected, const unsigned char* digest) {
  check = digest != nullptr;
  if (check) std::memcpy(expected.data(), digest, expected.size());
}

// The value of one hex digit in either case, or -1 for any other character: 'b' gives 'b' - 'a' +
// 10 = 11. Callers must test for -1 before they combine digits.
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
  // The message goes through "%s", so a percent sign in it is printed and not read as a format.
  return Report(ctx, MORVIK_ERR_USAGE, "%s", message);
}

// The system's error number as the caller left it, whatever the call did
// with it on the way.
class KeepErrno {
 public:
  KeepErrno() = default;
  // A copy would put errno back a second time, at the end of its own life.
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;
  ~KeepErrno() { errno = saved_; }

 private:
  int saved_ = errno;
};

// The buffers with room for `blocks` blocks; false, leaving those the
// context has, where the allocator gives no memory.
bool AllocateBuffers(morvik_ctx& ctx, std::size_t blocks) {
  // One allocation holds everything: three fixed slots, then the blocks. It is made before the old
  // one is freed, so both exist for a moment.
  Aligned memory = AllocateAligned(ctx.allocator, 3 * kSlot + blocks * kBlockSlot);
  if (memory.data == nullptr) return false;
  Free(ctx.allocator, ctx.memory);
  ctx.memory = memory;
  ctx.buffers = memory.data;
  ctx.block_count = blocks;
  // Block i starts behind the three slots, so block 2 is at 3 * kSlot + 2 * kBlockSlot. The other
  // fields go back to their starting values, because the new memory holds nothing the old blocks
  // held. Only the first block_count entries are set here, and only those may be used.
  for (std::size_t i = 0; i < blocks; ++i)
    ctx.blocks[i] = {ctx.buffers + 3 * kSlot + i * kBlockSlot, -1, 0, 0};
  return true;
}

// What the context holds but the blocks.
constexpr std::size_t kFixed = sizeof(morvik_ctx) + sizeof(Engine) + 3 * kSlot;

}  // namespace
}  // namespace libmorvik

using libmorvik::kBlocks;
using libmorvik::kBlockSlot;
using libmorvik::KeepErrno;
using libmorvik::Kind;

extern "C" {

morvik_ctx* morvik_create(void) noexcept {
  return morvik_create_with(&libmorvik::SystemAllocator());
}

// Both functions are required, since whatever the context takes from one must go back through the
// other. A failure is a null return, as there is no context yet to hold a message.
morvik_ctx* morvik_create_with(const morvik_allocator* allocator) noexcept {
  if (allocator == nullptr || allocator->alloc == nullptr || allocator->free == nullptr)
    return nullptr;
  // A copy: the caller's struct need not outlive the call.
  const morvik_allocator a = *allocator;
  auto* ctx = libmorvik::Make<morvik_ctx>(a, a);
  if (ctx == nullptr) return nullptr;
  ctx->engine = libmorvik::Make<libmorvik::Engine>(a, *ctx);
  // The buffers are tried only once the engine exists, so the cleanup can meet a null engine. It
  // frees no buffers, because AllocateBuffers keeps none when it fails.
  if (ctx->engine == nullptr || !libmorvik::AllocateBuffers(*ctx, kBlocks)) {
    libmorvik::Drop(a, ctx->engine);
    libmorvik::Drop(a, ctx);
    return nullptr;
  }
  return ctx;
}

void morvik_free(morvik_ctx* ctx) noexcept {
  if (ctx == nullptr) return;
  // The writer lives inside the engine, so it has to be given up before the engine is dropped
  // below.
  libmorvik::AbandonWriter(ctx->engine->out);
  libmorvik::DropMappings(*ctx);
  // Copied out first, because the last Drop destroys the context that holds the allocator while
  // still using it.
  const morvik_allocator a = ctx->allocator;
  libmorvik::Free(a, ctx->ring_memory);
  libmorvik::Free(a, ctx->memory);
  libmorvik::Drop(a, ctx->engine);
  libmorvik::Drop(a, ctx);
}

// Turns a budget in bytes into a number of blocks; 0 asks for the full kBlocks. It is refused
// during an apply, because new buffers would free the ones in use.
morvik_status morvik_set_memory(morvik_ctx* ctx, size_t bytes) noexcept {
  if (ctx->engine->open)
    return libmorvik::Report(*ctx, MORVIK_ERR_USAGE,
                             "No memory can be chosen while an apply runs.");
  std::size_t blocks = kBlocks;
  // The comparison with kFixed keeps the unsigned subtraction from wrapping. A budget of kFixed
  // plus two and a half block slots gives 2 blocks; one below kFixed gives 0, raised to 1, so a
  // very small budget is exceeded.
  if (bytes != 0)
    blocks = std::clamp<std::size_t>(
        bytes > libmorvik::kFixed ? (bytes - libmorvik::kFixed) / kBlockSlot : 0, 1, kBlocks);
  // An unchanged count costs no allocation. When memory runs out the old buffers and count stay,
  // and the context remains usable.
  if (blocks != ctx->block_count && !libmorvik::AllocateBuffers(*ctx, blocks))
    return libmorvik::Report(*ctx, MORVIK_ERR_IO, "Out of memory.");
  return MORVIK_OK;
}

void morvik_set_trace(morvik_ctx* ctx, int level, FILE* stream) noexcept {
  ctx->trace_level = level;
  ctx->trace = stream;
}

void morvik_set_mapping(morvik_ctx* ctx, int on) noexcept { ctx->map_inputs = on != 0; }

// The ring is allocated the first time the thread is switched on, then kept until morvik_free even
// if it is switched off. A failed allocation is not reported here: `ring` stays null, and the next
// call with `on` tries again.
void morvik_set_writer_thread(morvik_ctx* ctx, int on, uint64_t from) noexcept {
  if (on != 0 && ctx->ring == nullptr) {
    ctx->ring_memory =
        libmorvik::AllocateAligned(ctx->allocator, libmorvik::kRingBuffers * libmorvik::kRingSlot);
    ctx->ring = ctx->ring_memory.data;
  }
  ctx->writer_thread = on != 0;
  ctx->writer_from = from;
}

// Drops an apply wherever it stands and clears its results. The chosen original, patch and output,
// the limits and the expected digests stay, so the context can begin again with them.
void morvik_reset(morvik_ctx* ctx) noexcept {
  libmorvik::AbandonWriter(ctx->engine->out);
  libmorvik::DropMappings(*ctx);
  ctx->engine->open = false;
  ctx->checked.store(false, std::memory_order_relaxed);
  ctx->message[0] = '\0';
  ctx->error = {};
  ctx->totals = {};
  ctx->patch_read.store(0, std::memory_order_relaxed);
  ctx->written.store(0, std::memory_order_relaxed);
}

// Writes the same field as morvik_set_patch_format, so the later call wins. Switching raw off
// selects automatic detection, not a format chosen earlier.
void morvik_set_raw_patch(morvik_ctx* ctx, int on) noexcept {
  ctx->patch_format = on != 0 ? MORVIK_PATCH_RAW : MORVIK_PATCH_AUTO;
}

morvik_status morvik_set_patch_format(morvik_ctx* ctx, int format) noexcept {
  // The format arrives as a plain int, so it is matched against the known values before the cast.
  // Any other value falls out of the switch and leaves the earlier format in force.
  switch (format) {
    case MORVIK_PATCH_AUTO:
    case MORVIK_PATCH_RAW:
    case MORVIK_PATCH_ZSTD:
    case MORVIK_PATCH_XZ:
    case MORVIK_PATCH_GZIP:
    case MORVIK_PATCH_BZIP2:
      ctx->patch_format = static_cast<morvik_patch_format>(format);
      ctx->message[0] = '\0';
      return MORVIK_OK;
  }
  return libmorvik::Report(*ctx, MORVIK_ERR_USAGE, "No patch format %d.", format);
}

void morvik_set_decompress_thread(morvik_ctx* ctx, int on, uint64_t from) noexcept {
  ctx->decompress_thread = on != 0;
  ctx->decompress_from = from;
}

void morvik_set_patch_check(morvik_ctx* ctx, int on) noexcept { ctx->patch_check = on != 0; }

int morvik_get_patch_check(const morvik_ctx* ctx, uint64_t* original_size,
                           uint64_t* new_size) noexcept {
  // This acquire load must stay ahead of the relaxed loads of the sizes, which can't move before
  // it. While the flag is false the caller's variables are left untouched.
  if (!ctx->checked.load(std::memory_order_acquire)) return 0;
  if (original_size != nullptr)
    *original_size = ctx->checked_original.load(std::memory_order_relaxed);
  if (new_size != nullptr) *new_size = ctx->checked_rebuilt.load(std::memory_order_relaxed);
  return 1;
}

// Returns the mapping's index plus one, or 0 for an address in neither. Ranges are half open: with
// 0x1000 to 0x3000, address 0x2fff matches and 0x3000 does not. It only loads atomics and takes no
// lock, which suits a call from a fault handler.
int morvik_fault_role(const morvik_ctx* ctx, const void* address) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (int role = 0; role < 2; ++role)
    if (at >= ctx->mapped_begin[role].load(std::memory_order_relaxed) &&
        at < ctx->mapped_end[role].load(std::memory_order_relaxed))
      return role + 1;
  return 0;
}

void morvik_expect_original_sha256(morvik_ctx* ctx, const unsigned char* digest) noexcept {
  libmorvik::Expect(ctx->check_original, ctx->expected_original, digest);
}

void morvik_expect_output_sha256(morvik_ctx* ctx, const unsigned char* digest) noexcept {
  libmorvik::Expect(ctx->check_output, ctx->expected_output, digest);
}

// Each of these setters replaces the whole choice, so the last call wins and nothing of an earlier
// kind remains. A stream choice carries either a FILE pointer with descriptor -1, or a null
// pointer with a descriptor.
void morvik_original_file(morvik_ctx* ctx, FILE* original) noexcept {
  ctx->original = {Kind::kStream, {original, -1}, nullptr, 0, nullptr, nullptr};
}

void morvik_original_fd(morvik_ctx* ctx, int original) noexcept {
  ctx->original = {Kind::kStream, {nullptr, original}, nullptr, 0, nullptr, nullptr};
}

// Only the pointer is kept, so the caller's bytes must stay in place and unchanged while an apply
// reads them.
void morvik_original_memory(morvik_ctx* ctx, const void* data, size_t size) noexcept {
  ctx->original = {Kind::kMemory, {nullptr, -1}, static_cast<const unsigned char*>(data),
                   size,          nullptr,       nullptr};
}

void morvik_original_callback(morvik_ctx* ctx, morvik_read_fn read, void* opaque) noexcept {
  ctx->original = {Kind::kCallback, {nullptr, -1}, nullptr, 0, read, opaque};
}

void morvik_output_file(morvik_ctx* ctx, FILE* output) noexcept {
  ctx->output = {Kind::kStream, {output, -1}, nullptr, 0, nullptr, nullptr};
}

void morvik_output_fd(morvik_ctx* ctx, int output) noexcept {
  ctx->output = {Kind::kStream, {nullptr, output}, nullptr, 0, nullptr, nullptr};
}

void morvik_output_buffer(morvik_ctx* ctx, void* buffer, size_t capacity) noexcept {
  ctx->output = {Kind::kMemory, {nullptr, -1}, static_cast<unsigned char*>(buffer),
                 capacity,      nullptr,       nullptr};
}

void morvik_output_callback(morvik_ctx* ctx, morvik_write_fn write, void* opaque) noexcept {
  ctx->output = {Kind::kCallback, {nullptr, -1}, nullptr, 0, write, opaque};
}

void morvik_patch_file(morvik_ctx* ctx, FILE* patch) noexcept {
  ctx->patch = {Kind::kStream, {patch, -1}, nullptr, 0, nullptr, nullptr};
}

void morvik_patch_fd(morvik_ctx* ctx, int patch) noexcept {
  ctx->patch = {Kind::kStream, {nullptr, patch}, nullptr, 0, nullptr, nullptr};
}

void morvik_patch_memory(morvik_ctx* ctx, const void* data, size_t size) noexcept {
  ctx->patch = {Kind::kMemory, {nullptr, -1}, static_cast<const unsigned char*>(data),
                size,          nullptr,       nullptr};
}

void morvik_patch_callback(morvik_ctx* ctx, morvik_next_fn next, void* opaque) noexcept {
  ctx->patch = {Kind::kCallback, {nullptr, -1}, nullptr, 0, next, opaque};
}

morvik_status morvik_run(morvik_ctx* ctx) noexcept {
  // Being the first local, it is destroyed last, so errno is put back after Run has done all its
  // work.
  const KeepErrno keep;
  return libmorvik::Run(*ctx);
}

morvik_status morvik_begin(morvik_ctx* ctx) noexcept {
  const KeepErrno keep;
  // Neither flag is set: the patch doesn't share the original's stream, and the output goes where
  // the context says. The patch then arrives through morvik_feed, and morvik_end closes it.
  return libmorvik::Begin(*ctx, false, false);
}

morvik_status morvik_feed(morvik_ctx* ctx, const void* piece, size_t size) noexcept {
  const KeepErrno keep;
  // A null piece of size 0 is let through as an empty piece.
  if (piece == nullptr && size != 0)
    return libmorvik::Report(*ctx, MORVIK_ERR_USAGE, "No piece given to feed.");
  return libmorvik::Feed(*ctx, static_cast<const unsigned char*>(piece), size);
}

morvik_status morvik_end(morvik_ctx* ctx) noexcept {
  const KeepErrno keep;
  return libmorvik::End(*ctx);
}

morvik_status morvik_step(morvik_ctx* ctx, morvik_in_buffer* in, morvik_out_buffer* out,
                          int end) noexcept {
  const KeepErrno keep;
  // The positions are checked before the subtractions below, which would wrap if a position were
  // past its size. A position equal to the size is valid and offers nothing; a null buffer is
  // valid only with size 0.
  if (in == nullptr || out == nullptr || in->pos > in->size || out->pos > out->size ||
      (in->src == nullptr && in->size != 0) || (out->dst == nullptr && out->size != 0))
    return libmorvik::Report(*ctx, MORVIK_ERR_USAGE,
                             "No buffers given to step, or a position past a buffer's end.");
  // Step sees only what lies past each position: with size 100 and pos 40, it gets 60 bytes
  // starting at src + 40.
  libmorvik::StepBuffers b{static_cast<const unsigned char*>(in->src) + in->pos, in->size - in->pos,
                           static_cast<unsigned char*>(out->dst) + out->pos, out->size - out->pos};
  const morvik_status status = libmorvik::Step(*ctx, b, end != 0);
  // Both positions move whatever the status, so the caller knows what was used even after a
  // failure. If 25 bytes were taken from pos 40, it becomes 65.
  in->pos += b.taken;
  out->pos += b.put;
  return status;
}

morvik_status morvik_checkpoint(morvik_ctx* ctx, void* checkpoint, size_t size) noexcept {
  const KeepErrno keep;
  // A larger buffer is accepted; only its first MORVIK_CHECKPOINT_SIZE bytes are written.
  if (checkpoint == nullptr || size < MORVIK_CHECKPOINT_SIZE)
    return libmorvik::Report(*ctx, MORVIK_ERR_USAGE, "Checkpoint buffer smaller than %d bytes.",
                             MORVIK_CHECKPOINT_SIZE);
  return libmorvik::Checkpoint(*ctx, static_cast<unsigned char*>(checkpoint));
}

morvik_status morvik_resume(morvik_ctx* ctx, const void* checkpoint, size_t size,
                            uint64_t* patch_from) noexcept {
  const KeepErrno keep;
  if (checkpoint == nullptr || size < MORVIK_CHECKPOINT_SIZE)
    return libmorvik::Report(*ctx, MORVIK_ERR_CHECKPOINT,
                             "Checkpoint refused: it is shorter than %d bytes.",
                             MORVIK_CHECKPOINT_SIZE);
  // Tested before the pointer is dereferenced for the reference that Resume takes.
  if (patch_from == nullptr)
    return libmorvik::Report(*ctx, MORVIK_ERR_USAGE, "No place given for the patch's offset.");
  // RestoreCheckpoint sets the offset to 0: the patch is fed again from its start, and the bytes
  // before the checkpoint are hashed and compared, not decoded.
  return libmorvik::Resume(*ctx, static_cast<const unsigned char*>(checkpoint), *patch_from);
}

void morvik_limit_output(morvik_ctx* ctx, uint64_t bytes) noexcept { ctx->output_limit = bytes; }

void morvik_limit_patch(morvik_ctx* ctx, uint64_t bytes) noexcept { ctx->patch_limit = bytes; }

void morvik_limit_decompression(morvik_ctx* ctx, uint64_t bytes) noexcept {
  ctx->decompression_limit = bytes;
}

void morvik_patch_length(morvik_ctx* ctx, uint64_t bytes) noexcept { ctx->patch_length = bytes; }

// Only raises a flag, so another thread may call it during an apply, which stops when it next
// looks. Relaxed order is enough, as no other data travels with the flag.
void morvik_cancel(morvik_ctx* ctx) noexcept { ctx->cancel.store(true, std::memory_order_relaxed); }

// Follows morvik_set_memory through block_count, and counts the ring once it exists, even with the
// writer thread switched off. The allocator's own overhead is not included.
size_t morvik_sizeof_ctx(const morvik_ctx* ctx) noexcept {
  return libmorvik::kFixed + ctx->block_count * kBlockSlot +
         (ctx->ring != nullptr ? libmorvik::kRingBuffers * libmorvik::kRingSlot : 0);
}

morvik_status morvik_apply(morvik_ctx* ctx, FILE* original, FILE* patch, FILE* output) noexcept {
  // Checked before any choice is stored, so a refused call leaves the earlier choices alone.
  if (original == nullptr || patch == nullptr || output == nullptr)
    return libmorvik::UsageError(*ctx, "No stream given for the original, patch or output.");
  const KeepErrno keep;
  // These choices outlast the call: a later morvik_run on the same context would use the same
  // streams.
  morvik_original_file(ctx, original);
  morvik_patch_file(ctx, patch);
  morvik_output_file(ctx, output);
  return libmorvik::Run(*ctx);
}

morvik_status morvik_apply_fd(morvik_ctx* ctx, int original, int patch, int output) noexcept {
  // Negative numbers are refused because -1 in a choice stands for no descriptor.
  if (original < 0 || patch < 0 || output < 0)
    return libmorvik::UsageError(*ctx, "No descriptor given for the original, patch or output.");
  const KeepErrno keep;
  morvik_original_fd(ctx, original);
  morvik_patch_fd(ctx, patch);
  morvik_output_fd(ctx, output);
  return libmorvik::Run(*ctx);
}

morvik_status morvik_check_original(morvik_ctx* ctx, FILE* original) noexcept {
  if (original == nullptr)
    return libmorvik::Report(*ctx, MORVIK_ERR_USAGE, "No stream given for the original.");
  const KeepErrno keep;
  // The stream goes in as a temporary choice, so this call doesn't replace the original chosen for
  // applies.
  return libmorvik::CheckOriginal(*ctx,
                                  {Kind::kStream, {original, -1}, nullptr, 0, nullptr, nullptr});
}

// Points into the context itself: the text changes with later calls and is gone after morvik_free.
const char* morvik_message(const morvik_ctx* ctx) noexcept { return ctx->message; }

morvik_totals morvik_get_totals(const morvik_ctx* ctx) noexcept { return ctx->totals; }

morvik_error morvik_get_error(const morvik_ctx* ctx) noexcept { return ctx->error; }

// Each count is loaded on its own, so during an apply the two may come from slightly different
// moments. Either pointer may be null.
void morvik_get_progress(const morvik_ctx* ctx, uint64_t* patch_read, uint64_t* written) noexcept {
  if (patch_read != nullptr) *patch_read = ctx->patch_read.load(std::memory_order_relaxed);
  if (written != nullptr) *written = ctx->written.load(std::memory_order_relaxed);
}

int morvik_parse_sha256(const char* hex, unsigned char* digest) noexcept {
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
    // The first digit is the high half of the byte: "a7" gives 10 * 16 + 7 = 167.
    read[i] = static_cast<unsigned char>(high * 16 + low);
  }
  std::memcpy(digest, read.data(), read.size());
  return 1;
}

// Folds the finer statuses into a smaller set for a program's exit code; a status not listed
// passes through as its own number.
int morvik_exit_status(morvik_status status) noexcept {
  switch (status) {
    case MORVIK_ERR_TRUNCATED_PATCH:
      return MORVIK_ERR_SHORT_ORIGINAL;
    case MORVIK_ERR_CHECKPOINT:
      return MORVIK_ERR_USAGE;
    case MORVIK_ERR_OUTPUT_FULL:
    case MORVIK_ERR_OUTPUT_LIMIT:
    case MORVIK_ERR_PATCH_LIMIT:
    case MORVIK_ERR_CANCELLED:
    case MORVIK_OUTPUT_WAITING:
      return MORVIK_ERR_IO;
    default:
      return status;
  }
}

const char* morvik_status_name(morvik_status status) noexcept {
  // There is no default case, so a compiler can warn about an enumerator left without a name. A
  // value outside the enum reaches the last return. The strings are literals and must not be
  // freed.
  switch (status) {
    case MORVIK_OK:
      return "MORVIK_OK";
    case MORVIK_ERR_USAGE:
      return "MORVIK_ERR_USAGE";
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
    case MORVIK_ERR_OUTPUT_FULL:
      return "MORVIK_ERR_OUTPUT_FULL";
    case MORVIK_ERR_OUTPUT_LIMIT:
      return "MORVIK_ERR_OUTPUT_LIMIT";
    case MORVIK_ERR_PATCH_LIMIT:
      return "MORVIK_ERR_PATCH_LIMIT";
    case MORVIK_ERR_CANCELLED:
      return "MORVIK_ERR_CANCELLED";
    case MORVIK_ERR_CHECKPOINT:
      return "MORVIK_ERR_CHECKPOINT";
    case MORVIK_OUTPUT_WAITING:
      return "MORVIK_OUTPUT_WAITING";
  }
  return "unknown status";
}

const char* morvik_version(void) noexcept { return LIBMORVIK_VERSION_STRING; }

// The number is fixed when the library is built, so a caller can compare it with the macro in the
// header it was compiled against.
unsigned morvik_version_number(void) noexcept { return LIBMORVIK_VERSION_NUMBER; }

}  // extern "C"
