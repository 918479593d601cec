// SHA-256 of a string in lower-case hexadecimal, as sha256sum writes it: the
// digests the tests give the program to check.
#pragma once

#include <nettle/sha2.h>

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string Sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  sha256_digest(&ctx, sizeof digest, digest);
  std::string hex;
  char two[3];
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}
