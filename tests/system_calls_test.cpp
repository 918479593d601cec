// The system's calls made to fail inside one context, through the table of
// calls it holds: a read of the original that fails or finds the file
// shorter, reads broken by signals, a kernel copy the system refuses, a
// writer's thread or a mapping it cannot make, a decompressor it cannot
// load. Each must end loud with its status and message, or go on the way
// that needs no such call and rebuild the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "apply/context.h"
#include "libmorvik.h"
#include "support/check_line.h"
#include "support/edit.h"
#include "support/engine_sizes.h"
#include "support/streams.h"

using libmorvik::os::Calls;
using streams::Contents;
using streams::FileWith;

namespace {

// The fakes' count of their calls, for the fake that fails the nth.
int calls = 0;

ssize_t PreadFailsSecond(int fd, void* buf, std::size_t n, off_t at) {
  if (++calls == 2) {
    errno = EIO;
    return -1;
  }
  return pread(fd, buf, n, at);
}

ssize_t PreadEndsAfterFirst(int fd, void* buf, std::size_t n, off_t at) {
  return ++calls >= 2 ? 0 : pread(fd, buf, n, at);
}

ssize_t PreadInterruptedEachOther(int fd, void* buf, std::size_t n, off_t at) {
  if (++calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return pread(fd, buf, n, at);
}

ssize_t PreadShort(int fd, void* buf, std::size_t n, off_t at) {
  ++calls;
  return pread(fd, buf, n > 1 ? n / 2 : n, at);
}

// The output read back ends at once; a loop that read on would get a
// failure after a while.
ssize_t PreadEndsAtOnce(int, void*, std::size_t, off_t) {
  if (++calls > 100) {
    errno = EIO;
    return -1;
  }
  return 0;
}

ssize_t PreadFails(int, void*, std::size_t, off_t) {
  ++calls;
  errno = EIO;
  return -1;
}

ssize_t PreadCounted(int fd, void* buf, std::size_t n, off_t at) {
  ++calls;
  return pread(fd, buf, n, at);
}

int FilesystemUnknown(int, struct statfs*) {
  errno = ENOSYS;
  return -1;
}

template <int kError>
ssize_t CopyRefused(int, off_t*, int, off_t*, std::size_t, unsigned int) {
  ++calls;
  errno = kError;
  return -1;
}

// Refused without counting: the fake of another call counts.
ssize_t CopyRefusedUncounted(int, off_t*, int, off_t*, std::size_t, unsigned int) {
  errno = EXDEV;
  return -1;
}

int ThreadRefused(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  ++calls;
  return EAGAIN;
}

void* MapRefused(void*, std::size_t, int, int, int, off_t) {
  ++calls;
  errno = ENOMEM;
  return MAP_FAILED;
}

void* LoadRefused(const char*, int) {
  ++calls;
  return nullptr;
}
char* LoadError() { return const_cast<char*>("refused here"); }

enum class Output { kBuffer, kFile };

struct Case {
  const char* name;
  void (*inject)(Calls& c);
  Output output;
  bool threaded;  // the writer's thread asked for from the first byte
  bool mapped;
  bool zstd;  // the patch starts as a zstd stream
  morvik_status status;
  const char* message;  // on a failure
  int least_calls;      // of the fake
  int most_calls;
};

const Case kCases[] = {
    {"a read of the original that fails midway", [](Calls& c) { c.pread = PreadFailsSecond; },
     Output::kBuffer, false, false, false, MORVIK_ERR_IO,
     "Could not read original file: Input/output error.", 2, 2},
    {"an original that reads shorter than its size",
     [](Calls& c) { c.pread = PreadEndsAfterFirst; }, Output::kBuffer, false, false, false,
     MORVIK_ERR_IO, "Could not read original file: it changed during the rebuild.", 2, 2},
    {"reads of the original broken by signals",
     [](Calls& c) { c.pread = PreadInterruptedEachOther; }, Output::kBuffer, false, false, false,
     MORVIK_OK, "", 4, 1 << 20},
    {"reads of the original that come short", [](Calls& c) { c.pread = PreadShort; },
     Output::kBuffer, false, false, false, MORVIK_OK, "", 2, 1 << 20},
    // A file whose filesystem cannot be told may be one of /proc: read as
    // a stream, never by offset.
    {"an original whose filesystem cannot be told",
     [](Calls& c) {
       c.fstatfs = FilesystemUnknown;
       c.pread = PreadCounted;
     },
     Output::kBuffer, false, false, false, MORVIK_OK, "", 0, 0},
    // A long copy to a file without the kernel is read straight into the
    // output buffer.
    {"a read of the original that fails during a long copy to a file",
     [](Calls& c) {
       c.copy_file_range = CopyRefusedUncounted;
       c.pread = PreadFailsSecond;
     },
     Output::kFile, false, false, false, MORVIK_ERR_IO,
     "Could not read original file: Input/output error.", 2, 2},
    {"an original that reads shorter during a long copy to a file",
     [](Calls& c) {
       c.copy_file_range = CopyRefusedUncounted;
       c.pread = PreadEndsAfterFirst;
     },
     Output::kFile, false, false, false, MORVIK_ERR_IO,
     "Could not read original file: it changed during the rebuild.", 2, 2},
    {"reads broken by signals during a long copy to a file",
     [](Calls& c) {
       c.copy_file_range = CopyRefusedUncounted;
       c.pread = PreadInterruptedEachOther;
     },
     Output::kFile, false, false, false, MORVIK_OK, "", 4, 1 << 20},
    {"reads that come short during a long copy to a file",
     [](Calls& c) {
       c.copy_file_range = CopyRefusedUncounted;
       c.pread = PreadShort;
     },
     Output::kFile, false, false, false, MORVIK_OK, "", 2, 1 << 20},
    {"a kernel copy across filesystems", [](Calls& c) { c.copy_file_range = CopyRefused<EXDEV>; },
     Output::kFile, false, false, false, MORVIK_OK, "", 1, 1},
    {"a kernel without copies", [](Calls& c) { c.copy_file_range = CopyRefused<ENOSYS>; },
     Output::kFile, false, false, false, MORVIK_OK, "", 1, 1},
    {"no thread for the writer", [](Calls& c) { c.pthread_create = ThreadRefused; }, Output::kFile,
     true, false, false, MORVIK_OK, "", 1, 1},
    {"no mapping of the original", [](Calls& c) { c.mmap = MapRefused; }, Output::kBuffer, false,
     true, false, MORVIK_OK, "", 1, 1},
    {"no library for a compressed patch",
     [](Calls& c) {
       c.loader.dlopen = LoadRefused;
       c.loader.dlerror = LoadError;
     },
     Output::kBuffer, false, false, true, MORVIK_ERR_IO,
     "Could not read patch file: cannot load libzstd.so.1 (refused here).", 1, 1},
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 253);
  return s;
}

TEST(SystemCalls, FailedCallsEndLoudOrGoAnotherWay) {
  // Long enough for the kernel's copies and for reads of several blocks.
  const std::string original = Pattern(std::size_t{600} * 1024 + 17);
  patch::Edit edit(original);
  edit.Eql(static_cast<std::int64_t>(original.size()) - 10).Ins("tail").Del(3).Eql(7);
  const std::string zstd_patch = "\x28\xb5\x2f\xfd" + edit.patch();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Calls table = libmorvik::os::System();
    c.inject(table);
    calls = 0;
    std::FILE* o = FileWith(original);
    std::FILE* out = FileWith("");
    std::vector<unsigned char> buffer(edit.updated().size());
    morvik_ctx* ctx = morvik_create();
    ctx->os = &table;
    morvik_set_mapping(ctx, c.mapped ? 1 : 0);
    morvik_set_writer_thread(ctx, c.threaded ? 1 : 0, 0);
    morvik_limit_output(ctx, edit.updated().size());
    morvik_original_file(ctx, o);
    const std::string& p = c.zstd ? zstd_patch : edit.patch();
    morvik_patch_memory(ctx, p.data(), p.size());
    if (c.output == Output::kFile)
      morvik_output_file(ctx, out);
    else
      morvik_output_buffer(ctx, buffer.data(), buffer.size());
    const morvik_status status = morvik_run(ctx);
    const std::string message = morvik_message(ctx);
    const std::int64_t written = morvik_get_totals(ctx).written;
    morvik_free(ctx);
    EXPECT_EQ(status, c.status) << message;
    EXPECT_GE(calls, c.least_calls);
    EXPECT_LE(calls, c.most_calls);
    if (c.status != MORVIK_OK) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_EQ(
          c.output == Output::kFile
              ? Contents(out)
              : std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(written)),
          edit.updated());
    }
    std::fclose(o);
    std::fclose(out);
  }
}

