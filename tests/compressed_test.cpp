// Patches compressed with zstd, xz, gzip and bzip2, read by the library:
// from files and pipes, several frames one after the other, cut short at
// and between frame boundaries, with a corrupt byte, and read raw when
// asked. The compressed bytes come from the tools themselves; what the
// library rebuilds from them must be what it rebuilds from the raw patch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libmorvik.h"
#include "support/patch_builder.h"
#include "support/process.h"
#include "support/streams.h"

using streams::Contents;
using streams::FileWith;

namespace {

std::string Noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

const std::string kOriginal = Noise(30000, 1);

// Two parts of one patch, each whole operations, so that a stream cut
// between them is the first part exactly. Data bytes 0xA7 and codes among
// them, and numbers of every length.
const std::string kFirst = patch::Builder()
                               .Eql(5000)
                               .Ins()
                               .Data(Noise(3000, 2) + "\xA7\xA7\xA7\xA3")
                               .Del(700)
                               .Eql(300)
                               .bytes();
const std::string kSecond = patch::Builder()
                                .Mod()
                                .Data(Noise(2000, 3))
                                .Bkt(7000)
                                .Eql(12000)
                                .Ins()
                                .Data(std::string(5000, 'x'))
                                .bytes();
const std::string kPatch = kFirst + kSecond;

struct Tool {
  const char* name;
  const char* command;  // compresses standard input to standard output
  bool whole_blocks;    // gives out nothing of a block until it has all of it
};
// The second part fits in one block of zstd's and of bzip2's.
const Tool kTools[] = {
    {"zstd", "zstd -q -c", true},
    {"xz", "xz -c", false},
    {"gzip", "gzip -c -n", false},
    {"bzip2", "bzip2 -c", true},
};

std::string Compress(const Tool& tool, const std::string& bytes) {
  const process::Result r = process::Shell(tool.command, bytes);
  if (r.status != 0) throw std::runtime_error(std::string(tool.name) + " failed: " + r.err);
  return r.out;
}

// Feeds `bytes` into a pipe from a thread and returns its reading end;
// `trickle` writes the first bytes one at a time, with pauses, so that a
// header comes in several reads.
int PipeWith(const std::string& bytes, std::thread& feeder, bool trickle) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // A rebuild that fails stops reading: the rest goes nowhere.
  std::signal(SIGPIPE, SIG_IGN);
  feeder = std::thread([bytes, trickle, fd = fds[1]] {
    for (std::size_t at = 0; at < bytes.size();) {
      const bool one = trickle && at < 12;
      if (one) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const ssize_t n = write(fd, bytes.data() + at, one ? 1 : bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  return fds[0];
}

struct Outcome {
  morvik_status status;
  std::string output;
  std::string message;
};

// A stdio stream reads the whole header at once; a descriptor takes what
// each read gives.
enum class From { kFile, kPipe, kTrickle };
const char* const kFrom[] = {"a file", "a pipe", "a pipe, a byte at a time"};

Outcome Apply(const std::string& patch, From from = From::kFile, bool raw = false) {
  std::FILE* o = FileWith(kOriginal);
  std::thread feeder;
  const int fd = from == From::kFile ? -1 : PipeWith(patch, feeder, from == From::kTrickle);
  std::FILE* p = from == From::kFile ? FileWith(patch) : fdopen(fd, "rb");
  std::FILE* out = FileWith("");
  morvik_ctx* ctx = morvik_create();
  morvik_set_raw_patch(ctx, raw ? 1 : 0);
  Outcome r;
  r.status = from == From::kTrickle ? morvik_apply_fd(ctx, fileno(o), fd, fileno(out))
                                    : morvik_apply(ctx, o, p, out);
  r.message = morvik_message(ctx);
  morvik_free(ctx);
  std::fclose(p);
  if (feeder.joinable()) feeder.join();
  r.output = Contents(out);
  std::fclose(o);
  std::fclose(out);
  return r;
}

TEST(Compressed, EveryFormatFromAFileAndAPipeRebuildsAsTheRawPatch) {
  const Outcome raw = Apply(kPatch);
  ASSERT_EQ(raw.status, MORVIK_OK);
  for (const Tool& tool : kTools) {
    const std::string compressed = Compress(tool, kPatch);
    for (const From from : {From::kFile, From::kPipe, From::kTrickle}) {
      const Outcome r = Apply(compressed, from);
      const std::string what = std::string(tool.name) + " from " + kFrom[static_cast<int>(from)];
      EXPECT_EQ(r.status, MORVIK_OK) << what << ": " << r.message;
      EXPECT_EQ(r.output, raw.output) << what;
    }
  }
}

// A progress line shares the patch file's size out, so the progress of a
// compressed patch counts compressed bytes.
TEST(Compressed, ProgressCountsTheCompressedBytes) {
  for (const Tool& tool : kTools) {
    const std::string compressed = Compress(tool, kPatch);
    std::FILE* o = FileWith(kOriginal);
    std::FILE* p = FileWith(compressed);
    std::FILE* out = FileWith("");
    morvik_ctx* ctx = morvik_create();
    EXPECT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK) << tool.name;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    morvik_get_progress(ctx, &read, &written);
    EXPECT_EQ(read, compressed.size()) << tool.name;
    EXPECT_EQ(written, Apply(kPatch).output.size()) << tool.name;
    morvik_free(ctx);
    for (std::FILE* f : {o, p, out}) std::fclose(f);
  }
}

TEST(Compressed, FramesOneAfterTheOtherAreOnePatch) {
  const Outcome raw = Apply(kPatch);
  for (const Tool& tool : kTools) {
    const std::string two = Compress(tool, kFirst) + Compress(tool, kSecond);
    for (const From from : {From::kFile, From::kPipe}) {
      const Outcome r = Apply(two, from);
      EXPECT_EQ(r.status, MORVIK_OK) << tool.name << ": " << r.message;
      EXPECT_EQ(r.output, raw.output) << tool.name << " from " << kFrom[static_cast<int>(from)];
    }
  }
}

// Cut at the boundary of two frames, the patch is the first part; cut
// anywhere else, it is some head of the patch, as a raw patch cut short:
// the rebuilt bytes are a head of the new file, and the rebuild ends
// normally or as inside a number.
TEST(Compressed, AStreamCutShortEndsAsARawPatchCutShort) {
  const Outcome whole = Apply(kPatch);
  const Outcome first = Apply(kFirst);
  for (const Tool& tool : kTools) {
    const std::string a = Compress(tool, kFirst);
    const std::string two = a + Compress(tool, kSecond);
    const Outcome at_boundary = Apply(two.substr(0, a.size()));
    EXPECT_EQ(at_boundary.status, MORVIK_OK) << tool.name << ": " << at_boundary.message;
    EXPECT_EQ(at_boundary.output, first.output) << tool.name;
    std::size_t longest = 0;
    for (std::size_t cut = 1; cut < two.size(); cut += 1 + cut / 8) {
      const Outcome r = Apply(two.substr(0, cut), cut % 2 == 1 ? From::kPipe : From::kFile);
      const std::string what = std::string(tool.name) + " cut at " + std::to_string(cut);
      EXPECT_TRUE(r.status == MORVIK_OK || r.status == MORVIK_ERR_TRUNCATED_PATCH)
          << what << ": " << r.message;
      EXPECT_EQ(r.output, whole.output.substr(0, r.output.size())) << what;
      if (cut >= a.size()) {
        EXPECT_GE(r.output.size(), first.output.size()) << what;
      }
      longest = std::max(longest, r.output.size());
    }
    // Cuts inside the second frame rebuild more than the first part where
    // the format gives out what it has.
    if (tool.whole_blocks) {
      EXPECT_EQ(longest, first.output.size()) << tool.name;
    } else {
      EXPECT_GT(longest, first.output.size()) << tool.name;
    }
  }
}

TEST(Compressed, ACorruptByteFailsWithTheDecompressorsReason) {
  for (const Tool& tool : kTools) {
    std::string two = Compress(tool, kFirst) + Compress(tool, kSecond);
    two[two.size() / 4] = static_cast<char>(two[two.size() / 4] ^ 0x20);
    const Outcome r = Apply(two);
    EXPECT_EQ(r.status, MORVIK_ERR_IO) << tool.name;
    EXPECT_EQ(r.message.rfind("Could not read patch file: ", 0), 0U)
        << tool.name << ": " << r.message;
    EXPECT_GT(r.message.size(), std::string("Could not read patch file: .").size()) << tool.name;
  }
}

// A patch may begin with data bytes, which are dropped: by hand, such bytes
// can look like a compressed stream's header.
TEST(Compressed, ARawPatchThatStartsLikeAHeaderIsReadRawWhenAsked) {
  const Outcome raw = Apply(kPatch);
  const std::string heads[] = {
      "\x28\xB5\x2F\xFD",
      std::string("\xFD\x37\x7A\x58\x5A\x00", 6),
      "\x1F\x8B\x08",
      "BZh9\x31\x41\x59\x26\x53\x59",
  };
  for (const std::string& head : heads) {
    for (const From from : {From::kFile, From::kPipe, From::kTrickle}) {
      const Outcome asked = Apply(head + kPatch, from, true);
      EXPECT_EQ(asked.status, MORVIK_OK) << head << ": " << asked.message;
      EXPECT_EQ(asked.output, raw.output) << head;
      const Outcome taken = Apply(head + kPatch, from);
      EXPECT_EQ(taken.status, MORVIK_ERR_IO) << head << " from " << kFrom[static_cast<int>(from)];
    }
  }
  // Bytes that only begin a header are no header.
  for (const std::string head : {"\x28\xB5\x2F", "\x1F\x8B", "BZh9\x31\x41\x59\x26\x53"}) {
    const Outcome r = Apply(head + kPatch, From::kTrickle);
    EXPECT_EQ(r.status, MORVIK_OK) << head << ": " << r.message;
    EXPECT_EQ(r.output, raw.output) << head;
  }
}

// The raw setting only turns off recognition: a raw patch of a few bytes,
// shorter than any header, rebuilds the same either way.
TEST(Compressed, ShortRawPatchesReadTheSameWithAndWithoutTheRawSetting) {
  const std::string patches[] = {"", "\xA7", patch::Builder().Eql(3).bytes(),
                                 patch::Builder().Ins().Data("BZh").bytes()};
  for (const std::string& p : patches) {
    for (const From from : {From::kFile, From::kPipe}) {
      const Outcome a = Apply(p, from);
      const Outcome b = Apply(p, from, true);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.output, b.output);
    }
  }
  EXPECT_EQ(Apply(patch::Builder().Ins().Data("BZh").bytes(), From::kPipe).output, "BZh");
}

}  // namespace
