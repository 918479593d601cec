// The original read from a stream: a pipe, a terminal, a file of /proc, or
// one stream that is also the patch.
#include <cerrno>
#include <cstring>

#include "engine.h"
#include "stream_io.h"

namespace libmorvik {

namespace {

// A read of a stream after a seek away from its window starts small, since
// a patch that jumps about may need only a few bytes there; each read after
// it doubles, up to the whole buffer.
constexpr std::size_t kFirstRead = std::min(std::size_t{4} * 1024, kBufferSize);

}  // namespace

void StreamReader::Start(Stream s, unsigned char* buffer) {
  stream = s;
  own = buffer;
  buf = own;
  pos = len = 0;
  next_read = kBufferSize;
  used_before = 0;
  movable = -1;
}

bool StreamReader::Refill(Engine& e) {
  if (e.ctx.cancel.load(std::memory_order_relaxed))
    Fail(e.ctx, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
  used_before += len;
  pos = 0;
  const ssize_t n = ReadSome(stream, own, next_read);
  if (n < 0) Fail(e.ctx, MORVIK_ERR_IO, "Could not read %s file: %s.", role, std::strerror(errno));
  len = static_cast<std::size_t>(n);
  next_read = std::min(2 * next_read, kBufferSize);
  Publish(e);
  return len != 0;
}

bool StreamReader::MoveOut(Engine&, std::int64_t target) {
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(target, static_cast<std::int64_t>(len), &offset) ||
      !SeekBy(stream, offset))
    return false;
  used_before += pos;
  pos = len = 0;
  next_read = kFirstRead;
  return true;
}

long long StreamReader::Position() const {
  const off_t at = Tell(stream);
  return at < 0 ? -1 : at - static_cast<off_t>(len - pos);
}

bool StreamReader::CanMove() const { return Tell(stream) >= 0; }

int StreamReader::KernelSource(off_t& at) const {
  at = Tell(stream);
  return at < 0 ? -1 : Descriptor(stream);
}

bool StreamReader::SkipCopied(std::int64_t n) {
  used_before += len;
  pos = len = 0;
  return SeekBy(stream, n);
}

// A pipe cannot go back: its read-ahead is lost.
void StreamReader::PutBack() {
  if (len > pos) SeekBy(stream, -static_cast<off_t>(len - pos));
}

}  // namespace libmorvik
