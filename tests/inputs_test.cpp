// Inputs as callers hand them over and as other processes treat them:
// streams that do not stand at their start, long copies the kernel makes,
// the reads a jumping patch costs, the pages a mapped original keeps, files
// changed during a rebuild, signals during reads, and a fault handler that
// jumps out of an apply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libmorvik.h"
#include "support/engine_sizes.h"
#include "support/example.h"
#include "support/patch_builder.h"
#include "support/sha256.h"
#include "support/streams.h"

using patch::Builder;
using streams::Contents;
using streams::FileWith;
using namespace std::string_literals;

// The reads of one descriptor, counted where the library makes them, and
// where each started.
int gCounted = -1;
int gReads = 0;
std::vector<off_t> gReadsAt;

extern "C" ssize_t pread64(int fd, void* buf, std::size_t n, off_t at) {
  if (fd == gCounted) {
    ++gReads;
    gReadsAt.push_back(at);
  }
  return syscall(SYS_pread64, fd, buf, n, at);
}

namespace {

constexpr auto B = static_cast<std::size_t>(engine_sizes::kBlock);
constexpr std::int64_t MiB = std::int64_t{1} << 20;
constexpr std::int64_t kWindow = engine_sizes::kWindow;
constexpr std::int64_t kKept = engine_sizes::kKeptWindows;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 253);
  return s;
}

unsigned char* Digest(const std::string& bytes, unsigned char (&digest)[32]) {
  EXPECT_EQ(morvik_parse_sha256(Sha256(bytes).c_str(), digest), 1);
  return digest;
}

// A pipe whose writing end a thread feeds: `first`, then, once the reader
// has taken all of it, what `between` does, then `rest`.
struct Feeder {
  int read_end = -1;
  std::thread thread;

  Feeder(const std::string& first, const std::function<void()>& between, const std::string& rest) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end = fds[0];
    thread = std::thread([=, fd = fds[1]] {
      if (write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size())) return;
      int pending = 1;
      for (int i = 0; i < 20000 && pending > 0; ++i) {
        ioctl(fd, FIONREAD, &pending);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      between();
      if (write(fd, rest.data(), rest.size()) < 0) {
      }
      close(fd);
    });
  }
  ~Feeder() {
    if (thread.joinable()) thread.join();
    close(read_end);
  }
};

// An original "xyzABCDEFGH" standing at offset 3 and a patch after "HEAD:"
// rebuild as if they started there, through streams and descriptors, mapped
// or not; the patch's progress counts from where it stood.
TEST(Inputs, StreamsThatDoNotStandAtTheirStart) {
  for (bool mapped : {false, true}) {
    for (bool descriptors : {false, true}) {
      const std::string what =
          std::string(mapped ? "mapped" : "read") + (descriptors ? ", descriptors" : ", streams");
      std::FILE* o = FileWith("xyz" + example::kOriginal);
      std::FILE* p = FileWith("HEAD:" + example::kPatch);
      std::FILE* out = FileWith("");
      ASSERT_EQ(fseeko(o, 3, SEEK_SET), 0);
      ASSERT_EQ(fseeko(p, 5, SEEK_SET), 0);
      morvik_ctx* ctx = morvik_create();
      morvik_set_mapping(ctx, mapped);
      const morvik_status status = descriptors
                                       ? morvik_apply_fd(ctx, fileno(o), fileno(p), fileno(out))
                                       : morvik_apply(ctx, o, p, out);
      EXPECT_EQ(status, MORVIK_OK) << what << ": " << morvik_message(ctx);
      EXPECT_EQ(Contents(out), example::kNew) << what;
      std::uint64_t patch_read = 0;
      std::uint64_t written = 0;
      morvik_get_progress(ctx, &patch_read, &written);
      EXPECT_EQ(patch_read, example::kPatch.size()) << what;
      EXPECT_EQ(written, example::kNew.size()) << what;
      morvik_free(ctx);
      for (std::FILE* f : {o, p, out}) std::fclose(f);
    }
  }
  // A patch that writes nothing is counted whole too.
  for (bool mapped : {false, true}) {
    std::FILE* o = FileWith("abc");
    std::FILE* p = FileWith(Builder().Del(1).bytes());
    std::FILE* out = FileWith("");
    morvik_ctx* ctx = morvik_create();
    morvik_set_mapping(ctx, mapped);
    EXPECT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK);
    std::uint64_t patch_read = 0;
    morvik_get_progress(ctx, &patch_read, nullptr);
    EXPECT_EQ(patch_read, 3U) << (mapped ? "mapped" : "read");
    morvik_free(ctx);
    for (std::FILE* f : {o, p, out}) std::fclose(f);
  }
  // The check of the original reads it from where it stands and puts it back.
  std::FILE* o = FileWith("xyz" + example::kOriginal);
  ASSERT_EQ(fseeko(o, 3, SEEK_SET), 0);
  unsigned char digest[32];
  morvik_ctx* ctx = morvik_create();
  morvik_expect_original_sha256(ctx, Digest(example::kOriginal, digest));
  EXPECT_EQ(morvik_check_original(ctx, o), MORVIK_OK) << morvik_message(ctx);
  EXPECT_EQ(ftello(o), 3);
  morvik_free(ctx);
  std::fclose(o);
}

