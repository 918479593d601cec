#include "os/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace libmorvik {

namespace {

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

Mapping MapFile(const os::Calls& os, int fd, off_t size) {
  const std::size_t page = PageSize();
  const std::size_t file = (static_cast<std::size_t>(size) + page - 1) / page * page;
  const std::size_t length = file + page;
  // An anonymous area one page longer than the file, then the file over its
  // front: the page after the file reads as zeros instead of faulting. The
  // area starts on a boundary of kMappingAlign, taken from a larger one.
  const std::size_t larger = length + kMappingAlign - page;
  void* area = os.mmap(nullptr, larger, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return {};
  auto* const first = static_cast<unsigned char*>(area);
  const std::size_t before =
      (kMappingAlign - reinterpret_cast<std::uintptr_t>(first) % kMappingAlign) % kMappingAlign;
  if (before > 0) os.munmap(first, before);
  if (larger - before > length) os.munmap(first + before + length, larger - before - length);
  unsigned char* const data = first + before;
  if (file > 0 && os.mmap(data, file, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    os.munmap(data, length);
    return {};
  }
  return {data, length};
}

void Unmap(const os::Calls& os, Mapping& mapping) {
  if (mapping.data != nullptr) os.munmap(mapping.data, mapping.length);
  mapping = {};
}

void Release(const os::Calls& os, const Mapping& mapping, std::size_t from, std::size_t to) {
  const std::size_t page = PageSize();
  from = (from + page - 1) / page * page;
  to = to / page * page;
  if (mapping.data != nullptr && from < to)
    os.madvise(mapping.data + from, to - from, MADV_DONTNEED);
}

}  // namespace libmorvik
