// Checkpoints: the state of an apply between two pieces of its patch,
// written to a few hundred bytes, and an apply begun again from them.
#include "apply/checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apply/operations.h"
#include "format/patch_check.h"
#include "os/file.h"
#include "os/stream.h"
#include "write/put.h"

namespace libmorvik {

namespace {

constexpr unsigned char kMagic[8] = {'M', 'O', 'R', 'V', 'I', 'K', 'C', 'P'};
// The checksum, a SHA-256 prefix of every byte before it, ends the layout.
constexpr std::size_t kChecksum = 16;
constexpr std::size_t kSealed = MORVIK_CHECKPOINT_SIZE - kChecksum;
// The original is identified by its size, its bytes this far on either
// side of the position and, for a file, its device, inode and times.
constexpr std::uint64_t kAround = 2048;
constexpr std::uint32_t kHasDigest = 1;
// The patch's check: made with it off, still looking at the patch's first
// bytes, or found (its sizes and digest follow the output's hash).
constexpr std::uint32_t kCheckOff = 2;
constexpr std::uint32_t kCheckScanning = 4;
constexpr std::uint32_t kCheckFound = 8;
constexpr std::uint32_t kOriginalFile = 16;

using Short = std::array<unsigned char, 16>;

Short ShortDigest(const unsigned char* p, std::size_t n) {
  Sha256 hash;
  if (n != 0) hash.Update(p, n);
  const Digest d = hash.Final();
  Short s{};
  std::memcpy(s.data(), d.data(), s.size());
  return s;
}

// The layout, field after field, little-endian.
class Out {
 public:
  explicit Out(unsigned char* out) : p_(out) {}
  void Bytes(const void* b, std::size_t n) {
    std::memcpy(p_, b, n);
    p_ += n;
  }
  void U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<unsigned char>(v >> (8 * i));
  }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<unsigned char>(v >> (8 * i));
  }

 private:
  unsigned char* p_;
};

class In {
 public:
  explicit In(const unsigned char* in) : p_(in) {}
  void Bytes(void* b, std::size_t n) {
    std::memcpy(b, p_, n);
    p_ += n;
  }
  std::uint64_t U64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{*p_++} << (8 * i);
    return v;
  }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{*p_++} << (8 * i);
    return v;
  }

 private:
  const unsigned char* p_;
};

// What a checkpoint holds, in the order of its layout after the magic.
struct Saved {
  std::uint32_t version = MORVIK_CHECKPOINT_VERSION;
  std::uint32_t flags = 0;
  std::uint64_t patch_stop = 0;  // where the decoding stopped
  Digest128 patch_digest{};      // XXH3-128 of the patch's bytes before it
  std::uint64_t position = 0;    // of the original
  std::uint64_t original_size = 0;
  // Of an original file (kOriginalFile): its stat's fields, the times in
  // nanoseconds.
  std::uint64_t original_device = 0;
  std::uint64_t original_inode = 0;
  std::uint64_t original_modified = 0;
  std::uint64_t original_changed = 0;
  std::uint32_t around_len = 0;  // the original's bytes about the position
  Short around_digest{};
  std::uint64_t written = 0;  // bytes the output took
  Totals totals;
  std::uint32_t mode = 0;
  sha256_ctx hash{};
  std::uint64_t check_original = 0;
  std::uint64_t check_rebuilt = 0;
  Digest128 check_digest{};
};

void Store(const Saved& s, unsigned char* out) {
  std::memset(out, 0, MORVIK_CHECKPOINT_SIZE);
  Out w(out);
  w.Bytes(kMagic, sizeof kMagic);
  w.U32(s.version);
  w.U32(s.flags);
  w.U64(s.patch_stop);
  w.Bytes(s.patch_digest.data(), s.patch_digest.size());
  w.U64(s.position);
  w.U64(s.original_size);
  w.U64(s.original_device);
  w.U64(s.original_inode);
  w.U64(s.original_modified);
  w.U64(s.original_changed);
  w.U32(s.around_len);
  w.Bytes(s.around_digest.data(), s.around_digest.size());
  w.U64(s.written);
  w.U64(static_cast<std::uint64_t>(s.totals.copied));
  w.U64(static_cast<std::uint64_t>(s.totals.inserted));
  w.U64(static_cast<std::uint64_t>(s.totals.modified));
  w.U64(s.totals.skipped);
  w.U64(s.totals.back);
  w.U32(s.mode);
  for (const std::uint32_t word : s.hash.state) w.U32(word);
  w.U64(s.hash.count);
  w.U32(s.hash.index);
  w.Bytes(s.hash.block, sizeof s.hash.block);
  w.U64(s.check_original);
  w.U64(s.check_rebuilt);
  w.Bytes(s.check_digest.data(), s.check_digest.size());
  const Short sum = ShortDigest(out, kSealed);
  std::memcpy(out + kSealed, sum.data(), sum.size());
}

