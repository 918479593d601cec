// What a failure was of, as morvik_get_error gives it: the status, the file
// (original, patch, output or none), the system's error number and the
// offset in the patch as decoded where it failed, for each way an apply
// fails, whole and fed in pieces; and the progress up to that failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apply/context.h"
#include "libmorvik.h"
#include "support/engine_sizes.h"
#include "support/patch_builder.h"
#include "support/process.h"
#include "support/streams.h"

using libmorvik::os::Calls;
using streams::DescriptorWith;
using streams::FileWith;

namespace {

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 253);
  return s;
}

// The fakes' count of their calls.
int calls = 0;

ssize_t PreadFails(int, void*, std::size_t, off_t) {
  errno = EIO;
  return -1;
}

ssize_t PreadEnds(int, void*, std::size_t, off_t) { return 0; }

// The first read tells the format, the second takes the whole patch.
ssize_t ReadFailsThird(int fd, void* buf, std::size_t n) {
  if (++calls == 3) {
    errno = EIO;
    return -1;
  }
  return read(fd, buf, n);
}

ssize_t ReadFails(int, void*, std::size_t) {
  errno = EIO;
  return -1;
}

ssize_t ReadFailsSecond(int fd, void* buf, std::size_t n) {
  if (++calls == 2) {
    errno = EIO;
    return -1;
  }
  return read(fd, buf, n);
}

