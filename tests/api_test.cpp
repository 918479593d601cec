// The library's C interface: statuses, messages and totals through the
// context, reuse after failures, descriptors, digests, and contexts on
// several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libmorvik.h"
#include "support/example.h"
#include "support/patch_builder.h"
#include "support/streams.h"

using patch::Builder;
using streams::Contents;
using streams::DescriptorWith;
using streams::FileWith;
using namespace std::string_literals;

namespace {

using example::kNew;
using example::kOriginal;
using example::kPatch;
// SHA-256 of kNew.
const char* const kNewDigest = "01aaba0082f1f50b614f02cf043b403868e7a63b0fa8d14ea090f1b489953c05";

// One rebuild and what it must report. The patch is a std::string because its bytes may include
// zeros, which would end a plain C string.
struct Case {
  const char* name;
  std::string original;
  std::string patch;
  morvik_status status;
  std::string message;
};

// Every status a rebuild can end with, one context for all of them: each
// call starts afresh whatever the one before it left.
TEST(Api, EachStatusThroughOneReusedContext) {
  // Bkt(1) at position 0 would step before the start of the original, and Eql(5) asks for more
  // than its 3 bytes. In the truncated patch, 0xFE announces a number of four bytes but just one
  // follows; the s suffix keeps that zero byte in the string.
  const Case cases[] = {
      {"seek", "abc", Builder().Bkt(1).bytes(), MORVIK_ERR_SEEK,
       "Could not position on original file (seek back 1)."},
      {"short original", "abc", Builder().Eql(5).bytes(), MORVIK_ERR_SHORT_ORIGINAL,
       "Original file ended during a copy of 5 bytes (wrong original file?)."},
      {"truncated patch", "abc", "\xA7\xA3\xFE\x00"s, MORVIK_ERR_TRUNCATED_PATCH,
       "Patch file ends inside an operation (truncated patch?)."},
      {"success after failures", kOriginal, kPatch, MORVIK_OK, ""},
  };
  morvik_ctx* ctx = morvik_create();
  ASSERT_NE(ctx, nullptr);
  // The second pass runs the first failure straight after the success, so leftovers are looked for
  // in both directions.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      std::FILE* o = FileWith(c.original);
      std::FILE* p = FileWith(c.patch);
      std::FILE* out = FileWith("");
      EXPECT_EQ(morvik_apply(ctx, o, p, out), c.status) << c.name;
      EXPECT_EQ(morvik_message(ctx), c.message) << c.name;
      if (c.status == MORVIK_OK) {
        EXPECT_EQ(Contents(out), kNew);
        // The written bytes are the sum of the copied, inserted and modified ones, 7 + 2 + 0 = 9.
        // The skipped byte belongs to the original and adds nothing to the output.
        const morvik_totals t = morvik_get_totals(ctx);
        EXPECT_EQ(t.written, 9);
        EXPECT_EQ(t.copied, 7);
        EXPECT_EQ(t.inserted, 2);
        EXPECT_EQ(t.modified, 0);
        EXPECT_EQ(t.skipped, 1);
        EXPECT_EQ(t.stepped_back, 0);
      }
      for (std::FILE* f : {o, p, out}) std::fclose(f);
    }
  }
  morvik_free(ctx);
}

// The last copy asks for 9 bytes where 4 are left. Those 4 still reach the output and the totals
// before the failure is reported: 2 + 4 = 6 copied, and the one inserted "x" between them.
TEST(Api, TotalsCountUpToAFailure) {
  const streams::Rebuilt r =
      streams::Rebuild("abcdef", Builder().Eql(2).Ins().Data("x").Eql(9).bytes());
  EXPECT_EQ(r.status, MORVIK_ERR_SHORT_ORIGINAL);
  EXPECT_EQ(r.output, "abxcdef");
  EXPECT_EQ(r.totals.copied, 6);
  EXPECT_EQ(r.totals.inserted, 1);
}

