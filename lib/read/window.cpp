// The original read in place: a regular file mapped into memory, or the
// caller's memory.
#include <algorithm>
#include <cstring>

#include "read/readers.h"

namespace libmorvik {

namespace {

// A fault maps a page and the cached pages about it, which costs about as
// much for one byte read as for 64 KiB, and each of them must be given back
// later. Where the patch jumps to a window it did not keep, the bytes come
// by pread instead, a small block first and as much as was read since each
// time the patch reads on, until it has read this much on from where it
// jumped: then the window is mapped and kept. On files cached a page at a
// time, this took the system time of a patch that copies 100 bytes from each
// of 300,000 random places from 3.6 s to 0.4 s (first blocks of 4 KiB: 0.6
// s), and that of a tar whose files moved about from 173 ms to 126 ms
// (mapping after 64 KiB: 10 ms more).
constexpr std::size_t kMapAfter = std::min<std::size_t>(std::size_t{8} << 10, kWindow);
constexpr std::size_t kFirstRead = std::min<std::size_t>(1024, kBufferSize);

}  // namespace

void ReleaseWindow(const os::Calls& os, const Mapping& map, off_t start) {
  const auto from = static_cast<std::size_t>(start);
  Release(os, map, from, std::min(from + kWindow, map.length));
}

void WindowReader::StartMapped(const ReadEnv& read_env, Stream s, int file, off_t at,
                               off_t file_size, const Mapping& mapping) {
  StartAt(read_env, s, file, at, file_size);
  map = &mapping;
  data = mapping.data;
  tail = nullptr;
  // An empty window, but one that a 16-byte copy may read.
  buf = data;
  pos = len = 0;
  for (KeptWindow& w : kept) w = {};
  clock = 0;
  reach = at;
  run = 0;
}

void WindowReader::StartMemory(const ReadEnv& read_env, const unsigned char* bytes, std::size_t n,
                               unsigned char* room) {
  StartMapped(read_env, {nullptr, -1}, -1, 0, static_cast<off_t>(n), Mapping{});
  map = nullptr;
  data = bytes;
  tail = room;
  buf = tail;
}

bool WindowReader::Kept(off_t start) const {
  return std::any_of(kept, kept + kKeptWindows,
                     [start](const KeptWindow& w) { return w.start == start; });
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
  if (oldest->start >= 0) ReleaseWindow(*env->os, *map, oldest->start);
  *oldest = {start, ++clock};
}

// Makes the mapped window at `start` the one read, from `target` on. A
// 16-byte load past its end would fault in pages of the next window, which
// no window may then hold: the window ends kWide bytes short of the next
// one, and those bytes are read from a copy in `room`.
void WindowReader::MapWindow(off_t start, off_t target, unsigned char* room) {
  Keep(start);
  run = kMapAfter;
  const off_t end = std::min(start + static_cast<off_t>(kWindow), size);
  // The mapping has a page of zeros after the file.
  const off_t direct = end == size ? end : end - static_cast<off_t>(kWide);
  if (target < direct) {
    buf = data + start;
    base = start;
    len = static_cast<std::size_t>(direct - start);
    pos = static_cast<std::size_t>(target - start);
  } else {
    len = static_cast<std::size_t>(end - target);
    std::memcpy(room, data + target, len);
    buf = room;
    base = target;
    pos = 0;
  }
}

// Reads the bytes about `target` into `room` with pread: a first block after
// a jump, and as much as was read on since then when reading on.
void WindowReader::ReadBlock(off_t target, unsigned char* room) {
  const off_t from = target - target % static_cast<off_t>(kFirstRead);
  const auto want = static_cast<std::size_t>(
      std::min<off_t>(static_cast<off_t>(std::clamp(run, kFirstRead, kBufferSize)), size - from));
  ReadFile(room, want, from);
  run += want;
  buf = room;
  base = from;
  len = want;
  pos = static_cast<std::size_t>(target - from);
}

bool WindowReader::Refill() {
  CheckCancel(*env);
  const off_t target = base + static_cast<off_t>(len);
  if (target >= size) {
    base = target;
    pos = len = 0;
    return false;
  }
  if (map != nullptr) {
    // Reading on from the last window, or a short way past it, goes on as
    // it did; anything else is a jump.
    if (target < reach || target - reach >= static_cast<off_t>(kMapAfter)) run = 0;
    const off_t start = target - target % static_cast<off_t>(kWindow);
    if (run >= kMapAfter || Kept(start))
      MapWindow(start, target, env->room);
    else
      ReadBlock(target, env->room);
    reach = base + static_cast<off_t>(len);
    return true;
  }
  // The caller's memory ends where it ends: its last bytes are read from a
  // copy with room after it.
  const off_t direct = size - static_cast<off_t>(kWide);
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
