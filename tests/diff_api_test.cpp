// The differ through its C calls, as a host embeds it: patches made in
// memory and applied back with morvik_run, compressed or not, with the check
// or without; failures of the output, of the settings and of a cancel, each
// with its status and message, and the context ready for the next diff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "libmorvik.h"

// While set, a thread other than this one fails every allocation. Every
// form of new and delete but the aligned ones is replaced, so that each
// pair meets.
std::atomic<std::thread::id> failing_thread;

void* Take(std::size_t n) {
  const std::thread::id spared = failing_thread.load();
  if (spared != std::thread::id() && spared != std::this_thread::get_id()) return nullptr;
  return std::malloc(n != 0 ? n : 1);
}

// Out of line, so that the compiler does not take the pair for malloc's.
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }

void* operator new(std::size_t n) {
  if (void* p = Take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Take(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

std::string Noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// What the output callback takes: the patch, at most `most` bytes of it,
// which a planted fault that writes without end cannot pass; past them,
// and for `fail_with`, the write fails with that errno (-1: none set).
struct Collected {
  std::string bytes;
  std::size_t most = std::size_t{8} << 20;
  int fail_with = 0;
  morvik_diff_ctx* cancel = nullptr;  // cancelled by the first write
  int calls = 0;
};

int Collect(void* opaque, const void* buf, size_t len) {
  auto& c = *static_cast<Collected*>(opaque);
  ++c.calls;
  if (c.cancel != nullptr) morvik_diff_cancel(c.cancel);
  if (c.fail_with != 0 || c.bytes.size() + len > c.most) {
    if (c.fail_with > 0) errno = c.fail_with;
    return 1;
  }
  c.bytes.append(static_cast<const char*>(buf), len);
  return 0;
}

using DiffCtx = std::unique_ptr<morvik_diff_ctx, decltype(&morvik_diff_free)>;

DiffCtx NewDiff() {
  DiffCtx ctx(morvik_diff_create(), morvik_diff_free);
  EXPECT_NE(ctx, nullptr);
  return ctx;
}

morvik_status DiffInto(morvik_diff_ctx* ctx, const std::string& original,
                       const std::string& updated, Collected& out) {
  morvik_diff_output_callback(ctx, Collect, &out);
  return morvik_diff_memory(ctx, original.data(), original.size(), updated.data(), updated.size());
}

struct Applied {
  morvik_status status;
  std::string output;
  std::string message;
};

// Applies `patch` to `original` from memory into a buffer one byte longer
// than `expected`, which bounds what a wrong patch can write.
Applied Apply(const std::string& original, const std::string& patch, const std::string& expected) {
  morvik_ctx* ctx = morvik_create();
  std::vector<char> buffer(expected.size() + 1);
  morvik_original_memory(ctx, original.data(), original.size());
  morvik_patch_memory(ctx, patch.data(), patch.size());
  morvik_output_buffer(ctx, buffer.data(), buffer.size());
  Applied a{morvik_run(ctx), "", morvik_message(ctx)};
  a.output.assign(buffer.data(), static_cast<std::size_t>(morvik_get_totals(ctx).written));
  morvik_free(ctx);
  return a;
}

const std::string A = Noise(30000, 21);
const std::string B = Noise(3000, 22);

TEST(DiffApi, PatchesMadeInMemoryApplyBackWithEverySetting) {
  struct Pair {
    const char* shape;
    std::string original;
    std::string updated;
    bool jumps;  // whether the original's position moves
  };
  const Pair pairs[] = {
      {"both empty", "", "", false},
      {"an empty original", "", B, false},
      {"an empty new file", A, "", false},
      {"bytes inserted, changed and moved", A + B,
       B.substr(0, 100) + A.substr(20000) + "xyz" + A.substr(0, 20000), true},
      {"escape bytes as data", A, "\xA7\xA7\xA2" + A.substr(0, 500) + "\xA7", false},
  };
  const struct {
    const char* name;
    void (*set)(morvik_diff_ctx*);
    std::string head;
  } codecs[] = {
      {"raw", [](morvik_diff_ctx*) {}, ""},
      {"zstd", [](morvik_diff_ctx* d) { morvik_diff_set_zstd(d, 3); }, "\x28\xB5\x2F\xFD"},
      {"xz", [](morvik_diff_ctx* d) { morvik_diff_set_xz(d, 1); },
       std::string("\xFD\x37\x7A\x58\x5A\x00", 6)},
  };
  for (const Pair& pair : pairs) {
    for (const bool check : {true, false}) {
      for (const auto& codec : codecs) {
        SCOPED_TRACE(std::string(pair.shape) + (check ? ", checked, " : ", unchecked, ") +
                     codec.name);
        const bool level = !codec.head.empty();
        const DiffCtx ctx = NewDiff();
        morvik_diff_set_check(ctx.get(), check ? 1 : 0);
        codec.set(ctx.get());
        Collected out;
        ASSERT_EQ(DiffInto(ctx.get(), pair.original, pair.updated, out), MORVIK_OK)
            << morvik_diff_message(ctx.get());
        EXPECT_STREQ(morvik_diff_message(ctx.get()), "");
        const morvik_diff_totals t = morvik_diff_get_totals(ctx.get());
        EXPECT_EQ(t.written, out.bytes.size());
        EXPECT_EQ(t.copied + t.inserted + t.modified, pair.updated.size());
        EXPECT_EQ(t.jumps > 0, pair.jumps);
        EXPECT_EQ(morvik_patch_is_compressed(out.bytes.data(), out.bytes.size()), level);
        EXPECT_TRUE(out.bytes.starts_with(codec.head));
        EXPECT_EQ(out.bytes.starts_with("morvik-patch 1 "), check && !level);
        const Applied a = Apply(pair.original, out.bytes, pair.updated);
        EXPECT_EQ(a.status, MORVIK_OK) << a.message;
        EXPECT_EQ(a.output, pair.updated);
      }
    }
  }
}

// The level asked for is the level used: text that repeats itself, made
// into a patch of inserted bytes, compresses smaller at 19 than at 1.
TEST(DiffApi, TheZstdLevelIsTheOneAskedFor) {
  const char* const words[] = {"patch ", "original ", "rebuilt ", "file ", "bytes ", "copy "};
  std::string text;
  for (unsigned seed = 7; text.size() < 200000;) {
    seed = seed * 1103515245 + 12345;
    text += words[(seed >> 16) % 6];
  }
  std::size_t sizes[2] = {};
  for (const int level : {1, 19}) {
    const DiffCtx ctx = NewDiff();
    morvik_diff_set_zstd(ctx.get(), level);
    Collected out;
    ASSERT_EQ(DiffInto(ctx.get(), "", text, out), MORVIK_OK) << morvik_diff_message(ctx.get());
    EXPECT_EQ(Apply("", out.bytes, text).output, text);
    sizes[level == 19] = out.bytes.size();
  }
  EXPECT_LT(sizes[1], sizes[0]);
}

// Each of the compression settings replaces the other's: the last one set
// is the one used, and 0 turns compression off whichever was on.
TEST(DiffApi, TheLastCompressionSetIsTheOneUsed) {
  const std::string zstd = "\x28\xB5\x2F\xFD";
  const std::string xz("\xFD\x37\x7A\x58\x5A\x00", 6);
  const struct {
    const char* what;
    void (*set)(morvik_diff_ctx*);
    std::string head;
  } cases[] = {
      {"xz after zstd",
       [](morvik_diff_ctx* d) {
         morvik_diff_set_zstd(d, 3);
         morvik_diff_set_xz(d, 1);
       },
       xz},
      {"zstd after xz",
       [](morvik_diff_ctx* d) {
         morvik_diff_set_xz(d, 1);
         morvik_diff_set_zstd(d, 3);
       },
       zstd},
      {"xz off after xz",
       [](morvik_diff_ctx* d) {
         morvik_diff_set_xz(d, 1);
         morvik_diff_set_xz(d, 0);
       },
       "morvik-patch 1 "},
      {"zstd off after xz",
       [](morvik_diff_ctx* d) {
         morvik_diff_set_xz(d, 1);
         morvik_diff_set_zstd(d, 0);
       },
       "morvik-patch 1 "},
  };
  for (const auto& c : cases) {
    const DiffCtx ctx = NewDiff();
    c.set(ctx.get());
    Collected out;
    ASSERT_EQ(DiffInto(ctx.get(), A, B + A, out), MORVIK_OK) << morvik_diff_message(ctx.get());
    EXPECT_TRUE(out.bytes.starts_with(c.head)) << c.what;
    EXPECT_EQ(Apply(A, out.bytes, B + A).output, B + A) << c.what;
  }
}

// The check the patch carries is the one of these very files: applied to
// another original of another size, the patch fails before writing.
TEST(DiffApi, TheCheckNamesTheFilesDiffed) {
  const DiffCtx ctx = NewDiff();
  Collected out;
  ASSERT_EQ(DiffInto(ctx.get(), A, A + B, out), MORVIK_OK);
  const Applied a = Apply(A + "x", out.bytes, A + B);
  EXPECT_EQ(a.status, MORVIK_ERR_DIGEST) << a.message;
  EXPECT_EQ(a.output, "");
}

// The extents of a sparse original: only they are indexed, and the patch
// still rebuilds the new file (from inserted bytes where no extent matched).
TEST(DiffApi, ExtentsLimitWhatIsIndexedNotWhatIsRebuilt) {
  const std::string original = A + std::string(20000, '\0') + B;
  const std::string updated = B + A.substr(0, 10000);
  // An empty extent among them is no data, and no mistake.
  const morvik_extent extents[] = {{30000, 30064}, {40000, 40000}, {50000, 53000}};
  const DiffCtx ctx = NewDiff();
  ASSERT_EQ(morvik_diff_set_extents(ctx.get(), extents, 3), MORVIK_OK)
      << morvik_diff_message(ctx.get());
  Collected out;
  ASSERT_EQ(DiffInto(ctx.get(), original, updated, out), MORVIK_OK);
  EXPECT_EQ(Apply(original, out.bytes, updated).output, updated);
  // A's bytes lie outside the extents: inserted, where the whole original
  // indexed copies them.
  EXPECT_GE(morvik_diff_get_totals(ctx.get()).inserted, 10000U);
  ASSERT_EQ(morvik_diff_set_extents(ctx.get(), nullptr, 0), MORVIK_OK);
  Collected whole;
  ASSERT_EQ(DiffInto(ctx.get(), original, updated, whole), MORVIK_OK);
  EXPECT_EQ(morvik_diff_get_totals(ctx.get()).inserted, 0U);
  EXPECT_EQ(Apply(original, whole.bytes, updated).output, updated);
}

TEST(DiffApi, FailuresGiveTheirStatusAndMessageAndTheContextGoesOn) {
  const morvik_extent backwards[] = {{0, 10}, {20, 19}};
  struct Case {
    const char* what;
    void (*set)(morvik_diff_ctx*, Collected&);
    morvik_status status;
    const char* message;
  };
  const Case cases[] = {
      {"a write that fails", [](morvik_diff_ctx*, Collected& c) { c.fail_with = ENOSPC; },
       MORVIK_ERR_IO, "Could not write patch file: No space left on device."},
      {"a write that fails without a reason",
       [](morvik_diff_ctx*, Collected& c) { c.fail_with = -1; }, MORVIK_ERR_IO,
       "Could not write patch file."},
      {"a compressed write that fails",
       [](morvik_diff_ctx* d, Collected& c) {
         morvik_diff_set_zstd(d, 1);
         c.fail_with = EFBIG;
       },
       MORVIK_ERR_IO, "Could not write patch file: File too large."},
      {"an xz write that fails",
       [](morvik_diff_ctx* d, Collected& c) {
         morvik_diff_set_xz(d, 1);
         c.fail_with = EFBIG;
       },
       MORVIK_ERR_IO, "Could not write patch file: File too large."},
      {"a cancel during the diff", [](morvik_diff_ctx* d, Collected& c) { c.cancel = d; },
       MORVIK_ERR_CANCELLED, "Diff cancelled."},
      {"no output", [](morvik_diff_ctx* d, Collected&) { morvik_diff_output_fd(d, -1); },
       MORVIK_ERR_USAGE, "No output chosen for the patch."},
  };
  // Noise the new file holds whole: a patch of more than one block, so that
  // a cancel from the first write stops the second.
  const std::string updated = Noise(std::size_t{3} << 20, 23);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DiffCtx ctx = NewDiff();
    Collected out;
    morvik_diff_output_callback(ctx.get(), Collect, &out);
    c.set(ctx.get(), out);
    errno = EDOM;
    EXPECT_EQ(morvik_diff_memory(ctx.get(), A.data(), A.size(), updated.data(), updated.size()),
              c.status);
    EXPECT_EQ(errno, EDOM);
    EXPECT_STREQ(morvik_diff_message(ctx.get()), c.message);
    // The same context, its output and settings set right, then succeeds.
    Collected again;
    out.fail_with = 0;
    out.cancel = nullptr;
    ASSERT_EQ(DiffInto(ctx.get(), A, A + B, again), MORVIK_OK) << morvik_diff_message(ctx.get());
    EXPECT_STREQ(morvik_diff_message(ctx.get()), "");
    EXPECT_EQ(morvik_diff_get_totals(ctx.get()).written, again.bytes.size());
    EXPECT_EQ(Apply(A, again.bytes, A + B).output, A + B);
  }
  const DiffCtx ctx = NewDiff();
  EXPECT_EQ(morvik_diff_set_extents(ctx.get(), backwards, 2), MORVIK_ERR_USAGE);
  EXPECT_STREQ(morvik_diff_message(ctx.get()), "Extent 1 ends before it begins.");
  EXPECT_EQ(morvik_diff_set_extents(ctx.get(), nullptr, 3), MORVIK_ERR_USAGE);
  Collected out;
  morvik_diff_output_callback(ctx.get(), Collect, &out);
  EXPECT_EQ(morvik_diff_memory(ctx.get(), nullptr, 5, B.data(), B.size()), MORVIK_ERR_USAGE);
  // A cancel while no diff runs is dropped; the refused extents left the
  // whole original indexed.
  morvik_diff_cancel(ctx.get());
  ASSERT_EQ(DiffInto(ctx.get(), A, A, out), MORVIK_OK) << morvik_diff_message(ctx.get());
  EXPECT_EQ(morvik_diff_get_totals(ctx.get()).copied, A.size());
}

std::size_t Tasks() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The threads of the process once those that ended are gone from it.
std::size_t TasksAfter(std::size_t expected) {
  std::size_t n = Tasks();
  for (int i = 0; i < 100 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = Tasks();
  }
  return n;
}

// What a diff's progress saw: the process's threads at its first report,
// and the progress reported.
struct Watched {
  Collected out;
  std::size_t tasks = 0;
  std::vector<std::uint64_t> progress;
};

void WatchProgress(void* opaque, std::uint64_t done) {
  auto& w = *static_cast<Watched*>(opaque);
  if (w.progress.empty()) w.tasks = Tasks();
  w.progress.push_back(done);
}

// A diff starts threads only when asked, as many as asked (0: one for each
// core it may run on), and ends them before it returns, also when its
// output fails or it is cancelled. The new file spans more slices than the
// threads may search ahead of the first progress report (two for each,
// after four slices): all the threads are there then. The patch is the
// same on every number of them.
TEST(DiffApi, ThreadsStartOnlyWhenAskedAndEndBeforeTheDiffReturns) {
  const std::string original(std::size_t{1} << 20, '\0');
  const std::string updated =
      Noise(std::size_t{2} << 20, 24) + std::string((std::size_t{38} << 20) + 5, '\0');
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int core = 0, taken = 0; core < CPU_SETSIZE && taken < 2; ++core)
    if (CPU_ISSET(core, &before)) {
      CPU_SET(core, &two);
      ++taken;
    }
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "one core";
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  struct Case {
    const char* what;
    unsigned threads;
    void (*set)(morvik_diff_ctx*, Collected&);
    morvik_status status;
    std::size_t helpers;
  };
  const Case cases[] = {
      {"one", 1, nullptr, MORVIK_OK, 0},
      {"two", 2, nullptr, MORVIK_OK, 1},
      {"one for each of the two cores", 0, nullptr, MORVIK_OK, 1},
      {"three", 3, nullptr, MORVIK_OK, 2},
      {"a write that fails", 2, [](morvik_diff_ctx*, Collected& c) { c.fail_with = ENOSPC; },
       MORVIK_ERR_IO, 1},
      {"a cancel", 2, [](morvik_diff_ctx* d, Collected& c) { c.cancel = d; }, MORVIK_ERR_CANCELLED,
       1},
  };
  std::string reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DiffCtx ctx = NewDiff();
    Watched w;
    w.out.most = std::size_t{4} << 20;
    morvik_diff_output_callback(ctx.get(), Collect, &w.out);
    morvik_diff_set_progress(ctx.get(), WatchProgress, &w);
    morvik_diff_set_threads(ctx.get(), c.threads);
    if (c.set != nullptr) c.set(ctx.get(), w.out);
    const std::size_t tasks = Tasks();
    EXPECT_EQ(morvik_diff_memory(ctx.get(), original.data(), original.size(), updated.data(),
                                 updated.size()),
              c.status)
        << morvik_diff_message(ctx.get());
    EXPECT_EQ(w.tasks, tasks + c.helpers);
    EXPECT_EQ(TasksAfter(tasks), tasks);
    if (c.status != MORVIK_OK) continue;
    EXPECT_EQ(w.progress,
              (std::vector<std::uint64_t>{std::uint64_t{16} << 20, std::uint64_t{32} << 20}));
    if (reference.empty()) {
      reference = w.out.bytes;
      EXPECT_EQ(Apply(original, reference, updated).output, updated);
    }
    EXPECT_EQ(w.out.bytes, reference);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

// A search thread whose memory runs out fails the diff: its slice is not
// written as if whole. The caller's thread waits at its first progress
// report, after four slices, so that the other searches the next ones
// however busy the machine is.
TEST(DiffApi, AThreadWhoseMemoryRunsOutFailsTheDiff) {
  const std::string original(std::size_t{1} << 20, '\0');
  const std::string updated =
      Noise(std::size_t{2} << 20, 25) + std::string(std::size_t{38} << 20, '\0');
  const DiffCtx ctx = NewDiff();
  morvik_diff_set_threads(ctx.get(), 2);
  Collected out;
  morvik_diff_output_callback(ctx.get(), Collect, &out);
  morvik_diff_set_progress(
      ctx.get(),
      [](void*, std::uint64_t done) {
        if (done == std::uint64_t{16} << 20)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
      },
      nullptr);
  failing_thread.store(std::this_thread::get_id());
  const morvik_status status = morvik_diff_memory(ctx.get(), original.data(), original.size(),
                                                  updated.data(), updated.size());
  failing_thread.store(std::thread::id());
  EXPECT_EQ(status, MORVIK_ERR_IO);
  EXPECT_STREQ(morvik_diff_message(ctx.get()), "Could not allocate memory for the diff.");
}

// The lengths of the shortest copy are tried on threads of their own: one
// whose memory runs out fails the diff, as it would on the caller's thread,
// rather than have its length taken for the best. The new file is one
// slice, which the caller's thread searches alone.
TEST(DiffApi, ATrialThreadWhoseMemoryRunsOutFailsTheDiff) {
  const DiffCtx ctx = NewDiff();
  morvik_diff_set_threads(ctx.get(), 4);
  Collected out;
  failing_thread.store(std::this_thread::get_id());
  const morvik_status status = DiffInto(ctx.get(), A, B + A, out);
  failing_thread.store(std::thread::id());
  EXPECT_EQ(status, MORVIK_ERR_IO);
  EXPECT_STREQ(morvik_diff_message(ctx.get()), "Could not allocate memory for the diff.");
}

// A bound on the index's memory makes it sparse: the patch grows, as the
// short matches go unfound, and still applies back.
TEST(DiffApi, AMemoryBoundMakesTheIndexSparseNotTheDiffFail) {
  std::string updated;
  for (unsigned seed = 3; updated.size() < 20000;) {
    seed = seed * 1103515245 + 12345;
    updated += A.substr((seed >> 8) % (A.size() - 24), 24);
  }
  std::string patches[2];
  for (const std::uint64_t memory : {0, 1}) {
    const DiffCtx ctx = NewDiff();
    morvik_diff_set_memory(ctx.get(), memory);
    Collected out;
    ASSERT_EQ(DiffInto(ctx.get(), A, updated, out), MORVIK_OK) << morvik_diff_message(ctx.get());
    EXPECT_EQ(Apply(A, out.bytes, updated).output, updated);
    patches[memory] = out.bytes;
  }
  EXPECT_GT(patches[1].size(), 2 * patches[0].size());
}

// The stream and descriptor outputs take the same bytes as a callback.
TEST(DiffApi, AStreamAndADescriptorTakeThePatchAsACallbackDoes) {
  const DiffCtx ctx = NewDiff();
  Collected reference;
  ASSERT_EQ(DiffInto(ctx.get(), A, B + A, reference), MORVIK_OK);
  for (const bool descriptor : {false, true}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    if (descriptor) {
      morvik_diff_output_fd(ctx.get(), fileno(file));
    } else {
      morvik_diff_output_file(ctx.get(), file);
    }
    ASSERT_EQ(
        morvik_diff_memory(ctx.get(), A.data(), A.size(), (B + A).data(), B.size() + A.size()),
        MORVIK_OK);
    std::string written(reference.bytes.size() + 1, '\0');
    std::rewind(file);
    written.resize(std::fread(written.data(), 1, written.size(), file));
    EXPECT_EQ(written, reference.bytes) << (descriptor ? "descriptor" : "stream");
    std::fclose(file);
  }
}

// A stream that refuses the bytes at once, and one that takes them into
// its buffer and fails when it is flushed, before the diff returns.
TEST(DiffApi, AStreamThatFailsFailsTheDiff) {
  struct Case {
    const char* file;
    const char* mode;
    const char* message;
  };
  const Case cases[] = {
      {"/dev/null", "r", "Could not write patch file: Bad file descriptor."},
      {"/dev/full", "w", "Could not write patch file: No space left on device."},
  };
  for (const Case& c : cases) {
    std::FILE* file = std::fopen(c.file, c.mode);
    ASSERT_NE(file, nullptr) << c.file;
    const DiffCtx ctx = NewDiff();
    morvik_diff_output_file(ctx.get(), file);
    EXPECT_EQ(morvik_diff_memory(ctx.get(), A.data(), A.size(), B.data(), B.size()), MORVIK_ERR_IO)
        << c.file;
    EXPECT_STREQ(morvik_diff_message(ctx.get()), c.message);
    std::fclose(file);
  }
}

// --- Sources of the original and of the new file ---------------------------

// A file of `bytes` after `skipped` bytes that a source must pass over: the
// stream stands after them.
std::FILE* FileAfter(const std::string& skipped, const std::string& bytes) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  std::fwrite(skipped.data(), 1, skipped.size(), file);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fflush(file);
  std::fseek(file, static_cast<long>(skipped.size()), SEEK_SET);
  return file;
}

// Bytes handed out by a read callback in pieces of at most 1000, each at
// the offset asked for.
struct Served {
  std::string bytes;
  bool offsets_in_order = true;
  std::uint64_t next = 0;
};

int64_t Serve(void* opaque, uint64_t pos, void* buf, size_t len) {
  auto& s = *static_cast<Served*>(opaque);
  s.offsets_in_order = s.offsets_in_order && pos == s.next;
  if (pos >= s.bytes.size()) return 0;
  const std::size_t n = std::min({len, std::size_t{1000}, s.bytes.size() - pos});
  std::memcpy(buf, s.bytes.data() + pos, n);
  s.next = pos + n;
  return static_cast<int64_t>(n);
}

// One way of giving a file to the differ, and what it keeps alive.
struct Given {
  std::FILE* file = nullptr;
  bool stream = false;  // given as the stream, not its descriptor
  off_t end = -1;       // where the stream or descriptor is left
  int pipe_out = -1;
  Served served;
  ~Given() {
    if (file != nullptr) std::fclose(file);
    if (pipe_out >= 0) close(pipe_out);
  }
};

enum class Kind { kMemory, kStream, kStreamMidBuffer, kFd, kPipe, kCallback };
constexpr Kind kKinds[] = {Kind::kMemory, Kind::kStream, Kind::kStreamMidBuffer,
                           Kind::kFd,     Kind::kPipe,   Kind::kCallback};

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kMemory:
      return "memory";
    case Kind::kStream:
      return "a stream";
    case Kind::kStreamMidBuffer:
      return "a stream that read some of its buffer";
    case Kind::kFd:
      return "a descriptor";
    case Kind::kPipe:
      return "a pipe";
    default:
      return "a callback";
  }
}

