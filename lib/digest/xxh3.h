// XXH3-128, the digest of the check a patch may carry, from the system's
// xxhash.h: compiled into the library, so that nothing of it is loaded or
// exported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace libmorvik {

// In its canonical form, big-endian, as `xxhsum -H2` prints it.
using Digest128 = std::array<unsigned char, 16>;

class Xxh3 {
 public:
  Xxh3() { Reset(); }
  Xxh3(const Xxh3&) = delete;
  Xxh3& operator=(const Xxh3&) = delete;
  ~Xxh3() = default;
  void Reset();
  void Update(const unsigned char* bytes, std::size_t n);
  Digest128 Final() const;

 private:
  // XXH3_state_t, which xxhash.h declares with its implementation, on the
  // 64-byte boundary it asks for within these bytes: aligned so as a
  // member, it would make the context's engine pad to that boundary.
  unsigned char* State() {
    return room_ + (64 - reinterpret_cast<std::uintptr_t>(room_) % 64) % 64;
  }
  const unsigned char* State() const { return const_cast<Xxh3*>(this)->State(); }
  unsigned char room_[576 + 63] = {};
  // Whether the processor takes the update on wider vectors.
  bool wide_ = false;
};

// Lower-case hexadecimal, as xxhsum writes it.
std::array<char, 33> Hex(const Digest128& digest);

}  // namespace libmorvik
