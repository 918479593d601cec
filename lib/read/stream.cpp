// The original read from a stream: a pipe, a terminal, a file of /proc, or
// one stream that is also the patch.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "read/readers.h"

namespace libmorvik {

namespace {

// A read of a stream after a seek away from its window starts small, since
// a patch that jumps about may need only a few bytes there; each read after
// it doubles, up to the whole buffer.
constexpr std::size_t kFirstRead = std::min(std::size_t{4} * 1024, kBufferSize);

}  // namespace

void StreamReader::Start(const ReadEnv& read_env, Stream s, unsigned char* buffer) {
  env = &read_env;
  stream = s;
  own = buffer;
  buf = own;
  pos = len = 0;
  next_read = kBufferSize;
  used_before = 0;
  movable = -1;
}

bool StreamReader::Refill() {
  CheckCancel(*env);
  used_before += len;
  pos = 0;
  const ssize_t n = os::ReadSome(*env->os, stream, own, next_read);
  if (n < 0)
    Fail(*env, SystemError(role), MORVIK_ERR_IO, "Could not read %s file: %s.", RoleName(role),
         std::strerror(errno));
  len = static_cast<std::size_t>(n);
  next_read = std::min(2 * next_read, kBufferSize);
  env->progress(env->opaque);
  return len != 0;
}

bool StreamReader::MoveOut(std::int64_t target) {
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(target, static_cast<std::int64_t>(len), &offset) ||
      !os::SeekBy(*env->os, stream, offset))
    return false;
  used_before += pos;
  pos = len = 0;
  next_read = kFirstRead;
  return true;
}

long long StreamReader::Position() const {
  const off_t at = os::Tell(*env->os, stream);
  return at < 0 ? -1 : at - static_cast<off_t>(len - pos);
}

bool StreamReader::CanMove() const { return os::Tell(*env->os, stream) >= 0; }

int StreamReader::KernelSource(off_t& at) const {
  at = os::Tell(*env->os, stream);
  return at < 0 ? -1 : os::Descriptor(stream);
}

bool StreamReader::SkipCopied(std::int64_t n) {
  used_before += len;
  pos = len = 0;
  return os::SeekBy(*env->os, stream, n);
}

// A pipe cannot go back: its read-ahead is lost.
void StreamReader::PutBack() {
  if (len > pos) os::SeekBy(*env->os, stream, -static_cast<off_t>(len - pos));
}

}  // namespace libmorvik
