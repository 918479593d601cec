// Patches compressed with zstd, xz, gzip and bzip2, read by the library and
// by the program: from files, pipes, memory and callbacks, several frames
// one after the other, and every way a stream can be broken: cut short at
// any byte, a byte flipped, other bytes after its end, a raw patch that only
// starts like one. The compressed bytes come from the tools themselves; what
// the library rebuilds from them must be what it rebuilds from the raw
// patch, and a broken stream must fail, never end as a shorter patch.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apply/context.h"
#include "libmorvik.h"
#include "support/engine_sizes.h"
#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/process.h"
#include "support/streams.h"
#include "support/ways.h"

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
  const char* command;     // compresses standard input to standard output
  const char* decompress;  // and back
};
const Tool kTools[] = {
    {"zstd", "zstd -q -c", "zstd -q -d -c"},
    {"xz", "xz -c", "xz -d -c"},
    {"gzip", "gzip -c -n", "gzip -d -c"},
    {"bzip2", "bzip2 -c", "bzip2 -d -c"},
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
// each read gives; memory and a callback go through a stream of their own;
// pushed pieces are decompressed as they come, the header a byte a feed.
enum class From { kFile, kPipe, kTrickle, kMemory, kCallback, kPushed };
constexpr From kFroms[] = {From::kFile,   From::kPipe,     From::kTrickle,
                           From::kMemory, From::kCallback, From::kPushed};
const char* const kFrom[] = {"a file", "a pipe",     "a pipe, a byte at a time",
                             "memory", "a callback", "pieces pushed"};

// A byte at a time for the first twelve, then a thousand at a time.
std::vector<std::size_t> HeaderByteByByte(std::size_t size) {
  std::vector<std::size_t> pieces(std::min<std::size_t>(size, 12), 1);
  if (size > 12) {
    const std::vector<std::size_t> rest = ways::Every(size - 12, 1000);
    pieces.insert(pieces.end(), rest.begin(), rest.end());
  }
  return pieces;
}

// Far more than any rebuild here makes, so that a fault cannot fill the disk.
constexpr std::uint64_t kOutputCap = std::uint64_t{16} << 20;

// Whether Apply decompresses on the library's thread, whatever the size.
bool decompress_ahead = false;

Outcome Apply(const std::string& patch, From from = From::kFile, int format = MORVIK_PATCH_AUTO,
              const std::string& original = kOriginal, std::uint64_t length = 0,
              std::uint64_t memory = 0) {
  std::FILE* o = FileWith(original);
  std::FILE* out = FileWith("");
  morvik_ctx* ctx = morvik_create();
  EXPECT_EQ(morvik_set_patch_format(ctx, format), MORVIK_OK);
  morvik_set_decompress_thread(ctx, decompress_ahead ? 1 : 0, 0);
  morvik_limit_decompression(ctx, memory);
  morvik_patch_length(ctx, length);
  morvik_limit_output(ctx, kOutputCap);
  morvik_original_file(ctx, o);
  morvik_output_file(ctx, out);
  std::thread feeder;
  std::FILE* p = nullptr;
  int fd = -1;
  ways::PatchInPieces pieces{patch, ways::Every(patch.size(), 1000)};
  switch (from) {
    case From::kFile:
      p = FileWith(patch);
      morvik_patch_file(ctx, p);
      break;
    case From::kPipe:
      p = fdopen(PipeWith(patch, feeder, false), "rb");
      morvik_patch_file(ctx, p);
      break;
    case From::kTrickle:
      fd = PipeWith(patch, feeder, true);
      morvik_patch_fd(ctx, fd);
      break;
    case From::kMemory:
      morvik_patch_memory(ctx, patch.data(), patch.size());
      break;
    case From::kCallback:
      morvik_patch_callback(ctx, ways::PatchInPieces::Next, &pieces);
      break;
    case From::kPushed:
      break;
  }
  Outcome r;
  bool agree = true;
  r.status = from == From::kPushed ? ways::Push(ctx, patch, HeaderByteByByte(patch.size()), agree)
                                   : morvik_run(ctx);
  EXPECT_TRUE(agree) << "the feeds after a failure";
  r.message = morvik_message(ctx);
  morvik_free(ctx);
  if (p != nullptr) std::fclose(p);
  if (fd >= 0) close(fd);
  if (feeder.joinable()) feeder.join();
  r.output = Contents(out);
  std::fclose(o);
  std::fclose(out);
  return r;
}

const std::string kFailed = "Could not read patch file: ";
const std::string kRawHint = "; --raw-patch (morvik_set_raw_patch) reads it as it is.";

// A failure to read the patch that says it was cut short, in one of the
// ways the library says so: inside a frame, or inside the header of the
// first, with the hint of --raw-patch where nothing decompressed yet.
bool SaysCutShort(const std::string& message) {
  const std::string early = "the compressed stream ends early (cut short?)";
  return message == kFailed + early + "." ||
         (message.rfind(kFailed + "it starts as ", 0) == 0 &&
          message.find(" but does not decompress: " + early + kRawHint) != std::string::npos) ||
         (message.rfind(kFailed + "it ends inside the header of ", 0) == 0 &&
          message.find(" stream (cut short?)" + kRawHint) != std::string::npos);
}

// One compressed form of kPatch: one frame, or two (kFirst's and
// kSecond's), and the length of the stream up to the end of each.
struct Form {
  std::string name;
  const Tool* tool;
  std::string bytes;
  std::vector<std::size_t> frame_ends;
};

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = [] {
    std::vector<Form> f;
    for (const Tool& tool : kTools) {
      const std::string one = Compress(tool, kPatch);
      f.push_back({tool.name, &tool, one, {one.size()}});
      const std::string first = Compress(tool, kFirst);
      const std::string two = first + Compress(tool, kSecond);
      f.push_back(
          {std::string(tool.name) + ", two frames", &tool, two, {first.size(), two.size()}});
    }
    return f;
  }();
  return forms;
}

// Where a form is cut: inside the first header, at every 97th byte, at each
// frame's last byte, and inside the header of the frame after the first;
// never at the end of a whole frame.
std::vector<std::size_t> Cuts(const Form& form) {
  std::set<std::size_t> cuts;
  for (std::size_t c = 1; c <= 12; ++c) cuts.insert(c);
  for (std::size_t c = 97; c < form.bytes.size(); c += 97) cuts.insert(c);
  for (const std::size_t end : form.frame_ends) {
    cuts.insert(end - 1);
    if (end < form.bytes.size())
      for (std::size_t c = end + 1; c <= end + 12; ++c) cuts.insert(c);
  }
  for (const std::size_t end : form.frame_ends) cuts.erase(end);
  return {cuts.begin(), cuts.end()};
}

TEST(Compressed, EveryFormFromEverySourceRebuildsAsTheRawPatch) {
  const Outcome raw = Apply(kPatch);
  ASSERT_EQ(raw.status, MORVIK_OK);
  for (const Form& form : Forms()) {
    for (const From from : kFroms) {
      const Outcome r = Apply(form.bytes, from);
      const std::string what = form.name + " from " + kFrom[static_cast<int>(from)];
      EXPECT_EQ(r.status, MORVIK_OK) << what << ": " << r.message;
      EXPECT_EQ(r.output, raw.output) << what;
    }
  }
}

