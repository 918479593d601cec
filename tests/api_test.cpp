// The library's C interface: statuses, messages and totals through the
// context, reuse after failures, descriptors, digests, and contexts on
// several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      std::FILE* o = FileWith(c.original);
      std::FILE* p = FileWith(c.patch);
      std::FILE* out = FileWith("");
      EXPECT_EQ(morvik_apply(ctx, o, p, out), c.status) << c.name;
      EXPECT_EQ(morvik_message(ctx), c.message) << c.name;
      if (c.status == MORVIK_OK) {
        EXPECT_EQ(Contents(out), kNew);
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

TEST(Api, TotalsCountUpToAFailure) {
  const streams::Rebuilt r =
      streams::Rebuild("abcdef", Builder().Eql(2).Ins().Data("x").Eql(9).bytes());
  EXPECT_EQ(r.status, MORVIK_ERR_SHORT_ORIGINAL);
  EXPECT_EQ(r.output, "abxcdef");
  EXPECT_EQ(r.totals.copied, 6);
  EXPECT_EQ(r.totals.inserted, 1);
}

TEST(Api, ExitStatusesAreTheProgramsOwn) {
  EXPECT_EQ(morvik_exit_status(MORVIK_OK), 0);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_SEEK), 5);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_SHORT_ORIGINAL), 6);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_TRUNCATED_PATCH), 6);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_IO), 7);
  EXPECT_EQ(morvik_exit_status(MORVIK_ERR_DIGEST), 8);
}

std::string ContentsOf(int fd) {
  std::string bytes;
  char block[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
    bytes.append(block, static_cast<std::size_t>(n));
  return bytes;
}

TEST(Api, AppliesOnDescriptors) {
  morvik_ctx* ctx = morvik_create();
  const int o = DescriptorWith(kOriginal);
  const int p = DescriptorWith(kPatch);
  const int out = DescriptorWith("");
  EXPECT_EQ(morvik_apply_fd(ctx, o, p, out), MORVIK_OK);
  EXPECT_EQ(ContentsOf(out), kNew);
  // One descriptor in both roles.
  const int both = DescriptorWith("\xA7\xA3\x01xyz"s);
  const int out2 = DescriptorWith("");
  EXPECT_EQ(morvik_apply_fd(ctx, both, both, out2), MORVIK_OK);
  EXPECT_EQ(ContentsOf(out2), "xy");
  EXPECT_EQ(morvik_apply_fd(ctx, -1, p, out), MORVIK_ERR_USAGE);
  for (int fd : {o, p, out, both, out2}) close(fd);
  morvik_free(ctx);
}

TEST(Api, DigestsOfTheOriginalAndTheOutput) {
  unsigned char good[32];
  unsigned char bad[32];
  ASSERT_EQ(morvik_parse_sha256(kNewDigest, good), 1);
  ASSERT_EQ(morvik_parse_sha256(std::string(64, '0').c_str(), bad), 1);
  EXPECT_EQ(morvik_parse_sha256("abc", bad), 0);
  EXPECT_EQ(morvik_parse_sha256((std::string(63, '0') + "g").c_str(), bad), 0);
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
  for (std::FILE* f : {o, p, out}) std::fclose(f);
  morvik_free(ctx);
}

// Each thread applies its own patch with its own context, all at once.
TEST(Api, ContextsWorkOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::string> outputs(kThreads);
  std::vector<morvik_status> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &outputs, &statuses] {
      std::string original(200000, static_cast<char>('a' + t));
      const std::string patch =
          Builder().Eql(100000).Ins().Data(std::string(1000, 'x')).Del(1).Eql(99999).bytes();
      morvik_ctx* ctx = morvik_create();
      std::FILE* o = FileWith(original);
      std::FILE* p = FileWith(patch);
      std::FILE* out = FileWith("");
      std::FILE* trace = FileWith("");
      morvik_set_trace(ctx, 2, trace);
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
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(statuses[t], MORVIK_OK);
    const std::string same(100000, static_cast<char>('a' + t));
    EXPECT_EQ(outputs[t], same + std::string(1000, 'x') + same.substr(1));
  }
}

}  // namespace