TEST(Api, EachStatusHasItsName) {
  const std::pair<int, const char*> cases[] = {
      {MORVIK_OK, "MORVIK_OK"},
      {MORVIK_ERR_USAGE, "MORVIK_ERR_USAGE"},
      // Kept for the program's own statuses: no call returns them.
      {2, "unknown status"},
      {3, "unknown status"},
      {4, "unknown status"},
      {MORVIK_ERR_SEEK, "MORVIK_ERR_SEEK"},
      {MORVIK_ERR_SHORT_ORIGINAL, "MORVIK_ERR_SHORT_ORIGINAL"},
      {MORVIK_ERR_IO, "MORVIK_ERR_IO"},
      {MORVIK_ERR_DIGEST, "MORVIK_ERR_DIGEST"},
      {MORVIK_ERR_TRUNCATED_PATCH, "MORVIK_ERR_TRUNCATED_PATCH"},
      {MORVIK_ERR_OUTPUT_FULL, "MORVIK_ERR_OUTPUT_FULL"},
      {MORVIK_ERR_OUTPUT_LIMIT, "MORVIK_ERR_OUTPUT_LIMIT"},
      {MORVIK_ERR_PATCH_LIMIT, "MORVIK_ERR_PATCH_LIMIT"},
      {MORVIK_ERR_CANCELLED, "MORVIK_ERR_CANCELLED"},
      {MORVIK_ERR_CHECKPOINT, "MORVIK_ERR_CHECKPOINT"},
      {MORVIK_OUTPUT_WAITING, "MORVIK_OUTPUT_WAITING"},
      {16, "unknown status"},
      {-1, "unknown status"},
  };
  for (const auto& [status, name] : cases)
    EXPECT_STREQ(morvik_status_name(static_cast<morvik_status>(status)), name) << status;
}

TEST(Api, ExitStatusesAreTheProgramsOwn) {
  EXPECT_EQ(morvik_exit_status(MORVIK_OK), 0);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_SEEK), 5);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_SHORT_ORIGINAL), 6);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_TRUNCATED_PATCH), 6);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_IO), 7);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_DIGEST), 8);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_CHECKPOINT), 1);
  for (morvik_status s : {MORVIK_ERR_OUTPUT_FULL, MORVIK_ERR_OUTPUT_LIMIT, MORVIK_ERR_PATCH_LIMIT,
                          MORVIK_ERR_CANCELLED, MORVIK_OUTPUT_WAITING})
    EXPECT_EQ(morvik_exit_status(s), 7) << morvik_status_name(s);
}