// The patch's length bounds the compressed bytes: what follows them is not
// read, from any source, and a stream or descriptor stands right after
// them. A length that ends after a whole frame is the patch of the frames
// before it; one that ends inside the first header is a stream cut short.
TEST(Compressed, ThePatchLengthBoundsTheCompressedBytes) {
  const std::string junk = "JUNK" + std::string(300, 'z');
  for (const Form& form : Forms()) {
    const std::string larger = form.bytes + junk;
    const Outcome raw = Apply(kPatch);
    const Outcome first = Apply(form.bytes.substr(0, form.frame_ends[0]));
    for (const From from : kFroms) {
      const std::string what = form.name + " from " + kFrom[static_cast<int>(from)];
      const Outcome whole = Apply(larger, from, MORVIK_PATCH_AUTO, kOriginal, form.bytes.size());
      EXPECT_EQ(whole.status, MORVIK_OK) << what << ": " << whole.message;
      EXPECT_EQ(whole.output, raw.output) << what;
      const Outcome part = Apply(larger, from, MORVIK_PATCH_AUTO, kOriginal, form.frame_ends[0]);
      EXPECT_EQ(part.status, first.status) << what << ": " << part.message;
      EXPECT_EQ(part.output, first.output) << what;
      EXPECT_TRUE(SaysCutShort(Apply(larger, from, MORVIK_PATCH_AUTO, kOriginal, 3).message))
          << what;
    }
    morvik_ctx* ctx = morvik_create();
    morvik_patch_length(ctx, form.bytes.size());
    for (const bool descriptor : {false, true}) {
      std::FILE* o = FileWith(kOriginal);
      std::FILE* p = FileWith("ahead" + larger);
      std::FILE* out = FileWith("");
      const int fd = streams::DescriptorWith("ahead" + larger);
      ASSERT_EQ(fseeko(p, 5, SEEK_SET), 0);
      ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
      const morvik_status status = descriptor ? morvik_apply_fd(ctx, fileno(o), fd, fileno(out))
                                              : morvik_apply(ctx, o, p, out);
      EXPECT_EQ(status, MORVIK_OK) << form.name << ": " << morvik_message(ctx);
      const off_t at = descriptor ? lseek(fd, 0, SEEK_CUR) : ftello(p);
      EXPECT_EQ(at, static_cast<off_t>(5 + form.bytes.size())) << form.name << descriptor;
      for (std::FILE* f : {o, p, out}) std::fclose(f);
      close(fd);
    }
    morvik_free(ctx);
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

// As the tools read them: frames one after the other, an empty one first
// among them (bzip2's has no block, and a header of its own).
TEST(Compressed, FramesOneAfterTheOtherAreOnePatch) {
  const Outcome raw = Apply(kPatch);
  for (const Tool& tool : kTools) {
    const std::string streams[] = {
        Compress(tool, kFirst) + Compress(tool, kSecond),
        Compress(tool, "") + Compress(tool, kPatch),
        Compress(tool, kFirst) + Compress(tool, "") + Compress(tool, kSecond) + Compress(tool, "")};
    for (const std::string& stream : streams) {
      for (const From from : kFroms) {
        const Outcome r = Apply(stream, from);
        const std::string what = std::string(tool.name) + " from " + kFrom[static_cast<int>(from)];
        EXPECT_EQ(r.status, MORVIK_OK) << what << ": " << r.message;
        EXPECT_EQ(r.output, raw.output) << what;
      }
    }
  }
}

// Only a raw patch may end anywhere: a stream that stops before the end of
// a frame fails, from every source, whether its operations ended well or
// not, whole frames before it or not.
TEST(Compressed, AStreamCutAnywhereFails) {
  std::size_t n = 0;
  for (const Form& form : Forms()) {
    for (const std::size_t cut : Cuts(form)) {
      // A byte at a time pauses at each byte of the header: only cuts near
      // it come so, the others down a pipe.
      From from = kFroms[n++ % std::size(kFroms)];
      if (from == From::kTrickle && cut > 12) from = From::kPipe;
      const Outcome r = Apply(form.bytes.substr(0, cut), from);
      const std::string what = form.name + " cut at " + std::to_string(cut) + " of " +
                               std::to_string(form.bytes.size()) + ", from " +
                               kFrom[static_cast<int>(from)];
      EXPECT_EQ(r.status, MORVIK_ERR_IO) << what << ": " << r.message;
      EXPECT_TRUE(SaysCutShort(r.message)) << what << ": " << r.message;
    }
  }
}

// Between two whole frames a stream may end: cut there, the patch is its
// first frame's, as it would be for the tools.
TEST(Compressed, ACutBetweenWholeFramesIsThePatchOfTheFramesBefore) {
  const Outcome first = Apply(kFirst);
  ASSERT_EQ(first.status, MORVIK_OK);
  for (const Form& form : Forms()) {
    if (form.frame_ends.size() < 2) continue;
    const Outcome r = Apply(form.bytes.substr(0, form.frame_ends[0]));
    EXPECT_EQ(r.status, MORVIK_OK) << form.name << ": " << r.message;
    EXPECT_EQ(r.output, first.output) << form.name;
  }
}

// Every byte after the first ten (which tell the format: changed, they may
// make a raw patch) is under a check: a checksum, a CRC, a size or the
// structure itself. A bit that no decoder reads (the padding after bzip2's
// last CRC, one the tool too reads as the same stream) changes nothing.
TEST(Compressed, ACorruptByteFailsWithTheDecompressorsReason) {
  const std::string raw = Apply(kPatch).output;
  for (const Form& form : Forms()) {
    std::vector<std::size_t> flips{form.bytes.size() - 1};
    for (std::size_t at = 10; at < form.bytes.size(); at += 97) flips.push_back(at);
    for (const std::size_t at : flips) {
      std::string damaged = form.bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
      const Outcome r = Apply(damaged);
      const std::string what = form.name + " with byte " + std::to_string(at) + " flipped";
      if (r.status == MORVIK_OK) {
        EXPECT_EQ(r.output, raw) << what;
        EXPECT_EQ(process::Shell(form.tool->decompress, damaged).out, kPatch) << what;
        continue;
      }
      EXPECT_EQ(r.status, MORVIK_ERR_IO) << what << ": " << r.message;
      EXPECT_EQ(r.message.rfind(kFailed, 0), 0U) << what << ": " << r.message;
      EXPECT_GT(r.message.size(), kFailed.size() + 1) << what;
      // Its last bytes are read after the rest decompressed: no hint that
      // it might be a raw patch.
      if (at == form.bytes.size() - 1) {
        EXPECT_EQ(r.message.find("--raw-patch"), std::string::npos) << what << ": " << r.message;
      }
    }
  }
}

// The reasons are the decompressors' own: a checksum, a size, a CRC that
// does not match, bytes after the end that are no frame.
TEST(Compressed, EachFormatGivesItsOwnReason) {
  struct Case {
    const Tool& tool;
    std::size_t at;  // the byte flipped, from the end
    std::string reason;
  };
  const Case cases[] = {
      {kTools[0], 1, "Restored data doesn't match checksum"},  // its checksum
      {kTools[1], 1, "compressed data is corrupt"},            // its footer's magic
      {kTools[2], 1, "incorrect length check"},                // its size
      {kTools[2], 5, "incorrect data check"},                  // its CRC
  };
  for (const Case& c : cases) {
    std::string damaged = Compress(c.tool, kPatch);
    damaged[damaged.size() - c.at] = static_cast<char>(damaged[damaged.size() - c.at] ^ 0x20);
    EXPECT_EQ(Apply(damaged).message, kFailed + c.reason + ".") << c.tool.name;
  }
  // bzip2's block CRC, after the block's magic number.
  std::string bzip2 = Compress(kTools[3], kPatch);
  bzip2[11] = static_cast<char>(bzip2[11] ^ 0x20);
  EXPECT_EQ(Apply(bzip2).message, kFailed + "data integrity (CRC) error in data.");
  const std::string follow = kFailed + "other bytes follow the end of the compressed stream: ";
  const std::pair<const Tool&, std::string> after[] = {
      {kTools[0], "Unknown frame descriptor"},
      {kTools[2], "incorrect header check"},
      {kTools[3], "bad magic number (file not created by bzip2)"}};
  for (const auto& [tool, reason] : after) {
    EXPECT_EQ(Apply(Compress(tool, kPatch) + std::string(300, 'z')).message, follow + reason + ".")
        << tool.name;
  }
}

// The decompressor's window is bounded: a zstd frame whose window is
// larger than the largest power of two within the limit, or an xz stream
// whose dictionary needs more, fails before anything is written, saying
// so; within the limit it rebuilds as the raw patch.
TEST(Compressed, TheDecompressionLimitBoundsTheWindow) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string limit = " (--memory, morvik_limit_decompression, raises it).";
  struct Case {
    const char* tool;  // from a pipe, so that zstd keeps the window its level asks
    std::uint64_t memory;
    std::string message;  // "" for a rebuild
  } const cases[] = {
      {"zstd -q -c --long=28", 0, "a zstd stream needs more than the limit of 128 MiB" + limit},
      {"zstd -q -c --long=28", 256 * kMiB, ""},
      {"zstd -q -c -3", 2 * kMiB, ""},  // a window of 2 MiB
      {"zstd -q -c -3", 2 * kMiB - 1, "a zstd stream needs more than the limit of 1 MiB" + limit},
      {"xz -c --lzma2=dict=64MiB", 0, ""},
      {"xz -c --lzma2=dict=64MiB", 32 * kMiB,
       "an xz stream needs 65 MiB, more than the limit of 32 MiB" + limit},
  };
  for (const Case& c : cases) {
    const process::Result packed = process::Shell(std::string("cat | ") + c.tool, kPatch);
    if (packed.status != 0) GTEST_SKIP() << c.tool << " is not here";
    const Outcome got = Apply(packed.out, From::kFile, MORVIK_PATCH_AUTO, kOriginal, 0, c.memory);
    const std::string what = std::string(c.tool) + ", " + std::to_string(c.memory);
    if (c.message.empty()) {
      const Outcome raw = Apply(kPatch);
      EXPECT_EQ(got.status, raw.status) << what << ": " << got.message;
      EXPECT_TRUE(got.output == raw.output) << what;
    } else {
      EXPECT_EQ(got.status, MORVIK_ERR_IO) << what;
      EXPECT_EQ(got.message, kFailed + c.message) << what;
      EXPECT_EQ(got.output, "") << what;
    }
  }
}

// A stream that decompresses to operations that fail before its end is
// read to its end first: when it is corrupt there, that is the failure,
// not what its wrong bytes made of the rebuild. Each patch fails at once
// and then holds far more than one buffer of data, so that the end of its
// stream is read only after the failure; intact, it fails as it would raw.
TEST(Compressed, ACorruptStreamIsTheFailureWhereItsOperationsFailFirst) {
  const std::string data(static_cast<std::size_t>(2 * engine_sizes::kBuffer) + 65536, 'x');
  const std::size_t room = data.size() + 65536;
  struct Case {
    const char* name;
    std::string patch;
    std::size_t capacity;  // of the output buffer
    std::uint64_t limit;   // on the output, 0 for none
    morvik_status status;  // of the intact stream
  };
  const Case cases[] = {
      {"a copy past the original's end",
       patch::Builder()
           .Eql(static_cast<std::int64_t>(kOriginal.size()) + 1)
           .Ins()
           .Data(data)
           .bytes(),
       room, 0, MORVIK_ERR_SHORT_ORIGINAL},
      {"a step back before its start", patch::Builder().Bkt(1).Ins().Data(data).bytes(), room, 0,
       MORVIK_ERR_SEEK},
      {"more than the output buffer takes", patch::Builder().Ins().Data(data).bytes(), room / 2, 0,
       MORVIK_ERR_OUTPUT_FULL},
      {"more than the output limit", patch::Builder().Ins().Data(data).bytes(), room, room / 2,
       MORVIK_ERR_OUTPUT_LIMIT},
      // The bytes rebuilt before the failure do not fit: the full buffer was
      // met first.
      {"a copy past the original's end after more than the buffer takes",
       patch::Builder()
           .Ins()
           .Data("0123456789")
           .Eql(static_cast<std::int64_t>(kOriginal.size()) + 1)
           .Ins()
           .Data(data)
           .bytes(),
       5, 0, MORVIK_ERR_OUTPUT_FULL},
  };
  morvik_ctx* ctx = morvik_create();
  for (const bool ahead : {false, true}) {
    morvik_set_decompress_thread(ctx, ahead ? 1 : 0, 0);
    for (const Tool& tool : kTools) {
      for (const Case& c : cases) {
        const std::string stream = Compress(tool, c.patch);
        std::string damaged = stream;
        damaged.back() = static_cast<char>(damaged.back() ^ 0xFF);
        const std::pair<std::string, morvik_status> inputs[] = {
            {stream, c.status}, {damaged, MORVIK_ERR_IO}, {stream + "bytes after", MORVIK_ERR_IO}};
        for (const auto& [input, status] : inputs) {
          for (const ways::Patch from :
               {ways::Patch::kFile, ways::Patch::kCallback, ways::Patch::kPushed}) {
            // The thread is for files alone.
            if (ahead && from != ways::Patch::kFile) continue;
            ways::Way way;
            way.original = ways::Original::kMemory;
            way.patch = from;
            way.pieces = ways::Every(input.size(), 4096);
            way.output = ways::Output::kBuffer;
            way.capacity = c.capacity;
            morvik_limit_output(ctx, c.limit);
            const ways::Outcome r = ways::Apply(ctx, kOriginal, input, way);
            const std::string what =
                std::string(tool.name) + ", " + c.name + (ahead ? ", decompressed ahead" : "");
            EXPECT_EQ(r.status, status) << what << ": " << r.message;
            if (status == MORVIK_ERR_IO) {
              EXPECT_EQ(r.message.rfind(kFailed, 0), 0U) << what << ": " << r.message;
            }
          }
        }
      }
    }
  }
  morvik_free(ctx);
}

// The threads of this process, as the system lists them.
std::size_t Threads() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The thread decompresses only a file's patch, only where asked, and only
// from the size asked on, and is joined when the apply returns, also one
// that fails while the thread waits on full buffers. A patch of far more
// than the buffers it fills ahead keeps it waiting while the first bytes
// are written, which counts the threads.
TEST(Compressed, TheDecompressingThreadRunsOnlyWhereAskedForAFileOfTheSizeAsked) {
  const std::string patch = Compress(
      kTools[0], patch::Builder().Ins().Data(std::string(std::size_t{2} << 20, 'x')).bytes());
  const std::uint64_t size = patch.size();
  struct Case {
    bool file;
    int on;
    std::uint64_t from;
    std::size_t more;  // threads while the first bytes are written
    bool fail;         // the first write
  } const cases[] = {{true, 0, 0, 0, false},    {true, 1, 0, 1, false},
                     {true, 1, size, 1, false}, {true, 1, size + 1, 0, false},
                     {false, 1, 0, 0, false},   {true, 1, 0, 1, true}};
  // A sanitizer may have threads of its own, which it starts with the
  // first thread of the process.
  std::thread([] {}).join();
  const std::size_t before = Threads();
  for (const Case& c : cases) {
    const std::string what = std::string(c.file ? "a file" : "memory") + ", on " +
                             std::to_string(c.on) + " from " + std::to_string(c.from);
    std::FILE* p = FileWith(patch);
    morvik_ctx* ctx = morvik_create();
    morvik_set_decompress_thread(ctx, c.on, c.from);
    morvik_limit_output(ctx, kOutputCap);
    morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
    if (c.file)
      morvik_patch_file(ctx, p);
    else
      morvik_patch_memory(ctx, patch.data(), patch.size());
    std::pair<std::size_t, bool> seen{0, c.fail};
    morvik_output_callback(
        ctx,
        [](void* opaque, const void*, std::size_t) {
          auto* s = static_cast<std::pair<std::size_t, bool>*>(opaque);
          if (s->first == 0) s->first = Threads();
          return s->second ? 1 : 0;
        },
        &seen);
    EXPECT_EQ(morvik_run(ctx), c.fail ? MORVIK_ERR_IO : MORVIK_OK)
        << what << ": " << morvik_message(ctx);
    EXPECT_EQ(seen.first, before + c.more) << what;
    EXPECT_EQ(Threads(), before) << what << ": a thread outlives its apply";
    if (!c.fail) {
      EXPECT_EQ(morvik_get_totals(ctx).written, std::int64_t{2} << 20) << what;
    }
    morvik_free(ctx);
    std::fclose(p);
  }
}

// Decompressed on the library's thread, a patch gives what it gives in the
// caller's: the same bytes, status and message whole, cut anywhere, with a
// byte changed, followed by other bytes or bounded by its length, and the
// same count of compressed bytes read. Files only: the thread is for them.
TEST(Compressed, DecompressedAheadEveryOutcomeIsTheOneOfTheCallersThread) {
  const auto same = [](const std::string& patch, const std::string& what,
                       std::uint64_t length = 0) {
    decompress_ahead = false;
    const Outcome here = Apply(patch, From::kFile, false, kOriginal, length);
    decompress_ahead = true;
    const Outcome ahead = Apply(patch, From::kFile, false, kOriginal, length);
    decompress_ahead = false;
    EXPECT_EQ(ahead.status, here.status) << what << ": " << ahead.message;
    EXPECT_EQ(ahead.message, here.message) << what;
    EXPECT_TRUE(ahead.output == here.output) << what;
  };
  for (const Form& form : Forms()) {
    same(form.bytes, form.name);
    same(form.bytes + std::string(300, 'z'), form.name + " and bytes after");
    same(form.bytes + "JUNK", form.name + " to its length", form.bytes.size());
    const std::vector<std::size_t> cuts = Cuts(form);
    for (std::size_t i = 0; i < cuts.size(); i += 7)
      same(form.bytes.substr(0, cuts[i]), form.name + " cut at " + std::to_string(cuts[i]));
    for (std::size_t at = 10; at < form.bytes.size(); at += 389) {
      std::string damaged = form.bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
      same(damaged, form.name + " with byte " + std::to_string(at) + " flipped");
    }
  }
  for (const Tool& tool : kTools) {
    const std::string compressed = Compress(tool, kPatch);
    for (const bool ahead : {false, true}) {
      std::FILE* o = FileWith(kOriginal);
      std::FILE* p = FileWith(compressed);
      std::FILE* out = FileWith("");
      morvik_ctx* ctx = morvik_create();
      morvik_set_decompress_thread(ctx, ahead ? 1 : 0, 0);
      morvik_limit_output(ctx, kOutputCap);
      EXPECT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK) << tool.name << ahead;
      std::uint64_t read = 0;
      std::uint64_t written = 0;
      morvik_get_progress(ctx, &read, &written);
      EXPECT_EQ(read, compressed.size()) << tool.name << ahead;
      EXPECT_EQ(written, Apply(kPatch).output.size()) << tool.name << ahead;
      morvik_free(ctx);
      for (std::FILE* f : {o, p, out}) std::fclose(f);
    }
  }
}

