// The bytes of the lurdo diff format: the escape that starts every
// operation, the codes after it, and the numbers of 1, 2, 3, 5 or 9 bytes
// that follow a code. The decoder, the patch writer and the tests' patch
// builder all spell the format from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libmorvik {

// The byte that starts every operation, and the codes after it.
constexpr unsigned char kEsc = 0xA7;
constexpr unsigned char kBkt = 0xA2;  // step the original back
constexpr unsigned char kEql = 0xA3;  // copy from the original
constexpr unsigned char kDel = 0xA4;  // skip bytes of the original
constexpr unsigned char kIns = 0xA5;  // data bytes are inserted
constexpr unsigned char kMod = 0xA6;  // data bytes replace the original's

// Whether `c`, after an escape, makes the pair an operation (or, for kEsc
// itself, a data byte 0xA7).
constexpr bool IsCode(unsigned c) { return c >= kBkt && c <= kEsc; }

// The bytes a number takes, its first byte `b0` among them.
constexpr std::size_t NumberLength(int b0) {
  return b0 <= 251 ? 1 : b0 == 252 ? 2 : b0 == 253 ? 3 : b0 == 254 ? 5 : 9;
}

// The longest a number can be.
constexpr std::size_t kLongestNumber = 9;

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

// Writes `n` in its shortest form at `to` (room for kLongestNumber bytes)
// and returns the bytes written. Read back, every form gives `n` as a
// signed 64-bit value.
inline std::size_t EncodeNumber(std::uint64_t n, unsigned char* to) {
  if (n >= 1 && n <= 252) {
    to[0] = static_cast<unsigned char>(n - 1);
    return 1;
  }
  if (n >= 253 && n <= 508) {
    to[0] = 0xFC;
    to[1] = static_cast<unsigned char>(n - 253);
    return 2;
  }
  const int count = n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
  to[0] = count == 2 ? 0xFD : count == 4 ? 0xFE : 0xFF;
  for (int i = 0; i < count; ++i)
    to[1 + i] = static_cast<unsigned char>(n >> (8 * (count - 1 - i)));
  return 1 + static_cast<std::size_t>(count);
}

}  // namespace libmorvik
