// The writer: rebuilt bytes handed to a stream, a descriptor, the caller's
// buffer or callback, hashed on the way, within the limit.
#include <cerrno>
#include <cstring>

#include "engine.h"
#include "stream_io.h"

namespace libmorvik {

namespace {

[[noreturn]] void WriteFailed(Engine& e, const char* reason) {
  e.out.failed = true;
  Fail(e.ctx, MORVIK_ERR_IO, "Could not write output file: %s.", reason);
}

// Hands exactly n bytes to the sink, or fails.
void Hand(Engine& e, const unsigned char* p, std::size_t n) {
  Writer& out = e.out;
  switch (out.sink) {
    case Sink::kStream:
      if (!WriteAll(out.stream, p, n)) {
        // Written straight from a mapped input whose pages are gone: the
        // system says so as a bad address rather than with a signal.
        const int role = errno == EFAULT ? morvik_fault_role(&e.ctx, p) : 0;
        if (role != 0) Changed(e, role == 1 ? "original" : "patch");
        WriteFailed(e, std::strerror(errno));
      }
      break;
    case Sink::kBuffer:
      if (out.user != nullptr) {
        if (n > out.capacity - out.handed) {
          const std::size_t fits = out.capacity - static_cast<std::size_t>(out.handed);
          std::memcpy(out.user + out.handed, p, fits);
          out.handed += fits;
          out.failed = true;
          Fail(e.ctx, MORVIK_ERR_OUTPUT_FULL, "Output buffer is too small (it holds %zu bytes).",
               out.capacity);
        }
        std::memcpy(out.user + out.handed, p, n);
      }
      break;
    case Sink::kCallback:
      errno = 0;
      if (out.write(out.opaque, p, n) != 0)
        WriteFailed(e, errno != 0 ? std::strerror(errno) : "the write callback failed");
      break;
  }
  out.handed += n;
}

void EmitPart(Engine& e, const unsigned char* p, std::size_t n) {
  Writer& out = e.out;
  if (e.ctx.cancel.load(std::memory_order_relaxed))
    Fail(e.ctx, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
  if (out.limit != 0 && n > out.limit - out.handed) {
    const auto fits = static_cast<std::size_t>(out.limit - out.handed);
    if (out.hash != nullptr) out.hash->Update(p, fits);
    Hand(e, p, fits);
    out.failed = true;
    Fail(e.ctx, MORVIK_ERR_OUTPUT_LIMIT, "Rebuilt file would pass the limit of %llu bytes.",
         static_cast<unsigned long long>(out.limit));
  }
  if (out.hash != nullptr) out.hash->Update(p, n);
  Hand(e, p, n);
  Publish(e);
}

}  // namespace

void Emit(Engine& e, const unsigned char* p, std::size_t n) {
  // A long copy from the original's memory goes a buffer's worth at a time,
  // so that a cancel is seen within it.
  for (; n > kBufferSize; p += kBufferSize, n -= kBufferSize) EmitPart(e, p, kBufferSize);
  EmitPart(e, p, n);
}

morvik_status FlushAfterFailure(Engine& e, morvik_status status) {
  Writer& out = e.out;
  if (out.failed || out.len == 0) return status;
  const std::size_t n = out.len;
  out.len = 0;
  char message[sizeof e.ctx.message];
  std::memcpy(message, e.ctx.message, sizeof message);
  try {
    if (out.limit != 0 && n > out.limit - out.handed) {
      Hand(e, out.buf, static_cast<std::size_t>(out.limit - out.handed));
      out.failed = true;
      Fail(e.ctx, MORVIK_ERR_OUTPUT_LIMIT, "Rebuilt file would pass the limit of %llu bytes.",
           static_cast<unsigned long long>(out.limit));
    }
    Hand(e, out.buf, n);
  } catch (const Failure& failure) {
    // These bytes came before the failure: a buffer or limit they do not fit
    // in was met first. A sink that fails to take them does not hide the
    // failure that ended the apply.
    if (failure.status == MORVIK_ERR_OUTPUT_FULL || failure.status == MORVIK_ERR_OUTPUT_LIMIT)
      return failure.status;
    std::memcpy(e.ctx.message, message, sizeof message);
  }
  return status;
}

long long OutputPosition(const Engine& e) {
  if (e.out.sink != Sink::kStream)
    return static_cast<long long>(e.out.handed) + static_cast<long long>(e.out.len);
  const off_t at = Tell(e.out.stream);
  return at < 0 ? -1 : at;
}

}  // namespace libmorvik
