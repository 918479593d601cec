// Finds what the new file shares with the original and writes the patch
// that rebuilds the new file from it.
//
// An index of the original's blocks, at a fixed stride, gives the longest
// exact match at each place of the new file. As in bsdiff, a match takes
// over from the alignment in use only where it agrees on more bytes than
// that alignment would; each alignment is then grown forwards and backwards
// while at least half of its bytes agree. Inside an alignment, agreeing
// runs are copied (EQL) and the bytes between them replace the original's
// (MOD); what no alignment covers is inserted (INS), and the original's
// position jumps (DEL, BKT) from one alignment to the next.
//
// The new file is searched in slices of a fixed size, each from a fresh
// start along the original's same place, on as many threads as asked; the
// caller's thread writes the slices' alignments in their order. The patch
// depends on the slices, never on the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "diff/patch_writer.h"

namespace libmorvik {

using Bytes = std::span<const unsigned char>;

// Bytes [begin, end) of the original that hold data; the rest reads as
// zeros (the holes of a sparse file) and need not be indexed whole.
struct Extent {
  std::uint64_t begin;
  std::uint64_t end;
};

struct DiffSettings {
  // The original's data; empty means all of it.
  std::vector<Extent> extents;
  // Called now and then with the bytes of the new file handled so far, on
  // the caller's thread.
  std::function<void(std::uint64_t)> progress;
  // Threads that build the index and search the new file, the caller's
  // among them.
  unsigned threads = 1;
  // The most bytes the index may take, 0 for no bound: past it the index
  // holds every second block, or every fourth and so on, rather than fail.
  std::uint64_t memory = 0;
  // The new file is searched in slices of this many bytes, each from a
  // fresh start: the patch depends on it, never on the threads.
  std::size_t slice = std::size_t{4} << 20;
};

// One step of an alignment: the new file's bytes [from, from + aligned)
// along the original from where the step before left it, then the `gap`
// bytes after them that no alignment covers, and the jump to `next` in the
// original (none when negative). A step starts in the original at the
// `next` of the step before it, or at 0 for the first.
struct Step {
  std::int64_t from;
  std::int64_t aligned;
  std::int64_t gap;
  std::int64_t next;
};
using Alignment = std::vector<Step>;

// The steps that rebuild `updated` from `original`, front to back. Throws
// std::bad_alloc when the index does not fit in memory, and what the
// progress callback throws, once the threads it started have ended.
Alignment Align(Bytes original, Bytes updated, const DiffSettings& settings = {});

// Agreeing runs shorter than this between differing bytes are written as
// modified data: an EQL and the MOD after it cost five bytes. (Runs of 4
// and 5 cost about as much either way; copied, they compress better.)
constexpr std::size_t kShortestCopy = 4;

// Writes the operations of `steps`, the first starting in the original at
// `at`, with agreeing runs shorter than `shortest_copy` (at least 1)
// written as modified data; the writer is not finished.
void Write(Bytes original, Bytes updated, std::span<const Step> steps, std::int64_t at,
           PatchWriter& patch, std::size_t shortest_copy);

// Writes the patch from `original` to `updated`, with the shortest copy of
// kShortestCopy; the writer is finished. Throws std::bad_alloc when the
// index does not fit in memory, and what the progress callback or the
// writer's sink throws, once the threads it started have ended.
void Diff(Bytes original, Bytes updated, PatchWriter& patch, const DiffSettings& settings = {});

}  // namespace libmorvik