// Streams with no descriptor behind them (fmemopen, open_memstream) serve
// every role.
TEST(Inputs, StreamsWithoutDescriptors) {
  std::string original = example::kOriginal;
  std::string patch = example::kPatch;
  std::FILE* o = fmemopen(original.data(), original.size(), "rb");
  std::FILE* p = fmemopen(patch.data(), patch.size(), "rb");
  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&bytes, &size);
  ASSERT_TRUE(o != nullptr && p != nullptr && out != nullptr);
  morvik_ctx* ctx = morvik_create();
  EXPECT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK) << morvik_message(ctx);
  std::fclose(out);
  EXPECT_EQ(std::string(bytes, size), example::kNew);
  std::free(bytes);
  morvik_free(ctx);
  std::fclose(o);
  std::fclose(p);
}

// A patch callback that has said the patch ended is not asked again, be the
// patch empty, shorter than the bytes that tell a compressed one, or longer.
TEST(Inputs, APatchCallbackIsNotAskedPastItsEnd) {
  struct Source {
    std::string bytes;
    std::size_t at = 0;
    int asked_after_end = 0;
    bool ended = false;
  };
  for (const std::string& patch : {std::string(), Builder().Ins().Data("ab").bytes(),
                                   Builder().Ins().Data(std::string(100000, 'x')).bytes()}) {
    Source source{patch};
    morvik_ctx* ctx = morvik_create();
    std::vector<char> out(200000);
    morvik_original_memory(ctx, "abc", 3);
    morvik_output_buffer(ctx, out.data(), out.size());
    morvik_patch_callback(
        ctx,
        [](void* opaque, void* buf, std::size_t len) -> std::int64_t {
          auto* s = static_cast<Source*>(opaque);
          if (s->ended) ++s->asked_after_end;
          const std::size_t n = std::min(len, s->bytes.size() - s->at);
          std::memcpy(buf, s->bytes.data() + s->at, n);
          s->at += n;
          s->ended = n == 0;
          return static_cast<std::int64_t>(n);
        },
        &source);
    EXPECT_EQ(morvik_run(ctx), MORVIK_OK) << morvik_message(ctx);
    EXPECT_EQ(source.asked_after_end, 0) << patch.size() << " bytes";
    morvik_free(ctx);
  }
}