[[noreturn]] void Refuse(morvik_ctx& ctx, const char* why) {
  Fail(ctx, MORVIK_ERR_CHECKPOINT, "Checkpoint refused: %s.", why);
}

Saved Load(morvik_ctx& ctx, const unsigned char* in) {
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) Refuse(ctx, "it is not a checkpoint");
  In r(in + sizeof kMagic);
  Saved s;
  s.version = r.U32();
  if (s.version != MORVIK_CHECKPOINT_VERSION)
    Fail(ctx, MORVIK_ERR_CHECKPOINT,
         "Checkpoint refused: its layout is version %u, this library reads version %u.",
         static_cast<unsigned>(s.version), static_cast<unsigned>(MORVIK_CHECKPOINT_VERSION));
  if (std::memcmp(ShortDigest(in, kSealed).data(), in + kSealed, kChecksum) != 0)
    Refuse(ctx, "it is corrupt (its checksum does not match)");
  s.flags = r.U32();
  s.patch_stop = r.U64();
  r.Bytes(s.patch_digest.data(), s.patch_digest.size());
  s.position = r.U64();
  s.original_size = r.U64();
  s.original_device = r.U64();
  s.original_inode = r.U64();
  s.original_modified = r.U64();
  s.original_changed = r.U64();
  s.around_len = r.U32();
  r.Bytes(s.around_digest.data(), s.around_digest.size());
  s.written = r.U64();
  s.totals.copied = static_cast<long long>(r.U64());
  s.totals.inserted = static_cast<long long>(r.U64());
  s.totals.modified = static_cast<long long>(r.U64());
  s.totals.skipped = r.U64();
  s.totals.back = r.U64();
  s.mode = r.U32();
  for (std::uint32_t& word : s.hash.state) word = r.U32();
  s.hash.count = r.U64();
  s.hash.index = r.U32();
  r.Bytes(s.hash.block, sizeof s.hash.block);
  s.check_original = r.U64();
  s.check_rebuilt = r.U64();
  r.Bytes(s.check_digest.data(), s.check_digest.size());
  return s;
}

// The original's size where it is known: a regular file or memory.
std::uint64_t OriginalSize(const Engine& e) {
  const OriginalChoice& c = e.ctx.original;
  if (c.kind == Kind::kMemory) return c.size;
  if (c.kind == Kind::kStream && e.original_watched.watched)
    return static_cast<std::uint64_t>(e.original_watched.at_start.st_size);
  return kUnknownSize;
}

// Reads up to n bytes of the original at `at`, by position, without moving
// it: how many (fewer at its end), or -1 when it cannot be read so.
std::int64_t ReadOriginalAt(const Engine& e, std::uint64_t at, unsigned char* buf, std::size_t n) {
  const OriginalChoice& c = e.ctx.original;
  std::size_t got = 0;
  switch (c.kind) {
    case Kind::kMemory:
      if (at < c.size) got = std::min<std::size_t>(n, c.size - static_cast<std::size_t>(at));
      if (got != 0) std::memcpy(buf, c.data + at, got);
      return static_cast<std::int64_t>(got);
    case Kind::kCallback:
      while (got < n) {
        const std::int64_t k = c.read(c.opaque, at + got, buf + got, n - got);
        if (k < 0) return -1;
        if (k == 0) break;
        got += static_cast<std::size_t>(k);
      }
      return static_cast<std::int64_t>(got);
    case Kind::kStream:
      return os::ReadAt(*e.ctx.os, e.original_fd, buf, n, static_cast<off_t>(at));
    case Kind::kNone:
      break;
  }
  return -1;
}

