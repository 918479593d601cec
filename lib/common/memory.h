// The heap memory of a context, all of it through the allocator the caller
// chose (morvik_create_with), malloc's by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "libmorvik.h"

namespace libmorvik {

// malloc and free, as a morvik_allocator.
const morvik_allocator& SystemAllocator();

// A block of `size` bytes whose start is aligned to 64, so that the
// buffers start on a cache line: `raw` is what the allocator gave.
struct Aligned {
  void* raw = nullptr;
  unsigned char* data = nullptr;
};

Aligned AllocateAligned(const morvik_allocator& allocator, std::size_t size);
void Free(const morvik_allocator& allocator, Aligned& block);

// A T made in the allocator's memory, or null where it has none.
template <class T, class... Args>
T* Make(const morvik_allocator& allocator, Args&&... args) {
  static_assert(alignof(T) <= alignof(std::max_align_t), "aligned as malloc's memory is");
  void* p = allocator.alloc(allocator.opaque, sizeof(T));
  return p == nullptr ? nullptr : new (p) T(std::forward<Args>(args)...);
}

template <class T>
void Drop(const morvik_allocator& allocator, T* p) {
  if (p == nullptr) return;
  p->~T();
  allocator.free(allocator.opaque, p);
}

// Frees what Make made, for a std::unique_ptr.
template <class T>
struct Dropper {
  const morvik_allocator* allocator = nullptr;
  void operator()(T* p) const { Drop(*allocator, p); }
};

}  // namespace libmorvik