// A failure drops what its read decompressed, so what a stream that fails
// inside rebuilds before it depends on where its reads end: the thread's
// pieces end where the caller's reads would. A zstd frame of many blocks
// (noise repeated, so that it stays short), each block but the first in
// turn made one of the reserved type, which fails where it starts.
TEST(Compressed, DecompressedAheadAStreamThatFailsInsideRebuildsTheSameBytes) {
  // zstd's blocks hold up to 128 KiB.
  const auto size = std::max<std::size_t>(3 * engine_sizes::kBuffer, std::size_t{5} << 17) + 1000;
  std::string data;
  for (unsigned i = 0; data.size() < size; ++i) data += Noise(1000, i % 7);
  const std::string frame = Compress(kTools[0], patch::Builder().Ins().Data(data).bytes());
  // The frame's header: magic, descriptor, window; then 3-byte headers,
  // each followed by its block: one byte of a repeated one, else its size.
  ASSERT_EQ(static_cast<unsigned char>(frame[4]) & 0xE7, 0x04) << "one checksum, no sizes";
  const auto header = [&frame](std::size_t at) {
    return static_cast<unsigned char>(frame[at]) | static_cast<unsigned char>(frame[at + 1]) << 8 |
           static_cast<unsigned char>(frame[at + 2]) << 16;
  };
  std::size_t blocks = 0;
  for (std::size_t at = 6; at + 3 <= frame.size(); ++blocks) {
    const unsigned h = header(at);
    if (blocks > 0) {
      std::string damaged = frame;
      damaged[at] = static_cast<char>(damaged[at] | 0x06);
      const Outcome here = Apply(damaged);
      decompress_ahead = true;
      const Outcome ahead = Apply(damaged);
      decompress_ahead = false;
      EXPECT_NE(here.status, MORVIK_OK) << "block " << blocks;
      EXPECT_EQ(ahead.status, here.status) << "block " << blocks;
      EXPECT_EQ(ahead.message, here.message) << "block " << blocks;
      EXPECT_EQ(ahead.output.size(), here.output.size()) << "block " << blocks;
      EXPECT_TRUE(ahead.output == here.output) << "block " << blocks;
    }
    if ((h & 1) != 0) break;  // the last
    at += 3 + (((h >> 1) & 3) == 1 ? 1 : h >> 3);
  }
  EXPECT_GT(blocks, 4U);
}

