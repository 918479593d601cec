// The program's choices about its output, on its own functions: the size
// that a patch's check gives, read without moving the patch, and when the
// output is written from a thread of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "apply/context.h"
#include "libmorvik.h"
#include "output.h"
#include "support/streams.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
const std::string kDigest(32, 'a');

struct SizeCase {
  const char* name;
  std::string patch;
  std::uint64_t size;  // what CheckedSize gives
};

// A patch that starts with its check gives the rebuilt file's size, the
// second of the two; anything else gives 0. Nothing of the patch is used up:
// it is read from its start afterwards.
TEST(ProgramOutput, APatchsCheckGivesTheRebuiltSize) {
  const SizeCase cases[] = {
      {"a check", "morvik-patch 1 100 40000000 " + kDigest + "\n\xa7\xa3\x05", 40000000},
      {"sizes of 20 digits",
       "morvik-patch 1 18446744073709551615 18446744073709551615 " + kDigest + "\n", UINT64_MAX},
      {"a rebuilt size past 64 bits", "morvik-patch 1 1 18446744073709551616 " + kDigest + "\n", 0},
      {"no check", "\xa7\xa3\x05 morvik-patch 1 100 200 " + kDigest + "\n", 0},
      {"another version", "morvik-patch 2 100 200 " + kDigest + "\n", 0},
      {"cut within the rebuilt size", "morvik-patch 1 100 200", 0},
      {"one size only", "morvik-patch 1 100\n", 0},
      {"empty", "", 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* patch = streams::FileWith(c.patch);
    EXPECT_EQ(CheckedSize(patch), c.size);
    std::string rest(c.patch.size() + 1, '\0');
    rest.resize(std::fread(rest.data(), 1, rest.size(), patch));
    EXPECT_EQ(rest, c.patch);
    std::fclose(patch);
  }
}

// A zstd stream of 4 MiB or more is presumed to rebuild a long output;
// a shorter one, another compressor's or a raw patch is not. Nothing of the
// patch is used up.
TEST(ProgramOutput, ALongZstdPatchIsPresumedLong) {
  const std::string zstd = "\x28\xB5\x2F\xFD";
  const std::string filler(std::size_t{4} << 20, 'z');
  const SizeCase cases[] = {
      {"a zstd stream of 4 MiB", zstd + filler.substr(4), 32 * kMiB},
      {"a zstd stream of 4 MiB but a byte", zstd + filler.substr(5), 0},
      {"an xz stream of 4 MiB",
       "\xFD"
       "7zXZ" +
           std::string(1, '\0') + filler.substr(6),
       0},
      {"a raw patch of 4 MiB", filler, 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* patch = streams::FileWith(c.patch);
    EXPECT_EQ(PresumedSize(patch), c.size);
    std::string head(4, '\0');
    head.resize(std::fread(head.data(), 1, head.size(), patch));
    EXPECT_EQ(head, c.patch.substr(0, 4));
    std::fclose(patch);
  }
}

TEST(ProgramOutput, APipeTellsNoSize) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string check = "morvik-patch 1 100 40000000 " + kDigest + "\n";
  ASSERT_EQ(write(ends[1], check.data(), check.size()), static_cast<ssize_t>(check.size()));
  close(ends[1]);
  std::FILE* patch = fdopen(ends[0], "rb");
  EXPECT_EQ(CheckedSize(patch), 0U);
  std::fclose(patch);
}

struct ThreadCase {
  const char* name;
  bool sha256;
  std::uint64_t checked;
  bool tracing;
  bool thread;
  std::uint64_t from;
};

// To a regular file: the writer's thread with the output's SHA-256 from
// 32 MiB on, with the patch's check of 32 MiB or more from 1 MiB on, of
// 16 MiB or more from the first byte, with neither not at all; never while
// tracing.
TEST(ProgramOutput, TheWritersThreadWhereADigestPays) {
  const ThreadCase cases[] = {
      {"nothing to hash", false, 0, false, false, 0},
      {"the output's SHA-256", true, 0, false, true, 32 * kMiB},
      {"a check of 32 MiB", false, 32 * kMiB, false, true, kMiB},
      {"a check just under 32 MiB", false, 32 * kMiB - 1, false, true, 0},
      {"a check of 16 MiB", false, 16 * kMiB, false, true, 0},
      {"a check just under 16 MiB", false, 16 * kMiB - 1, false, false, 0},
      {"both", true, 64 * kMiB, false, true, kMiB},
      {"a check of 32 MiB, traced", false, 32 * kMiB, true, false, 0},
  };
  char name[] = "/tmp/morvik-output-test.XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    morvik_ctx* ctx = morvik_create();
    WriteFromAThreadWherePays(ctx, name, c.sha256, c.checked, c.tracing, stderr);
    EXPECT_EQ(ctx->writer_thread, c.thread);
    if (c.thread) {
      EXPECT_EQ(ctx->writer_from, c.from);
    }
    morvik_free(ctx);
  }
  unlink(name);
}

// Standard output on a pipe: the thread from 32 MiB on, but where the
// messages go there too (-d), whose lines and bytes keep their order so.
TEST(ProgramOutput, TheWritersThreadToAPipeUnlessTheMessagesShareIt) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
  morvik_ctx* to_pipe = morvik_create();
  WriteFromAThreadWherePays(to_pipe, "-", false, 0, false, stderr);
  morvik_ctx* shared = morvik_create();
  WriteFromAThreadWherePays(shared, "-", false, 0, false, stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(ends[0]);
  close(ends[1]);
  EXPECT_TRUE(to_pipe->writer_thread);
  EXPECT_EQ(to_pipe->writer_from, 32 * kMiB);
  EXPECT_FALSE(shared->writer_thread);
  morvik_free(to_pipe);
  morvik_free(shared);
}

}  // namespace