std::uint64_t AroundStart(std::uint64_t position) {
  return position > kAround ? position - kAround : 0;
}

// The original's bytes about `s.position` that identify it; false when it
// cannot be read by position.
bool NoteAround(const Engine& e, Saved& s) {
  const std::uint64_t start = AroundStart(s.position);
  std::uint64_t want = s.position + kAround - start;
  if (s.original_size != kUnknownSize)
    want = std::min(want, s.original_size > start ? s.original_size - start : 0);
  unsigned char bytes[2 * kAround];
  const std::int64_t got = ReadOriginalAt(e, start, bytes, static_cast<std::size_t>(want));
  if (got < 0) return false;
  s.around_len = static_cast<std::uint32_t>(got);
  s.around_digest = ShortDigest(bytes, static_cast<std::size_t>(got));
  return true;
}

bool SameAround(const Engine& e, const Saved& s) {
  unsigned char bytes[2 * kAround];
  if (s.around_len > sizeof bytes) return false;
  const std::int64_t got = ReadOriginalAt(e, AroundStart(s.position), bytes, s.around_len);
  return got == s.around_len && ShortDigest(bytes, s.around_len) == s.around_digest;
}

std::uint64_t Nanoseconds(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000U + static_cast<std::uint64_t>(t.tv_nsec);
}

// An original that is a file is that file, as the apply found it when it
// began: its device, inode, size and times.
void NoteOriginalFile(const Engine& e, Saved& s) {
  if (!e.original_watched.watched) return;
  const struct stat& st = e.original_watched.at_start;
  s.flags |= kOriginalFile;
  s.original_device = static_cast<std::uint64_t>(st.st_dev);
  s.original_inode = static_cast<std::uint64_t>(st.st_ino);
  s.original_modified = Nanoseconds(st.st_mtim);
  s.original_changed = Nanoseconds(st.st_ctim);
}

bool SameOriginalFile(const Engine& e, const Saved& s) {
  Saved now;
  NoteOriginalFile(e, now);
  return (s.flags & kOriginalFile) == (now.flags & kOriginalFile) &&
         s.original_device == now.original_device && s.original_inode == now.original_inode &&
         s.original_modified == now.original_modified && s.original_changed == now.original_changed;
}

// Where the output the checkpoint left, `written` bytes of it, starts: the
// offset of a regular file's start, or -1 for any other output. Refuses an
// output that holds fewer.
off_t KeptOutput(const Engine& e, std::uint64_t written) {
  morvik_ctx& ctx = e.ctx;
  const Writer& out = e.out;
  if (out.sink == Sink::kBuffer && out.user != nullptr && out.capacity < written)
    Fail(ctx, MORVIK_ERR_CHECKPOINT,
         "Checkpoint refused: the output buffer holds %zu bytes, fewer than the %llu rebuilt "
         "before it.",
         out.capacity, static_cast<unsigned long long>(written));
  const os::Calls& calls = *ctx.os;
  const int fd = out.sink == Sink::kStream ? os::Descriptor(out.stream) : -1;
  const off_t length = os::RegularFileSize(calls, fd);
  if (length < 0) return -1;
  const off_t start = os::Tell(calls, out.stream);
  if (start < 0 || length < static_cast<off_t>(start + static_cast<off_t>(written)))
    Fail(ctx, MORVIK_ERR_CHECKPOINT,
         "Checkpoint refused: the output file holds %lld bytes, fewer than the %llu rebuilt "
         "before it.",
         static_cast<long long>(length - std::max<off_t>(start, 0)),
         static_cast<unsigned long long>(written));
  return start;
}

// Cuts a regular file's output after the `written` bytes that start at
// `start` (-1 for any other output), where the rebuild goes on.
void CutOutput(Engine& e, off_t start, std::uint64_t written) {
  Writer& out = e.out;
  out.handed = written;
  if (start < 0) return;
  const auto end = static_cast<off_t>(start + static_cast<off_t>(written));
  const os::Calls& calls = *e.ctx.os;
  if (!os::Truncate(calls, os::Descriptor(out.stream), end) || !os::SeekTo(calls, out.stream, end))
    Fail(e.ctx, SystemError(MORVIK_ROLE_OUTPUT), MORVIK_ERR_IO,
         "Could not cut output file to its checkpoint: %s.", std::strerror(errno));
}