// A patch of whole buffers: the last of them fills the read that gives it,
// and the stream's end (zstd's checksum, xz's index) comes in the read
// after, which the count of compressed bytes read takes in too.
TEST(Compressed, DecompressedAheadAPatchOfWholeBuffersCountsEveryCompressedByte) {
  // Letters: no escape byte among them, so that the patch is its data
  // and a header.
  const auto size = static_cast<std::size_t>(2 * engine_sizes::kBuffer);
  const auto letters = [](std::size_t n) {
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
  };
  std::string patch = patch::Builder().Ins().Data(letters(size)).bytes();
  patch = patch::Builder().Ins().Data(letters(2 * size - patch.size())).bytes();
  ASSERT_EQ(patch.size(), size);
  for (const Tool& tool : kTools) {
    const std::string compressed = Compress(tool, patch);
    for (const bool ahead : {false, true}) {
      std::FILE* p = FileWith(compressed);
      morvik_ctx* ctx = morvik_create();
      morvik_set_decompress_thread(ctx, ahead ? 1 : 0, 0);
      morvik_limit_output(ctx, kOutputCap);
      morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
      morvik_patch_file(ctx, p);
      morvik_output_callback(
          ctx, [](void*, const void*, std::size_t) { return 0; }, nullptr);
      EXPECT_EQ(morvik_run(ctx), MORVIK_OK) << tool.name << ahead << ": " << morvik_message(ctx);
      std::uint64_t read = 0;
      std::uint64_t written = 0;
      morvik_get_progress(ctx, &read, &written);
      EXPECT_EQ(read, compressed.size()) << tool.name << ahead;
      morvik_free(ctx);
      std::fclose(p);
    }
  }
}