// A patch limit that cuts an operation leaves it out: neither a lone escape
// taken as data nor a number read short.
TEST(Inputs, APatchLimitLeavesOutTheOperationItCuts) {
  const std::string ins = Builder().Ins().Data("ab").bytes();
  const std::string eql = Builder().Eql(300).bytes();  // the escape, the code, two number bytes
  for (std::size_t cut = 1; cut < eql.size(); ++cut) {
    const std::string patch = ins + eql;
    morvik_ctx* ctx = morvik_create();
    std::vector<char> out(16);
    morvik_original_memory(ctx, "abc", 3);
    morvik_output_buffer(ctx, out.data(), out.size());
    morvik_patch_memory(ctx, patch.data(), patch.size());
    morvik_limit_patch(ctx, ins.size() + cut);
    EXPECT_EQ(morvik_run(ctx), MORVIK_ERR_PATCH_LIMIT) << cut << ": " << morvik_message(ctx);
    EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(morvik_get_totals(ctx).written)),
              "ab")
        << cut;
    morvik_free(ctx);
  }
}

// An empty regular file is read in blocks like any other: far past its end
// (as far as a file in memory lets a seek go) a read meets end of input, not
// an error of the system's.
TEST(Inputs, AnEmptyOriginalFileEndsEverywhere) {
  for (bool mapped : {false, true}) {
    std::FILE* o = fdopen(memfd_create("original", 0), "rb");
    ASSERT_NE(o, nullptr);
    const std::int64_t far = std::numeric_limits<std::int64_t>::max() - 2047;
    std::FILE* p = FileWith(Builder().Del(far).Mod().Data("x").bytes());
    std::FILE* out = FileWith("");
    morvik_ctx* ctx = morvik_create();
    morvik_set_mapping(ctx, mapped);
    EXPECT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK) << morvik_message(ctx);
    EXPECT_EQ(Contents(out), "x");
    morvik_free(ctx);
    for (std::FILE* f : {o, p, out}) std::fclose(f);
  }
}

// Copies long enough for the kernel: every byte counted once, the shared
// stream standing after what was copied, and the digest covering them.
TEST(Inputs, LongCopiesThroughTheKernel) {
  const std::string original = Pattern(2 * MiB);
  const std::string first = original.substr(0, MiB);
  for (bool descriptors : {false, true}) {
    std::FILE* o = FileWith(original);
    std::FILE* p = FileWith(Builder().Eql(MiB).bytes());
    std::FILE* out = FileWith("");
    morvik_ctx* ctx = morvik_create();
    const morvik_status status = descriptors
                                     ? morvik_apply_fd(ctx, fileno(o), fileno(p), fileno(out))
                                     : morvik_apply(ctx, o, p, out);
    EXPECT_EQ(status, MORVIK_OK);
    EXPECT_TRUE(Contents(out) == first);
    const morvik_totals t = morvik_get_totals(ctx);
    EXPECT_EQ(t.copied, MiB);
    EXPECT_EQ(t.written, MiB);
    std::uint64_t written = 0;
    morvik_get_progress(ctx, nullptr, &written);
    EXPECT_EQ(written, static_cast<std::uint64_t>(MiB));
    // The original stands after the copy.
    EXPECT_EQ(descriptors ? lseek(fileno(o), 0, SEEK_CUR) : ftello(o), MiB);
    morvik_free(ctx);
    for (std::FILE* f : {o, p, out}) std::fclose(f);
  }

  // One file as both the original and the patch: the copy takes the bytes
  // after the operation, and the patch goes on after them.
  const std::string copied = Pattern(MiB);
  std::FILE* both =
      FileWith(Builder().Eql(MiB).bytes() + copied + Builder().Ins().Data("z").bytes());
  std::FILE* out = FileWith("");
  morvik_ctx* ctx = morvik_create();
  EXPECT_EQ(morvik_apply(ctx, both, both, out), MORVIK_OK) << morvik_message(ctx);
  EXPECT_TRUE(Contents(out) == copied + "z");
  std::fclose(both);
  std::fclose(out);

  // The digest covers the bytes the kernel would have copied.
  unsigned char digest[32];
  for (const auto& [expected, status] :
       {std::pair{first, MORVIK_OK}, std::pair{original, MORVIK_ERR_DIGEST}}) {
    std::FILE* o = FileWith(original);
    std::FILE* p = FileWith(Builder().Eql(MiB).bytes());
    std::FILE* rebuilt = FileWith("");
    morvik_expect_output_sha256(ctx, Digest(expected, digest));
    EXPECT_EQ(morvik_apply(ctx, o, p, rebuilt), status) << morvik_message(ctx);
    EXPECT_TRUE(Contents(rebuilt) == first);
    for (std::FILE* f : {o, p, rebuilt}) std::fclose(f);
  }
  morvik_free(ctx);
}

