// The check that a patch may carry in its first data bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest/xxh3.h"
#include "libmorvik.h"

namespace libmorvik {

// The check that a patch may carry in its first data bytes, which every
// applier drops: "morvik-patch 1 ORIGINAL NEW DIGEST\n", the sizes of the
// original and the new file in decimal and the new file's XXH3-128 in
// lower-case hexadecimal.
constexpr std::size_t kHeaderMax = 90;
enum class CheckState { kOff, kScanning, kFound, kAbsent };

struct PatchCheck {
  CheckState state = CheckState::kOff;
  // The patch's first bytes, while they may still be a header.
  unsigned char head[kHeaderMax] = {};
  std::size_t len = 0;
  std::uint64_t original = 0;
  std::uint64_t rebuilt = 0;
  Digest128 digest{};
  Xxh3 hash;
};

struct Engine;

// Looks for the header in the patch's first bytes, `n` more of them at `p`,
// while they may still be one; once it is found, fails for an original of
// another size before anything is written, and has the rebuilt bytes
// checked from then on.
void ScanHeader(Engine& e, const unsigned char* p, std::size_t n);
// The patch ended while its first bytes could still have been a header:
// past the header's first word, it was one cut short, and fails so.
void EndScan(Engine& e);
// Has the rebuilt bytes checked against the header found, from the output
// handed so far on, whose bytes are in the check's hash.
void TakeHeader(Engine& e);
// At the end of a rebuild that succeeded: MORVIK_ERR_DIGEST, with its
// message, when the rebuilt file does not have the size and digest that the
// header gives.
morvik_status CheckRebuilt(Engine& e);

}  // namespace libmorvik
