// The output written from the writer's thread: what reaches the sink, the
// failures of its writes, the totals and progress, checkpoints, a context
// reset while the thread waits on a full pipe, and many applies with
// failures and cancels from another thread (the ThreadSanitizer job runs
// these).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "libmorvik.h"
#include "support/edit.h"
#include "support/engine_sizes.h"
#include "support/streams.h"
#include "support/ways.h"

namespace {

constexpr auto kBuffer = static_cast<std::size_t>(engine_sizes::kBuffer);

// Not a repeating pattern: a chunk written twice or skipped shows.
std::string Noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// A rebuild of several buffers that takes every path to the output: short
// copies and inserts gathered in the buffer, long copies written in place
// from a mapped or in-memory original, a step back, a modify.
struct Rebuild {
  std::string original = Noise(6 * kBuffer + 4096, 1);
  patch::Edit edit{original};
  Rebuild() {
    edit.Eql(3).Ins("ab").Eql(static_cast<std::int64_t>(2 * kBuffer + 5));
    for (int i = 0; i < 40; ++i) edit.Ins(Noise(kBuffer / 16 + 3, i)).Eql(9).Bkt(5);
    edit.Mod(Noise(kBuffer / 2, 7)).Bkt(static_cast<std::int64_t>(2 * kBuffer));
    edit.Eql(static_cast<std::int64_t>(3 * kBuffer + 1)).Ins("end");
  }
  const std::string& patch() const { return edit.patch(); }
  const std::string& updated() const { return edit.updated(); }
};

// A signal left as it was found when the scope ends.
class SignalIgnored {
 public:
  explicit SignalIgnored(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal_, &ignore, &before_);
  }
  ~SignalIgnored() { sigaction(signal_, &before_, nullptr); }
  SignalIgnored(const SignalIgnored&) = delete;
  SignalIgnored& operator=(const SignalIgnored&) = delete;

 private:
  int signal_;
  struct sigaction before_ {};
};

