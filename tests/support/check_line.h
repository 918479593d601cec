// The check line that a patch may start with, made here from its definition
// (doc/format.md) and XXH3-128 as xxhash.h computes it, apart from the
// library's and the differ's own code.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace check {

// XXH3-128 of `bytes` as `xxhsum -H2` prints it.
inline std::string Xxh128(std::string_view bytes) {
  XXH128_canonical_t c{};
  XXH128_canonicalFromHash(&c, XXH3_128bits(bytes.data(), bytes.size()));
  std::string hex;
  char digits[3];
  for (const unsigned char byte : c.digest) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

inline std::string Line(std::uint64_t original_size, std::uint64_t new_size,
                        const std::string& digest) {
  return "morvik-patch 1 " + std::to_string(original_size) + " " + std::to_string(new_size) + " " +
         digest + "\n";
}

// The line for an original of `original_size` bytes and the new file `updated`.
inline std::string Line(std::uint64_t original_size, std::string_view updated) {
  return Line(original_size, updated.size(), Xxh128(updated));
}

}  // namespace check