ssize_t WriteFails(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

ssize_t CopyRefused(int, off_t*, int, off_t*, std::size_t, unsigned int) {
  errno = ENOSYS;
  return -1;
}

// An original read through a callback that cancels the apply once it has
// given its first bytes.
morvik_ctx* cancelled = nullptr;
std::string callback_original;

std::int64_t ReadThenCancel(void*, std::uint64_t at, void* buf, std::size_t n) {
  morvik_cancel(cancelled);
  if (at >= callback_original.size()) return 0;
  const std::size_t k = std::min<std::size_t>(n, callback_original.size() - at);
  std::memcpy(buf, callback_original.data() + at, k);
  return static_cast<std::int64_t>(k);
}

const std::string kOriginal = Pattern(5000);
const std::string kLong = Pattern(300000);

// A patch and where in it the failure comes: the operations before `at`
// are carried out, the one at `at` fails. A failure among data bytes is at
// the first of those being carried out, which depends on how the patch was
// cut: somewhere in [at, end).
struct Failing {
  std::string patch;
  std::uint64_t at = 0;
  std::uint64_t end = 0;
};

// The builder's bytes so far are carried out; the next operation fails.
struct Mark {
  patch::Builder b;
  std::uint64_t at = 0;
  std::uint64_t end = 0;
  Mark& Here() {
    at = b.bytes().size();
    return *this;
  }
  Mark& Until() {
    end = b.bytes().size();
    return *this;
  }
  Failing Done() const { return {b.bytes(), at, end != 0 ? end : at + 1}; }
};

// kPatch: one descriptor in both roles, the patch's.
enum class Source { kFile, kLongFile, kCallback, kPatch, kNone };
enum class Out { kBuffer, kSmallBuffer, kDescriptor };
// kZstdBroken: with the last byte of its checksum changed.
// kZstdDescriptor: compressed, from a descriptor.
enum class PatchFrom { kMemory, kDescriptor, kZstd, kZstdBroken, kZstdDescriptor };

struct Case {
  const char* name;
  Failing (*make)();
  Source original;
  PatchFrom patch;
  Out output;
  void (*inject)(Calls& c);  // null for none
  void (*set)(morvik_ctx* ctx);
  morvik_status status;
  int role;
  int sys_errno;
};

Failing CopyPastTheEnd() {
  Mark m;
  m.b.Ins().Data("ab").Eql(10);
  m.Here().b.Eql(6000).Ins().Data("after");
  return m.Done();
}

// The first read of the original is the one that fails.
Failing FirstCopy() {
  Mark m;
  m.b.Ins().Data("ab");
  m.Here().b.Eql(10).Ins().Data("after");
  return m.Done();
}

Failing StepBeforeTheStart() {
  Mark m;
  m.b.Eql(10).Ins().Data("xy");
  m.Here().b.Bkt(20).Eql(5);
  return m.Done();
}

// Cut inside the number of its last operation.
Failing CutInANumber() {
  Mark m;
  m.b.Eql(10).Ins().Data("xy");
  m.Here().b.Eql(4000, patch::Form::kNine);
  Failing f = m.Done();
  f.patch.pop_back();
  return f;
}

// Much of it is data that compresses well, so that its offsets as decoded
// are far from those of its compressed bytes.
Failing CompressibleCopyPastTheEnd() {
  Mark m;
  m.b.Ins().Data(std::string(3000, 'x')).Eql(10);
  m.Here().b.Eql(6000);
  return m.Done();
}

// A whole patch that fails where no operation does: the failure's offset is
// its end.
Failing Whole() {
  Mark m;
  m.b.Ins().Data(std::string(3000, 'x')).Eql(10).Del(5).Eql(20);
  return m.Here().Done();
}

// Read a buffer at a time: the failure of the second read comes where the
// first one's bytes end.
Failing WholeReadOnce() {
  Failing f = Whole();
  f.at = std::min<std::uint64_t>(f.patch.size(), engine_sizes::kBuffer);
  f.end = f.at + 1;
  return f;
}

// Its compressed bytes read at once, and decompressed a buffer at a time:
// the read after them may come before all of them are carried out.
Failing WholeReadAnyway() {
  Failing f = Whole();
  f.at = 0;
  f.end = f.patch.size() + 1;
  return f;
}

// Bytes that wait in the output's buffer when the step back fails, and
// which the output then refuses: the failure is still the step's.
Failing InsertThenStepBack() {
  Mark m;
  m.b.Ins().Data("ab");
  m.Here().b.Bkt(20).Eql(5);
  return m.Done();
}

// In two frames, the second broken: the first is carried out whole, and
// the decompressor may give out bytes of the second before it finds that
// its checksum is wrong.
Failing TwoFrames() {
  Mark m;
  m.b.Ins().Data(std::string(3000, 'x')).Eql(10);
  m.Here().b.Del(5).Eql(20);
  return m.Until().Done();
}

// Data, then an operation cut short: in one stream in both roles, the
// stream's offsets are the patch's.
Failing CutAfterData() {
  Mark m;
  m.b.Ins().Data("data");
  m.Here().b.Eql(4000, patch::Form::kNine);
  Failing f = m.Done();
  f.patch.pop_back();
  return f;
}

// Data alone, read a buffer at a time: the failure of the second read
// comes where the first one's bytes end.
Failing DataReadOnce() {
  Mark m;
  m.b.Ins().Data(std::string(3000, 'x'));
  Failing f = m.Done();
  f.at = std::min<std::uint64_t>(f.patch.size(), engine_sizes::kBuffer);
  f.end = f.at + 1;
  return f;
}

// The stream's first read, for the patch, fails.
Failing Whole0() {
  Failing f = Whole();
  f.at = 0;
  f.end = 1;
  return f;
}

Failing CopyOfTheLongOriginal() {
  Mark m;
  m.b.Ins().Data("ab");
  m.Here().b.Eql(290000);
  return m.Done();
}

// The callback gives its first block, and cancels: the next read of the
// original, past its end, sees it.
Failing CopyAfterAJump() {
  Mark m;
  m.b.Eql(3).Del(6000);
  m.Here().b.Eql(5);
  return m.Done();
}

Failing InsertPastTheLimit() {
  Mark m;
  m.b.Eql(3).Ins();
  m.Here().b.Data("abcdefgh");
  m.Until().b.Eql(4);
  return m.Done();
}

Failing CopyPastTheBuffer() {
  Mark m;
  m.b.Ins().Data("abcdefgh");
  m.Here().b.Eql(100);
  return m.Done();
}

const Case kCases[] = {
    {"an original that ends during a copy", CopyPastTheEnd, Source::kFile, PatchFrom::kMemory,
     Out::kBuffer, nullptr, nullptr, MORVIK_ERR_SHORT_ORIGINAL, MORVIK_ROLE_ORIGINAL, 0},
    {"a read of the original that fails", FirstCopy, Source::kFile, PatchFrom::kMemory,
     Out::kBuffer, [](Calls& c) { c.pread = PreadFails; }, nullptr, MORVIK_ERR_IO,
     MORVIK_ROLE_ORIGINAL, EIO},
    {"an original that shrank", FirstCopy, Source::kFile, PatchFrom::kMemory, Out::kBuffer,
     [](Calls& c) { c.pread = PreadEnds; }, nullptr, MORVIK_ERR_IO, MORVIK_ROLE_ORIGINAL, 0},
    {"a step back before the original's start", StepBeforeTheStart, Source::kFile,
     PatchFrom::kMemory, Out::kBuffer, nullptr, nullptr, MORVIK_ERR_SEEK, MORVIK_ROLE_ORIGINAL, 0},
    {"a patch cut inside an operation", CutInANumber, Source::kFile, PatchFrom::kMemory,
     Out::kBuffer, nullptr, nullptr, MORVIK_ERR_TRUNCATED_PATCH, MORVIK_ROLE_PATCH, 0},
    {"a read of the patch that fails", WholeReadOnce, Source::kFile, PatchFrom::kDescriptor,
     Out::kBuffer, [](Calls& c) { c.read = ReadFailsThird; }, nullptr, MORVIK_ERR_IO,
     MORVIK_ROLE_PATCH, EIO},
    {"a compressed patch whose operations fail", CompressibleCopyPastTheEnd, Source::kFile,
     PatchFrom::kZstd, Out::kBuffer, nullptr, nullptr, MORVIK_ERR_SHORT_ORIGINAL,
     MORVIK_ROLE_ORIGINAL, 0},
    {"a read of a compressed patch that fails", WholeReadAnyway, Source::kFile,
     PatchFrom::kZstdDescriptor, Out::kBuffer, [](Calls& c) { c.read = ReadFailsThird; }, nullptr,
     MORVIK_ERR_IO, MORVIK_ROLE_PATCH, EIO},
    {"a compressed patch whose checksum is wrong", TwoFrames, Source::kFile, PatchFrom::kZstdBroken,
     Out::kBuffer, nullptr, nullptr, MORVIK_ERR_IO, MORVIK_ROLE_PATCH, 0},
    {"an output buffer too small", CopyPastTheBuffer, Source::kFile, PatchFrom::kMemory,
     Out::kSmallBuffer, nullptr, nullptr, MORVIK_ERR_OUTPUT_FULL, MORVIK_ROLE_OUTPUT, 0},
    {"a step back whose bytes before cannot be written", InsertThenStepBack, Source::kFile,
     PatchFrom::kMemory, Out::kDescriptor, [](Calls& c) { c.write = WriteFails; }, nullptr,
     MORVIK_ERR_SEEK, MORVIK_ROLE_ORIGINAL, 0},
    {"a write of the output that fails", CopyOfTheLongOriginal, Source::kLongFile,
     PatchFrom::kMemory, Out::kDescriptor,
     [](Calls& c) {
       c.write = WriteFails;
       c.copy_file_range = CopyRefused;
     },
     nullptr, MORVIK_ERR_IO, MORVIK_ROLE_OUTPUT, ENOSPC},
    {"one stream in both roles, cut inside an operation", CutAfterData, Source::kPatch,
     PatchFrom::kDescriptor, Out::kBuffer, nullptr, nullptr, MORVIK_ERR_TRUNCATED_PATCH,
     MORVIK_ROLE_PATCH, 0},
    {"one stream in both roles, whose read fails", Whole0, Source::kPatch, PatchFrom::kDescriptor,
     Out::kBuffer, [](Calls& c) { c.read = ReadFails; }, nullptr, MORVIK_ERR_IO, MORVIK_ROLE_PATCH,
     EIO},
    {"one stream in both roles, whose second read fails", DataReadOnce, Source::kPatch,
     PatchFrom::kDescriptor, Out::kBuffer, [](Calls& c) { c.read = ReadFailsSecond; }, nullptr,
     MORVIK_ERR_IO, MORVIK_ROLE_PATCH, EIO},
    {"a cancel", CopyAfterAJump, Source::kCallback, PatchFrom::kMemory, Out::kBuffer, nullptr,
     nullptr, MORVIK_ERR_CANCELLED, MORVIK_ROLE_NONE, 0},
    {"an output limit", InsertPastTheLimit, Source::kFile, PatchFrom::kMemory, Out::kBuffer,
     nullptr, [](morvik_ctx* ctx) { morvik_limit_output(ctx, 6); }, MORVIK_ERR_OUTPUT_LIMIT,
     MORVIK_ROLE_NONE, 0},
    {"a digest of the output that does not match", Whole, Source::kFile, PatchFrom::kMemory,
     Out::kBuffer, nullptr,
     [](morvik_ctx* ctx) {
       const unsigned char zeros[32] = {};
       morvik_expect_output_sha256(ctx, zeros);
     },
     MORVIK_ERR_DIGEST, MORVIK_ROLE_NONE, 0},
    {"no original chosen", Whole, Source::kNone, PatchFrom::kMemory, Out::kBuffer, nullptr, nullptr,
     MORVIK_ERR_USAGE, MORVIK_ROLE_NONE, 0},
};

struct Outcome {
  morvik_status status;
  morvik_error error;
  std::uint64_t progress;
};

// Applies the case's patch, whole from its source or, with `piece`, fed
// in pieces of that many bytes.
Outcome Apply(const Case& c, const Failing& f, std::size_t piece) {
  Calls table = libmorvik::os::System();
  if (c.inject != nullptr) c.inject(table);
  calls = 0;
  std::FILE* o = FileWith(c.original == Source::kLongFile ? kLong : kOriginal);
  const int out = DescriptorWith("");
  std::vector<unsigned char> buffer(c.output == Out::kSmallBuffer ? 10 : 1 << 20);
  int patch_fd = DescriptorWith(f.patch);
  morvik_ctx* ctx = morvik_create();
  ctx->os = &table;
  cancelled = ctx;
  callback_original = kOriginal;
  morvik_limit_output(ctx, 1 << 20);
  if (c.set != nullptr) c.set(ctx);
  if (c.original == Source::kCallback)
    morvik_original_callback(ctx, ReadThenCancel, nullptr);
  else if (c.original == Source::kPatch)
    morvik_original_fd(ctx, patch_fd);
  else if (c.original != Source::kNone)
    morvik_original_file(ctx, o);
  if (c.output == Out::kDescriptor)
    morvik_output_fd(ctx, out);
  else
    morvik_output_buffer(ctx, buffer.data(), buffer.size());
  std::string zstd;
  if (c.patch == PatchFrom::kZstd || c.patch == PatchFrom::kZstdDescriptor)
    zstd = process::Shell("zstd -q -c", f.patch).out;
  if (c.patch == PatchFrom::kZstdBroken) {
    // The last byte of the second frame's checksum.
    std::string second = process::Shell("zstd -q -c", f.patch.substr(f.at)).out;
    second.back() = static_cast<char>(second.back() ^ 1);
    zstd = process::Shell("zstd -q -c", f.patch.substr(0, f.at)).out + second;
  }
  morvik_status status = MORVIK_OK;
  if (piece != 0) {
    status = morvik_begin(ctx);
    for (std::size_t at = 0; status == MORVIK_OK && at < f.patch.size(); at += piece)
      status = morvik_feed(ctx, f.patch.data() + at, std::min(piece, f.patch.size() - at));
    const morvik_status ended = morvik_end(ctx);
    if (status == MORVIK_OK) status = ended;
  } else {
    if (c.patch == PatchFrom::kDescriptor) {
      morvik_patch_fd(ctx, patch_fd);
    } else if (c.patch == PatchFrom::kZstdDescriptor) {
      close(patch_fd);
      patch_fd = DescriptorWith(zstd);
      morvik_patch_fd(ctx, patch_fd);
    } else if (!zstd.empty())
      morvik_patch_memory(ctx, zstd.data(), zstd.size());
    else
      morvik_patch_memory(ctx, f.patch.data(), f.patch.size());
    status = morvik_run(ctx);
  }
  Outcome r{status, morvik_get_error(ctx), 0};
  morvik_get_progress(ctx, &r.progress, nullptr);
  morvik_free(ctx);
  close(patch_fd);
  close(out);
  std::fclose(o);
  return r;
}

TEST(Errors, EachFailureSaysWhatItWasOfAndWhereInThePatch) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Failing f = c.make();
    // A patch in memory fails alike however it is cut; a cancel is seen at
    // the next feed, wherever the pieces were cut.
    std::vector<std::size_t> ways{0};
    if (c.patch == PatchFrom::kMemory && c.status != MORVIK_ERR_CANCELLED)
      ways = {0, 1, 7, f.patch.size()};
    for (const std::size_t piece : ways) {
      SCOPED_TRACE(piece == 0 ? std::string("whole") : "fed by " + std::to_string(piece));
      const Outcome r = Apply(c, f, piece);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.error.status, c.status);
      EXPECT_EQ(r.error.role, c.role);
      EXPECT_EQ(r.error.sys_errno, c.sys_errno);
      if (c.original == Source::kNone) {
        EXPECT_EQ(r.error.patch_offset, 0U);
      } else {
        EXPECT_GE(r.error.patch_offset, f.at);
        EXPECT_LT(r.error.patch_offset, f.end);
      }
      for (const std::uint64_t reserved : r.error.reserved) EXPECT_EQ(reserved, 0U);
    }
  }
}