// A resumed apply reads back the output file's bytes that the checkpoint
// counts; a file that cannot give them refuses the checkpoint.
TEST(SystemCalls, AnOutputThatCannotBeReadBackRefusesTheCheckpoint) {
  const std::string original = Pattern(5000);
  patch::Edit edit(original);
  edit.Eql(1000).Ins("between").Eql(3000);
  const std::string& p = edit.patch();
  const struct {
    const char* name;
    ssize_t (*pread)(int, void*, std::size_t, off_t);
    const char* why;
  } cases[] = {
      {"a read that fails", PreadFails, "Input/output error"},
      {"a file shorter than it was", PreadEndsAtOnce, "it is shorter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* out = FileWith("");
    unsigned char checkpoint[MORVIK_CHECKPOINT_SIZE];
    morvik_ctx* first = morvik_create();
    morvik_original_memory(first, original.data(), original.size());
    morvik_output_file(first, out);
    morvik_limit_output(first, edit.updated().size());
    ASSERT_EQ(morvik_begin(first), MORVIK_OK);
    ASSERT_EQ(morvik_feed(first, p.data(), p.size() / 2), MORVIK_OK);
    ASSERT_EQ(morvik_checkpoint(first, checkpoint, sizeof checkpoint), MORVIK_OK);
    morvik_free(first);

    Calls table = libmorvik::os::System();
    table.pread = c.pread;
    calls = 0;
    morvik_ctx* second = morvik_create();
    second->os = &table;
    std::rewind(out);
    morvik_original_memory(second, original.data(), original.size());
    morvik_output_file(second, out);
    morvik_limit_output(second, edit.updated().size());
    std::uint64_t from = 0;
    EXPECT_EQ(morvik_resume(second, checkpoint, sizeof checkpoint, &from), MORVIK_ERR_CHECKPOINT);
    EXPECT_EQ(std::string(morvik_message(second)),
              std::string("Checkpoint refused: the output file cannot be read back to check the "
                          "bytes rebuilt before it (") +
                  c.why + ").");
    morvik_free(second);
    std::fclose(out);
  }
}

// The blocks asked for ahead of the output's writes, as the fakes saw them.
struct Allocation {
  off_t at;
  off_t n;
};
std::vector<Allocation> allocations;

int FallocateNoted(int fd, int mode, off_t at, off_t n) {
  allocations.push_back({at, n});
  return fallocate(fd, mode, at, n);
}

int FallocateRefused(int, int, off_t at, off_t n) {
  allocations.push_back({at, n});
  errno = EOPNOTSUPP;
  return -1;
}

// What an apply left in its output file, and of the file's blocks.
struct Left {
  morvik_status status;
  std::string message;
  std::int64_t written;
  std::string file;
  off_t blocks;  // in bytes
  std::vector<Allocation> allocations;
  off_t checked;  // the size that the patch's check gives, or 0
};

struct AheadCase {
  const char* name;
  std::int64_t original;  // its size
  void (*edit)(patch::Edit& edit);
  const char* before;  // bytes the output file holds before the output's own
  bool append;         // the output opened for appending
  bool threaded;       // the writer's thread from the first byte
  bool checked;        // the patch's check gives the new file's size
  morvik_status status;
};

constexpr std::int64_t kFrom = engine_sizes::kAllocateFrom;
constexpr std::int64_t kStep = engine_sizes::kAllocateStep;

// Past the steps' end: the limit that caps what the tests write.
constexpr std::uint64_t kOutputLimit = static_cast<std::uint64_t>(kFrom + 4 * kStep);

Left RebuildAhead(const AheadCase& c, int (*fake)(int, int, off_t, off_t)) {
  static const std::string longest = Pattern(static_cast<std::size_t>(kFrom + 2 * kStep));
  const std::string_view original(longest.data(), static_cast<std::size_t>(c.original));
  patch::Edit edit(original);
  c.edit(edit);
  const std::string p =
      c.checked ? check::Line(original.size(), edit.updated()) + edit.patch() : edit.patch();
  Calls table = libmorvik::os::System();
  table.fallocate = fake;
  allocations.clear();
  std::FILE* out = FileWith(c.before);
  std::fseek(out, 0, SEEK_END);
  if (c.append) fcntl(fileno(out), F_SETFL, O_APPEND);
  morvik_ctx* ctx = morvik_create();
  ctx->os = &table;
  morvik_set_writer_thread(ctx, c.threaded ? 1 : 0, 0);
  morvik_limit_output(ctx, kOutputLimit);
  morvik_original_memory(ctx, original.data(), original.size());
  morvik_patch_memory(ctx, p.data(), p.size());
  morvik_output_file(ctx, out);
  Left left{morvik_run(ctx),
            morvik_message(ctx),
            morvik_get_totals(ctx).written,
            "",
            0,
            {},
            c.checked ? static_cast<off_t>(edit.updated().size()) : 0};
  morvik_free(ctx);
  left.file = Contents(out);
  struct stat st {};
  fstat(fileno(out), &st);
  left.blocks = st.st_blocks * 512;
  left.allocations = allocations;
  std::fclose(out);
  return left;
}

void Long(patch::Edit& e) { e.Eql(kFrom + kStep + kStep / 8).Ins("end"); }
void Short(patch::Edit& e) { e.Eql(kFrom + kStep / 16).Ins("end"); }
void PastTheEnd(patch::Edit& e) { e.Eql(kFrom).Ins("then").Eql(kStep); }

const AheadCase kAheadCases[] = {
    {"an output of two steps", kFrom + 2 * kStep, Long, "", false, false, false, MORVIK_OK},
    {"an output shorter than a step", kFrom + kStep / 8, Short, "", false, false, false, MORVIK_OK},
    {"a patch whose check gives the size", kFrom + kStep / 8, Short, "", false, false, true,
     MORVIK_OK},
    {"a patch whose check gives a size of two steps", kFrom + 2 * kStep, Long, "", false, false,
     true, MORVIK_OK},
    {"a checked patch whose original ends midway", kFrom + kStep / 8, PastTheEnd, "", false, false,
     true, MORVIK_ERR_SHORT_ORIGINAL},
    {"a checked patch after bytes of the file's own", kFrom + kStep / 8, Short, "kept before",
     false, false, true, MORVIK_OK},
    {"the writer's thread with the check", kFrom + kStep / 8, Short, "", false, true, true,
     MORVIK_OK},
    {"an original that ends midway", kFrom + kStep / 8, PastTheEnd, "", false, false, false,
     MORVIK_ERR_SHORT_ORIGINAL},
    {"a file with bytes before the output", kFrom + kStep / 8, Short, "kept before", false, false,
     false, MORVIK_OK},
    {"the writer's thread", kFrom + kStep / 8, Short, "", false, true, false, MORVIK_OK},
    {"an output open for appending", kFrom + kStep / 8, Short, "kept", true, false, false,
     MORVIK_OK},
};

// A regular file as the output gets its blocks ahead of the writes, a step
// at a time, or all that the patch's check gives with its first write,
// never past what the patch can still write, and gives back those past its
// last byte however the apply ends: it holds the same bytes, the same size
// and no more blocks than without them.
TEST(SystemCalls, AnOutputFileAllocatedAheadEndsAsWithout) {
  for (const AheadCase& c : kAheadCases) {
    SCOPED_TRACE(c.name);
    const Left plain = RebuildAhead(c, FallocateRefused);
    const Left ahead = RebuildAhead(c, FallocateNoted);
    EXPECT_EQ(ahead.status, c.status) << ahead.message;
    EXPECT_EQ(ahead.status, plain.status);
    EXPECT_EQ(ahead.message, plain.message);
    EXPECT_EQ(ahead.written, plain.written);
    EXPECT_EQ(ahead.file.size(), plain.file.size());
    EXPECT_TRUE(ahead.file == plain.file);
    EXPECT_LE(ahead.blocks, plain.blocks + 65536);
    const auto before = static_cast<off_t>(std::strlen(c.before));
    EXPECT_EQ(static_cast<off_t>(ahead.file.size()), before + ahead.written);
    if (c.append) {
      EXPECT_TRUE(ahead.allocations.empty());
      EXPECT_TRUE(plain.allocations.empty());
      continue;
    }
    // Refused once, never asked again.
    EXPECT_EQ(plain.allocations.size(), 1U);
    ASSERT_FALSE(ahead.allocations.empty());
    const Allocation& first = ahead.allocations.front();
    if (c.checked) {
      EXPECT_EQ(ahead.allocations.size(), 1U);
      EXPECT_EQ(first.at, before);
      EXPECT_EQ(first.n, ahead.checked);
    }
    EXPECT_GE(first.at, before);
    EXPECT_LE(first.at, before + kFrom);
    // Without the check, nothing before the write that passes kFrom: a
    // short output costs no calls.
    if (!c.checked && !c.threaded) {
      EXPECT_GT(first.at + engine_sizes::kBuffer, before + kFrom);
    }
    off_t end = first.at;
    for (const Allocation& a : ahead.allocations) {
      EXPECT_EQ(a.at, end);
      EXPECT_GT(a.n, 0);
      EXPECT_LE(a.n, c.checked ? ahead.checked : kStep);
      end = a.at + a.n;
    }
    // Every byte written after the first step was allocated before it.
    EXPECT_GE(end, static_cast<off_t>(ahead.file.size()));
    EXPECT_LE(end, before + (c.checked ? ahead.checked : static_cast<off_t>(kOutputLimit)));
  }
}

int output_asked = 0;  // fstat calls on descriptor 1000, the output below

int FstatCounted(int fd, struct stat* st) {
  if (fd == 1000) ++output_asked;
  return fstat(fd, st);
}

// An output that is no regular file, with the size that the check gives,
// is asked about once, not at every write.
TEST(SystemCalls, AnOutputThatIsNoFileIsAskedAboutOnce) {
  const std::string original = Pattern(static_cast<std::size_t>(8 * engine_sizes::kBuffer));
  patch::Edit edit(original);
  edit.Eql(static_cast<std::int64_t>(original.size()) - 4).Ins("end");
  const std::string p = check::Line(original.size(), edit.updated()) + edit.patch();
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(dup2(null, 1000), 1000);
  close(null);
  Calls table = libmorvik::os::System();
  table.fstat = FstatCounted;
  output_asked = 0;
  morvik_ctx* ctx = morvik_create();
  ctx->os = &table;
  morvik_original_memory(ctx, original.data(), original.size());
  morvik_patch_memory(ctx, p.data(), p.size());
  morvik_output_fd(ctx, 1000);
  EXPECT_EQ(morvik_run(ctx), MORVIK_OK) << morvik_message(ctx);
  EXPECT_EQ(morvik_get_totals(ctx).written, static_cast<std::int64_t>(edit.updated().size()));
  morvik_free(ctx);
  close(1000);
  EXPECT_GE(output_asked, 1);
  EXPECT_LE(output_asked, 2);
}
// The kernel's copies, as the fake saw them.
ssize_t CopyCounted(int from, off_t* from_at, int to, off_t* to_at, std::size_t n,
                    unsigned int flags) {
  ++calls;
  return copy_file_range(from, from_at, to, to_at, n, flags);
}

struct LongCopy {
  const char* name;
  void (*edit)(patch::Edit& edit);
  const char* before;   // bytes the output file holds before the output's own
  std::uint64_t limit;  // of the output, 0 for none
  bool checked;         // the patch carries its check line
  bool threaded;        // the writer's thread from the first byte
  bool kernel;          // the offsets agree within a page: the kernel copies
  morvik_status status;
};

// Long enough to be read straight or left to the kernel.
constexpr std::int64_t kLong = std::int64_t{80} * 1024;

const LongCopy kLongCopies[] = {
    {"a copy after bytes that put it off a page", [](patch::Edit& e) { e.Eql(kLong).Ins("end"); },
     "0123456789", 0, false, false, false, MORVIK_OK},
    {"a copy at the same place within a page",
     [](patch::Edit& e) { e.Del(100).Ins(std::string(100, 'i')).Eql(kLong); }, "", 0, false, false,
     true, MORVIK_OK},
    {"a copy that starts inside the window read",
     [](patch::Edit& e) { e.Eql(10).Ins("between").Eql(kLong).Bkt(kLong / 2).Eql(kLong / 3); }, "",
     0, false, false, false, MORVIK_OK},
    {"a copy through the check's hash", [](patch::Edit& e) { e.Ins("head").Eql(kLong); }, "", 0,
     true, false, false, MORVIK_OK},
    {"a copy from the writer's thread", [](patch::Edit& e) { e.Ins("head").Eql(kLong); }, "", 0,
     false, true, false, MORVIK_OK},
    {"a copy that the limit cuts", [](patch::Edit& e) { e.Ins("head").Eql(kLong); }, "",
     kLong / 2 + 3, false, false, false, MORVIK_ERR_OUTPUT_LIMIT},
    {"a copy past the original's end", [](patch::Edit& e) { e.Ins("x").Eql(2 * kLong); }, "", 0,
     false, false, false, MORVIK_ERR_SHORT_ORIGINAL},
};

// Long copies to a file are read straight into the output buffer, or left
// to the kernel where the offsets agree within a page: the file ends as
// the caller's buffer does, which takes them from the original's memory,
// with the same status, message and totals.
TEST(SystemCalls, LongCopiesToAFileEndAsToABuffer) {
  const std::string original = Pattern(static_cast<std::size_t>(kLong + kLong / 2 + 100));
  for (const LongCopy& c : kLongCopies) {
    for (const bool mapped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (mapped ? ", mapped" : ", in blocks"));
      patch::Edit edit(original);
      c.edit(edit);
      const std::string p =
          c.checked ? check::Line(original.size(), edit.updated()) + edit.patch() : edit.patch();
      const std::uint64_t limit = c.limit != 0 ? c.limit : edit.updated().size() + 1;

      std::vector<unsigned char> buffer(edit.updated().size());
      morvik_ctx* memory = morvik_create();
      morvik_limit_output(memory, limit);
      morvik_original_memory(memory, original.data(), original.size());
      morvik_patch_memory(memory, p.data(), p.size());
      morvik_output_buffer(memory, buffer.data(), buffer.size());
      const morvik_status expected = morvik_run(memory);
      const morvik_totals want = morvik_get_totals(memory);
      const std::string message = morvik_message(memory);
      morvik_free(memory);
      EXPECT_EQ(expected, c.status) << message;

      Calls table = libmorvik::os::System();
      table.copy_file_range = CopyCounted;
      calls = 0;
      std::FILE* o = FileWith(original);
      std::FILE* out = FileWith(c.before);
      std::fseek(out, 0, SEEK_END);
      morvik_ctx* ctx = morvik_create();
      ctx->os = &table;
      morvik_set_mapping(ctx, mapped ? 1 : 0);
      morvik_set_writer_thread(ctx, c.threaded ? 1 : 0, 0);
      morvik_limit_output(ctx, limit);
      morvik_original_file(ctx, o);
      morvik_patch_memory(ctx, p.data(), p.size());
      morvik_output_file(ctx, out);
      EXPECT_EQ(morvik_run(ctx), expected);
      EXPECT_EQ(morvik_message(ctx), message);
      const morvik_totals got = morvik_get_totals(ctx);
      morvik_free(ctx);
      EXPECT_EQ(got.written, want.written);
      EXPECT_EQ(got.copied, want.copied);
      EXPECT_EQ(got.inserted, want.inserted);
      const std::string rebuilt(buffer.begin(), buffer.begin() + want.written);
      EXPECT_TRUE(Contents(out) == c.before + rebuilt);
      if (c.kernel)
        EXPECT_GE(calls, 1);
      else
        EXPECT_EQ(calls, 0);
      std::fclose(o);
      std::fclose(out);
    }
  }
}
// The output's writes, and the one of them that fails.
int writes = 0;
int failing_write = 0;