// Sets `bytes` as the original (or the new file) of `ctx` in the way of
// `kind`.
void Give(morvik_diff_ctx* ctx, bool original, Kind kind, const std::string& bytes, Given& g) {
  auto file = original ? morvik_diff_original_file : morvik_diff_new_file;
  auto fd = original ? morvik_diff_original_fd : morvik_diff_new_fd;
  switch (kind) {
    case Kind::kMemory:
      (original ? morvik_diff_original_memory : morvik_diff_new_memory)(ctx, bytes.data(),
                                                                        bytes.size());
      break;
    case Kind::kStream:
      g.file = FileAfter("skipped", bytes);
      g.stream = true;
      g.end = static_cast<off_t>(7 + bytes.size());
      file(ctx, g.file);
      break;
    case Kind::kStreamMidBuffer: {
      // A stream of its own on the file, which has read a block ahead into
      // its buffer for its first byte: the descriptor stands past where
      // the stream does.
      std::FILE* written = FileAfter("s", bytes);
      const int reading = dup(fileno(written));
      std::fclose(written);
      lseek(reading, 0, SEEK_SET);
      g.file = fdopen(reading, "rb");
      ASSERT_NE(g.file, nullptr);
      EXPECT_EQ(std::fgetc(g.file), 's');
      EXPECT_GT(lseek(reading, 0, SEEK_CUR), 1);
      g.stream = true;
      g.end = static_cast<off_t>(1 + bytes.size());
      file(ctx, g.file);
      break;
    }
    case Kind::kFd:
      g.file = FileAfter("skipped", bytes);
      lseek(fileno(g.file), 7, SEEK_SET);
      g.end = static_cast<off_t>(7 + bytes.size());
      fd(ctx, fileno(g.file));
      break;
    case Kind::kPipe: {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(ends[1]);
      g.pipe_out = ends[0];
      fd(ctx, ends[0]);
      break;
    }
    default:
      g.served.bytes = bytes;
      (original ? morvik_diff_original_callback : morvik_diff_new_callback)(ctx, Serve, &g.served);
      break;
  }
}