// The threads of this process.
std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The threads of this process once the count holds still for 20 ms: a
// thread that an earlier test joined leaves /proc a moment after its join
// returned.
std::size_t SettledThreads() {
  std::size_t n = Threads();
  for (int i = 0, same = 0; i < 1000 && same < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::size_t now = Threads();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

// The threads of this process once those joined are gone from /proc, which
// lists a thread for a moment after its join returned.
std::size_t ThreadsLeft(std::size_t expected) {
  std::size_t n = Threads();
  for (int i = 0; i < 1000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = Threads();
  }
  return n;
}

// A reader that takes up to n bytes of the pipe at fd, then closes it.
void ReadThenLeave(int fd, std::size_t n, std::string& got) {
  char block[8192];
  while (got.size() < n) {
    const ssize_t k = read(fd, block, std::min(sizeof block, n - got.size()));
    if (k <= 0) break;
    got.append(block, static_cast<std::size_t>(k));
  }
  close(fd);
}

// The thread of this process that is in the system call write(2), as /proc
// shows it (the number of the call first); 0 when none is.
pid_t ThreadInWrite() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream call(entry.path() / "syscall");
    long number = -1;
    if (call >> number && number == SYS_write)
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

class Writer : public testing::Test {
 protected:
  void SetUp() override { ctx_ = morvik_create(); }
  void TearDown() override { morvik_free(ctx_); }

  morvik_ctx* ctx_ = nullptr;
};

// Every way that ends in a stream or descriptor, from the thread and from
// the loop: the same bytes, status, message, totals and progress.
TEST_F(Writer, WritesWhatTheLoopWrites) {
  const Rebuild r;
  for (ways::Original original : ways::kOriginals) {
    for (ways::Output output : {ways::Output::kFile, ways::Output::kFd}) {
      for (ways::Patch patch : ways::kPatches) {
        ways::Way way;
        way.original = original;
        way.output = output;
        way.patch = patch;
        way.pieces = ways::Every(r.patch().size(), 1000);
        way.mapped = patch != ways::Patch::kMemory;
        const ways::Outcome loop = ways::Apply(ctx_, r.original, r.patch(), way);
        way.threaded = true;
        const ways::Outcome thread = ways::Apply(ctx_, r.original, r.patch(), way);
        EXPECT_EQ(loop.status, MORVIK_OK) << loop.message;
        EXPECT_TRUE(loop.bytes == r.updated());
        EXPECT_EQ(thread, loop) << static_cast<int>(original) << " " << static_cast<int>(output)
                                << " " << static_cast<int>(patch);
      }
    }
  }
}

// Near the output limit a block starts further into the buffer, where it
// has room for what the sink may still take: a copy past the original's end
// there leaves the bytes before it, from the thread as from the loop.
TEST_F(Writer, AFailureNearTheLimitLeavesTheBytesBeforeIt) {
  std::string original(std::size_t{64} * 1024, '\0');
  for (std::size_t i = 0; i < original.size(); ++i)
    original[i] = static_cast<char>(i * 7 + i / 251);
  patch::Edit edit(original);
  for (int i = 0; i < 1600; ++i) edit.Eql(200).Bkt(200);
  const std::string rebuilt = edit.updated() + original.substr(original.size() - 1000);
  const std::string patch =
      edit.patch() +
      patch::Builder().Del(static_cast<std::int64_t>(original.size()) - 1000).Eql(5000).bytes();
  for (const bool thread : {false, true}) {
    const int fd = memfd_create("near-the-limit", 0);
    ASSERT_GE(fd, 0);
    morvik_set_writer_thread(ctx_, thread ? 1 : 0, 0);
    morvik_limit_output(ctx_, rebuilt.size() + 30000);
    morvik_original_memory(ctx_, original.data(), original.size());
    morvik_patch_memory(ctx_, patch.data(), patch.size());
    morvik_output_fd(ctx_, fd);
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_SHORT_ORIGINAL) << thread;
    std::string got(rebuilt.size() + 1, '\0');
    got.resize(
        static_cast<std::size_t>(std::max<ssize_t>(0, pread(fd, got.data(), got.size(), 0))));
    EXPECT_TRUE(got == rebuilt) << thread << ": " << got.size() << " bytes of " << rebuilt.size();
    close(fd);
  }
  morvik_set_writer_thread(ctx_, 0, 0);
  morvik_limit_output(ctx_, 0);
}

// A file that may grow to one byte short of the rebuild: the last write
// fails with EFBIG (SIGXFSZ ignored, as the program does), after the file
// took all it could; the thread ends the apply as the loop does.
TEST_F(Writer, AWriteThatFailsOnTheLastBuffer) {
  const Rebuild r;
  const SignalIgnored no_xfsz(SIGXFSZ);
  struct rlimit before {};
  getrlimit(RLIMIT_FSIZE, &before);
  for (const bool digest : {false, true}) {
    ways::Outcome outcomes[2];
    for (const int threaded : {0, 1}) {
      morvik_set_writer_thread(ctx_, threaded, 0);
      // Any digest: the write fails first.
      const unsigned char zeros[32] = {};
      morvik_expect_output_sha256(ctx_, digest ? zeros : nullptr);
      const int o = streams::DescriptorWith(r.original);
      const int p = streams::DescriptorWith(r.patch());
      const int out = streams::DescriptorWith("");
      struct rlimit limited = before;
      limited.rlim_cur = r.updated().size() - 1;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      const morvik_status status = morvik_apply_fd(ctx_, o, p, out);
      setrlimit(RLIMIT_FSIZE, &before);
      outcomes[threaded] = ways::Ended(ctx_, status, ways::ContentsOf(out));
      EXPECT_EQ(status, MORVIK_ERR_IO);
      EXPECT_STREQ(morvik_message(ctx_), "Could not write output file: File too large.");
      EXPECT_TRUE(outcomes[threaded].bytes == r.updated().substr(0, r.updated().size() - 1));
      EXPECT_LT(outcomes[threaded].totals.written,
                static_cast<std::int64_t>(r.updated().size() - 1));
      for (int fd : {o, p, out}) close(fd);
    }
    // The loop may have gone on past the failed write before it met it:
    // the totals of the operations and the patch's progress may count
    // more, the bytes written not.
    EXPECT_EQ(outcomes[1].bytes, outcomes[0].bytes);
    EXPECT_EQ(outcomes[1].message, outcomes[0].message);
    EXPECT_EQ(outcomes[1].totals.written, outcomes[0].totals.written);
    EXPECT_EQ(outcomes[1].written, outcomes[0].written);
  }
  morvik_expect_output_sha256(ctx_, nullptr);
}

// A pipe of one page whose reader goes once it has all but the last two
// pages: a write after that fails with EPIPE (SIGPIPE ignored), from the
// thread as from the loop.
TEST_F(Writer, APipeClosedBeforeTheLastBuffer) {
  const Rebuild r;
  const SignalIgnored no_pipe(SIGPIPE);
  const std::size_t size = r.updated().size();
  const std::size_t taken = size > 16384 ? size - 8192 : 0;
  for (const int threaded : {0, 1}) {
    morvik_set_writer_thread(ctx_, threaded, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string got;
    const auto read_then_leave = [&got, fd = fds[0], taken] { ReadThenLeave(fd, taken, got); };
    // A reader of nothing leaves before the rebuild starts.
    std::thread reader(taken == 0 ? [] {} : std::function<void()>(read_then_leave));
    if (taken == 0) read_then_leave();
    morvik_original_memory(ctx_, r.original.data(), r.original.size());
    morvik_patch_memory(ctx_, r.patch().data(), r.patch().size());
    morvik_output_fd(ctx_, fds[1]);
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO);
    EXPECT_STREQ(morvik_message(ctx_), "Could not write output file: Broken pipe.");
    reader.join();
    close(fds[1]);
    EXPECT_TRUE(got == r.updated().substr(0, taken));
    std::uint64_t written = 0;
    morvik_get_progress(ctx_, nullptr, &written);
    EXPECT_EQ(written, static_cast<std::uint64_t>(morvik_get_totals(ctx_).written));
  }
}

// A pipe that refuses a write at once when it is full (O_NONBLOCK): the
// write that meets it full ends the apply, and what the pipe passed on is
// the start of the rebuild.
TEST_F(Writer, APipeThatRefusesToWait) {
  const std::string data = Noise(std::size_t{64} << 10, 9);
  const std::string patch = patch::Builder().Ins().Data(data).bytes();
  for (const int threaded : {0, 1}) {
    morvik_set_writer_thread(ctx_, threaded, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    morvik_original_memory(ctx_, "", 0);
    morvik_patch_memory(ctx_, patch.data(), patch.size());
    morvik_output_fd(ctx_, fds[1]);
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO);
    EXPECT_STREQ(morvik_message(ctx_),
                 "Could not write output file: Resource temporarily unavailable.");
    close(fds[1]);
    const std::string got = ways::ContentsOf(fds[0]);
    close(fds[0]);
    EXPECT_GT(got.size(), 0U);
    EXPECT_LE(got.size(), 4096U);
    EXPECT_TRUE(got == data.substr(0, got.size()));
    EXPECT_LE(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(got.size()));
  }
}

// Set by the handler, which runs once the call it interrupted has returned.
std::atomic<bool> gInterrupted{false};
void Interrupted(int /*signal*/) { gInterrupted = true; }

// A write of the thread to a full pipe, interrupted by a signal whose
// handler does not restart calls, is tried again: the reader gets what the
// pipe held and then every rebuilt byte, once: from memory, the copy goes
// as jobs written in place; from a file, its cached blocks as fills of the
// ring's buffers.
TEST_F(Writer, AnInterruptedWriteGoesOn) {
  const std::string original = Noise(std::size_t{4} << 20, 8);
  const std::string patch =
      patch::Builder().Eql(static_cast<std::int64_t>(original.size()), patch::Form::kFive).bytes();
  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = Interrupted;
  sigemptyset(&action.sa_mask);
  // SIGPIPE: one of the signals that the thread leaves unblocked.
  ASSERT_EQ(sigaction(SIGPIPE, &action, &before), 0);
  for (const bool from_memory : {true, false}) {
    SCOPED_TRACE(from_memory ? "from memory" : "from a file");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string held(static_cast<std::size_t>(fcntl(fds[1], F_GETPIPE_SZ)), 'h');
    ASSERT_EQ(write(fds[1], held.data(), held.size()), static_cast<ssize_t>(held.size()));
    std::FILE* out = fdopen(fds[1], "wb");
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IONBF, 0);
    std::FILE* file = streams::FileWith(original);
    morvik_set_writer_thread(ctx_, 1, 0);
    if (from_memory)
      morvik_original_memory(ctx_, original.data(), original.size());
    else
      morvik_original_file(ctx_, file);
    morvik_patch_memory(ctx_, patch.data(), patch.size());
    morvik_output_file(ctx_, out);
    morvik_status status = MORVIK_OK;
    std::thread apply([&] {
      status = morvik_run(ctx_);
      std::fclose(out);
    });
    pid_t writer = 0;
    for (int i = 0; i < 5000 && (writer = ThreadInWrite()) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(writer, 0) << "the thread never waited on the pipe";
    gInterrupted = false;
    if (writer != 0) syscall(SYS_tgkill, getpid(), writer, SIGPIPE);
    // Only then is the pipe read: room made in it first would let the
    // write go on and return the bytes it took.
    for (int i = 0; i < 5000 && writer != 0 && !gInterrupted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gInterrupted);
    const std::string got = ways::ContentsOf(fds[0]);
    apply.join();
    close(fds[0]);
    std::fclose(file);
    EXPECT_EQ(status, MORVIK_OK) << morvik_message(ctx_);
    EXPECT_EQ(got.size(), held.size() + original.size());
    EXPECT_TRUE(got == held + original);
    EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(original.size()));
  }
  sigaction(SIGPIPE, &before, nullptr);
}

