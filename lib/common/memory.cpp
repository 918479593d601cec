/*
 * Gives out heap memory through the caller's allocator, or malloc's, and starts each buffer on a
 * 64-byte boundary, keeping the allocator's own address beside the aligned one for freeing.
 */
#include "common/memory.h"

#include <cstdlib>

namespace libmorvik {

namespace {

void* Malloc(void*, std::size_t size) { return std::malloc(size); }
void FreeMalloc(void*, void* address) { std::free(address); }

constexpr morvik_allocator kSystem = {Malloc, FreeMalloc, nullptr};
constexpr std::size_t kLine = 64;

}  // namespace

const morvik_allocator& SystemAllocator() { return kSystem; }

Aligned AllocateAligned(const morvik_allocator& allocator, std::size_t size) {
  Aligned block;
  if (size > SIZE_MAX - kLine) return block;
  block.raw = allocator.alloc(allocator.opaque, size + kLine - 1);
  if (block.raw != nullptr) {
    const auto at = reinterpret_cast<std::uintptr_t>(block.raw);
    // An address 16 past a multiple of 64 moves up by 48; one already aligned moves by 0, through
    // the outer remainder.
    block.data = static_cast<unsigned char*>(block.raw) + ((kLine - at % kLine) % kLine);
  }
  return block;
}

void Free(const morvik_allocator& allocator, Aligned& block) {
  if (block.raw != nullptr) allocator.free(allocator.opaque, block.raw);
  block = {};
}

}  // namespace libmorvik
