// The original read in place: a regular file mapped into memory, or the
// caller's memory.
#include <unistd.h>

#include "engine.h"
#include "stream_io.h"

namespace libmorvik {

namespace {

// A fault on a mapped page also maps the pages about it that the system
// holds, as far as the large folio it lies in reaches (up to 2 MiB on
// either side): they go with the window, or they would pile up.
constexpr std::size_t kFaultAround = std::size_t{2} << 20;

}  // namespace

void ReleaseWindow(const Mapping& map, off_t start) {
  const auto from = static_cast<std::size_t>(start);
  Release(map, from > kFaultAround ? from - kFaultAround : 0,
          std::min(from + kWindow + kFaultAround, map.length));
}

void WindowReader::StartMapped(Stream s, int file, off_t at, off_t file_size,
                               const Mapping& mapping) {
  StartAt(s, file, at, file_size);
  map = &mapping;
  data = mapping.data;
  tail = nullptr;
  // An empty window, but one that a 16-byte copy may read.
  buf = data;
  pos = len = 0;
  for (KeptWindow& w : kept) w = {};
  clock = 0;
}

void WindowReader::StartMemory(const unsigned char* bytes, std::size_t n, unsigned char* room) {
  StartMapped({nullptr, -1}, -1, 0, static_cast<off_t>(n), Mapping{});
  map = nullptr;
  data = bytes;
  tail = room;
  buf = tail;
}

// Notes that the mapped original now uses the window at `start`; when that
// is one window more than are kept, the one used longest ago gives its
// pages back.
void WindowReader::Keep(off_t start) {
  KeptWindow* oldest = kept;
  for (KeptWindow& w : kept) {
    if (w.start == start) {
      w.used = ++clock;
      return;
    }
    if (w.used < oldest->used) oldest = &w;
  }
  if (oldest->start >= 0) ReleaseWindow(*map, oldest->start);
  *oldest = {start, ++clock};
}

bool WindowReader::Refill(Engine& e) {
  if (e.ctx.cancel.load(std::memory_order_relaxed))
    Fail(e.ctx, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
  const off_t target = base + static_cast<off_t>(len);
  if (target >= size) {
    base = target;
    pos = len = 0;
    return false;
  }
  if (map != nullptr) {
    // The mapping has a page of zeros after the file, for the reads past a
    // window's end.
    const off_t start = target - target % static_cast<off_t>(kWindow);
    Keep(start);
    buf = data + start;
    base = start;
    len = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kWindow), size - start));
    pos = static_cast<std::size_t>(target - start);
    return true;
  }
  // The caller's memory ends where it ends: its last bytes are read from a
  // copy with room after it.
  const off_t direct = size - static_cast<off_t>(kShort);
  if (target < direct) {
    buf = data;
    base = 0;
    len = static_cast<std::size_t>(direct);
    pos = static_cast<std::size_t>(target);
    return true;
  }
  len = static_cast<std::size_t>(size - target);
  std::memcpy(tail, data + target, len);
  buf = tail;
  base = target;
  pos = 0;
  return true;
}

}  // namespace libmorvik