// A read of the compressed bytes that fails, after the first one, which
// tells the format: the same status, message and error number from the
// thread as from the caller's.
int reads = 0;
ssize_t ReadFailsSecond(int fd, void* buf, std::size_t n) {
  if (++reads == 2) {
    errno = EIO;
    return -1;
  }
  return read(fd, buf, n);
}

TEST(Compressed, DecompressedAheadAFailedReadKeepsItsErrorNumber) {
  const std::string compressed = Compress(kTools[0], kPatch);
  for (const bool ahead : {false, true}) {
    libmorvik::os::Calls table = libmorvik::os::System();
    table.read = ReadFailsSecond;
    reads = 0;
    std::FILE* p = FileWith(compressed);
    morvik_ctx* ctx = morvik_create();
    ctx->os = &table;
    morvik_set_decompress_thread(ctx, ahead ? 1 : 0, 0);
    morvik_limit_output(ctx, kOutputCap);
    morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
    morvik_patch_fd(ctx, fileno(p));
    std::vector<unsigned char> out(kOutputCap);
    morvik_output_buffer(ctx, out.data(), out.size());
    EXPECT_EQ(morvik_run(ctx), MORVIK_ERR_IO) << ahead;
    EXPECT_EQ(std::string(morvik_message(ctx)), "Could not read patch file: Input/output error.")
        << ahead;
    EXPECT_EQ(morvik_get_error(ctx).sys_errno, EIO) << ahead;
    EXPECT_EQ(morvik_get_error(ctx).role, MORVIK_ROLE_PATCH) << ahead;
    EXPECT_EQ(reads, 2) << ahead;
    morvik_free(ctx);
    std::fclose(p);
  }
}

// After the last whole frame nothing may follow, however short, but xz's
// stream padding: zero bytes in fours.
TEST(Compressed, BytesAfterTheLastFrameFail) {
  const std::string raw = Apply(kPatch).output;
  const std::string trailers[] = {
      std::string(1, '\0'), "ab", "abc", "0123456789a", "0123456789ab", std::string(300, 'z'),
      // the first bytes of a frame of each format
      "\x28\xB5\x2F\xFD", std::string("\xFD\x37\x7A\x58\x5A\x00", 6), "\x1F\x8B\x08", "BZh9"};
  for (const Tool& tool : kTools) {
    const std::string stream = Compress(tool, kPatch);
    for (const std::string& trailer : trailers) {
      const Outcome r = Apply(stream + trailer, From::kPipe);
      const std::string what = std::string(tool.name) + " and " + std::to_string(trailer.size()) +
                               " bytes \"" + trailer.substr(0, 12) + "\"";
      EXPECT_EQ(r.status, MORVIK_ERR_IO) << what << ": " << r.message;
      EXPECT_EQ(r.message.rfind(kFailed, 0), 0U) << what << ": " << r.message;
    }
  }
  const std::string xz = Compress(kTools[1], kPatch);
  for (const std::size_t zeros : {4, 8}) {
    const Outcome padded = Apply(xz + std::string(zeros, '\0'));
    EXPECT_EQ(padded.status, MORVIK_OK) << zeros << ": " << padded.message;
    EXPECT_EQ(padded.output, raw) << zeros;
  }
  EXPECT_EQ(Apply(xz + std::string(3, '\0')).status, MORVIK_ERR_IO);
}

// Where the library shows where a frame ends (zstd's, gzip's and bzip2's;
// liblzma reads xz's streams on as one), the message says that other bytes
// follow it, also after an empty frame alone: the stream did decompress, so
// no hint of --raw-patch.
TEST(Compressed, BytesAfterTheLastFrameAreNamedSo) {
  const std::string follow = kFailed + "other bytes follow the end of the compressed stream: ";
  for (const Tool& tool : {kTools[0], kTools[2], kTools[3]}) {
    for (const std::string& stream : {Compress(tool, kPatch), Compress(tool, "")}) {
      const Outcome r = Apply(stream + std::string(300, 'z'));
      const std::string what = std::string(tool.name) + " of " + std::to_string(stream.size());
      EXPECT_EQ(r.status, MORVIK_ERR_IO) << what << ": " << r.message;
      EXPECT_EQ(r.message.rfind(follow, 0), 0U) << what << ": " << r.message;
      EXPECT_EQ(r.message.find("--raw-patch"), std::string::npos) << what << ": " << r.message;
    }
  }
}

// Bytes after a frame's end are named so only where nothing of them
// decompressed, however the stream is cut: a second frame that fails once
// bytes of it came out (its checksum, CRC or size changed) gives its
// decompressor's reason alone, from every source alike.
TEST(Compressed, ASecondFrameThatFailsIsNoBytesAfterTheEnd) {
  const std::string follow = "other bytes follow the end of the compressed stream: ";
  for (const Tool& tool : kTools) {
    const std::string first = Compress(tool, kFirst);
    std::string two = first + Compress(tool, kSecond);
    two[two.size() - 2] = static_cast<char>(two[two.size() - 2] ^ 0x20);
    const Outcome file = Apply(two);
    EXPECT_EQ(file.status, MORVIK_ERR_IO) << tool.name;
    EXPECT_EQ(file.message.find(follow), std::string::npos) << tool.name << ": " << file.message;
    for (const From from : kFroms) {
      EXPECT_EQ(Apply(two, from).message, file.message)
          << tool.name << " from " << kFrom[static_cast<int>(from)];
      // liblzma reads xz's streams on as one.
      if (&tool == &kTools[1]) continue;
      const Outcome junk = Apply(first + "junk bytes", from);
      EXPECT_EQ(junk.message.rfind(kFailed + follow, 0), 0U)
          << tool.name << " from " << kFrom[static_cast<int>(from)] << ": " << junk.message;
    }
  }
}

// What decompressed before a failure is the output of the blocks before
// it, however the stream is cut: a zstd frame whose first block comes out
// whole and whose second is broken did decompress, so no hint of the raw
// setting, from every source. The frame is by hand, as no tool writes one
// broken so: its header with an eight-byte content size, a block of one
// byte repeated three times, then a block of the reserved type.
TEST(Compressed, ABrokenBlockAfterAWholeOneIsNoRawPatch) {
  const std::string frame(
      "\x28\xB5\x2F\xFD\xC0\x58\x03\0\0\0\0\0\0\0"
      "\x1A\0\0\xA7\xFF\xFF\xFF",
      21);
  const std::string reason = kFailed + "Data corruption detected.";
  for (const From from : kFroms) {
    const Outcome r = Apply(frame, from);
    EXPECT_EQ(r.status, MORVIK_ERR_IO) << kFrom[static_cast<int>(from)];
    EXPECT_EQ(r.message, reason) << kFrom[static_cast<int>(from)];
  }
  for (std::size_t n = 1; n < frame.size(); ++n) {
    morvik_ctx* ctx = morvik_create();
    morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
    morvik_output_buffer(ctx, nullptr, 0);
    bool agree = true;
    EXPECT_EQ(ways::Push(ctx, frame, ways::Every(frame.size(), n), agree), MORVIK_ERR_IO) << n;
    EXPECT_EQ(morvik_message(ctx), reason) << "pieces of " << n;
    morvik_free(ctx);
  }
}