// More than the kernel copies in one call, from a sparse original.
TEST(Inputs, ACopyOfMoreThanAGibibyte) {
  constexpr std::int64_t kCopy = (std::int64_t{1} << 30) + 1;
  std::FILE* o = FileWith("");
  ASSERT_EQ(ftruncate(fileno(o), 3 * (std::int64_t{1} << 30)), 0);
  ASSERT_EQ(pwrite(fileno(o), "end", 3, kCopy - 3), 3);
  std::FILE* p = FileWith(Builder().Eql(kCopy).bytes());
  std::FILE* out = FileWith("");
  morvik_ctx* ctx = morvik_create();
  EXPECT_EQ(morvik_apply_fd(ctx, fileno(o), fileno(p), fileno(out)), MORVIK_OK);
  struct stat st {};
  ASSERT_EQ(fstat(fileno(out), &st), 0);
  EXPECT_EQ(st.st_size, kCopy);
  char tail[4] = {};
  EXPECT_EQ(pread(fileno(out), tail, 3, kCopy - 3), 3);
  EXPECT_STREQ(tail, "end");
  EXPECT_EQ(morvik_get_totals(ctx).copied, kCopy);
  morvik_free(ctx);
  for (std::FILE* f : {o, p, out}) std::fclose(f);
}

// A patch that goes back to the first block between copies from each of 63
// others reads each block about once: the first one stays cached.
TEST(Inputs, AJumpingPatchReadsEachBlockAboutOnce) {
  constexpr auto kBlock = static_cast<std::int64_t>(B);
  const std::string original = Pattern(64 * B);
  Builder patch;
  std::string expected;
  for (std::int64_t i = 1; i < 64; ++i) {
    patch.Eql(3).Del(i * kBlock - 3).Eql(3).Bkt(i * kBlock + 3);
    expected += original.substr(0, 3) + original.substr(static_cast<std::size_t>(i) * B, 3);
  }
  std::FILE* o = FileWith(original);
  std::FILE* p = FileWith(patch.bytes());
  std::FILE* out = FileWith("");
  morvik_ctx* ctx = morvik_create();
  gReads = 0;
  gCounted = fileno(o);
  EXPECT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK) << morvik_message(ctx);
  gCounted = -1;
  EXPECT_EQ(Contents(out), expected);
  EXPECT_GE(gReads, 64);
  EXPECT_LE(gReads, 80);
  morvik_free(ctx);
  for (std::FILE* f : {o, p, out}) std::fclose(f);
}

