// The shortest agreeing run that a patch writes as a copy, chosen for each
// patch: the length whose patch is the smallest, once compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "diff/compress.h"
#include "diff/matcher.h"

namespace libmorvik {

// A compressor on `out` of a stream of exactly `size` bytes, or, without
// it, of the whole patch, as it is written.
using MakeCompressor = std::function<std::unique_ptr<Compressor>(
    PatchWriter::Sink out, std::optional<std::uint64_t> size)>;

// Writes what a patch holds before its operations (its check).
using StartPatch = std::function<void(PatchWriter& patch)>;

// The shortest copy, among 2 to 5, that writes `steps` into the fewest
// bytes through a compressor that `make` gives (raw without one): the
// whole patch, exactly as it would be written after `start`, where the new
// file is at most `sample` bytes; else the operations of `sample` bytes of
// the new file, taken in pieces spread over it. Ties go to kShortestCopy,
// then to the shorter. The lengths are tried on up to `threads` threads,
// the caller's among them; what a trial throws is thrown once they have
// all ended.
std::size_t ShortestCopy(Bytes original, Bytes updated, const Alignment& steps,
                         const StartPatch& start, const MakeCompressor& make, std::uint64_t sample,
                         unsigned threads = 1);

}  // namespace libmorvik