// A patch may begin with data bytes, which are dropped: by hand, such bytes
// can look like a compressed stream's header. Taken for one, it fails
// loudly, and the message names the setting that reads it as it is.
TEST(Compressed, ARawPatchThatStartsLikeAHeaderIsReadRawWhenAsked) {
  const Outcome raw = Apply(kPatch);
  const std::string heads[] = {
      "\x28\xB5\x2F\xFD",
      std::string("\xFD\x37\x7A\x58\x5A\x00", 6),
      "\x1F\x8B\x08",
      "BZh9\x31\x41\x59\x26\x53\x59",
      "BZh1\x17\x72\x45\x38\x50\x90",
  };
  for (const std::string& head : heads) {
    for (const From from : kFroms) {
      const std::string what = head + " from " + kFrom[static_cast<int>(from)];
      const Outcome asked = Apply(head + kPatch, from, MORVIK_PATCH_RAW);
      EXPECT_EQ(asked.status, MORVIK_OK) << what << ": " << asked.message;
      EXPECT_EQ(asked.output, raw.output) << what;
      const Outcome taken = Apply(head + kPatch, from);
      EXPECT_EQ(taken.status, MORVIK_ERR_IO) << what;
      EXPECT_EQ(taken.message.rfind(kFailed + "it starts as ", 0), 0U)
          << what << ": " << taken.message;
      EXPECT_NE(taken.message.find(" but does not decompress: "), std::string::npos)
          << what << ": " << taken.message;
      EXPECT_EQ(taken.message.substr(taken.message.size() - kRawHint.size()), kRawHint)
          << what << ": " << taken.message;
    }
  }
  // Bytes that only begin a header are no header.
  for (const std::string head : {"\x28\xB5\x2F", "\x1F\x8B", "BZh9\x31\x41\x59\x26\x53"}) {
    const Outcome r = Apply(head + kPatch, From::kTrickle);
    EXPECT_EQ(r.status, MORVIK_OK) << head << ": " << r.message;
    EXPECT_EQ(r.output, raw.output) << head;
  }
}

// A patch that is no more than the first bytes of a header is a stream
// cut there, or a raw patch of dropped data bytes that rebuilds an empty
// file: it fails, but where asked to read it as it is.
TEST(Compressed, APatchThatEndsInsideAHeaderFailsUnlessReadRaw) {
  const std::string heads[] = {"\x28\xB5\x2F\xFD", std::string("\xFD\x37\x7A\x58\x5A\x00", 6),
                               "\x1F\x8B\x08", "BZh9\x31\x41\x59\x26\x53\x59"};
  for (const std::string& head : heads) {
    for (std::size_t n = 1; n < head.size(); ++n) {
      for (const From from : kFroms) {
        const std::string what = head.substr(0, n) + " from " + kFrom[static_cast<int>(from)];
        const Outcome r = Apply(head.substr(0, n), from);
        EXPECT_EQ(r.status, MORVIK_ERR_IO) << what;
        EXPECT_TRUE(SaysCutShort(r.message)) << what << ": " << r.message;
        const Outcome asked = Apply(head.substr(0, n), from, MORVIK_PATCH_RAW);
        EXPECT_EQ(asked.status, MORVIK_OK) << what << ": " << asked.message;
        EXPECT_EQ(asked.output, "") << what;
      }
    }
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
      const Outcome b = Apply(p, from, MORVIK_PATCH_RAW);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.output, b.output);
    }
  }
  EXPECT_EQ(Apply(patch::Builder().Ins().Data("BZh").bytes(), From::kPipe).output, "BZh");
}

// The format a caller names is the only one read: a patch of another
// format, a raw one, an empty one or one cut inside the header fails before
// anything is written, saying which was expected, read to its end or
// pushed. A stream of the format named that does not decompress says why,
// with no hint of the raw setting.
TEST(Compressed, TheFormatNamedIsTheOnlyOneRead) {
  const struct {
    int format;
    const Tool* tool;
    std::string head;
    std::string stream;
  } named[] = {
      {MORVIK_PATCH_ZSTD, &kTools[0], "\x28\xB5\x2F\xFD", "a zstd stream"},
      {MORVIK_PATCH_XZ, &kTools[1], std::string("\xFD\x37\x7A\x58\x5A\x00", 6), "an xz stream"},
      {MORVIK_PATCH_GZIP, &kTools[2], "\x1F\x8B\x08", "a gzip stream"},
      {MORVIK_PATCH_BZIP2, &kTools[3], "BZh9\x31\x41\x59\x26\x53\x59", "a bzip2 stream"},
  };
  const Outcome raw = Apply(kPatch);
  std::vector<std::pair<const Tool*, std::string>> patches = {
      {nullptr, kPatch}, {nullptr, ""}, {nullptr, "\x28\xB5"}, {nullptr, "BZh9\x31\x41"}};
  for (const Tool& tool : kTools) patches.emplace_back(&tool, Compress(tool, kPatch));
  for (const auto& n : named) {
    for (const From from :
         {From::kFile, From::kPipe, From::kMemory, From::kCallback, From::kPushed}) {
      for (const auto& [tool, patch] : patches) {
        const Outcome r = Apply(patch, from, n.format);
        const std::string what = n.stream + " named, " + (tool != nullptr ? tool->name : "raw") +
                                 " of " + std::to_string(patch.size()) + " bytes from " +
                                 kFrom[static_cast<int>(from)];
        if (tool == n.tool) {
          EXPECT_EQ(r.status, MORVIK_OK) << what << ": " << r.message;
          EXPECT_EQ(r.output, raw.output) << what;
        } else {
          EXPECT_EQ(r.status, MORVIK_ERR_IO) << what;
          EXPECT_EQ(r.message, "Patch file is not " + n.stream + ".") << what;
          EXPECT_EQ(r.output, "") << what;
        }
      }
      const Outcome r = Apply(n.head + kPatch, from, n.format);
      const std::string what = n.stream + " named, its header and a raw patch";
      EXPECT_EQ(r.status, MORVIK_ERR_IO) << what;
      EXPECT_EQ(r.message.rfind(kFailed, 0), 0U) << what << ": " << r.message;
      EXPECT_EQ(r.message.find("it starts as"), std::string::npos) << what << ": " << r.message;
      EXPECT_EQ(r.message.find("--raw-patch"), std::string::npos) << what << ": " << r.message;
    }
  }
}

// The raw setting is the raw format, and off, the format told by the first
// bytes again; a format that the header does not name is refused and
// changes nothing.
TEST(Compressed, TheRawSettingIsTheRawFormat) {
  const std::string patch = "\x28\xB5\x2F\xFD" + kPatch;
  const std::string rebuilt = Apply(kPatch).output;
  morvik_ctx* ctx = morvik_create();
  ways::Way way;
  way.original = ways::Original::kMemory;
  way.output = ways::Output::kCallback;
  way.pieces = ways::Every(patch.size(), 100);
  const auto apply = [&] { return ways::Apply(ctx, kOriginal, patch, way); };
  EXPECT_EQ(morvik_set_patch_format(ctx, MORVIK_PATCH_RAW), MORVIK_OK);
  EXPECT_EQ(apply().bytes, rebuilt);
  morvik_set_raw_patch(ctx, 0);
  EXPECT_EQ(apply().message.rfind(kFailed + "it starts as a zstd stream", 0), 0U);
  morvik_set_raw_patch(ctx, 1);
  EXPECT_EQ(apply().bytes, rebuilt);
  for (const int wrong : {-1, 6, 1000}) {
    EXPECT_EQ(morvik_set_patch_format(ctx, wrong), MORVIK_ERR_USAGE) << wrong;
    EXPECT_EQ(std::string(morvik_message(ctx)), "No patch format " + std::to_string(wrong) + ".");
    EXPECT_EQ(apply().bytes, rebuilt) << wrong;
  }
  EXPECT_EQ(morvik_set_patch_format(ctx, MORVIK_PATCH_ZSTD), MORVIK_OK);
  EXPECT_EQ(std::string(morvik_message(ctx)), "");
  EXPECT_EQ(apply().message.find("--raw-patch"), std::string::npos);
  morvik_free(ctx);
}

