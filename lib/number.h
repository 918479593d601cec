// The numbers of the patch format: 1, 2, 3, 5 or 9 bytes, as the first one
// selects.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libmorvik {

// The bytes a number takes, its first byte `b0` among them.
constexpr std::size_t NumberLength(int b0) {
  return b0 <= 251 ? 1 : b0 == 252 ? 2 : b0 == 253 ? 3 : b0 == 254 ? 5 : 9;
}

// Decodes one number from the bytes that `next` returns, one per call, as
// 0 to 255 or -1 for a missing byte; calls it exactly as often as the first
// byte says.
template <class Next>
std::int64_t DecodeNumber(Next next) {
  const std::int64_t b0 = next();
  if (b0 <= 251) return b0 + 1;
  if (b0 == 252) return 253 + next();
  const int count = b0 == 253 ? 2 : b0 == 254 ? 4 : 8;
  // Unsigned, so that large values and missing bytes wrap instead of
  // overflowing; the result is the two's complement reading.
  std::uint64_t v = 0;
  for (int i = 0; i < count; ++i) v = v * 256 + static_cast<std::uint64_t>(next());
  return static_cast<std::int64_t>(v);
}

}  // namespace libmorvik