// A mapped original that a patch jumps about in: a window jumped to is read
// by pread first, and mapped once the patch reads on there; a window used
// again and again stays kept, so that going back to it reads nothing, while
// others come and go; reading on from a mapped window maps the next.
TEST(Inputs, AMappedWindowUsedAgainStaysKept) {
  if (kWindow < 4096) GTEST_SKIP() << "windows smaller than a page are not worth keeping";
  const std::int64_t windows = kKept + 3;
  const std::string original = Pattern(static_cast<std::size_t>(windows * kWindow));
  constexpr std::int64_t kRead = 10000;
  Builder patch;
  std::string expected;
  // Window 1 is left out: a jump there from the end of window 0 reads on.
  for (std::int64_t w = 2; w < windows; ++w) {
    patch.Del(100).Eql(kRead).Del(w * kWindow - kRead - 100).Eql(kRead).Bkt(w * kWindow + kRead);
    expected +=
        original.substr(100, kRead) + original.substr(static_cast<std::size_t>(w * kWindow), kRead);
  }
  // Back to the kept window, and on from its end into the next one, which
  // is then mapped as well.
  patch.Del(kWindow - 100).Eql(200);
  expected += original.substr(static_cast<std::size_t>(kWindow - 100), 200);
  std::FILE* o = FileWith(original);
  std::FILE* p = FileWith(patch.bytes());
  std::FILE* out = FileWith("");
  morvik_ctx* ctx = morvik_create();
  morvik_set_mapping(ctx, 1);
  gReadsAt.clear();
  gCounted = fileno(o);
  EXPECT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK) << morvik_message(ctx);
  gCounted = -1;
  EXPECT_TRUE(Contents(out) == expected);
  const auto reads_in = [](std::int64_t w) {
    return std::count_if(gReadsAt.begin(), gReadsAt.end(),
                         [w](off_t at) { return at / kWindow == w; });
  };
  EXPECT_GT(reads_in(2), 0) << "a window jumped to was mapped at once";
  EXPECT_EQ(reads_in(0), reads_in(2)) << "the window used again was read again";
  EXPECT_EQ(reads_in(1), 0) << "reading on from a mapped window read the next one";
  morvik_free(ctx);
  for (std::FILE* f : {o, p, out}) std::fclose(f);
}

void Truncate(int fd, off_t size) { ASSERT_EQ(ftruncate(fd, size), 0); }

void Overwrite(int fd, off_t at, const std::string& bytes) {
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
}

// Sets a file's times an hour back, so that a rewrite within the same tick
// of the system's clock still changes them.
void Age(int fd) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(futimens(fd, times), 0);
}

struct Change {
  const char* name;
  std::function<void(int fd)> make;
};

// The resident pages of a file's mappings, in KiB, from /proc/self/smaps.
long ResidentKiB(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  long kib = 0;
  bool in_file = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's line starts with its address, in lower-case hex; the
    // lines of its figures with a capital.
    const char first = line.empty() ? ' ' : line[0];
    if ((first >= '0' && first <= '9') || (first >= 'a' && first <= 'f'))
      in_file = line.size() >= path.size() &&
                line.compare(line.size() - path.size(), path.size(), path) == 0;
    else if (in_file && line.rfind("Rss:", 0) == 0)
      kib += std::stol(line.substr(4));
  }
  return kib;
}

struct Watching {
  std::string path;
  long most = 0;  // KiB resident at most
  std::int64_t taken = 0;
  unsigned sum = 0;  // of the bytes read
};

// Takes rebuilt bytes that may lie in the mapped original, reading a byte of
// each page as a caller would, and notes the original's resident pages.
int TouchAndWatch(void* opaque, const void* buf, std::size_t len) {
  auto* w = static_cast<Watching*>(opaque);
  const auto* p = static_cast<const volatile unsigned char*>(buf);
  for (std::size_t i = 0; i < len; i += 4096) w->sum += p[i];
  w->taken += static_cast<std::int64_t>(len);
  w->most = std::max(w->most, ResidentKiB(w->path));
  return 0;
}

