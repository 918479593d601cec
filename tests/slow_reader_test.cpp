// Output to a pipe that is read slowly while a timer signal keeps arriving:
// a write that a signal interrupts after part of its bytes has gone returns
// that part (even with SA_RESTART), and the rest must follow it, once and in
// order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "libmorvik.h"
#include "support/edit.h"
#include "support/streams.h"

namespace {

std::atomic<int> gAlarms{0};

void OnAlarm(int) { gAlarms.fetch_add(1, std::memory_order_relaxed); }

// SIGALRM every `microseconds`, handled with SA_RESTART or without it, while
// it lives.
class Alarms {
 public:
  explicit Alarms(long microseconds, bool restart = true) {
    struct sigaction action {};
    action.sa_handler = OnAlarm;
    action.sa_flags = restart ? SA_RESTART : 0;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_);
    const itimerval every{{0, microseconds}, {0, microseconds}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Alarms() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  Alarms(const Alarms&) = delete;
  Alarms& operator=(const Alarms&) = delete;

 private:
  struct sigaction previous_ {};
};

// Not a repeating pattern: a chunk written twice or skipped shows.
std::string Noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242U;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Everything that arrives on `fd` until its end, read in small pieces with a
// pause between them, so that the writer keeps finding the pipe full. The
// timer signal goes to the writer only.
std::string ReadSlowly(int fd) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  std::string got;
  char piece[16384];
  for (ssize_t n; (n = read(fd, piece, sizeof piece)) > 0;) {
    got.append(piece, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return got;
}

constexpr std::int64_t MiB = 1 << 20;

class SlowReader : public testing::TestWithParam<bool> {};

TEST_P(SlowReader, GetsExactlyTheRebuiltBytesThroughInterruptedWrites) {
  const std::string original = Noise(3 * MiB);
  patch::Edit edit(original);
  edit.Eql(MiB)
      .Ins(Noise(MiB / 2 + 7))
      .Del(MiB / 4)
      .Mod(std::string(MiB / 4, 'm'))
      .Bkt(MiB + 3)
      .Eql(MiB + MiB / 2)
      .Ins("end");
  const int o = streams::DescriptorWith(original);
  const int p = streams::DescriptorWith(edit.patch());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // A small pipe: every long write fills it many times over.
  fcntl(out[1], F_SETPIPE_SZ, 4096);
  morvik_ctx* ctx = morvik_create();
  morvik_set_mapping(ctx, GetParam() ? 1 : 0);
  std::string got;
  std::thread reader([&got, fd = out[0]] { got = ReadSlowly(fd); });
  morvik_status status = MORVIK_OK;
  gAlarms = 0;
  {
    const Alarms alarms(500);
    status = morvik_apply_fd(ctx, o, p, out[1]);
  }
  close(out[1]);
  reader.join();
  EXPECT_EQ(status, MORVIK_OK) << morvik_message(ctx);
  EXPECT_GT(gAlarms.load(), 0) << "the timer never fired during the rebuild";
  EXPECT_EQ(got.size(), edit.updated().size());
  EXPECT_TRUE(got == edit.updated()) << "the bytes that arrived differ from the rebuilt ones";
  morvik_free(ctx);
  for (int fd : {o, p, out[0]}) close(fd);
}

// Without SA_RESTART, a write that a signal interrupts before any byte
// went fails with EINTR: the write is tried again, also through a stdio
// stream, which must lose none of the bytes it was handed.
TEST(SlowReaderOfAStream, GetsExactlyTheRebuiltBytesThroughSignalsThatDoNotRestart) {
  const std::string original = Noise(MiB);
  patch::Edit edit(original);
  edit.Eql(MiB / 2).Ins(Noise(MiB / 4 + 5)).Bkt(MiB / 4).Eql(MiB / 2 + MiB / 4).Ins("end");
  std::FILE* o = streams::FileWith(original);
  std::FILE* p = streams::FileWith(edit.patch());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fcntl(out[1], F_SETPIPE_SZ, 4096);
  std::FILE* output = fdopen(out[1], "w");
  morvik_ctx* ctx = morvik_create();
  std::string got;
  std::thread reader([&got, fd = out[0]] { got = ReadSlowly(fd); });
  morvik_status status = MORVIK_OK;
  gAlarms = 0;
  {
    const Alarms alarms(200, false);
    status = morvik_apply(ctx, o, p, output);
  }
  std::fclose(output);
  reader.join();
  EXPECT_EQ(status, MORVIK_OK) << morvik_message(ctx);
  EXPECT_GT(gAlarms.load(), 0) << "the timer never fired during the rebuild";
  EXPECT_EQ(got.size(), edit.updated().size());
  EXPECT_TRUE(got == edit.updated()) << "the bytes that arrived differ from the rebuilt ones";
  morvik_free(ctx);
  for (std::FILE* f : {o, p}) std::fclose(f);
  close(out[0]);
}

INSTANTIATE_TEST_SUITE_P(Mapping, SlowReader, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Mapped" : "Unmapped";
                         });

}  // namespace
