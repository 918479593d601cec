// The writer's short paths, which the decoder's steps take for every
// operation: bytes gathered in the output buffer, long runs handed on.
#pragma once

#include <cstring>

#include "common/sizes.h"
#include "write/writer.h"

namespace libmorvik {

inline void Flush(Writer& out) {
  if (out.len != 0) Write(out, out.buf, out.len);
  out.len = 0;
}

MORVIK_HOT void Put(Writer& out, const unsigned char* p, std::size_t n) {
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
  Flush(out);
  if (n < kDirect) {
    std::memcpy(out.buf, p, n);
    out.len = n;
  } else {
    Write(out, p, n);
  }
}

MORVIK_HOT void PutByte(Writer& out, int byte) {
  if (out.len == kBufferSize) Flush(out);
  out.buf[out.len++] = static_cast<unsigned char>(byte);
}

}  // namespace libmorvik