// Reads a descriptor from its start, whatever offset the rebuild left it at, so it must be
// seekable. A read error ends the loop as the end of the file does and shows up as missing bytes
// in the comparison.
std::string ContentsOf(int fd) {
  std::string bytes;
  char block[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
    bytes.append(block, static_cast<std::size_t>(n));
  return bytes;
}

// The same rebuild as on streams, but on raw descriptors, where a negative number stands for a
// missing one.
TEST(Api, AppliesOnDescriptors) {
  morvik_ctx* ctx = morvik_create();
  const int o = DescriptorWith(kOriginal);
  const int p = DescriptorWith(kPatch);
  const int out = DescriptorWith("");
  EXPECT_EQ(morvik_apply_fd(ctx, o, p, out), MORVIK_OK);
  EXPECT_EQ(ContentsOf(out), kNew);
  // One descriptor in both roles.
  const int both = DescriptorWith("\xA7\xA3\x01xyz"s);
  // Read as a patch, the shared file is the escape, the EQL code and 0x01, which means a copy of 2
  // bytes. The expected "xy" follows directly after that operation: the copy goes on from where
  // the patch has been read to, since a copy from the start of the file would give 0xA7 0xA3.
  const int out2 = DescriptorWith("");
  EXPECT_EQ(morvik_apply_fd(ctx, both, both, out2), MORVIK_OK);
  EXPECT_EQ(ContentsOf(out2), "xy");
  EXPECT_EQ(morvik_apply_fd(ctx, -1, p, out), MORVIK_ERR_USAGE);
  for (int fd : {o, p, out, both, out2}) close(fd);
  morvik_free(ctx);
}

// A stream with no descriptor behind it (fopencookie), which keeps what
// reaches it or refuses it all.
struct Cookie {
  std::string got;
  bool refuse = false;
};

ssize_t CookieWrite(void* cookie, const char* buf, std::size_t n) {
  Cookie& c = *static_cast<Cookie*>(cookie);
  // A failure is 0 bytes taken: a cookie's write must not return -1.
  if (c.refuse) {
    errno = ENOSPC;
    return 0;
  }
  c.got.append(buf, n);
  return static_cast<ssize_t>(n);
}

// The output reaches the stream's file before the apply returns, and a
// write that fails on the way fails the apply: from the stream's own buffer
// where it has no descriptor, or on a full device. A stream with a
// descriptor goes on where the apply ended.
TEST(Api, TheOutputStreamIsWrittenBeforeTheCallReturns) {
  const char* const full = "Could not write output file: No space left on device.";
  morvik_ctx* ctx = morvik_create();
  for (const bool refuse : {false, true}) {
    Cookie cookie{"", refuse};
    std::FILE* out = fopencookie(&cookie, "w", {nullptr, CookieWrite, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    std::FILE* o = FileWith(kOriginal);
    std::FILE* p = FileWith(kPatch);
    EXPECT_EQ(morvik_apply(ctx, o, p, out), refuse ? MORVIK_ERR_IO : MORVIK_OK) << refuse;
    EXPECT_EQ(cookie.got, refuse ? "" : kNew);
    EXPECT_STREQ(morvik_message(ctx), refuse ? full : "");
    for (std::FILE* f : {o, p, out}) std::fclose(f);
  }
  std::FILE* device = std::fopen("/dev/full", "w");
  ASSERT_NE(device, nullptr);
  std::FILE* file = FileWith("");
  for (std::FILE* out : {device, file}) {
    std::FILE* o = FileWith(kOriginal);
    std::FILE* p = FileWith(kPatch);
    EXPECT_EQ(morvik_apply(ctx, o, p, out), out == device ? MORVIK_ERR_IO : MORVIK_OK);
    EXPECT_STREQ(morvik_message(ctx), out == device ? full : "");
    for (std::FILE* f : {o, p}) std::fclose(f);
  }
  EXPECT_EQ(ftello(file), static_cast<off_t>(kNew.size()));
  std::fputs("!", file);
  EXPECT_EQ(Contents(file), kNew + "!");
  for (std::FILE* f : {device, file}) std::fclose(f);
  morvik_free(ctx);
}

// Checks the two expectations one at a time, with the message naming the digest that was really
// found.
TEST(Api, DigestsOfTheOriginalAndTheOutput) {
  unsigned char good[32];
  unsigned char bad[32];
  ASSERT_EQ(morvik_parse_sha256(kNewDigest, good), 1);
  // The wrong digest is well formed and parses, so what fails later is the comparison.
  ASSERT_EQ(morvik_parse_sha256(std::string(64, '0').c_str(), bad), 1);
  morvik_ctx* ctx = morvik_create();
  const struct {
    const unsigned char* original;
    const unsigned char* output;
    morvik_status status;
    const char* message;
  } cases[] = {
      {nullptr, good, MORVIK_OK, ""},
      {nullptr, bad, MORVIK_ERR_DIGEST,
       "Rebuilt file does not match the expected SHA-256 (it is "
       "01aaba0082f1f50b614f02cf043b403868e7a63b0fa8d14ea090f1b489953c05)."},
      {bad, nullptr, MORVIK_ERR_DIGEST,
       "Original file does not match the expected SHA-256 (it is "
       "9ac2197d9258257b1ae8463e4214e4cd0a578bc1517f2415928b91be4283fc48)."},
  };
  for (const auto& c : cases) {
    // Both expectations are set in each round, with null for none, so that nothing carries over
    // from the row before.
    morvik_expect_original_sha256(ctx, c.original);
    morvik_expect_output_sha256(ctx, c.output);
    std::FILE* o = FileWith(kOriginal);
    std::FILE* p = FileWith(kPatch);
    std::FILE* out = FileWith("");
    EXPECT_EQ(morvik_apply(ctx, o, p, out), c.status);
    EXPECT_EQ(morvik_message(ctx), std::string(c.message));
    // A wrong original is found before anything is written.
    if (c.original != nullptr) {
      EXPECT_EQ(Contents(out), "");
    }
    for (std::FILE* f : {o, p, out}) std::fclose(f);
  }
  morvik_free(ctx);
}

// A digest that is not one leaves the caller's bytes as they were, however
// far it reads.
TEST(Api, ParsingADigestWritesNothingUnlessItSucceeds) {
  const std::string upper = "01AABA0082F1F50B614F02CF043B403868E7A63B0FA8D14EA090F1B489953C05";
  // The refused strings are too short, too long or hold one bad character. In ASCII 'g' follows
  // 'f' and ':' follows '9', so a range check that is off by one would accept them. In the row
  // ending in 'g', 63 good digits come first: a parser that stored bytes as it went would already
  // have changed 31 of them.
  const struct {
    const char* hex;
    int parsed;
  } cases[] = {
      {kNewDigest, 1},
      {upper.c_str(), 1},
      {"", 0},
      {"abc", 0},
      {"01aaba0082f1f50b614f02cf043b403868e7a63b0fa8d14ea090f1b489953c0", 0},
      {"01aaba0082f1f50b614f02cf043b403868e7a63b0fa8d14ea090f1b489953c055", 0},
      {"01aaba0082f1f50b614f02cf043b403868e7a63b0fa8d14ea090f1b489953c0g", 0},
      {"01aaba0082f1f50b614f02cf043b403868e7a63b0fa8d14ea090f1b489953c:5", 0},
      {"01aaba0082f1f50b614f02cf043b403868e7a63b0fa8d14ea090f1b489953 05", 0},
      {nullptr, 0},
  };
  // The fourth byte is zero, so without the s suffix the string would end after three bytes.
  const std::string expected =
      "\x01\xaa\xba\x00\x82\xf1\xf5\x0b\x61\x4f\x02\xcf\x04\x3b"
      "\x40\x38\x68\xe7\xa6\x3b\x0f\xa8\xd1\x4e\xa0\x90\xf1\xb4"
      "\x89\x95\x3c\x05"s;
  for (const auto& c : cases) {
    unsigned char digest[32];
    // The expected digest holds no byte 0x5a, so any byte stored by a failing parse shows up.
    std::memset(digest, 0x5a, sizeof digest);
    EXPECT_EQ(morvik_parse_sha256(c.hex, digest), c.parsed) << (c.hex ? c.hex : "NULL");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), sizeof digest),
              c.parsed ? expected : std::string(32, '\x5a'))
        << (c.hex ? c.hex : "NULL");
  }
  // Good digits with nowhere to put them count as a failure.
  EXPECT_EQ(morvik_parse_sha256(kNewDigest, nullptr), 0);
}