// A stream with no descriptor (fopencookie) whose second write fails.
struct FailingSecondWrite {
  std::string got;
  int calls = 0;

  static ssize_t Write(void* cookie, const char* buf, std::size_t n) {
    auto& self = *static_cast<FailingSecondWrite*>(cookie);
    // A failure is 0 bytes taken: a cookie's write must not return -1.
    if (++self.calls >= 2) {
      errno = EIO;
      return 0;
    }
    self.got.append(buf, n);
    return static_cast<ssize_t>(n);
  }
};

// After the thread's failed write, nothing the ring held after it is
// written, neither the jobs after it nor the other fills of its own job:
// from memory, the copy goes as jobs written in place; from a file, its
// cached blocks as fills of the ring's buffers.
TEST_F(Writer, NothingAfterAFailedWriteReachesTheSink) {
  const std::string original = Noise(std::size_t{4} << 20, 8);
  const std::string patch =
      patch::Builder().Eql(static_cast<std::int64_t>(original.size()), patch::Form::kFive).bytes();
  for (const bool from_memory : {true, false}) {
    SCOPED_TRACE(from_memory ? "from memory" : "from a file");
    FailingSecondWrite sink;
    std::FILE* out =
        fopencookie(&sink, "w", {nullptr, FailingSecondWrite::Write, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IONBF, 0);
    std::FILE* file = streams::FileWith(original);
    morvik_set_writer_thread(ctx_, 1, 0);
    if (from_memory)
      morvik_original_memory(ctx_, original.data(), original.size());
    else
      morvik_original_file(ctx_, file);
    morvik_patch_memory(ctx_, patch.data(), patch.size());
    morvik_output_file(ctx_, out);
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO);
    EXPECT_STREQ(morvik_message(ctx_), "Could not write output file: Input/output error.");
    EXPECT_EQ(sink.calls, 2);
    EXPECT_GT(sink.got.size(), 0U);
    EXPECT_TRUE(sink.got == original.substr(0, sink.got.size()));
    EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(sink.got.size()));
    std::fclose(out);
    std::fclose(file);
  }
}