// After a failure, the progress counts the patch up to the operation that
// failed, that one included, whatever the patch's source; the bytes after
// it were never taken.
TEST(Errors, TheProgressOfAFailedApplyCountsThePatchUpToTheFailure) {
  patch::Builder b;
  b.Ins().Data("ab").Eql(10).Eql(6000);
  const std::size_t upto = b.bytes().size();
  b.Ins().Data(std::string(500, 'y')).Eql(3);
  const std::string& p = b.bytes();
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "from a descriptor" : "from memory");
    std::FILE* o = FileWith(kOriginal);
    const int fd = DescriptorWith(p);
    std::vector<unsigned char> out(1 << 16);
    morvik_ctx* ctx = morvik_create();
    morvik_original_file(ctx, o);
    morvik_output_buffer(ctx, out.data(), out.size());
    if (stream)
      morvik_patch_fd(ctx, fd);
    else
      morvik_patch_memory(ctx, p.data(), p.size());
    EXPECT_EQ(morvik_run(ctx), MORVIK_ERR_SHORT_ORIGINAL);
    std::uint64_t read = 0;
    morvik_get_progress(ctx, &read, nullptr);
    // Read whole from a descriptor: the patch's last bytes wait unread.
    EXPECT_EQ(read, upto);
    morvik_free(ctx);
    close(fd);
    std::fclose(o);
  }
}