ssize_t WriteFailsNth(int fd, const void* buf, std::size_t n) {
  if (++writes == failing_write) {
    errno = ENOSPC;
    return -1;
  }
  return write(fd, buf, n);
}

// What a run to a file whose nth write fails left.
struct Ended {
  morvik_status status;
  std::string message;
  morvik_totals totals;
  std::string file;
};

Ended RunToAFailingFile(const std::string& original, bool from_file, bool mapped,
                        const std::string& p, int failing) {
  Calls table = libmorvik::os::System();
  table.write = WriteFailsNth;
  writes = 0;
  failing_write = failing;
  std::FILE* o = FileWith(original);
  std::FILE* out = FileWith("");
  morvik_ctx* ctx = morvik_create();
  ctx->os = &table;
  morvik_set_mapping(ctx, mapped ? 1 : 0);
  morvik_limit_output(ctx, original.size() + 100);
  if (from_file)
    morvik_original_file(ctx, o);
  else
    morvik_original_memory(ctx, original.data(), original.size());
  morvik_patch_memory(ctx, p.data(), p.size());
  morvik_output_file(ctx, out);
  Ended ended{morvik_run(ctx), morvik_message(ctx), morvik_get_totals(ctx), ""};
  morvik_free(ctx);
  ended.file = Contents(out);
  std::fclose(o);
  std::fclose(out);
  return ended;
}