// A patch that reads many windows of a mapped original whole, jumping over
// the ones between, keeps no more pages resident than its kept windows
// hold: a fault maps no page outside the window read, neither where a
// short copy of a window's last bytes loads 16 at once, and the window used
// longest ago gives its pages back.
TEST(Inputs, AMappedOriginalKeepsThePagesOfItsKeptWindowsAlone) {
  if (kWindow < 4096) GTEST_SKIP() << "windows smaller than a page cannot give pages back";
  char name[] = "/tmp/morvik-resident-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::int64_t visits = kKept + 4;
  const std::string chunk = Pattern(static_cast<std::size_t>(MiB));
  for (std::int64_t i = 0; i < 2 * visits * kWindow / MiB; ++i)
    ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  Builder patch;
  for (std::int64_t v = 0; v < visits; ++v) patch.Eql(kWindow - 8).Eql(5).Del(kWindow + 3);
  morvik_ctx* ctx = morvik_create();
  morvik_set_mapping(ctx, 1);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  morvik_original_fd(ctx, fd);
  morvik_patch_memory(ctx, patch.bytes().data(), patch.bytes().size());
  Watching watching{name};
  morvik_output_callback(ctx, TouchAndWatch, &watching);
  EXPECT_EQ(morvik_run(ctx), MORVIK_OK) << morvik_message(ctx);
  EXPECT_EQ(watching.taken, visits * (kWindow - 3));
  EXPECT_GT(watching.most, kWindow / 1024) << "the windows read were not mapped";
  EXPECT_LE(watching.most, kKept * kWindow / 1024);
  morvik_free(ctx);
  close(fd);
  unlink(name);
}

// Another process changes an input that is read without mapping while the
// rebuild waits for the other input on a pipe: the original in cached
// blocks, the patch as a stream to the end it had.
TEST(Inputs, ChangesWhileReadAreFailures) {
  constexpr std::size_t kSize = 10000;
  const Change changes[] = {
      {"cut short inside its last page", [](int fd) { Truncate(fd, 8200); }},
      {"cut short at a page edge", [](int fd) { Truncate(fd, 8192); }},
      {"rewritten at the same size", [](int fd) { Overwrite(fd, 9000, "zz"); }},
      {"rewritten, its times put back",
       [](int fd) {
         struct stat st {};
         ASSERT_EQ(fstat(fd, &st), 0);
         Overwrite(fd, 9000, "zz");
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(futimens(fd, times), 0);
       }},
      {"grown",
       [](int fd) {
         struct stat st {};
         ASSERT_EQ(fstat(fd, &st), 0);
         Overwrite(fd, st.st_size, "more");
       }},
  };
  const std::string original = Pattern(kSize);
  const std::string data = Pattern(kSize - 10);
  unsigned char digest[32];
  for (const Change& change : changes) {
    for (bool check : {false, true}) {
      for (bool of_original : {true, false}) {
        const std::string what = std::string(change.name) +
                                 (of_original ? ", original" : ", patch") +
                                 (check ? ", with a digest" : "");
        morvik_ctx* ctx = morvik_create();
        morvik_expect_output_sha256(ctx, check ? Digest(original, digest) : nullptr);
        const int file = streams::DescriptorWith(
            of_original ? original : Builder().Eql(5).Eql(5).Ins().Data(data).bytes());
        Age(file);
        std::FILE* out = FileWith("");
        morvik_status status;
        {
          Feeder feeder(
              of_original ? Builder().Ins().Data("x").bytes() : "12345"s,
              [&] { change.make(file); },
              of_original ? Builder().Eql(kSize - 1).bytes() : "67890"s);
          status = of_original ? morvik_apply_fd(ctx, file, feeder.read_end, fileno(out))
                               : morvik_apply_fd(ctx, feeder.read_end, file, fileno(out));
        }
        EXPECT_EQ(status, MORVIK_ERR_IO) << what;
        EXPECT_EQ(morvik_message(ctx), std::string("Could not read ") +
                                           (of_original ? "original" : "patch") +
                                           " file: it changed during the rebuild.")
            << what;
        morvik_free(ctx);
        close(file);
        std::fclose(out);
      }
    }
  }
}

// An original whose first read cuts the patch file short at `cut`.
struct CuttingOriginal {
  std::string bytes;
  int patch_fd;
  off_t cut;
  bool done = false;