// Whether the output's bytes can be read back: a buffer, or a regular file
// (start >= 0) open for reading too.
bool Readable(const Engine& e, off_t start) {
  return (e.out.sink == Sink::kBuffer && e.out.user != nullptr) || start >= 0;
}

// Reads the output's first `written` bytes back, from the buffer they were
// written to or from the regular file that starts at `start`, into the
// hashes given (either may be null).
void ReadBack(Engine& e, off_t start, std::uint64_t written, Sha256* sha, Xxh3* xxh3) {
  const Writer& out = e.out;
  const auto take = [&](const unsigned char* p, std::size_t n) {
    if (sha != nullptr) sha->Update(p, n);
    if (xxh3 != nullptr) xxh3->Update(p, n);
  };
  if (written == 0) return;
  if (out.sink == Sink::kBuffer) {
    take(out.user, static_cast<std::size_t>(written));
    return;
  }
  const int fd = os::Descriptor(out.stream);
  for (std::uint64_t done = 0; done < written;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, written - done));
    const ssize_t k = os::ReadAt(*e.ctx.os, fd, out.buf, want, start + static_cast<off_t>(done));
    if (k < 0 || static_cast<std::size_t>(k) < want)
      Fail(e.ctx, MORVIK_ERR_CHECKPOINT,
           "Checkpoint refused: the output file cannot be read back to check the bytes rebuilt "
           "before it (%s).",
           k < 0 ? std::strerror(errno) : "it is shorter");
    take(out.buf, static_cast<std::size_t>(k));
    done += static_cast<std::uint64_t>(k);
  }
}

bool SameState(const sha256_ctx& a, const sha256_ctx& b) {
  return std::memcmp(a.state, b.state, sizeof a.state) == 0 && a.count == b.count &&
         a.index == b.index && a.index <= sizeof a.block &&
         std::memcmp(a.block, b.block, a.index) == 0;
}

// The output as the checkpoint left it, its hashes taken up. The output's
// SHA-256 goes on from the checkpoint's state, and the patch's check from
// the output's bytes, which it has no room for. Where the output can be
// read back, its bytes are hashed again for both, and ones that are not
// those the checkpoint's SHA-256 counts are refused; where it cannot, the
// output's digest goes on from the saved state, and the patch's check is
// refused.
void RestoreOutput(Engine& e, const Saved& s, bool check_found) {
  const off_t start = KeptOutput(e, s.written);
  const bool readable = Readable(e, start);
  Sha256* sha = e.out.hash.sha;
  Xxh3* xxh3 = check_found ? &e.check.hash : nullptr;
  if (xxh3 != nullptr) xxh3->Reset();
  if (xxh3 != nullptr && !readable && s.written != 0)
    Refuse(e.ctx,
           "the patch's check needs the bytes written before it, and the output cannot be read "
           "back");
  if (readable) ReadBack(e, start, s.written, sha, xxh3);
  if (sha != nullptr && readable && !SameState(sha->State(), s.hash))
    Fail(e.ctx, MORVIK_ERR_CHECKPOINT,
         "Checkpoint refused: the output file's first %llu bytes are not those rebuilt before it "
         "(their SHA-256 differs).",
         static_cast<unsigned long long>(s.written));
  if (sha != nullptr) sha->State() = s.hash;
  CutOutput(e, start, s.written);
}

}  // namespace

void CheckResumedPatch(Engine& e, const unsigned char*& piece, std::size_t& n) {
  ResumeCheck& r = e.resume;
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, r.left));
  if (k != 0) e.patch_hash.Update(piece, k);
  piece += k;
  n -= k;
  e.patch_at += k;
  r.left -= k;
  if (r.left != 0) return;
  if (e.patch_hash.Final() != r.digest)
    Fail(e.ctx, MORVIK_ERR_CHECKPOINT,
         "Checkpoint refused: the patch file is not the one it was made with (its bytes before "
         "byte %llu differ).",
         static_cast<unsigned long long>(e.patch_at));
}