// Short inserts between long copies out of cached blocks make many small
// fills of one ring buffer: each is written whole and in order.
TEST_F(Writer, ManyFillsInOneRingBuffer) {
  const std::string original = Noise(40 * kBuffer + 4096, 3);
  patch::Edit edit(original);
  for (int i = 0; i < 120; ++i) edit.Ins("x").Eql(static_cast<std::int64_t>(kBuffer / 4 + 1));
  ways::Way way;
  way.original = ways::Original::kCallback;
  way.output = ways::Output::kFd;
  way.patch = ways::Patch::kMemory;
  const ways::Outcome loop = ways::Apply(ctx_, original, edit.patch(), way);
  way.threaded = true;
  const ways::Outcome thread = ways::Apply(ctx_, original, edit.patch(), way);
  EXPECT_EQ(loop.status, MORVIK_OK) << loop.message;
  EXPECT_TRUE(loop.bytes == edit.updated());
  EXPECT_EQ(thread, loop);
}

// A write of the thread that failed, then a failure of the patch before the
// next hand-off: the write failed first, as it would have in the loop.
TEST_F(Writer, AFailedWriteComesBeforeALaterFailure) {
  const std::string patch = patch::Builder().Ins().Data(Noise(8 * kBuffer, 4)).Eql(1000).bytes();
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const int threaded : {0, 1}) {
    morvik_set_writer_thread(ctx_, threaded, 0);
    morvik_original_memory(ctx_, "abc", 3);
    morvik_patch_memory(ctx_, patch.data(), patch.size());
    morvik_output_fd(ctx_, full);
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO);
    EXPECT_STREQ(morvik_message(ctx_), "Could not write output file: No space left on device.");
  }
  close(full);
}