  static std::int64_t Read(void* opaque, std::uint64_t pos, void* buf, std::size_t len) {
    auto* o = static_cast<CuttingOriginal*>(opaque);
    if (!o->done && ftruncate(o->patch_fd, o->cut) != 0) return -1;
    o->done = true;
    if (pos >= o->bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(len, o->bytes.size() - pos);
    std::memcpy(buf, o->bytes.data() + pos, n);
    return static_cast<std::int64_t>(n);
  }
};

// A patch file, read without mapping, cut short by another hand inside its
// last operation after its first bytes were read: the patch then ends inside
// that operation, and the change, not the truncated patch, is the failure.
TEST(Inputs, APatchCutInsideAnOperationHasChanged) {
  const std::string data = Pattern(2 * static_cast<std::size_t>(engine_sizes::kBuffer) + 100);
  const std::string patch = Builder().Eql(10).Ins().Data(data).Eql(5, patch::Form::kNine).bytes();
  const int fd = streams::DescriptorWith(patch);
  CuttingOriginal original{Pattern(100), fd, static_cast<off_t>(patch.size() - 3)};
  morvik_ctx* ctx = morvik_create();
  morvik_set_mapping(ctx, 0);
  morvik_original_callback(ctx, CuttingOriginal::Read, &original);
  morvik_patch_fd(ctx, fd);
  std::vector<char> out(data.size() + 100);
  morvik_output_buffer(ctx, out.data(), out.size());
  EXPECT_EQ(morvik_run(ctx), MORVIK_ERR_IO) << morvik_message(ctx);
  EXPECT_STREQ(morvik_message(ctx), "Could not read patch file: it changed during the rebuild.");
  EXPECT_TRUE(original.done);
  morvik_free(ctx);
  close(fd);
}

// One file in both roles is read as a stream: cut short during a copy, it
// ends the copy early, and the change, not the short copy, is the failure.
TEST(Inputs, AChangeThatEndsACopyEarlyIsStillAChange) {
  const int both = streams::DescriptorWith(Builder().Eql(MiB).bytes() + Pattern(2 * MiB));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::thread reader([&] {
    char block[65536];
    ASSERT_EQ(read(out[0], block, 1), 1);
    Truncate(both, off_t{300} * 1024);
    while (read(out[0], block, sizeof block) > 0) {
    }
  });
  morvik_ctx* ctx = morvik_create();
  const morvik_status status = morvik_apply_fd(ctx, both, both, out[1]);
  close(out[1]);
  reader.join();
  EXPECT_EQ(status, MORVIK_ERR_IO);
  EXPECT_STREQ(morvik_message(ctx), "Could not read original file: it changed during the rebuild.");
  morvik_free(ctx);
  close(both);
  close(out[0]);
}

volatile sig_atomic_t gAlarms = 0;
void CountAlarm(int) { gAlarms = gAlarms + 1; }

// A signal whose handler does not restart calls interrupts reads of a patch
// that arrives slowly: each read is tried again, through streams and
// descriptors alike.
TEST(Inputs, ReadsGoOnAfterASignal) {
  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = CountAlarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
  const itimerval every{{0, 500}, {0, 500}};
  const itimerval off{};
  const std::string data(397, 'x');
  const std::string patch = Builder().Ins().Data(data).bytes();
  for (bool descriptors : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&patch, fd = fds[1]] {
      // Only the thread that reads takes the signal.
      sigset_t alarm;
      sigemptyset(&alarm);
      sigaddset(&alarm, SIGALRM);
      pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
      for (std::size_t at = 0; at < patch.size(); at += 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (write(fd, patch.data() + at, std::min<std::size_t>(4, patch.size() - at)) <= 0) break;
      }
      close(fd);
    });
    std::FILE* o = FileWith("abc");
    std::FILE* p = fdopen(fds[0], "rb");
    std::FILE* out = FileWith("");
    morvik_ctx* ctx = morvik_create();
    gAlarms = 0;
    setitimer(ITIMER_REAL, &every, nullptr);
    const morvik_status status = descriptors
                                     ? morvik_apply_fd(ctx, fileno(o), fileno(p), fileno(out))
                                     : morvik_apply(ctx, o, p, out);
    setitimer(ITIMER_REAL, &off, nullptr);
    writer.join();
    EXPECT_EQ(status, MORVIK_OK) << morvik_message(ctx);
    EXPECT_EQ(Contents(out), data);
    EXPECT_GT(gAlarms, 0);
    morvik_free(ctx);
    for (std::FILE* f : {o, p, out}) std::fclose(f);
  }
  sigaction(SIGALRM, &before, nullptr);
}