// A reset and the next apply begin with no failure; a call that fails
// outside an apply has its own.
TEST(Errors, TheNextApplyClearsTheFailure) {
  patch::Builder bad;
  bad.Eql(6000);
  patch::Builder good;
  good.Eql(10).Ins().Data("z");
  std::vector<unsigned char> out(1 << 16);
  morvik_ctx* ctx = morvik_create();
  morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
  morvik_output_buffer(ctx, out.data(), out.size());
  morvik_patch_memory(ctx, bad.bytes().data(), bad.bytes().size());
  ASSERT_EQ(morvik_run(ctx), MORVIK_ERR_SHORT_ORIGINAL);
  EXPECT_EQ(morvik_get_error(ctx).role, MORVIK_ROLE_ORIGINAL);
  morvik_reset(ctx);
  EXPECT_EQ(morvik_get_error(ctx).status, MORVIK_OK);
  EXPECT_EQ(morvik_get_error(ctx).role, MORVIK_ROLE_NONE);
  ASSERT_EQ(morvik_run(ctx), MORVIK_ERR_SHORT_ORIGINAL);
  morvik_patch_memory(ctx, good.bytes().data(), good.bytes().size());
  ASSERT_EQ(morvik_run(ctx), MORVIK_OK);
  const morvik_error cleared = morvik_get_error(ctx);
  EXPECT_EQ(cleared.status, MORVIK_OK);
  EXPECT_EQ(cleared.role, MORVIK_ROLE_NONE);
  EXPECT_EQ(cleared.sys_errno, 0);
  EXPECT_EQ(cleared.patch_offset, 0U);
  EXPECT_EQ(morvik_feed(ctx, "x", 1), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_get_error(ctx).status, MORVIK_ERR_USAGE);
  morvik_free(ctx);
}

}  // namespace