// A mapped original cut short while its bytes wait in the ring to be
// written in place: the write meets a bad address, and the failure is the
// original that changed, as in the loop.
TEST_F(Writer, AMappedOriginalCutShortUnderAWrite) {
  const SignalIgnored no_pipe(SIGPIPE);
  for (const int threaded : {0, 1}) {
    morvik_set_writer_thread(ctx_, threaded, 0);
    morvik_set_mapping(ctx_, 1);
    const std::string original = Noise(std::size_t{4} << 20, 6);
    const int o = streams::DescriptorWith(original);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    std::thread reader([&got, fd = fds[0]] { got = ways::ContentsOf(fd); });
    morvik_original_fd(ctx_, o);
    morvik_output_fd(ctx_, fds[1]);
    ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
    const std::string first = patch::Builder().Ins().Data("a").bytes();
    const std::string rest = patch::Builder().Eql(std::int64_t{3} << 20).bytes();
    EXPECT_EQ(morvik_feed(ctx_, first.data(), first.size()), MORVIK_OK);
    ASSERT_EQ(ftruncate(o, 0), 0);
    morvik_feed(ctx_, rest.data(), rest.size());
    EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_IO);
    EXPECT_STREQ(morvik_message(ctx_),
                 "Could not read original file: it changed during the rebuild.");
    close(fds[1]);
    reader.join();
    close(fds[0]);
    close(o);
  }
  morvik_set_mapping(ctx_, 0);
}

