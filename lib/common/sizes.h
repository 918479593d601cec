// The sizes of the engine's buffers, which every part of it shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libmorvik {

// Each stream gets one buffer of the engine's own, so copies and data runs
// move as blocks. The tests build the library a second time with tiny
// buffers to cross every boundary often (tests/CMakeLists.txt).
// The sizes are set by macros only where a build asks for its own; no
// macro is defined here, so that a test can tell such a build.
#ifdef MORVIK_BUFFER_SIZE
constexpr std::size_t kBufferSize = MORVIK_BUFFER_SIZE;
#else
constexpr std::size_t kBufferSize = std::size_t{256} * 1024;
#endif

// Short copies, writes and escape scans move 16 bytes at once; each buffer
// has room for that past its end, and only the bytes asked for count.
constexpr std::size_t kWide = 16;
constexpr std::size_t kSlot = (kBufferSize + kWide + 63) / 64 * 64;

// An original that is a regular file is read in aligned blocks, which stay
// cached, so that a patch that jumps back and forth about its position reads
// each byte from the system about once. The tests build the library with a
// few tiny blocks to cross and evict them often.
#ifdef MORVIK_BLOCK_SIZE
constexpr std::size_t kBlock = MORVIK_BLOCK_SIZE;
#else
constexpr std::size_t kBlock = std::size_t{128} * 1024;
#endif
#ifdef MORVIK_BLOCKS
constexpr std::size_t kBlocks = MORVIK_BLOCKS;
#else
constexpr std::size_t kBlocks = 32;
#endif
constexpr std::size_t kBlockSlot = (kBlock + kWide + 63) / 64 * 64;

// For the steps of the decoder, which must not cost a call each.
#define MORVIK_HOT [[gnu::always_inline]] inline

}  // namespace libmorvik
