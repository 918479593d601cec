// Read-only mappings of whole regular files, for inputs read in place of
// copying them in. The bytes past the file's end stay readable, so that the
// 16-byte loads near the end remain inside the mapping.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "os/calls.h"

namespace libmorvik {

struct Mapping {
  unsigned char* data = nullptr;  // nullptr when the file is not mapped
  std::size_t length = 0;         // of the whole area, padding included
};

// Where a mapping starts: on 2 MiB, the reach of a page table with 4 KiB
// pages, a fault maps no page of the mapping outside the 2 MiB about it.
constexpr std::size_t kMappingAlign = std::size_t{2} << 20;

// Maps the first `size` bytes of `fd`; an empty Mapping when it cannot.
Mapping MapFile(const os::Calls& os, int fd, off_t size);

void Unmap(const os::Calls& os, Mapping& mapping);

// Lets the system take back the pages of [from, to) (file offsets, rounded
// inward to pages); a later read of them faults them in again.
void Release(const os::Calls& os, const Mapping& mapping, std::size_t from, std::size_t to);

}  // namespace libmorvik
