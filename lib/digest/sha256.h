// SHA-256 for the digest checks, on Nettle, which uses the processor's SHA
// instructions where it has them.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>

namespace libmorvik {

using Digest = std::array<unsigned char, SHA256_DIGEST_SIZE>;

class Sha256 {
 public:
  Sha256() { sha256_init(&state_); }
  void Update(const unsigned char* bytes, std::size_t n) { sha256_update(&state_, n, bytes); }
  Digest Final() {
    Digest digest{};
    sha256_digest(&state_, digest.size(), digest.data());
    return digest;
  }
  // For a checkpoint, which saves the state between two updates.
  sha256_ctx& State() { return state_; }

 private:
  sha256_ctx state_{};
};

// Lower-case hexadecimal, as sha256sum writes it.
inline std::array<char, 2 * SHA256_DIGEST_SIZE + 1> Hex(const Digest& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 2 * SHA256_DIGEST_SIZE + 1> hex{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return hex;
}

}  // namespace libmorvik