// Every source, for either file, mapped or read, gives the patch that the
// same bytes in memory give; a stream or descriptor is read from where it
// stands and left at its end. (The files fit in a pipe's buffer.)
TEST(DiffApi, EverySourceGivesThePatchThatMemoryGives) {
  const std::string original = A + B;
  const std::string updated = B.substr(0, 100) + A.substr(20000) + "xyz" + A.substr(0, 20000);
  const DiffCtx ctx = NewDiff();
  Collected reference;
  ASSERT_EQ(DiffInto(ctx.get(), original, updated, reference), MORVIK_OK);
  for (const bool mapping : {false, true}) {
    for (const Kind from : kKinds) {
      for (const Kind to : kKinds) {
        SCOPED_TRACE(std::string("original from ") + Name(from) + ", new file from " + Name(to) +
                     (mapping ? ", mapped" : ""));
        morvik_diff_set_mapping(ctx.get(), mapping ? 1 : 0);
        Given o;
        Given n;
        Give(ctx.get(), true, from, original, o);
        Give(ctx.get(), false, to, updated, n);
        Collected out;
        morvik_diff_output_callback(ctx.get(), Collect, &out);
        ASSERT_EQ(morvik_diff_run(ctx.get()), MORVIK_OK) << morvik_diff_message(ctx.get());
        EXPECT_TRUE(out.bytes == reference.bytes) << out.bytes.size();
        EXPECT_EQ(morvik_diff_get_new_size(ctx.get()), updated.size());
        for (const Given* given : {&o, &n}) {
          EXPECT_TRUE(given->served.offsets_in_order);
          if (given->end >= 0) {
            EXPECT_EQ(given->stream ? ftello(given->file) : lseek(fileno(given->file), 0, SEEK_CUR),
                      given->end);
          }
        }
      }
    }
  }
}