sigjmp_buf gOut;
morvik_ctx* gFaulting = nullptr;
void* gFaultAt = nullptr;

void JumpOut(int signal, siginfo_t* info, void*) {
  gFaultAt = info->si_addr;
  if (morvik_fault_role(gFaulting, info->si_addr) != 0) siglongjmp(gOut, 1);
  std::signal(signal, SIG_DFL);
}

bool Maps(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream s;
  s << maps.rdbuf();
  return s.str().find(path) != std::string::npos;
}

// A caller that maps its inputs and leaves an apply by a jump out of its
// SIGBUS handler gets the context back whole from morvik_reset: the file's
// mapping is gone and the next apply works. A caller that does not call it
// leaves the mapping to the next apply, which gives it back first.
TEST(Inputs, ResetAfterAJumpOutOfAFaultHandler) {
  struct sigaction action {};
  struct sigaction before {};
  action.sa_sigaction = JumpOut;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGBUS, &action, &before), 0);
  morvik_ctx* ctx = morvik_create();
  gFaulting = ctx;
  morvik_set_mapping(ctx, 1);
  std::FILE* trace = FileWith("");
  morvik_set_trace(ctx, 3, trace);
  for (bool reset : {true, false}) {
    char name[] = "/tmp/morvik-mapped-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string path = name;
    const std::string original = Pattern(std::size_t{256} * 1024);
    ASSERT_EQ(write(fd, original.data(), original.size()), static_cast<ssize_t>(original.size()));
    lseek(fd, 0, SEEK_SET);
    std::FILE* out = FileWith("");
    {
      // Copies read the original on in place, so that it is mapped when it
      // shrinks; they are decoded before the patch's first part is all
      // taken, which is longer than a pipe holds. Modify mode then reads
      // the next bytes for the trace: that read faults, where a copy might
      // only be refused by the system.
      Feeder feeder(
          Builder().Eql(40000).Eql(40000).Ins().Data(std::string(70000, 'a')).bytes(),
          [fd] { Truncate(fd, 0); }, Builder().Mod().Data(std::string(64, 'x')).bytes());
      if (sigsetjmp(gOut, 1) == 0) {
        const morvik_status status = morvik_apply_fd(ctx, fd, feeder.read_end, fileno(out));
        ADD_FAILURE() << "the apply read lost pages without a fault: " << status << " "
                      << morvik_message(ctx);
      }
    }
    EXPECT_TRUE(Maps(path)) << "no mapping left behind to give back";
    EXPECT_NE(morvik_fault_role(ctx, gFaultAt), 0);
    if (reset) {
      morvik_reset(ctx);
      EXPECT_FALSE(Maps(path));
      EXPECT_EQ(morvik_fault_role(ctx, gFaultAt), 0);
      std::uint64_t patch_read = 1;
      morvik_get_progress(ctx, &patch_read, nullptr);
      EXPECT_EQ(patch_read, 0U);
    }
    std::FILE* o = FileWith(example::kOriginal);
    std::FILE* p = FileWith(example::kPatch);
    std::FILE* rebuilt = FileWith("");
    EXPECT_EQ(morvik_apply(ctx, o, p, rebuilt), MORVIK_OK);
    EXPECT_EQ(Contents(rebuilt), example::kNew);
    EXPECT_FALSE(Maps(path));
    for (std::FILE* f : {o, p, rebuilt, out}) std::fclose(f);
    close(fd);
    unlink(name);
  }
  sigaction(SIGBUS, &before, nullptr);
  morvik_free(ctx);
  std::fclose(trace);
}

}  // namespace