// A file that refuses a write during a long copy read straight into the
// buffer ends as one that the same copy from the caller's memory, written
// straight, leaves: the same bytes, totals and failure, whichever write
// fails (the block before the copy, each of its buffers, the bytes after).
TEST(SystemCalls, AWriteThatFailsDuringALongCopyEndsAsFromMemory) {
  const std::string original = Pattern(static_cast<std::size_t>(3 * kLong));
  patch::Edit edit(original);
  edit.Ins("head").Eql(2 * kLong + 7).Ins("after").Eql(50);
  for (const bool mapped : {false, true}) {
    for (int failing = 1; failing <= 4; ++failing) {
      SCOPED_TRACE(std::string(mapped ? "mapped" : "in blocks") + ", write " +
                   std::to_string(failing) + " fails");
      const Ended want = RunToAFailingFile(original, false, false, edit.patch(), failing);
      const Ended got = RunToAFailingFile(original, true, mapped, edit.patch(), failing);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.message, want.message);
      EXPECT_EQ(got.totals.written, want.totals.written);
      EXPECT_EQ(got.totals.copied, want.totals.copied);
      EXPECT_EQ(got.totals.inserted, want.totals.inserted);
      EXPECT_TRUE(got.file == want.file);
    }
  }
}
}  // namespace