int64_t FailWithEio(void*, uint64_t, void*, size_t) {
  errno = EIO;
  return -1;
}
int64_t FailSaying0(void*, uint64_t, void*, size_t) {
  errno = 0;
  return -1;
}
int64_t MoreThanAsked(void*, uint64_t, void*, size_t len) { return static_cast<int64_t>(len) + 1; }

// A source that cannot be used or read fails the diff with its status and
// a message that names the file, before anything is written; the context
// then takes the next diff.
TEST(DiffApi, ASourceThatFailsNamesItsFile) {
  const struct {
    const char* what;
    void (*set)(morvik_diff_ctx*);
    morvik_status status;
    const char* message;
  } cases[] = {
      {"no original", [](morvik_diff_ctx* d) { morvik_diff_original_fd(d, -1); }, MORVIK_ERR_USAGE,
       "No original file chosen."},
      {"no new file", [](morvik_diff_ctx* d) { morvik_diff_new_file(d, nullptr); },
       MORVIK_ERR_USAGE, "No new file chosen."},
      {"no callback", [](morvik_diff_ctx* d) { morvik_diff_new_callback(d, nullptr, nullptr); },
       MORVIK_ERR_USAGE, "No new file chosen."},
      {"no data", [](morvik_diff_ctx* d) { morvik_diff_new_memory(d, nullptr, 3); },
       MORVIK_ERR_USAGE, "No data given for a file of 3 bytes."},
      {"a read that fails",
       [](morvik_diff_ctx* d) { morvik_diff_original_callback(d, FailWithEio, nullptr); },
       MORVIK_ERR_IO, "Could not read original file: Input/output error."},
      {"a read that fails without a reason",
       [](morvik_diff_ctx* d) { morvik_diff_new_callback(d, FailSaying0, nullptr); }, MORVIK_ERR_IO,
       "Could not read new file: the read callback failed."},
      {"a read of more than asked",
       [](morvik_diff_ctx* d) { morvik_diff_new_callback(d, MoreThanAsked, nullptr); },
       MORVIK_ERR_IO, "Could not read new file: the read callback returned more than asked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DiffCtx ctx = NewDiff();
    Collected out;
    morvik_diff_output_callback(ctx.get(), Collect, &out);
    morvik_diff_original_memory(ctx.get(), A.data(), A.size());
    morvik_diff_new_memory(ctx.get(), B.data(), B.size());
    c.set(ctx.get());
    errno = EDOM;
    EXPECT_EQ(morvik_diff_run(ctx.get()), c.status);
    EXPECT_EQ(errno, EDOM);
    EXPECT_STREQ(morvik_diff_message(ctx.get()), c.message);
    EXPECT_EQ(out.calls, 0);
    Collected again;
    ASSERT_EQ(DiffInto(ctx.get(), A, B, again), MORVIK_OK) << morvik_diff_message(ctx.get());
    EXPECT_EQ(Apply(A, again.bytes, B).output, B);
  }
  // A folder opens, but does not read: as a descriptor and as a stream.
  const int folder = open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::FILE* stream = std::fopen("/", "r");
  ASSERT_NE(stream, nullptr);
  for (const bool as_stream : {false, true}) {
    const DiffCtx ctx = NewDiff();
    Collected out;
    morvik_diff_output_callback(ctx.get(), Collect, &out);
    morvik_diff_original_memory(ctx.get(), A.data(), A.size());
    if (as_stream) {
      morvik_diff_new_file(ctx.get(), stream);
    } else {
      morvik_diff_new_fd(ctx.get(), folder);
    }
    EXPECT_EQ(morvik_diff_run(ctx.get()), MORVIK_ERR_IO);
    EXPECT_STREQ(morvik_diff_message(ctx.get()), "Could not read new file: Is a directory.");
  }
  std::fclose(stream);
  close(folder);
}

// A descriptor is left at its file's end, also where the file ends in a
// hole, which the system tells apart from its data.
TEST(DiffApi, ADescriptorIsLeftAtTheEndOfItsFile) {
  std::FILE* file = FileAfter("", A);
  ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(A.size()) + (1 << 20)), 0);
  std::rewind(file);
  const std::string original = A + std::string(1 << 20, '\0');
  const std::string updated = B + A;
  const DiffCtx ctx = NewDiff();
  Collected out;
  morvik_diff_output_callback(ctx.get(), Collect, &out);
  morvik_diff_original_fd(ctx.get(), fileno(file));
  morvik_diff_new_memory(ctx.get(), updated.data(), updated.size());
  ASSERT_EQ(morvik_diff_run(ctx.get()), MORVIK_OK) << morvik_diff_message(ctx.get());
  EXPECT_TRUE(Apply(original, out.bytes, updated).output == updated);
  EXPECT_EQ(lseek(fileno(file), 0, SEEK_CUR), static_cast<off_t>(original.size()));
  std::fclose(file);
}