// Pushed, a compressed patch's failing operations wait for the rest of its
// stream, as they do read to its end: the feeds after them return
// MORVIK_OK and take no checkpoint, and morvik_end gives their failure,
// unless the feed whose bytes show the stream corrupt gives that first.
TEST(Compressed, PushedFailingOperationsWaitForTheEndOfTheirStream) {
  // Several blocks of each format, whatever the engine's buffer.
  const std::string data(std::size_t{1} << 20, 'x');
  const std::string patch = patch::Builder().Bkt(1).Ins().Data(data).bytes();
  const Outcome raw = Apply(patch);
  ASSERT_EQ(raw.status, MORVIK_ERR_SEEK);
  morvik_ctx* ctx = morvik_create();
  for (const Tool& tool : kTools) {
    const std::string stream = Compress(tool, patch);
    std::string damaged = stream;
    damaged.back() = static_cast<char>(damaged.back() ^ 0xFF);
    for (const std::string* input : {&stream, static_cast<const std::string*>(&damaged)}) {
      const std::string what = std::string(tool.name) + (input == &stream ? "" : ", damaged");
      const std::size_t last = input->size() - 8;
      ways::Collected out;
      morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
      morvik_output_callback(ctx, ways::Collected::Write, &out);
      ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
      EXPECT_EQ(morvik_feed(ctx, input->data(), last), MORVIK_OK) << what;
      unsigned char checkpoint[MORVIK_CHECKPOINT_SIZE];
      EXPECT_EQ(morvik_checkpoint(ctx, checkpoint, sizeof checkpoint), MORVIK_ERR_USAGE) << what;
      const morvik_status fed = morvik_feed(ctx, input->data() + last, 8);
      const morvik_status ended = morvik_end(ctx);
      if (input == &stream) {
        EXPECT_EQ(fed, MORVIK_OK) << what;
        EXPECT_EQ(ended, MORVIK_ERR_SEEK) << what;
        EXPECT_EQ(morvik_message(ctx), raw.message) << what;
      } else {
        EXPECT_EQ(fed, MORVIK_ERR_IO) << what;
        EXPECT_EQ(ended, MORVIK_ERR_IO) << what;
        EXPECT_EQ(std::string(morvik_message(ctx)).rfind(kFailed, 0), 0U) << what;
      }
      EXPECT_EQ(out.bytes, "") << what;
    }
  }
  morvik_free(ctx);
}

// Pushed, a compressed patch stops at once where it must, as read to its
// end: at the byte past the patch limit, from the feed that holds it, with
// no wait for the rest of the stream; and at a cancel made during a feed
// whose piece decompresses to far more than a buffer, even of bytes that
// make no output (data dropped after a copy, whose original's read cancels).
TEST(Compressed, APushedPatchStopsAtTheLimitAndTheCancelInItsFeed) {
  const std::string data(std::size_t{2} << 20, 'x');
  struct Cancelling {
    morvik_ctx* ctx;
    ways::OriginalAt original;
    static std::int64_t Read(void* opaque, std::uint64_t pos, void* buf, std::size_t len) {
      auto* self = static_cast<Cancelling*>(opaque);
      morvik_cancel(self->ctx);
      return ways::OriginalAt::Read(&self->original, pos, buf, len);
    }
  };
  morvik_ctx* ctx = morvik_create();
  for (const Tool& tool : kTools) {
    const std::string limited = Compress(tool, patch::Builder().Ins().Data(data).bytes());
    const std::string dropped = Compress(tool, patch::Builder().Eql(1).Data(data).bytes());
    ways::Collected out;
    morvik_output_callback(ctx, ways::Collected::Write, &out);
    morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
    morvik_limit_patch(ctx, 1000);
    ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
    EXPECT_EQ(morvik_feed(ctx, limited.data(), limited.size() - 1), MORVIK_ERR_PATCH_LIMIT)
        << tool.name;
    EXPECT_EQ(std::string(morvik_message(ctx)),
              "Patch file is longer than the limit of 1000 bytes.")
        << tool.name;
    EXPECT_EQ(morvik_end(ctx), MORVIK_ERR_PATCH_LIMIT) << tool.name;
    morvik_limit_patch(ctx, 0);
    Cancelling cancelling{ctx, {kOriginal}};
    morvik_original_callback(ctx, Cancelling::Read, &cancelling);
    ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
    EXPECT_EQ(morvik_feed(ctx, dropped.data(), dropped.size()), MORVIK_ERR_CANCELLED) << tool.name;
    EXPECT_EQ(morvik_end(ctx), MORVIK_ERR_CANCELLED) << tool.name;
  }
  morvik_free(ctx);
}

// Each feed carries out all that its piece decompresses to, also what the
// decompressor still holds once it has taken the piece's last byte (bzip2
// takes a whole block before it gives out its bytes): a stream cut in its
// last bytes, its trailer, where its data may end, and pushed in one piece,
// has its output, once a checkpoint has flushed it, hold all that the
// same cut stream read whole gives before it fails.
TEST(Compressed, AFeedCarriesOutAllThatItsPieceDecompressesTo) {
  // More than two of the buffers that the stream is decompressed into.
  const std::string data(static_cast<std::size_t>(2 * engine_sizes::kBuffer) + 1000, 'x');
  const std::string patch = patch::Builder().Ins().Data(data).bytes();
  morvik_ctx* ctx = morvik_create();
  morvik_limit_output(ctx, kOutputCap);
  for (const Tool& tool : kTools) {
    const std::string stream = Compress(tool, patch);
    for (std::size_t cut = stream.size() - 16; cut < stream.size(); ++cut) {
      const std::string what = std::string(tool.name) + " cut at " + std::to_string(cut);
      const Outcome whole = Apply(stream.substr(0, cut));
      ways::Collected out;
      morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
      morvik_output_callback(ctx, ways::Collected::Write, &out);
      ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
      EXPECT_EQ(morvik_feed(ctx, stream.data(), cut), MORVIK_OK) << what;
      unsigned char checkpoint[MORVIK_CHECKPOINT_SIZE];
      EXPECT_EQ(morvik_checkpoint(ctx, checkpoint, sizeof checkpoint), MORVIK_OK) << what;
      EXPECT_EQ(out.bytes.size(), whole.output.size()) << what;
      EXPECT_EQ(morvik_end(ctx), whole.status) << what;
      EXPECT_TRUE(out.bytes == whole.output) << what;
    }
  }
  morvik_free(ctx);
}

// An apply begun on a compressed patch and left open leaves nothing of its
// decompressor to the next: a raw patch read whole counts its own bytes.
TEST(Compressed, AnAbandonedPushedStreamLeavesNothingToTheNextApply) {
  morvik_ctx* ctx = morvik_create();
  ways::Way way;
  way.original = ways::Original::kMemory;
  way.output = ways::Output::kCallback;
  way.patch = ways::Patch::kMemory;
  for (const Tool& tool : kTools) {
    const std::string stream = Compress(tool, kPatch);
    morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
    ways::Collected out;
    morvik_output_callback(ctx, ways::Collected::Write, &out);
    ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
    ASSERT_EQ(morvik_feed(ctx, stream.data(), stream.size() / 2), MORVIK_OK) << tool.name;
    const ways::Outcome r = ways::Apply(ctx, kOriginal, kPatch, way);
    EXPECT_EQ(r.status, MORVIK_OK) << tool.name << ": " << r.message;
    EXPECT_EQ(r.patch_read, kPatch.size()) << tool.name;
  }
  morvik_free(ctx);
}