// The counters stay readable after the call has ended and then equal the full sizes of the patch
// and the output.
TEST(Api, ProgressCountsThePatchAndTheOutput) {
  morvik_ctx* ctx = morvik_create();
  std::FILE* o = FileWith(kOriginal);
  std::FILE* p = FileWith(kPatch);
  std::FILE* out = FileWith("");
  ASSERT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK);
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  morvik_get_progress(ctx, &read, &written);
  EXPECT_EQ(read, kPatch.size());
  EXPECT_EQ(written, kNew.size());
  // Either count alone.
  std::uint64_t only = 0;
  morvik_get_progress(ctx, &only, nullptr);
  EXPECT_EQ(only, kPatch.size());
  morvik_get_progress(ctx, nullptr, &only);
  EXPECT_EQ(only, kNew.size());
  for (std::FILE* f : {o, p, out}) std::fclose(f);
  morvik_free(ctx);
}

// The progress follows the reads of the patch also where nothing is
// written yet, as a display polls it during the apply: one stream in both
// roles, a pipe, through a long run of dropped data. A read shows the
// bytes before the window it reads: the second chunk comes once the first
// was read, and the rest once the progress showed the first.
TEST(Api, ProgressFollowsAPatchThatWritesNothingYet) {
  constexpr std::size_t kChunk = std::size_t{8} * 1024;
  const std::string patch = std::string(3 * kChunk, 'd') + Builder().Ins().Data("end").bytes();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  morvik_ctx* ctx = morvik_create();
  std::uint64_t seen = 0;
  std::thread feeder([&] {
    const auto send = [&](std::size_t from, std::size_t n) {
      EXPECT_EQ(write(fds[1], patch.data() + from, n), static_cast<ssize_t>(n));
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto waiting = [&] { return std::chrono::steady_clock::now() < until; };
    send(0, kChunk);
    for (int left = 1; left > 0 && waiting();) {
      ASSERT_EQ(ioctl(fds[0], FIONREAD, &left), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    send(kChunk, kChunk);
    while (seen < kChunk && waiting()) {
      morvik_get_progress(ctx, &seen, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    send(2 * kChunk, patch.size() - 2 * kChunk);
    close(fds[1]);
  });
  std::FILE* out = FileWith("");
  EXPECT_EQ(morvik_apply_fd(ctx, fds[0], fds[0], fileno(out)), MORVIK_OK) << morvik_message(ctx);
  feeder.join();
  EXPECT_GE(seen, kChunk);
  EXPECT_LE(seen, patch.size());
  EXPECT_EQ(Contents(out), "end");
  close(fds[0]);
  std::fclose(out);
  morvik_free(ctx);
}

// Both counters as one value, so that a single comparison covers them.
struct Progress {
  std::uint64_t patch_read;
  std::uint64_t written;
  bool operator==(const Progress&) const = default;
};

Progress ProgressOf(const morvik_ctx* ctx) {
  // Starting at 1 rather than 0 means that a query which stored nothing could not pass for one
  // that reported zeros.
  Progress p{1, 1};
  morvik_get_progress(ctx, &p.patch_read, &p.written);
  return p;
}

// A call after another starts afresh: nothing of the one before shows in
// its message, totals or progress, whichever way either ended.
TEST(Api, ACallShowsNothingOfTheOneBefore) {
  unsigned char wrong[32] = {};
  unsigned char right[32];
  ASSERT_EQ(morvik_parse_sha256("9ac2197d9258257b1ae8463e4214e4cd0a578bc1517f2415928b91be4283fc48",
                                right),
            1);
  const struct {
    const char* name;
    const unsigned char* original_digest;
    bool apply;  // else morvik_check_original
    bool no_output;
    morvik_status status;
    const char* message;
  } cases[] = {
      {"a wrong original digest", wrong, true, false, MORVIK_ERR_DIGEST,
       "Original file does not match the expected SHA-256 (it is "
       "9ac2197d9258257b1ae8463e4214e4cd0a578bc1517f2415928b91be4283fc48)."},
      {"no output stream", nullptr, true, true, MORVIK_ERR_USAGE,
       "No stream given for the original, patch or output."},
      {"a check of the original that passes", right, false, false, MORVIK_OK, ""},
  };
  morvik_ctx* ctx = morvik_create();
  for (const auto& c : cases) {
    // Each case follows once a rebuild that succeeded and once one that failed midway. The failing
    // patch copies 3 bytes, inserts one and then asks for 9 more, which is beyond the end of the
    // original.
    for (const bool failed_before : {false, true}) {
      std::FILE* o = FileWith(kOriginal);
      std::FILE* p =
          FileWith(failed_before ? Builder().Eql(3).Ins().Data("x").Eql(9).bytes() : kPatch);
      std::FILE* out = FileWith("");
      // The digest set for the case before would otherwise still apply and could make this first
      // rebuild fail.
      morvik_expect_original_sha256(ctx, nullptr);
      const morvik_status before = morvik_apply(ctx, o, p, out);
      ASSERT_EQ(before, failed_before ? MORVIK_ERR_SHORT_ORIGINAL : MORVIK_OK);
      if (!failed_before) {
        ASSERT_NE(ProgressOf(ctx), (Progress{0, 0}));
      }
      // Unless the first call left counts behind, the zeros expected after the second would prove
      // nothing.
      ASSERT_NE(morvik_get_totals(ctx).written, 0);
      // The first call has moved both streams. The digest in the expected message is that of the
      // whole original, so the second call must find it at its start.
      std::rewind(o);
      std::rewind(p);
      morvik_expect_original_sha256(ctx, c.original_digest);
      const morvik_status status = !c.apply      ? morvik_check_original(ctx, o)
                                   : c.no_output ? morvik_apply(ctx, o, p, nullptr)
                                                 : morvik_apply(ctx, o, p, out);
      const std::string what = std::string(c.name) + (failed_before ? ", after a failure" : "");
      EXPECT_EQ(status, c.status) << what;
      EXPECT_STREQ(morvik_message(ctx), c.message) << what;
      // For morvik_check_original just the status and the message are compared, not the counters.
      if (c.apply) {
        const morvik_totals t = morvik_get_totals(ctx);
        // Joined with a bitwise or, the counts give 0 only when each of them is 0.
        EXPECT_EQ(t.written | t.copied | t.inserted | t.modified | t.skipped | t.stepped_back, 0)
            << what;
        EXPECT_EQ(ProgressOf(ctx), (Progress{0, 0})) << what;
      }
      for (std::FILE* f : {o, p, out}) std::fclose(f);
    }
  }
  // A check of no stream at all, with or without a digest to check.
  const unsigned char* const digests[] = {right, nullptr};
  // With no digest set there would be nothing to compare, yet the missing stream is still reported
  // as a usage error.
  for (const unsigned char* digest : digests) {
    morvik_expect_original_sha256(ctx, digest);
    EXPECT_EQ(morvik_check_original(ctx, nullptr), MORVIK_ERR_USAGE);
    EXPECT_STREQ(morvik_message(ctx), "No stream given for the original.");
  }
  // The same for a descriptor that is missing.
  const int o = DescriptorWith(kOriginal);
  const int p = DescriptorWith(kPatch);
  const int out = DescriptorWith("");
  morvik_expect_original_sha256(ctx, nullptr);
  // This success leaves counts behind for the refused call after it to clear.
  ASSERT_EQ(morvik_apply_fd(ctx, o, p, out), MORVIK_OK);
  EXPECT_EQ(morvik_apply_fd(ctx, o, p, -1), MORVIK_ERR_USAGE);
  EXPECT_STREQ(morvik_message(ctx), "No descriptor given for the original, patch or output.");
  EXPECT_EQ(morvik_get_totals(ctx).written, 0);
  EXPECT_EQ(ProgressOf(ctx), (Progress{0, 0}));
  for (int fd : {o, p, out}) close(fd);
  morvik_free(ctx);
}

// The read end of a pipe that holds `bytes` and then ends.
int PipeWith(const std::string& bytes) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  // The reader sees the end of the data only once the write end is closed.
  close(ends[1]);
  return ends[0];
}

// An original on a pipe has no position: the trace's queries of it, a seek
// on it and the digest check's query set errno inside the call. The
// caller's value survives every call, whether it succeeds or fails.
TEST(Api, CallsLeaveErrnoAsTheyFoundIt) {
  enum class Call { kApply, kApplyFd, kCheckOriginal };
  unsigned char digest[32] = {};
  // The patches that succeed read the original straight on, a copy of 3 bytes and then an
  // insertion, so they work on a pipe. kPatch needs the original to be repositioned, which a pipe
  // refuses.
  const struct {
    const char* name;
    Call call;
    std::string patch;
    morvik_status status;
  } cases[] = {
      {"a stream that succeeds", Call::kApply, Builder().Eql(3).Ins().Data("xy").bytes(),
       MORVIK_OK},
      {"a stream that cannot seek", Call::kApply, kPatch, MORVIK_ERR_SEEK},
      {"a descriptor that succeeds", Call::kApplyFd, Builder().Eql(3).Ins().Data("xy").bytes(),
       MORVIK_OK},
      {"a check that cannot read twice", Call::kCheckOriginal, "", MORVIK_ERR_USAGE},
  };
  for (const auto& c : cases) {
    morvik_ctx* ctx = morvik_create();
    std::FILE* trace = FileWith("");
    morvik_set_trace(ctx, 2, trace);
    if (c.call == Call::kCheckOriginal) morvik_expect_original_sha256(ctx, digest);
    const int o = PipeWith(kOriginal);
    const int p = DescriptorWith(c.patch);
    const int out = DescriptorWith("");
    // The streams are opened for the descriptor row too, though that call uses the raw numbers.
    // Nothing has been read through them by then, and closing them is what closes the descriptors.
    std::FILE* original = fdopen(o, "rb");
    std::FILE* patch = fdopen(p, "rb");
    std::FILE* output = fdopen(out, "wb");
    // Set after the whole setup, whose own calls may change errno, and to a value that belongs to
    // mathematics rather than to input and output.
    errno = EDOM;
    const morvik_status status = c.call == Call::kApply ? morvik_apply(ctx, original, patch, output)
                                 : c.call == Call::kApplyFd ? morvik_apply_fd(ctx, o, p, out)
                                                            : morvik_check_original(ctx, original);
    // Compared before anything else, since later calls may change errno.
    EXPECT_EQ(errno, EDOM) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    for (std::FILE* f : {original, patch, output, trace}) std::fclose(f);
    morvik_free(ctx);
  }
}

// Levels above 3 trace what 3 does.
TEST(Api, TraceAboveLevel3IsLevel3) {
  const std::string patch = Builder().Eql(2).Ins().Data("xy").Mod().Data("z").Del(1).bytes();
  // Holds a copy, an insertion, a modification and a deletion, so that the traces cover each of
  // these kinds of operation.
  std::string traces[3];
  for (const int level : {2, 3, 4}) {
    std::FILE* o = FileWith(kOriginal);
    std::FILE* p = FileWith(patch);
    std::FILE* out = FileWith("");
    std::FILE* trace = FileWith("");
    morvik_ctx* ctx = morvik_create();
    morvik_set_trace(ctx, level, trace);
    EXPECT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK);
    // Levels 2, 3 and 4 go to indexes 0, 1 and 2.
    traces[level - 2] = Contents(trace);
    morvik_free(ctx);
    for (std::FILE* f : {o, p, out, trace}) std::fclose(f);
  }
  // If levels 2 and 3 traced alike, the next comparison could not tell whether level 4 acts as 3
  // or as 2.
  EXPECT_NE(traces[0], traces[1]);
  EXPECT_EQ(traces[2], traces[1]);
}

// The first byte of the file `fd` as this process maps it, from
// /proc/self/maps; null when it is not mapped.
const char* MappedAt(int fd) {
  struct stat st {};
  fstat(fd, &st);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    // The inode ties the line to the file, and the offset of zero picks the mapping that begins at
    // its first byte. A range such as 7f12a0000000-7f12a0100000 then gives 0x7f12a0000000, the
    // number before the dash.
    if (inode == st.st_ino && offset == "00000000") {
      const std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      // The maps file gives addresses as numbers; they are only compared.
      return reinterpret_cast<const char*>(start);  // NOLINT(performance-no-int-to-ptr)
    }
  }
  return nullptr;
}

// While an apply runs with mapped inputs, an address of either mapping is
// that input's; any other address is neither's, and once the apply ends no
// address is an input's.
TEST(Api, FaultRoleNamesTheMappedInputs) {
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the rebuild cannot finish
  // before the main thread starts to read.
  const std::string original(1 << 20, 'o');
  const int o = DescriptorWith(original);
  const int p = DescriptorWith(Builder().Eql(1 << 20).bytes());
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  morvik_ctx* ctx = morvik_create();
  morvik_set_mapping(ctx, 1);
  // The rebuild fills the pipe and waits on it, mappings in place.
  std::thread apply([&] {
    EXPECT_EQ(morvik_apply_fd(ctx, o, p, output[1]), MORVIK_OK);
    // Without this the reading loop below would never see the end of the output and would wait
    // forever.
    close(output[1]);
  });
  const char* at[2] = {};
  // The other thread may not have mapped its inputs yet, so this looks up to 1000 times, about a
  // millisecond apart, until both addresses are known.
  for (int tries = 0; tries < 1000 && (at[0] == nullptr || at[1] == nullptr); ++tries) {
    at[0] = MappedAt(o);
    at[1] = MappedAt(p);
    if (at[0] == nullptr || at[1] == nullptr)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(at[0], nullptr);
  ASSERT_NE(at[1], nullptr);
  const int local = 0;
  // Role 1 is the original, 2 the patch and 0 neither. The second check takes the last byte, at
  // offset 1048575, to test the far edge of the range.
  EXPECT_EQ(morvik_fault_role(ctx, at[0]), 1);
  EXPECT_EQ(morvik_fault_role(ctx, at[0] + original.size() - 1), 1);
  EXPECT_EQ(morvik_fault_role(ctx, at[1]), 2);
  EXPECT_EQ(morvik_fault_role(ctx, &local), 0);
  // The pipe must be drained before the join: the rebuild waits for room in it, and the join waits
  // for the rebuild.
  std::string rebuilt;
  char block[65536];
  for (ssize_t n; (n = read(output[0], block, sizeof block)) > 0;)
    rebuilt.append(block, static_cast<std::size_t>(n));
  apply.join();
  // EXPECT_EQ would print both strings of a megabyte on a mismatch.
  EXPECT_TRUE(rebuilt == original);
  // The addresses are only compared here, not read through.
  EXPECT_EQ(morvik_fault_role(ctx, at[0]), 0);
  EXPECT_EQ(morvik_fault_role(ctx, at[1]), 0);
  // The write end is not in the list because the thread has closed it already.
  for (int fd : {o, p, output[0]}) close(fd);
  morvik_free(ctx);
}

// Each thread applies its own patch with its own context, all at once.
TEST(Api, ContextsWorkOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  // Both vectors have their full size before a thread starts, and each thread writes just the
  // elements at its own index, so they need no lock.
  std::vector<std::string> outputs(kThreads);
  std::vector<morvik_status> statuses(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The number t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([t, &outputs, &statuses] {
      std::string original(200000, static_cast<char>('a' + t));
      // Uses up the original exactly, 100000 + 1 + 99999 = 200000 bytes, and gives 100000 + 1000 +
      // 99999 = 200999 bytes of output.
      const std::string patch =
          Builder().Eql(100000).Ins().Data(std::string(1000, 'x')).Del(1).Eql(99999).bytes();
      morvik_ctx* ctx = morvik_create();
      std::FILE* o = FileWith(original);
      std::FILE* p = FileWith(patch);
      std::FILE* out = FileWith("");
      std::FILE* trace = FileWith("");
      morvik_set_trace(ctx, 2, trace);
      // Each round writes the same length over the output of the one before, so the file needs no
      // emptying. The status kept is that of the last round.
      for (int round = 0; round < 20; ++round) {
        std::rewind(o);
        std::rewind(p);
        std::rewind(out);
        statuses[t] = morvik_apply(ctx, o, p, out);
      }
      outputs[t] = Contents(out);
      for (std::FILE* f : {o, p, out, trace}) std::fclose(f);
      morvik_free(ctx);
    });
  }
  // The results may be read only after the joins, which make the threads' writes visible here.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(statuses[t], MORVIK_OK);
    // Half of the original. The deleted byte is the first of the second half, hence substr(1)
    // after the inserted run.
    const std::string same(100000, static_cast<char>('a' + t));
    EXPECT_EQ(outputs[t], same + std::string(1000, 'x') + same.substr(1));
  }
}

}  // namespace