// The progress counts the bytes the sink took, not those handed to the
// thread; morvik_reset ends a thread that waits on a full pipe, and the
// context then works. Only where the buffers are large: with tiny ones,
// the ring is full long before the pipe.
#ifndef MORVIK_BUFFER_SIZE
TEST_F(Writer, ResetEndsAThreadThatWaitsOnAFullPipe) {
  const std::string data = Noise(std::size_t{1} << 20, 5);
  const std::string piece = patch::Builder().Ins().Data(data).bytes();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string full(4096, 'f');
  ASSERT_EQ(write(fds[1], full.data(), full.size()), static_cast<ssize_t>(full.size()));
  morvik_set_writer_thread(ctx_, 1, 0);
  morvik_original_memory(ctx_, "", 0);
  morvik_output_fd(ctx_, fds[1]);
  const std::size_t threads = SettledThreads();
  ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(morvik_feed(ctx_, piece.data(), piece.size()), MORVIK_OK);
  // The thread took the first of them and waits on the pipe in write(2).
  for (int i = 0; i < 5000 && ThreadInWrite() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(ThreadInWrite(), 0);
  std::uint64_t written = 1;
  morvik_get_progress(ctx_, nullptr, &written);
  EXPECT_EQ(written, 0U);
  EXPECT_EQ(Threads(), threads + 1);
  morvik_reset(ctx_);
  EXPECT_EQ(ThreadsLeft(threads), threads);
  morvik_get_progress(ctx_, nullptr, &written);
  EXPECT_EQ(written, 0U);
  close(fds[0]);
  close(fds[1]);
  ways::Way way;
  way.output = ways::Output::kFd;
  way.patch = ways::Patch::kMemory;
  way.threaded = true;
  const ways::Outcome again = ways::Apply(ctx_, "abc", patch::Builder().Eql(3).bytes(), way);
  EXPECT_EQ(again.status, MORVIK_OK) << again.message;
  EXPECT_EQ(again.bytes, "abc");
}
#endif

// A context freed with an apply still open ends the apply's thread first.
TEST_F(Writer, FreeEndsTheThreadOfAnOpenApply) {
  const Rebuild r;
  const std::size_t threads = SettledThreads();
  morvik_ctx* ctx = morvik_create();
  morvik_set_writer_thread(ctx, 1, 0);
  morvik_original_memory(ctx, r.original.data(), r.original.size());
  const int out = streams::DescriptorWith("");
  morvik_output_fd(ctx, out);
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  EXPECT_EQ(morvik_feed(ctx, r.patch().data(), r.patch().size() / 2), MORVIK_OK);
  EXPECT_EQ(Threads(), threads + 1);
  morvik_free(ctx);
  EXPECT_EQ(ThreadsLeft(threads), threads);
  close(out);
}

// A checkpoint waits for the thread: the file holds every byte it counts,
// and the apply goes on from there.
TEST_F(Writer, ACheckpointSeesEveryByteHanded) {
  const Rebuild r;
  morvik_set_writer_thread(ctx_, 1, 0);
  const int o = streams::DescriptorWith(r.original);
  const int out = streams::DescriptorWith("");
  morvik_original_fd(ctx_, o);
  morvik_output_fd(ctx_, out);
  ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
  const std::string& patch = r.patch();
  const std::size_t step = patch.size() / 7 + 1;
  for (std::size_t at = 0; at < patch.size(); at += step) {
    ASSERT_EQ(morvik_feed(ctx_, patch.data() + at, std::min(step, patch.size() - at)), MORVIK_OK);
    unsigned char cp[MORVIK_CHECKPOINT_SIZE];
    ASSERT_EQ(morvik_checkpoint(ctx_, cp, sizeof cp), MORVIK_OK) << morvik_message(ctx_);
    std::uint64_t written = 0;
    morvik_get_progress(ctx_, nullptr, &written);
    const off_t size = lseek(out, 0, SEEK_END);
    EXPECT_EQ(static_cast<std::uint64_t>(size), written);
    EXPECT_TRUE(ways::ContentsOf(out) == r.updated().substr(0, static_cast<std::size_t>(size)));
    lseek(out, size, SEEK_SET);
  }
  EXPECT_EQ(morvik_end(ctx_), MORVIK_OK) << morvik_message(ctx_);
  EXPECT_TRUE(ways::ContentsOf(out) == r.updated());
  close(o);
  close(out);
}

// A trace and the output in one stream keep their order: an apply that
// traces writes from its own thread.
TEST_F(Writer, NoThreadWhileTracing) {
  const Rebuild r;
  std::string both[2];
  for (const int threaded : {0, 1}) {
    morvik_set_writer_thread(ctx_, threaded, 0);
    std::FILE* f = streams::FileWith("");
    std::FILE* o = streams::FileWith(r.original);
    std::FILE* p = streams::FileWith(r.patch());
    morvik_set_trace(ctx_, 2, f);
    EXPECT_EQ(morvik_apply(ctx_, o, p, f), MORVIK_OK) << morvik_message(ctx_);
    both[threaded] = streams::Contents(f);
    for (std::FILE* s : {f, o, p}) std::fclose(s);
  }
  morvik_set_trace(ctx_, 0, nullptr);
  EXPECT_GT(both[0].size(), r.updated().size());
  EXPECT_TRUE(both[1] == both[0]);
}

// Many applies through the thread, to pipes that another thread reads:
// some whole, some with a reader that leaves early, some with a digest
// that does not match, some cancelled from a third thread at a random
// moment. Each ends as it must, and the bytes that arrived are the start
// of the rebuild.
TEST_F(Writer, ManyAppliesWithFailuresAndCancels) {
  const Rebuild r;
  const SignalIgnored no_pipe(SIGPIPE);
  const unsigned char wrong[32] = {};
  std::mt19937 random(11);
  const std::size_t threads = SettledThreads();
  for (int i = 0; i < 24; ++i) {
    const int kind = i % 4;  // whole, reader leaves, wrong digest, cancelled
    morvik_set_writer_thread(ctx_, 1, (random() % 3) * kBuffer);
    morvik_set_mapping(ctx_, static_cast<int>(random() % 2));
    morvik_expect_output_sha256(ctx_, kind == 2 ? wrong : nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe of one page, left two pages or more before the end, takes a
    // write after that; a reader of nothing leaves before the rebuild.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    const std::size_t size = r.updated().size();
    const std::size_t leave_at = kind != 1 ? size : size > 16384 ? random() % (size - 8192) : 0;
    std::string got;
    const auto read_then_leave = [&got, fd = fds[0], leave_at] {
      ReadThenLeave(fd, leave_at, got);
    };
    std::thread reader(leave_at == 0 ? [] {} : std::function<void()>(read_then_leave));
    if (leave_at == 0) read_then_leave();
    std::atomic<bool> done{false};
    std::thread canceller([this, &done, kind, wait = random() % 2000] {
      if (kind != 3) return;
      for (unsigned k = 0; k < wait && !done.load(); ++k) std::this_thread::yield();
      morvik_cancel(ctx_);
    });
    const int o = streams::DescriptorWith(r.original);
    const int p = streams::DescriptorWith(r.patch());
    const morvik_status status = morvik_apply_fd(ctx_, o, p, fds[1]);
    done = true;
    canceller.join();
    close(fds[1]);
    reader.join();
    EXPECT_EQ(ThreadsLeft(threads), threads) << "a thread of the writer outlived the apply " << i;
    const std::string message = morvik_message(ctx_);
    switch (kind) {
      case 0:
        EXPECT_EQ(status, MORVIK_OK) << message;
        break;
      case 1:
        EXPECT_EQ(status, MORVIK_ERR_IO) << message;
        EXPECT_EQ(message, "Could not write output file: Broken pipe.");
        break;
      case 2:
        EXPECT_EQ(status, MORVIK_ERR_DIGEST) << message;
        break;
      default:
        EXPECT_TRUE(status == MORVIK_OK || status == MORVIK_ERR_CANCELLED) << message;
    }
    EXPECT_TRUE(got == r.updated().substr(0, got.size())) << i;
    if (status == MORVIK_OK || status == MORVIK_ERR_DIGEST) {
      EXPECT_TRUE(got == r.updated()) << i;
    }
    // A reader that left may have dropped bytes that the pipe took.
    if (kind != 1) {
      EXPECT_EQ(static_cast<std::size_t>(morvik_get_totals(ctx_).written), got.size()) << i;
    }
    close(o);
    close(p);
  }
}

}  // namespace

namespace {

// A read of the original that cancels the apply that reads it.
struct CancellingOriginal {
  morvik_ctx* ctx;
  std::string_view bytes;

  static std::int64_t Read(void* opaque, std::uint64_t pos, void* buf, std::size_t len) {
    auto* o = static_cast<CancellingOriginal*>(opaque);
    morvik_cancel(o->ctx);
    if (pos >= o->bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(len, o->bytes.size() - pos);
    std::memcpy(buf, o->bytes.data() + pos, n);
    return static_cast<std::int64_t>(n);
  }
};

// A cancel seen by the flush that starts the writer's thread: the bytes
// rebuilt before it still reach the sink, from where the loop left them;
// also under a limit, where the block starts further into the buffer.
TEST_F(Writer, ACancelAsTheThreadStartsKeepsTheBytesBeforeIt) {
  CancellingOriginal original{ctx_, "abc"};
  const std::string patch = patch::Builder().Eql(3).bytes();
  for (const std::uint64_t limit : {0, 100}) {
    morvik_set_writer_thread(ctx_, 1, 0);
    morvik_limit_output(ctx_, limit);
    morvik_original_callback(ctx_, CancellingOriginal::Read, &original);
    std::FILE* out = streams::FileWith("");
    morvik_output_file(ctx_, out);
    morvik_patch_memory(ctx_, patch.data(), patch.size());
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_CANCELLED) << limit;
    EXPECT_EQ(streams::Contents(out), "abc") << limit;
    std::fclose(out);
  }
  morvik_limit_output(ctx_, 0);
}

}  // namespace