// Where the system shows the mapping of the file named `name`: its first
// address, or null.
const void* MappedAt(const std::string& name) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return nullptr;
  char line[4096];
  const void* at = nullptr;
  while (at == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::strstr(line, name.c_str()) == nullptr) continue;
    void* start = nullptr;
    if (std::sscanf(line, "%p", &start) == 1) at = start;
  }
  std::fclose(maps);
  return at;
}

// With mapping, each regular file is mapped while the diff runs, and a
// fault's address there names it: what a SIGBUS handler tells the user.
TEST(DiffApi, AMappedFileIsNamedByTheAddressesOfItsMapping) {
  struct File {
    std::string name;
    int fd;
  } files[2];
  const std::string bytes[2] = {A + B, B + A};
  for (int i = 0; i < 2; ++i) {
    char name[] = "/tmp/morvik-diff-mapped-XXXXXX";
    files[i].fd = mkstemp(name);
    ASSERT_GE(files[i].fd, 0);
    files[i].name = name;
    ASSERT_EQ(write(files[i].fd, bytes[i].data(), bytes[i].size()),
              static_cast<ssize_t>(bytes[i].size()));
    lseek(files[i].fd, 0, SEEK_SET);
  }
  struct Seen {
    morvik_diff_ctx* ctx;
    const File* files;
    int roles[3] = {-1, -1, -1};
  };
  const DiffCtx ctx = NewDiff();
  Seen seen{ctx.get(), files};
  morvik_diff_set_mapping(ctx.get(), 1);
  morvik_diff_original_fd(ctx.get(), files[0].fd);
  morvik_diff_new_fd(ctx.get(), files[1].fd);
  morvik_diff_output_callback(
      ctx.get(),
      [](void* opaque, const void*, size_t) {
        auto& s = *static_cast<Seen*>(opaque);
        const int local = 0;
        if (s.roles[0] == -1) {
          for (int i = 0; i < 2; ++i) {
            const void* at = MappedAt(s.files[i].name);
            s.roles[i] = at == nullptr ? -2 : morvik_diff_fault_role(s.ctx, at);
          }
          s.roles[2] = morvik_diff_fault_role(s.ctx, &local);
        }
        return 0;
      },
      &seen);
  ASSERT_EQ(morvik_diff_run(ctx.get()), MORVIK_OK) << morvik_diff_message(ctx.get());
  EXPECT_EQ(seen.roles[0], 1);
  EXPECT_EQ(seen.roles[1], 2);
  EXPECT_EQ(seen.roles[2], 0);
  // Not after the diff: its files are gone.
  EXPECT_EQ(MappedAt(files[0].name), nullptr);
  for (const File& f : files) {
    close(f.fd);
    unlink(f.name.c_str());
  }
}

