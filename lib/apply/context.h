// The context behind libmorvik.h, and the engine's entry, for the library's
// own files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/failure.h"
#include "common/memory.h"
#include "common/sizes.h"
#include "digest/sha256.h"
#include "libmorvik.h"
#include "os/calls.h"
#include "os/mapping.h"
#include "os/stream.h"
#include "read/block.h"

// The library's own names, all but those of libmorvik.h, so that none of
// them meets a name of the program that links the library.
namespace libmorvik {

// What the caller chose for each role of the next apply.
enum class Kind { kNone, kStream, kMemory, kCallback };

struct OriginalChoice {
  Kind kind = Kind::kNone;
  Stream stream{nullptr, -1};
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  morvik_read_fn read = nullptr;
  void* opaque = nullptr;
};

struct PatchChoice {
  Kind kind = Kind::kNone;
  Stream stream{nullptr, -1};
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  morvik_next_fn next = nullptr;
  void* opaque = nullptr;
};

struct OutputChoice {
  Kind kind = Kind::kNone;
  Stream stream{nullptr, -1};
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  morvik_write_fn write = nullptr;
  void* opaque = nullptr;
};

struct Engine;

}  // namespace libmorvik

struct morvik_ctx {
  explicit morvik_ctx(const morvik_allocator& a) : allocator(a) {}

  // The system's calls this context makes.
  const libmorvik::os::Calls* os = &libmorvik::os::System();
  // Where all of the context's memory comes from.
  const morvik_allocator allocator;
  // One allocation: the original's, the patch's and the output's buffers,
  // then the blocks of an original that is a regular file, `block_count`
  // of them (morvik_set_memory).
  libmorvik::Aligned memory;
  unsigned char* buffers = nullptr;
  std::size_t block_count = libmorvik::kBlocks;
  // The state of the apply, kept between the calls that feed it.
  libmorvik::Engine* engine = nullptr;
  libmorvik::OriginalChoice original;
  libmorvik::PatchChoice patch;
  libmorvik::OutputChoice output;
  std::uint64_t output_limit = 0;
  std::uint64_t patch_limit = 0;
  std::uint64_t decompression_limit = 0;  // 0: kDecompressionDefault
  std::uint64_t patch_length = 0;
  std::atomic<bool> cancel{false};
  libmorvik::Block blocks[libmorvik::kBlocks] = {};
  int trace_level = 0;
  std::FILE* trace = nullptr;
  bool check_original = false;
  libmorvik::Digest expected_original{};
  bool check_output = false;
  libmorvik::Digest expected_output{};
  bool map_inputs = false;
  morvik_patch_format patch_format = MORVIK_PATCH_AUTO;
  bool patch_check = true;  // the check that a patch may carry is made
  // The writer's thread: asked for, from how many bytes of output on, and
  // its ring of buffers, allocated when first asked for; and a compressed
  // patch decompressed on a thread of its own: asked for, and from how many
  // compressed bytes on.
  bool writer_thread = false;
  bool decompress_thread = false;
  std::uint64_t writer_from = 0;
  libmorvik::Aligned ring_memory;
  unsigned char* ring = nullptr;
  std::uint64_t decompress_from = 0;
  // The original's and the patch's mappings while a rebuild runs: here, so
  // that a rebuild left by a jump out of a signal handler can still give
  // them back (morvik_reset). Their ranges, for morvik_fault_role.
  libmorvik::Mapping maps[2] = {};
  std::atomic<std::uintptr_t> mapped_begin[2] = {};
  std::atomic<std::uintptr_t> mapped_end[2] = {};
  morvik_totals totals{};
  std::atomic<std::uint64_t> patch_read{0};
  std::atomic<std::uint64_t> written{0};
  // The sizes of the check found in the patch, for morvik_get_patch_check,
  // published by `checked` once set.
  std::atomic<bool> checked{false};
  std::atomic<std::uint64_t> checked_original{0};
  std::atomic<std::uint64_t> checked_rebuilt{0};
  char message[libmorvik::kMessageSize] = "";
  // The last failure beside its message, for morvik_get_error.
  morvik_error error{};
};

namespace libmorvik {

// Ends the inputs' mappings of the last rebuild.
void DropMappings(morvik_ctx& ctx);

}  // namespace libmorvik
