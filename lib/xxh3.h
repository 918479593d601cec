// XXH3-128, the digest of the check a patch may carry, from the system's
// xxhash.h: compiled into the library, so that nothing of it is loaded or
// exported.
#pragma once

#include <array>
#include <cstddef>

namespace libmorvik {

// In its canonical form, big-endian, as `xxhsum -H2` prints it.
using Digest128 = std::array<unsigned char, 16>;

class Xxh3 {
 public:
  Xxh3() { Reset(); }
  void Reset();
  void Update(const unsigned char* bytes, std::size_t n);
  Digest128 Final() const;

 private:
  // XXH3_state_t, which xxhash.h declares with its implementation.
  alignas(64) unsigned char state_[576];
};

// Lower-case hexadecimal, as xxhsum writes it.
std::array<char, 33> Hex(const Digest128& digest);

}  // namespace libmorvik