// A regular file that grows while the diff reads it fails the diff once
// its patch is written, mapped or read: here the output's first write
// grows it.
TEST(DiffApi, AFileThatChangesWhileItIsReadFailsTheDiff) {
  for (const bool original : {true, false}) {
    for (const bool mapping : {false, true}) {
      SCOPED_TRACE(std::string(original ? "the original" : "the new file") +
                   (mapping ? ", mapped" : ", read"));
      std::FILE* file = FileAfter("", original ? A : B);
      struct Growing {
        Collected out;
        int fd;
        off_t size;
      } growing{{}, fileno(file), static_cast<off_t>(original ? A.size() : B.size())};
      const DiffCtx ctx = NewDiff();
      morvik_diff_set_mapping(ctx.get(), mapping ? 1 : 0);
      morvik_diff_output_callback(
          ctx.get(),
          [](void* opaque, const void* p, size_t n) {
            auto& g = *static_cast<Growing*>(opaque);
            if (g.out.calls == 0 && ftruncate(g.fd, g.size + 1) != 0) return 1;
            return Collect(&g.out, p, n);
          },
          &growing);
      if (original) {
        morvik_diff_original_file(ctx.get(), file);
        morvik_diff_new_memory(ctx.get(), B.data(), B.size());
      } else {
        morvik_diff_original_memory(ctx.get(), A.data(), A.size());
        morvik_diff_new_fd(ctx.get(), fileno(file));
      }
      EXPECT_EQ(morvik_diff_run(ctx.get()), MORVIK_ERR_IO);
      EXPECT_STREQ(morvik_diff_message(ctx.get()),
                   original ? "Could not read original file: it changed while it was read."
                            : "Could not read new file: it changed while it was read.");
      EXPECT_GT(growing.out.calls, 0);
      std::fclose(file);
    }
  }
}

TEST(DiffApi, ACompressedPatchIsToldByItsFirstBytes) {
  struct Case {
    std::string head;
    int compressed;
  };
  const Case cases[] = {
      {"", 0},
      {"\xA7\xA2\x01", 0},
      {"morvik-patch 1 ", 0},
      {"\x28\xB5\x2F\xFD\x04", 1},
      {"\x28\xB5", 1},  // cut short inside the header
      {"\x28\xB4", 0},
      {std::string("\xFD\x37\x7A\x58\x5A\x00", 6), 1},
      {"\x1F\x8B\x08", 1},
      {"BZh9\x31\x41\x59\x26\x53\x59", 1},
      {"BZh0\x31\x41\x59\x26\x53\x59", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(morvik_patch_is_compressed(c.head.data(), c.head.size()), c.compressed)
        << testing::PrintToString(c.head);
  EXPECT_EQ(morvik_patch_is_compressed(nullptr, 4), 0);
}

}  // namespace
