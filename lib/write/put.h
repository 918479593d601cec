// The writer's short paths, which the decoder's steps take for every
// operation: bytes gathered in the output buffer, long runs handed on.
#pragma once

#include <cstring>

#include "apply/engine.h"

namespace libmorvik {

inline void Flush(Engine& e) {
  if (e.out.len != 0) Write(e, e.out.buf, e.out.len);
  e.out.len = 0;
}

MORVIK_HOT void Put(Engine& e, const unsigned char* p, std::size_t n) {
  Writer& out = e.out;
  if (n <= kWide && n <= kBufferSize - out.len) {
    std::memcpy(out.buf + out.len, p, kWide);
    out.len += n;
    return;
  }
  if (n < kDirect && n <= kBufferSize - out.len) {
    std::memcpy(out.buf + out.len, p, n);
    out.len += n;
    return;
  }
  Flush(e);
  if (n < kDirect) {
    std::memcpy(out.buf, p, n);
    out.len = n;
  } else {
    Write(e, p, n);
  }
}

MORVIK_HOT void PutByte(Engine& e, int byte) {
  if (e.out.len == kBufferSize) Flush(e);
  e.out.buf[e.out.len++] = static_cast<unsigned char>(byte);
}

}  // namespace libmorvik
