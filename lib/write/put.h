// The writer's short paths, which the decoder's steps take for every
// operation: bytes gathered in the output buffer, long runs handed on.
#pragma once

#include <cstring>

#include "common/sizes.h"
#include "write/writer.h"

namespace libmorvik {

inline void Flush(Writer& out) {
  if (out.len != out.from) Write(out, out.buf + out.from, out.len - out.from);
  out.from = out.len = kBufferSize;
}

// The bytes that the step's buffer still takes after those of the block
// not yet handed over.
inline std::size_t Room(const Writer& out) { return out.step_room - (out.len - out.from); }

// Puts n bytes that one operation made after the output's bytes so far.
// The wide move stays inside the block, which a step's buffer may be.
MORVIK_HOT void Put(Writer& out, const unsigned char* p, std::size_t n, Made made) {
  if (n <= kWide && kWide <= kBufferSize - out.len) {
    std::memcpy(out.buf + out.len, p, kWide);
    out.len += n;
    return;
  }
  if (n < kDirect && n <= kBufferSize - out.len) {
    std::memcpy(out.buf + out.len, p, n);
    out.len += n;
    return;
  }
  PutSlow(out, p, n, made);
}

MORVIK_HOT void PutByte(Writer& out, int byte, Made made) {
  if (out.len < kBufferSize) {
    out.buf[out.len++] = static_cast<unsigned char>(byte);
    return;
  }
  const auto b = static_cast<unsigned char>(byte);
  PutSlow(out, &b, 1, made);
}

}  // namespace libmorvik