[[noreturn]] void CheckResumedEnd(Engine& e) {
  Fail(e.ctx, MORVIK_ERR_CHECKPOINT,
       "Checkpoint refused: the patch file ends before byte %llu, where it was made.",
       static_cast<unsigned long long>(e.patch_at) + e.resume.left);
}

morvik_status MakeCheckpoint(Engine& e, unsigned char* out) {
  morvik_ctx& ctx = e.ctx;
  if (e.resume.left != 0) {
    std::memcpy(out, e.resume.checkpoint, MORVIK_CHECKPOINT_SIZE);
    return MORVIK_OK;
  }
  Saved s;
  const long long position = e.original->Position();
  s.position = static_cast<std::uint64_t>(position);
  s.original_size = OriginalSize(e);
  if (position < 0 || !NoteAround(e, s))
    return Report(ctx, MORVIK_ERR_CHECKPOINT,
                  "Cannot make a checkpoint: the original cannot be read by position.");
  NoteOriginalFile(e, s);
  s.patch_stop = e.patch_at - e.carry_len;
  s.patch_digest = e.patch_hash.Final();
  s.written = e.out.handed;
  s.totals = e.totals;
  s.mode = static_cast<std::uint32_t>(e.mode);
  if (e.out.hash.sha != nullptr) {
    s.flags |= kHasDigest;
    s.hash = e.hash.State();
  }
  switch (e.check.state) {
    case CheckState::kOff:
      s.flags |= kCheckOff;
      break;
    case CheckState::kScanning:
      s.flags |= kCheckScanning;
      break;
    case CheckState::kFound:
      s.flags |= kCheckFound;
      s.check_original = e.check.original;
      s.check_rebuilt = e.check.rebuilt;
      s.check_digest = e.check.digest;
      break;
    case CheckState::kAbsent:
      break;
  }
  Store(s, out);
  return MORVIK_OK;
}

void CheckCheckpoint(morvik_ctx& ctx, const unsigned char* in) { static_cast<void>(Load(ctx, in)); }

void RestoreCheckpoint(Engine& e, const unsigned char* in, std::uint64_t& patch_from) {
  morvik_ctx& ctx = e.ctx;
  const Saved s = Load(ctx, in);
  if (OriginalSize(e) != s.original_size)
    Refuse(ctx, "the original file is not the one it was made with (its size differs)");
  Original& o = *e.original;
  const long long now = o.Position();
  if (now < 0 || !o.MoveOut(static_cast<std::int64_t>(s.position) - now))
    Refuse(ctx, "the original file cannot be moved to where it was");
  if (!SameOriginalFile(e, s))
    Refuse(ctx,
           "the original file is not the one it was made with (another file, or one changed "
           "since)");
  if (!SameAround(e, s))
    Refuse(ctx, "the original file is not the one it was made with (its bytes differ)");
  if (ctx.check_output && (s.flags & kHasDigest) == 0)
    Refuse(ctx, "it was made with no digest of the output, and one is expected");
  if (ctx.patch_check && (s.flags & kCheckOff) != 0)
    Refuse(ctx, "it was made with the patch's check off, and the check is on");
  // A checkpoint made while the patch's first bytes were still looked at
  // resumes from the patch's start, where they are looked at again.
  const bool check_taken = ctx.patch_check && (s.flags & kCheckScanning) == 0;
  const bool check_found = check_taken && (s.flags & kCheckFound) != 0;
  RestoreOutput(e, s, check_found);
  if (check_taken) {
    PatchCheck& c = e.check;
    c.state = check_found ? CheckState::kFound : CheckState::kAbsent;
    if (check_found) {
      c.original = s.check_original;
      c.rebuilt = s.check_rebuilt;
      c.digest = s.check_digest;
      TakeHeader(e);
    }
  }
  e.totals = s.totals;
  e.mode = static_cast<Mode>(s.mode);
  e.patch_at = 0;
  e.resume.left = s.patch_stop;
  e.resume.digest = s.patch_digest;
  std::memcpy(e.resume.checkpoint, in, MORVIK_CHECKPOINT_SIZE);
  patch_from = 0;
  Publish(e);
}

}  // namespace libmorvik