// A checkpoint of a compressed patch pushed counts the bytes it
// decompressed to: resumed, the patch is fed again from its start and
// decompressed up to there, and the rebuild goes on as if it never stopped,
// as it does when the raw patch is fed instead; another patch is refused.
TEST(Compressed, APushedCompressedPatchResumesFromItsCheckpoint) {
  const std::string rebuilt = Apply(kPatch).output;
  for (const Tool& tool : kTools) {
    const std::string first = Compress(tool, kFirst);
    const std::string stream = first + Compress(tool, kSecond);
    const std::string other = Compress(tool, kSecond) + Compress(tool, kFirst);
    for (const std::string* fed : {&stream, &kPatch, &other}) {
      const std::string what = std::string(tool.name) + (fed == &stream   ? ", the stream"
                                                         : fed == &kPatch ? ", the raw patch"
                                                                          : ", another stream");
      std::string out(rebuilt.size(), '\0');
      morvik_ctx* before = morvik_create();
      morvik_original_memory(before, kOriginal.data(), kOriginal.size());
      morvik_output_buffer(before, out.data(), out.size());
      ASSERT_EQ(morvik_begin(before), MORVIK_OK);
      // The first frame and the header of the second.
      ASSERT_EQ(morvik_feed(before, stream.data(), first.size() + 12), MORVIK_OK) << what;
      unsigned char checkpoint[MORVIK_CHECKPOINT_SIZE];
      ASSERT_EQ(morvik_checkpoint(before, checkpoint, sizeof checkpoint), MORVIK_OK) << what;
      std::uint64_t written = 0;
      morvik_get_progress(before, nullptr, &written);
      EXPECT_GT(written, 0U) << what;
      morvik_free(before);
      morvik_ctx* after = morvik_create();
      morvik_original_memory(after, kOriginal.data(), kOriginal.size());
      morvik_output_buffer(after, out.data(), out.size());
      std::uint64_t from = 1;
      ASSERT_EQ(morvik_resume(after, checkpoint, sizeof checkpoint, &from), MORVIK_OK) << what;
      EXPECT_EQ(from, 0U) << what;
      morvik_status status = MORVIK_OK;
      for (std::size_t at = 0; at < fed->size() && status == MORVIK_OK; at += 1000)
        status =
            morvik_feed(after, fed->data() + at, std::min<std::size_t>(1000, fed->size() - at));
      status = morvik_end(after);
      if (fed == &other) {
        EXPECT_EQ(status, MORVIK_ERR_CHECKPOINT) << what << ": " << morvik_message(after);
      } else {
        EXPECT_EQ(status, MORVIK_OK) << what << ": " << morvik_message(after);
        EXPECT_TRUE(out == rebuilt) << what;
      }
      morvik_free(after);
    }
  }
}

// The program: a broken stream fails with status 7 and one line, and a
// rebuild in place leaves the file as it was. What it writes is capped, as
// it inherits the cap of this process.
class CompressedProgram : public TestFolder {
 protected:
  void SetUp() override {
    TestFolder::SetUp();
    getrlimit(RLIMIT_FSIZE, &kept_);
    rlimit capped = kept_;
    capped.rlim_cur = std::min<rlim_t>(kept_.rlim_max, kOutputCap);
    setrlimit(RLIMIT_FSIZE, &capped);
  }
  void TearDown() override {
    setrlimit(RLIMIT_FSIZE, &kept_);
    TestFolder::TearDown();
  }

 private:
  rlimit kept_{};
};

// Each format, and zstd's two frames, cut inside the first header, at every
// fourth of the library's cuts of every 97th byte, at each frame's last
// byte and just after the first frame: the library's test takes all of
// them from every source, and each run of the program costs a start.
TEST_F(CompressedProgram, ACutStreamFailsInPlaceAndToAFile) {
  for (const Form& form : Forms()) {
    if (form.frame_ends.size() > 1 && form.tool != &kTools[0]) continue;
    std::set<std::size_t> cuts{1, 3, 7};
    constexpr std::size_t kStep = std::size_t{4} * 97;
    for (std::size_t c = kStep; c < form.bytes.size(); c += kStep) cuts.insert(c);
    for (const std::size_t end : form.frame_ends) cuts.insert(end - 1);
    if (form.frame_ends.size() > 1) cuts.insert(form.frame_ends[0] + 1);
    for (const std::size_t cut : cuts) {
      const std::string what = form.name + " cut at " + std::to_string(cut);
      Write("cut", form.bytes.substr(0, cut));
      Write("f", kOriginal);
      const process::Result in_place = Morvik({"f", "cut", "f"});
      EXPECT_EQ(in_place.status, 7) << what << ": " << in_place.err;
      EXPECT_TRUE(SaysCutShort(in_place.err.substr(0, in_place.err.size() - 1)))
          << what << ": " << in_place.err;
      EXPECT_EQ(in_place.err.back(), '\n') << what;
      EXPECT_EQ(Read("f"), kOriginal) << what;
      const process::Result to_file = Morvik({"f", "cut", Path("out")});
      EXPECT_EQ(to_file.status, 7) << what << ": " << to_file.err;
      EXPECT_EQ(to_file.err, in_place.err) << what;
    }
  }
}

// A raw patch that starts with zstd's magic number, the original
// "ABCDEFGHIJ" and its data "OK" after a copy of all ten bytes.
TEST_F(CompressedProgram, APatchThatStartsLikeZstdIsReadAsItIsOnlyWhenAsked) {
  Write("o10", "ABCDEFGHIJ");
  Write("m.dif", "\x28\xB5\x2F\xFD\xA7\xA3\x09\xA7\xA5OK");
  Write("f", "ABCDEFGHIJ");
  const process::Result taken = Morvik({"f", "m.dif", "f"});
  EXPECT_EQ(taken.status, 7);
  EXPECT_EQ(taken.err.rfind(kFailed + "it starts as a zstd stream but does not decompress: ", 0),
            0U)
      << taken.err;
  EXPECT_NE(taken.err.find(kRawHint + "\n"), std::string::npos) << taken.err;
  EXPECT_EQ(Read("f"), "ABCDEFGHIJ");
  const process::Result asked = Morvik({"--raw-patch", "o10", "m.dif"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, "ABCDEFGHIJOK");
}

// --memory raises the decompressor's limit, in MiB.
TEST_F(CompressedProgram, TheMemoryOptionRaisesTheDecompressionLimit) {
  const process::Result packed = process::Shell("cat | zstd -q -c --long=28", kPatch);
  if (packed.status != 0) GTEST_SKIP() << "zstd is not here";
  Write("old", kOriginal);
  Write("p", packed.out);
  const process::Result refused = Morvik({"old", "p"});
  EXPECT_EQ(refused.status, 7);
  EXPECT_NE(refused.err.find("a zstd stream needs more than the limit of 128 MiB"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");
  const process::Result taken = Morvik({"--memory=256", "old", "p"});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_TRUE(taken.out == Apply(kPatch).output);
  for (const char* wrong : {"--memory=0", "--memory=", "--memory=1048577", "--memory=12k"}) {
    const process::Result r = Morvik({wrong, "old", "p"});
    EXPECT_EQ(r.status, 1) << wrong;
    EXPECT_NE(r.err.find("Option --memory= takes a number of MiB from 1 to 1048576."),
              std::string::npos)
        << wrong << ": " << r.err;
  }
}

// --resume feeds the patch as it is, so it refuses a compressed one: also
// one that starts with an empty bzip2 stream, or ends inside a header.
TEST_F(CompressedProgram, TheResumeOptionRefusesEveryCompressedStart) {
  Write("old", kOriginal);
  const std::string patches[] = {Compress(kTools[3], "") + Compress(kTools[3], kPatch), "BZh9",
                                 "\x28\xB5"};
  for (const std::string& patch : patches) {
    Write("p", patch);
    const process::Result r = Morvik({"--resume", "old", "p", Path("out")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Option --resume reads the patch as it is: decompress it first"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
