// The context behind libmorvik.h, and the engine's entry, for the library's
// own files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libmorvik.h"
#include "mapping.h"
#include "sha256.h"

// The library's own names, all but those of libmorvik.h, so that none of
// them meets a name of the program that links the library.
namespace libmorvik {

// Each stream gets one buffer of the engine's own, so copies and data runs
// move as blocks. The tests build the library a second time with tiny
// buffers to cross every boundary often.
#ifndef MORVIK_BUFFER_SIZE
#define MORVIK_BUFFER_SIZE (std::size_t{256} * 1024)
#endif
constexpr std::size_t kBufferSize = MORVIK_BUFFER_SIZE;

// Short copies, writes and escape scans move 16 bytes at once; each buffer
// has room for that past its end, and only the bytes asked for count.
constexpr std::size_t kShort = 16;
constexpr std::size_t kSlot = (kBufferSize + kShort + 63) / 64 * 64;

// An original that is a regular file is read in aligned blocks, which stay
// cached, so that a patch that jumps back and forth about its position reads
// each byte from the system about once. The tests build the library with a
// few tiny blocks to cross and evict them often.
#ifndef MORVIK_BLOCK_SIZE
#define MORVIK_BLOCK_SIZE (std::size_t{128} * 1024)
#endif
#ifndef MORVIK_BLOCKS
#define MORVIK_BLOCKS 32
#endif
constexpr std::size_t kBlock = MORVIK_BLOCK_SIZE;
constexpr std::size_t kBlocks = MORVIK_BLOCKS;
constexpr std::size_t kBlockSlot = (kBlock + kShort + 63) / 64 * 64;

// A cached block of the original: bytes [offset, offset + len) of the file.
struct Block {
  unsigned char* data;
  long long offset;  // -1 when it holds nothing
  std::size_t len;
  std::uint64_t used;  // when last used, for choosing the block to replace
};

// A stream or a descriptor: `file` when there is one, else `fd`.
struct Stream {
  std::FILE* file;
  int fd;
};

inline bool operator==(Stream a, Stream b) { return a.file == b.file && a.fd == b.fd; }

// A stdio stream may have no descriptor behind it (fopencookie, fmemopen).
inline bool Given(Stream s) { return s.file != nullptr || s.fd >= 0; }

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
  // One allocation: the original's, the patch's and the output's buffers,
  // then the blocks of an original that is a regular file.
  unsigned char* buffers = nullptr;
  // The state of the apply, kept between the calls that feed it.
  libmorvik::Engine* engine = nullptr;
  libmorvik::OriginalChoice original;
  libmorvik::PatchChoice patch;
  libmorvik::OutputChoice output;
  std::uint64_t output_limit = 0;
  std::uint64_t patch_limit = 0;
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
  bool raw_patch = false;   // read as it is, whatever its first bytes
  bool patch_check = true;  // the check that a patch may carry is made
  // The writer's thread: asked for, from how many bytes of output on, and
  // its ring of buffers, allocated when first asked for.
  bool writer_thread = false;
  std::uint64_t writer_from = 0;
  unsigned char* ring = nullptr;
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
  char message[256] = "";
};

namespace libmorvik {

// Ends the inputs' mappings of the last rebuild.
void DropMappings(morvik_ctx& ctx);

// Sets the context's message and returns `status`.
morvik_status Report(morvik_ctx& ctx, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace libmorvik
