// Checkpoints: an apply stopped between two pieces of its patch, written to
// a checkpoint and taken up again by a fresh context, ends exactly as the
// apply that never stopped; a checkpoint that does not fit the files given
// is refused before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libmorvik.h"
#include "support/check_line.h"
#include "support/edit.h"
#include "support/patch_builder.h"
#include "support/sha256.h"
#include "support/streams.h"
#include "support/ways.h"

using patch::Builder;
using patch::Form;
using streams::Contents;
using streams::FileWith;
using namespace std::string_literals;

namespace {

using Checkpoint = std::array<unsigned char, MORVIK_CHECKPOINT_SIZE>;

// The values run from 0 to 252 and repeat after 253 bytes, because 131 and 253 share no factor:
// with seed 0 the bytes start 0, 131, 9. The seed shifts the sequence, so two runs with different
// seeds differ at each index.
std::string Pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 253);
  return s;
}

// Serves for both ends of an apply. As an output, kCallback means the same as kMemory: both write
// to the buffer.
enum class Where { kFile, kDescriptor, kMemory, kCallback };

// The inputs and the output of one apply, as a table row chooses them.
struct Files {
  // The callback gets this string's address and the memory kind its data pointer, so a Files must
  // stay where it was built while a context from it is in use.
  std::string original;
  Where original_kind = Where::kFile;
  Where output_kind = Where::kFile;
  bool digest = true;  // the output's digest is checked
  std::FILE* original_file = nullptr;
  std::FILE* output_file = nullptr;  // kept across the applies, as on disk
  // Must hold the largest rebuilt file of the table, since NewFile rebuilds each row here:
  // kKernelPatch makes 320007 bytes, well under the 1048576.
  std::vector<unsigned char> buffer = std::vector<unsigned char>(1 << 20);

  Files(std::string bytes, Where o, Where out, bool d)
      : original(std::move(bytes)), original_kind(o), output_kind(out), digest(d) {
    original_file = FileWith(original);
    output_file = FileWith("");
  }
  // A copy would close the same two streams a second time. Deleting the copy also rules out an
  // implicit move.
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files() {
    std::fclose(original_file);
    std::fclose(output_file);
  }

  // Follows the convention of a positioned read: the count of bytes copied, 0 at or past the end,
  // and a short count at the edge. With 3000 bytes, a call for 64 at 2990 returns 10. The first
  // test keeps the subtraction below from wrapping.
  static std::int64_t ReadAt(void* opaque, std::uint64_t pos, void* buf, std::size_t len) {
    const auto& bytes = *static_cast<const std::string*>(opaque);
    if (pos >= bytes.size()) return 0;
    const std::size_t n = std::min(len, bytes.size() - static_cast<std::size_t>(pos));
    std::memcpy(buf, bytes.data() + pos, n);
    return static_cast<std::int64_t>(n);
  }

  // A context that reads the original from its start and writes the output
  // from the output's start, as a new process would.
  morvik_ctx* Context(const std::string& expected_new) {
    morvik_ctx* ctx = morvik_create();
    // The streams outlive each context, so the last apply left them somewhere in the middle.
    // Rewinding also pushes out what the test itself wrote to output_file through stdio, so that
    // the context finds those bytes in the file.
    std::rewind(original_file);
    std::rewind(output_file);
    switch (original_kind) {
      case Where::kFile:
        morvik_original_file(ctx, original_file);
        break;
      case Where::kDescriptor:
        // The library is handed the bare descriptor here, so its own offset has to be at 0,
        // whatever the stream on top of it believes.
        lseek(fileno(original_file), 0, SEEK_SET);
        morvik_original_fd(ctx, fileno(original_file));
        break;
      case Where::kMemory:
        morvik_original_memory(ctx, original.data(), original.size());
        break;
      case Where::kCallback:
        morvik_original_callback(ctx, ReadAt, &original);
        break;
    }
    switch (output_kind) {
      case Where::kFile:
        morvik_output_file(ctx, output_file);
        break;
      case Where::kDescriptor:
        lseek(fileno(output_file), 0, SEEK_SET);
        morvik_output_fd(ctx, fileno(output_file));
        break;
      case Where::kMemory:
      case Where::kCallback:
        morvik_output_buffer(ctx, buffer.data(), buffer.size());
        break;
    }
    // Without a digest, expected_new goes unused, which is why NewFile can pass an empty string
    // for it.
    if (digest) {
      unsigned char d[32];
      EXPECT_EQ(morvik_parse_sha256(Sha256(expected_new).c_str(), d), 1);
      morvik_expect_output_sha256(ctx, d);
    }
    // The caller owns the context and has to free it, through Finish or by itself.
    return ctx;
  }

  // Clears both outputs but keeps the same stream and buffer. The flush comes first, or bytes
  // still held by stdio could land in the file after it was cut. The stream's position is left
  // alone: Context rewinds it afterwards.
  void Empty() {
    std::fflush(output_file);
    EXPECT_EQ(ftruncate(fileno(output_file), 0), 0);
    std::memset(buffer.data(), 0, buffer.size());
  }

  // A buffer has no end of its own, so the totals say how much of it counts. A file is read whole,
  // so stale bytes left behind the rebuilt ones show up in the comparison.
  std::string Output(const morvik_totals& totals) {
    if (output_kind == Where::kMemory || output_kind == Where::kCallback)
      return {reinterpret_cast<const char*>(buffer.data()),
              static_cast<std::size_t>(totals.written)};
    return Contents(output_file);
  }
};

// What an apply ended with.
struct Ending {
  morvik_status status = MORVIK_OK;
  std::string message;
  morvik_totals totals{};
  std::string output;
};

// All six counters have to match: a resumed apply must report the work done before the stop as
// well as its own.
bool operator==(const morvik_totals& a, const morvik_totals& b) {
  return a.written == b.written && a.copied == b.copied && a.inserted == b.inserted &&
         a.modified == b.modified && a.skipped == b.skipped && a.stepped_back == b.stepped_back;
}

// Feeds bytes [from, to) of the patch in pieces of `piece` bytes; the
// status of the last feed.
morvik_status FeedPieces(morvik_ctx* ctx, const std::string& patch, std::size_t from,
                         std::size_t to, std::size_t piece) {
  // An empty range, or one with `from` past `to`, feeds nothing and gives MORVIK_OK. The loop goes
  // on after a failed feed, `piece` must not be 0, and `to` must not exceed the patch's size. From
  // 0 to 10 in pieces of 4, the feeds are 4, 4 and 2 bytes.
  morvik_status status = MORVIK_OK;
  for (std::size_t at = from; at < to; at += piece)
    status = morvik_feed(ctx, patch.data() + at, std::min(piece, to - at));
  return status;
}

// Ends and frees the context, which the caller must not use afterwards. Message and totals are
// copied out before the free. A failure in an earlier feed is judged by what morvik_end says of
// it, so callers can ignore the status of their feeds.
Ending Finish(morvik_ctx* ctx, Files& files) {
  Ending e;
  e.status = morvik_end(ctx);
  e.message = morvik_message(ctx);
  e.totals = morvik_get_totals(ctx);
  morvik_free(ctx);
  e.output = files.Output(e.totals);
  return e;
}

// The reference that resumed applies are held against: the whole patch in a single feed. It may
// well end in an error, as with kShortPatch, and then that error is what a resumed apply has to
// reproduce.
Ending Uninterrupted(Files& files, const std::string& patch, const std::string& expected_new) {
  files.Empty();
  morvik_ctx* ctx = files.Context(expected_new);
  EXPECT_EQ(morvik_begin(ctx), MORVIK_OK);
  FeedPieces(ctx, patch, 0, patch.size(), patch.size());
  return Finish(ctx, files);
}

// Compares the message too, so that a patch that fails does so with the same words after a resume.
// The checks don't stop at the first difference, so one run shows everything that went wrong at a
// stop.
void ExpectSame(const Ending& got, const Ending& want, const std::string& where) {
  EXPECT_EQ(got.status, want.status) << where << ": " << got.message;
  EXPECT_EQ(got.message, want.message) << where;
  EXPECT_TRUE(got.totals == want.totals) << where << ": " << got.totals.written << " written";
  EXPECT_EQ(got.output, want.output) << where;
}

// The original of the table's patches, and patches that touch every kind of
// place a feed can stop at: numbers of every length, data runs with escaped
// bytes, copies, steps back and forth, modify mode.
const std::string kOriginal = Pattern(3000);
const std::string kData = "data \xA7 with \xA7\xA7 escapes and a long run: "s + Pattern(90, 7);
const std::string kPatch = Builder()
                               .Eql(300)
                               .Ins()
                               .Data(kData)
                               .Del(20, Form::kNine)
                               .Mod()
                               .Data("modified \xA7 bytes")
                               .Bkt(200, Form::kFive)
                               .Eql(1200, Form::kThree)
                               .Ins()
                               .Data(Pattern(100, 3))
                               .Eql(2)
                               .Del(253)
                               .Eql(100)
                               .bytes();
// One that fails half way: its last copy runs past the original's end.
const std::string kShortPatch = Builder().Eql(10).Ins().Data(kData).Eql(5000).bytes();
// Long copies between regular files, which the kernel makes.
const std::string kBigOriginal = Pattern(std::size_t{300} * 1024, 1);
// The copies stay inside the original's 307200 bytes: the first ends at 100000, the step back
// leads to 50000, the second copy ends at 200000, one byte is skipped, and the last ends at
// 270001.
const std::string kKernelPatch =
    Builder().Eql(100000).Ins().Data("between").Bkt(50000).Eql(150000).Del(1).Eql(70000).bytes();

// The strings are held by reference, so they must outlive the table. Those used here are defined
// above it at namespace scope, which also means they are built before it.
struct Row {
  const char* name;
  const std::string& original;
  const std::string& patch;
  Where original_kind;
  Where output_kind;
  bool digest;
  std::size_t piece;          // before the checkpoint
  std::size_t resumed_piece;  // after the resume
};

// Other tests pick rows by index: row 0 stands for kPatch applied to kOriginal with files, row 2
// for the same with descriptors. New rows belong at the end, or those indexes must change too.
const Row kRows[] = {
    {"file to file, byte by byte", kOriginal, kPatch, Where::kFile, Where::kFile, true, 1, 1},
    {"file to file, whole", kOriginal, kPatch, Where::kFile, Where::kFile, true, 4096, 4096},
    {"descriptors", kOriginal, kPatch, Where::kDescriptor, Where::kDescriptor, true, 7, 3},
    {"memory to buffer", kOriginal, kPatch, Where::kMemory, Where::kMemory, true, 5, 4096},
    {"callback to buffer", kOriginal, kPatch, Where::kCallback, Where::kMemory, false, 64, 1},
    {"no digest", kOriginal, kPatch, Where::kFile, Where::kFile, false, 3, 11},
    {"a patch that fails", kOriginal, kShortPatch, Where::kFile, Where::kFile, true, 2, 9},
    {"kernel copies", kBigOriginal, kKernelPatch, Where::kFile, Where::kFile, false, 1, 4096},
};

// The rebuilt file the row's patch means, whatever the apply says of it.
std::string NewFile(const Row& row) {
  // Goes through memory and a buffer with no digest, because its result is what the expected
  // digest is computed from. For kShortPatch it is what was written before the failure.
  Files files(row.original, Where::kMemory, Where::kMemory, false);
  return Uninterrupted(files, row.patch, "").output;
}

// Bytes fed after the checkpoint and then lost with the process that fed
// them: the output holds more than the checkpoint counts.
constexpr std::size_t kLost = 17;

TEST(Checkpoint, EveryStopResumesToTheUninterruptedEnding) {
  for (const Row& row : kRows) {
    const std::string expected_new = NewFile(row);
    Files files(row.original, row.original_kind, row.output_kind, row.digest);
    const Ending want = Uninterrupted(files, row.patch, expected_new);
    for (std::size_t stop = 0; stop <= row.patch.size(); ++stop) {
      const std::string where = std::string(row.name) + ", stop at " + std::to_string(stop);
      files.Empty();
      morvik_ctx* first = files.Context(expected_new);
      ASSERT_EQ(morvik_begin(first), MORVIK_OK);
      Checkpoint cp{};
      if (FeedPieces(first, row.patch, 0, stop, row.piece) != MORVIK_OK) {
        // Failed before the stop: there is nothing to resume.
        EXPECT_EQ(morvik_checkpoint(first, cp.data(), cp.size()), MORVIK_ERR_USAGE) << where;
        morvik_free(first);
        continue;
      }
      ASSERT_EQ(morvik_checkpoint(first, cp.data(), cp.size()), MORVIK_OK)
          << where << ": " << morvik_message(first);
      FeedPieces(first, row.patch, stop, std::min(stop + kLost, row.patch.size()), row.piece);
      morvik_checkpoint(first, Checkpoint{}.data(), cp.size());  // the lost bytes reach the file
      morvik_free(first);
      // And bytes of some older, longer file after them: all are cut.
      std::fseek(files.output_file, 0, SEEK_END);
      const std::string older(want.output.size() + 100, 'Z');
      std::fwrite(older.data(), 1, older.size(), files.output_file);

      morvik_ctx* resumed = files.Context(expected_new);
      std::uint64_t from = UINT64_MAX;
      ASSERT_EQ(morvik_resume(resumed, cp.data(), cp.size(), &from), MORVIK_OK)
          << where << ": " << morvik_message(resumed);
      EXPECT_EQ(from, 0U) << where;
      FeedPieces(resumed, row.patch, from, row.patch.size(), row.resumed_piece);
      ExpectSame(Finish(resumed, files), want, where);
    }
  }
}

// Between steps, a checkpoint holds every byte the steps put; a fresh
// context resumes from the last one made with pieces, into a buffer that
// holds those bytes, and ends as the steps would have, the output's digest
// and the patch's check included. While a copy waits for room, no
// checkpoint is made, and the steps go on as if none had been asked for.
// The patch ends with data, so that the step that ends it stops in them.
TEST(Checkpoint, BetweenSteps) {
  const std::string body = kPatch + Builder().Ins().Data("the patch's last bytes").bytes();
  const std::string expected_new = streams::Rebuild(kOriginal, body).output;
  const std::string patch = check::Line(kOriginal.size(), expected_new) + body;
  unsigned char digest[32];
  ASSERT_EQ(morvik_parse_sha256(Sha256(expected_new).c_str(), digest), 1);
  for (std::size_t stop = 1; stop <= patch.size(); stop += 1 + stop / 3) {
    if (stop > patch.size() - 8) stop = patch.size();
    const std::string where = "stop at " + std::to_string(stop);
    morvik_ctx* first = morvik_create();
    morvik_expect_output_sha256(first, digest);
    morvik_original_memory(first, kOriginal.data(), kOriginal.size());
    std::string before;
    Checkpoint cp{};
    std::size_t counted = SIZE_MAX;  // bytes put before the last checkpoint made
    bool refused = false;
    morvik_in_buffer in{patch.data(), stop, 0};
    morvik_status status = MORVIK_OUTPUT_WAITING;
    while (status == MORVIK_OUTPUT_WAITING) {
      char room[7];
      morvik_out_buffer out{room, sizeof room, 0};
      status = morvik_step(first, &in, &out, stop == patch.size() ? 1 : 0);
      before.append(room, out.pos);
      Checkpoint made{};
      if (morvik_checkpoint(first, made.data(), made.size()) == MORVIK_OK) {
        cp = made;
        counted = before.size();
      } else if (status == MORVIK_OUTPUT_WAITING) {
        refused = true;
      }
    }
    ASSERT_EQ(status, MORVIK_OK) << where << ": " << morvik_message(first);
    morvik_free(first);
    ASSERT_NE(counted, SIZE_MAX) << where;

    morvik_ctx* resumed = morvik_create();
    morvik_expect_output_sha256(resumed, digest);
    morvik_original_memory(resumed, kOriginal.data(), kOriginal.size());
    std::string output = before.substr(0, counted);
    output.resize(expected_new.size());
    morvik_output_buffer(resumed, output.data(), output.size());
    std::uint64_t from = 1;
    ASSERT_EQ(morvik_resume(resumed, cp.data(), cp.size(), &from), MORVIK_OK)
        << where << ": " << morvik_message(resumed);
    // Taken up by pieces, or by steps, whose buffers then take the bytes
    // after the checkpoint's: in turn.
    const bool steps = stop % 2 == 0;
    if (steps) {
      std::string stepped;
      bool agree = true;
      bool kept = true;
      EXPECT_EQ(
          ways::Step(resumed, patch, ways::Every(patch.size(), 5), {3, 11}, stepped, agree, kept),
          MORVIK_OK)
          << where << ": " << morvik_message(resumed);
      EXPECT_TRUE(agree && kept) << where;
      output.replace(counted, stepped.size(), stepped);
    } else {
      for (auto at = static_cast<std::size_t>(from); at < patch.size(); at += 5) {
        ASSERT_EQ(
            morvik_feed(resumed, patch.data() + at, std::min<std::size_t>(5, patch.size() - at)),
            MORVIK_OK)
            << where << ": " << morvik_message(resumed);
      }
      EXPECT_EQ(morvik_end(resumed), MORVIK_OK) << where << ": " << morvik_message(resumed);
    }
    EXPECT_EQ(output, expected_new) << where << (steps ? ", stepped" : ", fed");
    EXPECT_EQ(morvik_get_totals(resumed).written, static_cast<std::int64_t>(expected_new.size()));
    EXPECT_EQ(morvik_get_patch_check(resumed, nullptr, nullptr), 1) << where;
    morvik_free(resumed);
    // The patch's first copy is 300 bytes, past a buffer of 7.
    if (stop > 100) {
      EXPECT_TRUE(refused) << where;
    }
  }
}

// Chains three contexts over the same descriptors, so the second checkpoint is made by an apply
// that was itself resumed. Pieces of 5, 2 and 7 bytes keep the feeds from falling on the same
// boundaries.
TEST(Checkpoint, ResumesTwiceInARow) {
  const Row& row = kRows[2];
  const std::string expected_new = NewFile(row);
  Files files(row.original, row.original_kind, row.output_kind, true);
  const Ending want = Uninterrupted(files, row.patch, expected_new);
  // The bound leaves room for the second stop, 23 bytes on, inside the patch.
  for (std::size_t stop = 0; stop + 23 <= row.patch.size(); stop += 3) {
    const std::string where = "stops at " + std::to_string(stop) + " and 23 bytes later";
    files.Empty();
    morvik_ctx* first = files.Context(expected_new);
    ASSERT_EQ(morvik_begin(first), MORVIK_OK);
    FeedPieces(first, row.patch, 0, stop, 5);
    Checkpoint cp{};
    ASSERT_EQ(morvik_checkpoint(first, cp.data(), cp.size()), MORVIK_OK) << where;
    morvik_free(first);

    morvik_ctx* second = files.Context(expected_new);
    std::uint64_t from = 0;
    ASSERT_EQ(morvik_resume(second, cp.data(), cp.size(), &from), MORVIK_OK) << where;
    // Checkpointed again before a byte is fed: the same state.
    Checkpoint again{};
    ASSERT_EQ(morvik_checkpoint(second, again.data(), again.size()), MORVIK_OK) << where;
    EXPECT_EQ(again, cp) << where;
    FeedPieces(second, row.patch, from, stop + 23, 2);
    // Overwrites the first checkpoint, so the third context depends on the second one's alone.
    ASSERT_EQ(morvik_checkpoint(second, cp.data(), cp.size()), MORVIK_OK) << where;
    morvik_free(second);

    morvik_ctx* third = files.Context(expected_new);
    ASSERT_EQ(morvik_resume(third, cp.data(), cp.size(), &from), MORVIK_OK) << where;
    FeedPieces(third, row.patch, from, row.patch.size(), 7);
    ExpectSame(Finish(third, files), want, where);
  }
}

// A checkpoint made half way through kPatch from memory to a file, with
// what it takes to resume it; each refusal case spoils one part of it.
struct Resumable {
  // The fields agree with each other until a case spoils one. It holds bytes instead of open
  // files, so it can be copied freely for each case.
  std::string original = kOriginal;
  std::string patch = kPatch;
  std::string output;  // as the first apply left it
  Checkpoint cp{};
  // Passed to morvik_resume in place of the array's real size, so that a case can claim a shorter
  // checkpoint.
  std::size_t size = MORVIK_CHECKPOINT_SIZE;
  bool digest = true;
  std::size_t stop = 150;
  std::size_t position = 0;  // of the original, which every later part reads again
};

Resumable HalfWay(bool digest = true) {
  Resumable r;
  r.digest = digest;
  Files files(r.original, Where::kMemory, Where::kFile, digest);
  morvik_ctx* ctx = files.Context(NewFile(kRows[0]));
  EXPECT_EQ(morvik_begin(ctx), MORVIK_OK);
  FeedPieces(ctx, r.patch, 0, r.stop, 10);
  EXPECT_EQ(morvik_checkpoint(ctx, r.cp.data(), r.cp.size()), MORVIK_OK);
  morvik_free(ctx);
  // Stopped inside the inserted data, after the first copy.
  r.position = 300;
  r.output = Contents(files.output_file);
  EXPECT_FALSE(r.output.empty());
  return r;
}

// An output that is no regular file (a pipe) holds what the checkpoint's
// apply wrote as far as the caller knows: the resumed apply writes on
// after those bytes, with nothing to cut or read back.
TEST(Checkpoint, ResumesIntoAPipe) {
  const Resumable r = HalfWay(false);
  const std::string expected_new = NewFile(kRows[0]);
  ASSERT_LT(expected_new.size(), std::size_t{60000});  // the pipe takes it all
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  morvik_ctx* ctx = morvik_create();
  morvik_original_memory(ctx, r.original.data(), r.original.size());
  morvik_output_fd(ctx, fds[1]);
  morvik_limit_output(ctx, expected_new.size());
  std::uint64_t from = 0;
  ASSERT_EQ(morvik_resume(ctx, r.cp.data(), r.cp.size(), &from), MORVIK_OK) << morvik_message(ctx);
  FeedPieces(ctx, r.patch, from, r.patch.size(), 9);
  EXPECT_EQ(morvik_end(ctx), MORVIK_OK) << morvik_message(ctx);
  morvik_free(ctx);
  close(fds[1]);
  std::string rest;
  char block[4096];
  for (ssize_t n; (n = read(fds[0], block, sizeof block)) > 0;)
    rest.append(block, static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_EQ(r.output + rest, expected_new);
}

// Seals a checkpoint changed by hand as the library seals its own: the
// first 16 bytes of the SHA-256 of all bytes before them end it.
void Reseal(Checkpoint& cp) {
  constexpr std::size_t kSealed = MORVIK_CHECKPOINT_SIZE - 16;
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, kSealed, cp.data());
  sha256_digest(&ctx, sizeof digest, digest);
  std::memcpy(cp.data() + kSealed, digest, 16);
}

// Where the layout holds its version and the original's size.
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kOriginalSizeAt = 48;

// The message is a fragment looked for within the library's text, so numbers that follow it need
// not be spelled out. `spoil` is a plain function pointer, which a lambda converts to as long as
// it captures nothing.
struct Refusal {
  const char* name;
  void (*spoil)(Resumable&);
  bool at_resume;  // refused by morvik_resume, else by the feeds or the end
  const char* message;
};

const Refusal kRefusals[] = {
    // The checkpoint is made before the last bytes fed, which wait for the
    // next piece: the spoilt bytes lie well before it.
    {"another patch", [](Resumable& r) { r.patch[10] ^= 1; }, false,
     "the patch file is not the one it was made with"},
    {"a patch that ends before the checkpoint", [](Resumable& r) { r.patch.resize(r.stop / 2); },
     false, "the patch file ends before byte"},
    {"another original of the same size", [](Resumable& r) { r.original[1500] ^= 1; }, true,
     "the original file is not the one it was made with (its bytes differ)"},
    {"another original, different just before the position",
     [](Resumable& r) { r.original[r.position - 1] ^= 1; }, true,
     "the original file is not the one it was made with (its bytes differ)"},
    {"another original of another size", [](Resumable& r) { r.original += 'x'; }, true,
     "the original file is not the one it was made with (its size differs)"},
    {"a truncated output", [](Resumable& r) { r.output.pop_back(); }, true,
     "the output file holds"},
    {"a byte of the output's last block for its SHA-256 changed since",
     [](Resumable& r) { r.output[r.output.size() - 1] ^= 1; }, true,
     "the output file's first 429 bytes are not those rebuilt before it (their SHA-256 "
     "differs)"},
    {"a byte of the output changed since", [](Resumable& r) { r.output[5] ^= 1; }, true,
     "the output file's first 429 bytes are not those rebuilt before it (their SHA-256 "
     "differs)"},
    {"an old layout version", [](Resumable& r) { r.cp[kVersionAt] = 0; }, true,
     "its layout is version 0, this library reads version 3"},
    {"a newer layout version, sealed again",
     [](Resumable& r) {
       r.cp[kVersionAt] = MORVIK_CHECKPOINT_VERSION + 1;
       Reseal(r.cp);
     },
     true, "its layout is version 4, this library reads version 3"},
    // Which shows that a checkpoint sealed again passes its checksum.
    {"another size of the original, sealed again",
     [](Resumable& r) {
       r.cp[kOriginalSizeAt] ^= 1;
       Reseal(r.cp);
     },
     true, "the original file is not the one it was made with (its size differs)"},
    {"not a checkpoint", [](Resumable& r) { r.cp[0] = 'X'; }, true, "it is not a checkpoint"},
    {"a corrupt byte", [](Resumable& r) { r.cp[100] ^= 0x10; }, true, "it is corrupt"},
    {"a short checkpoint", [](Resumable& r) { r.size = MORVIK_CHECKPOINT_SIZE - 1; }, true,
     "it is shorter than"},
    {"a digest expected and none saved",
     [](Resumable& r) {
       r = HalfWay(false);
       r.digest = true;
     },
     true, "it was made with no digest of the output"},
};

TEST(Checkpoint, AMismatchIsRefusedAndNothingIsWritten) {
  const std::string expected_new = NewFile(kRows[0]);
  for (const Refusal& c : kRefusals) {
    Resumable r = HalfWay();
    c.spoil(r);
    Files files(r.original, Where::kMemory, Where::kFile, r.digest);
    ASSERT_EQ(std::fwrite(r.output.data(), 1, r.output.size(), files.output_file), r.output.size());
    morvik_ctx* ctx = files.Context(expected_new);
    std::uint64_t from = 0;
    morvik_status status = morvik_resume(ctx, r.cp.data(), r.size, &from);
    if (!c.at_resume) {
      ASSERT_EQ(status, MORVIK_OK) << c.name << ": " << morvik_message(ctx);
      status = FeedPieces(ctx, r.patch, from, r.patch.size(), 4);
      if (status == MORVIK_OK) status = morvik_end(ctx);
    }
    EXPECT_EQ(status, MORVIK_ERR_CHECKPOINT) << c.name;
    EXPECT_NE(std::strstr(morvik_message(ctx), c.message), nullptr)
        << c.name << ": " << morvik_message(ctx);
    if (c.at_resume) {
      EXPECT_EQ(morvik_feed(ctx, "x", 1), MORVIK_ERR_USAGE) << c.name << ": no apply was begun";
    }
    morvik_free(ctx);
    EXPECT_TRUE(Contents(files.output_file) == r.output) << c.name;
  }
}

TEST(Checkpoint, EveryCorruptByteIsRefused) {
  const Resumable whole = HalfWay();
  Files files(whole.original, Where::kMemory, Where::kFile, true);
  ASSERT_EQ(std::fwrite(whole.output.data(), 1, whole.output.size(), files.output_file),
            whole.output.size());
  morvik_ctx* intact = files.Context(NewFile(kRows[0]));
  std::uint64_t from = 0;
  ASSERT_EQ(morvik_resume(intact, whole.cp.data(), whole.size, &from), MORVIK_OK)
      << morvik_message(intact);
  morvik_free(intact);
  for (std::size_t i = 0; i < whole.cp.size(); ++i) {
    Resumable r = whole;
    r.cp[i] ^= 0x01;
    morvik_ctx* ctx = files.Context(NewFile(kRows[0]));
    EXPECT_EQ(morvik_resume(ctx, r.cp.data(), r.size, &from), MORVIK_ERR_CHECKPOINT)
        << "byte " << i;
    morvik_free(ctx);
  }
}

// The resumed patch is checked from its first byte: one that differs only
// far before the stop, past any tail of it that a checkpoint could hold, is
// refused once the feeds reach the stop, before anything is decoded.
TEST(Checkpoint, APatchThatDiffersFarBeforeTheStopIsRefused) {
  const std::string original = Pattern(100000);
  Builder b;
  b.Ins().Data("A");
  for (int i = 0; i < 20000; ++i) b.Eql(3);
  const std::string patch = b.bytes();
  const std::size_t stop = patch.size() / 2;
  ASSERT_GT(stop, 30000U);
  for (const char other : {'A', 'B'}) {
    SCOPED_TRACE(std::string("the resumed patch inserts ") + other);
    Files files(original, Where::kMemory, Where::kMemory, false);
    morvik_ctx* first = files.Context("");
    ASSERT_EQ(morvik_begin(first), MORVIK_OK);
    ASSERT_EQ(FeedPieces(first, patch, 0, stop, 4096), MORVIK_OK);
    Checkpoint cp{};
    ASSERT_EQ(morvik_checkpoint(first, cp.data(), cp.size()), MORVIK_OK);
    morvik_free(first);
    std::string resumed_patch = patch;
    resumed_patch[resumed_patch.find('A')] = other;
    morvik_ctx* resumed = files.Context("");
    std::uint64_t from = 1;
    ASSERT_EQ(morvik_resume(resumed, cp.data(), cp.size(), &from), MORVIK_OK)
        << morvik_message(resumed);
    EXPECT_EQ(from, 0U);
    FeedPieces(resumed, resumed_patch, 0, resumed_patch.size(), 4096);
    const Ending end = Finish(resumed, files);
    if (other == 'A') {
      EXPECT_EQ(end.status, MORVIK_OK) << end.message;
      EXPECT_EQ(end.output, "A" + std::string(original.substr(0, 60000)));
    } else {
      EXPECT_EQ(end.status, MORVIK_ERR_CHECKPOINT);
      EXPECT_NE(end.message.find("the patch file is not the one it was made with"),
                std::string::npos)
          << end.message;
    }
  }
}

// An original file is identified by its device, inode, size and times as
// well as by its bytes about the position: another file with the same bytes,
// or the same file changed anywhere, even rewritten with the bytes it held,
// is refused.
TEST(Checkpoint, AnOriginalFileIsTheVeryFileItWasMadeWith) {
  const std::string original = Pattern(std::size_t{2} << 20, 5);
  const std::string patch =
      Builder().Eql(1000).Ins().Data(Pattern(5000, 1)).Eql(100).Ins().Data("end").bytes();
  struct Case {
    const char* name;
    // Does to the checkpointed original file what the case says; returns
    // the original to resume with.
    std::FILE* (*change)(std::FILE* file, const std::string& bytes);
    bool refused;
  };
  const Case cases[] = {
      {"the same file", [](std::FILE* f, const std::string&) { return f; }, false},
      {"another file with the same bytes",
       [](std::FILE*, const std::string& bytes) { return FileWith(bytes); }, true},
      {"the same file with a byte changed 1 MiB from the position",
       [](std::FILE* f, const std::string&) {
         const char x = 'x';
         EXPECT_EQ(pwrite(fileno(f), &x, 1, std::int64_t{1} << 20), 1);
         return f;
       },
       true},
      {"the same file changed and its modification time put back",
       [](std::FILE* f, const std::string&) {
         struct stat before {};
         EXPECT_EQ(fstat(fileno(f), &before), 0);
         const char x = 'x';
         EXPECT_EQ(pwrite(fileno(f), &x, 1, std::int64_t{1} << 20), 1);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         EXPECT_EQ(futimens(fileno(f), times), 0);
         return f;
       },
       true},
      {"the same file rewritten with its own bytes",
       [](std::FILE* f, const std::string& bytes) {
         EXPECT_EQ(pwrite(fileno(f), bytes.data(), 1, 0), 1);
         return f;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files(original, Where::kFile, Where::kMemory, false);
    morvik_ctx* first = files.Context("");
    ASSERT_EQ(morvik_begin(first), MORVIK_OK);
    ASSERT_EQ(FeedPieces(first, patch, 0, 3000, 1000), MORVIK_OK);
    Checkpoint cp{};
    ASSERT_EQ(morvik_checkpoint(first, cp.data(), cp.size()), MORVIK_OK);
    morvik_free(first);
    // A moment later, so that a change shows in the file's times.
    timespec pause{0, 20000000};
    nanosleep(&pause, nullptr);
    std::FILE* now = c.change(files.original_file, original);
    morvik_ctx* resumed = morvik_create();
    std::rewind(now);
    morvik_original_file(resumed, now);
    morvik_output_buffer(resumed, files.buffer.data(), files.buffer.size());
    std::uint64_t from = 0;
    const morvik_status status = morvik_resume(resumed, cp.data(), cp.size(), &from);
    if (c.refused) {
      EXPECT_EQ(status, MORVIK_ERR_CHECKPOINT);
      EXPECT_NE(std::strstr(morvik_message(resumed),
                            "the original file is not the one it was made with (another file, or "
                            "one changed since)"),
                nullptr)
          << morvik_message(resumed);
    } else {
      ASSERT_EQ(status, MORVIK_OK) << morvik_message(resumed);
      FeedPieces(resumed, patch, 0, patch.size(), 1000);
      const Ending end = Finish(resumed, files);
      EXPECT_EQ(end.status, MORVIK_OK) << end.message;
      EXPECT_EQ(end.output,
                original.substr(0, 1000) + Pattern(5000, 1) + original.substr(1000, 100) + "end");
      resumed = nullptr;
    }
    morvik_free(resumed);
    if (now != files.original_file) std::fclose(now);
  }
}

// A context that applied a patch before: its checkpoint counts the bytes of
// this apply's patch alone, and resumes in a fresh context.
TEST(Checkpoint, AReusedContextCheckpointsItsOwnPatch) {
  Resumable r = HalfWay(false);
  Files files(r.original, Where::kMemory, Where::kMemory, false);
  morvik_ctx* ctx = files.Context("");
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  ASSERT_EQ(FeedPieces(ctx, r.patch, 0, r.patch.size(), 64), MORVIK_OK);
  ASSERT_EQ(morvik_end(ctx), MORVIK_OK) << morvik_message(ctx);
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  ASSERT_EQ(FeedPieces(ctx, r.patch, 0, r.stop, 10), MORVIK_OK);
  Checkpoint cp{};
  ASSERT_EQ(morvik_checkpoint(ctx, cp.data(), cp.size()), MORVIK_OK);
  morvik_free(ctx);
  morvik_ctx* resumed = files.Context("");
  std::uint64_t from = 0;
  ASSERT_EQ(morvik_resume(resumed, cp.data(), cp.size(), &from), MORVIK_OK)
      << morvik_message(resumed);
  FeedPieces(resumed, r.patch, from, r.patch.size(), 10);
  const Ending end = Finish(resumed, files);
  EXPECT_EQ(end.status, MORVIK_OK) << end.message;
  EXPECT_EQ(end.output, NewFile(kRows[0]));
}

// Tries both sides of the limit: a buffer one byte smaller than what the checkpoint counts is
// refused, one of exactly that size is taken. The same context serves for both, so a refused
// resume must leave it fit for another.
TEST(Checkpoint, AnOutputBufferTooSmallIsRefused) {
  morvik_ctx* ctx = morvik_create();
  const std::string original = kOriginal;
  morvik_original_memory(ctx, original.data(), original.size());
  std::vector<unsigned char> out(4000);
  morvik_output_buffer(ctx, out.data(), out.size());
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  FeedPieces(ctx, kPatch, 0, 150, 150);
  Checkpoint cp{};
  ASSERT_EQ(morvik_checkpoint(ctx, cp.data(), cp.size()), MORVIK_OK);
  std::uint64_t written = 0;
  morvik_get_progress(ctx, nullptr, &written);
  // Also guards the subtraction below, which would wrap at 0.
  ASSERT_GT(written, 0U);
  std::uint64_t from = 0;
  morvik_output_buffer(ctx, out.data(), static_cast<std::size_t>(written) - 1);
  EXPECT_EQ(morvik_resume(ctx, cp.data(), cp.size(), &from), MORVIK_ERR_CHECKPOINT);
  EXPECT_NE(std::strstr(morvik_message(ctx), "the output buffer holds"), nullptr)
      << morvik_message(ctx);
  morvik_output_buffer(ctx, out.data(), static_cast<std::size_t>(written));
  EXPECT_EQ(morvik_resume(ctx, cp.data(), cp.size(), &from), MORVIK_OK) << morvik_message(ctx);
  morvik_free(ctx);
}

TEST(Checkpoint, EveryByteItCountsIsInTheOutputFile) {
  // A stream with a buffer of its own: a checkpoint empties that too.
  std::FILE* out = FileWith("");
  // At 64 KiB the buffer can hold all that these 150 patch bytes produce, so the bytes could stay
  // in it if the checkpoint did not flush the stream.
  ASSERT_EQ(std::setvbuf(out, nullptr, _IOFBF, 1 << 16), 0);
  morvik_ctx* ctx = morvik_create();
  morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
  morvik_output_file(ctx, out);
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  ASSERT_EQ(morvik_feed(ctx, kPatch.data(), 150), MORVIK_OK);
  Checkpoint cp{};
  ASSERT_EQ(morvik_checkpoint(ctx, cp.data(), cp.size()), MORVIK_OK);
  std::uint64_t written = 0;
  morvik_get_progress(ctx, nullptr, &written);
  struct stat st {};
  ASSERT_EQ(fstat(fileno(out), &st), 0);
  // More than the first copy's 300 bytes, so inserted data is among what has to be there. fstat
  // sees the file itself and nothing that stdio still holds.
  EXPECT_GT(written, 300U);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), written);
  morvik_free(ctx);
  std::fclose(out);
}

// The checkpoint was made with files and is resumed here with memory and a buffer: what counts is
// the original's bytes, not how they are reached. No digest is expected this time, though the
// checkpoint was made with one.
TEST(Checkpoint, AContextRefusedAtTheEndAppliesAfreshAfter) {
  Resumable r = HalfWay();
  morvik_ctx* ctx = morvik_create();
  morvik_original_memory(ctx, r.original.data(), r.original.size());
  std::vector<unsigned char> out(1 << 16);
  morvik_output_buffer(ctx, out.data(), out.size());
  std::uint64_t from = 0;
  ASSERT_EQ(morvik_resume(ctx, r.cp.data(), r.cp.size(), &from), MORVIK_OK);
  // Stops five bytes after `from`, and the end then has to refuse the patch as one that does not
  // reach the checkpoint.
  ASSERT_EQ(FeedPieces(ctx, r.patch, from, from + 5, 5), MORVIK_OK);
  ASSERT_EQ(morvik_end(ctx), MORVIK_ERR_CHECKPOINT) << morvik_message(ctx);
  // Begun again, with nothing of the resume left in it.
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  // From byte 0 again: a fresh begin owes nothing to `from`.
  ASSERT_EQ(FeedPieces(ctx, r.patch, 0, r.patch.size(), 64), MORVIK_OK);
  ASSERT_EQ(morvik_end(ctx), MORVIK_OK) << morvik_message(ctx);
  const morvik_totals t = morvik_get_totals(ctx);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(t.written)),
      NewFile(kRows[0]));
  morvik_free(ctx);
}

TEST(Checkpoint, OnlyARunningApplyIsCheckpointed) {
  morvik_ctx* ctx = morvik_create();
  Checkpoint cp{};
  EXPECT_EQ(morvik_checkpoint(ctx, cp.data(), cp.size()), MORVIK_ERR_USAGE) << "none begun";
  const std::string original = "abc";
  morvik_original_memory(ctx, original.data(), original.size());
  morvik_output_buffer(ctx, nullptr, 0);
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  EXPECT_EQ(morvik_checkpoint(ctx, cp.data(), cp.size() - 1), MORVIK_ERR_USAGE) << "small";
  EXPECT_EQ(morvik_checkpoint(ctx, nullptr, cp.size()), MORVIK_ERR_USAGE) << "no buffer";
  EXPECT_EQ(cp, Checkpoint{}) << "nothing written";
  EXPECT_EQ(morvik_checkpoint(ctx, cp.data(), cp.size()), MORVIK_OK) << "at the start";
  // An operation that the piece's end cuts waits for the end, which finds it
  // cut short.
  const std::string copy_too_far = Builder().Eql(5).bytes();
  const std::string cut = copy_too_far.substr(0, 2);
  EXPECT_EQ(morvik_feed(ctx, cut.data(), cut.size()), MORVIK_OK);
  EXPECT_EQ(morvik_end(ctx), MORVIK_ERR_TRUNCATED_PATCH);
  EXPECT_EQ(morvik_checkpoint(ctx, cp.data(), cp.size()), MORVIK_ERR_USAGE) << "ended";
  // Failed in a feed (the copy has more of the patch after it) and not
  // ended: nothing to go on from either.
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  const std::string fails_in_the_feed = copy_too_far + Builder().Ins().Data(Pattern(100)).bytes();
  EXPECT_EQ(morvik_feed(ctx, fails_in_the_feed.data(), fails_in_the_feed.size()),
            MORVIK_ERR_SHORT_ORIGINAL);
  cp = Checkpoint{};
  EXPECT_EQ(morvik_checkpoint(ctx, cp.data(), cp.size()), MORVIK_ERR_USAGE) << "failed";
  EXPECT_EQ(cp, Checkpoint{}) << "nothing written after the failure";
  morvik_free(ctx);
}

// Long pieces, each decoded up to its last bytes, which wait in the carry:
// the checkpoint's digest covers the patch up to where the decoding
// stopped, not the carry's bytes after it, and the resumed apply, fed in
// pieces cut elsewhere, checks every byte before its stop against it.
TEST(Checkpoint, LongPiecesAreCheckedUpToWhereTheDecodingStopped) {
  const std::string original = Pattern(5000);
  patch::Edit edit(original);
  for (int i = 0; i < 5000; ++i) edit.Eql(1).Ins("x");
  const std::string& patch = edit.patch();
  constexpr std::size_t kPiece = 10000;
  Files files(original, Where::kFile, Where::kFile, false);
  morvik_ctx* first = files.Context("");
  ASSERT_EQ(morvik_begin(first), MORVIK_OK);
  ASSERT_EQ(FeedPieces(first, patch, 0, 2 * kPiece, kPiece), MORVIK_OK);
  Checkpoint cp{};
  ASSERT_EQ(morvik_checkpoint(first, cp.data(), cp.size()), MORVIK_OK) << morvik_message(first);
  morvik_free(first);
  morvik_ctx* resumed = files.Context("");
  std::uint64_t from = 0;
  ASSERT_EQ(morvik_resume(resumed, cp.data(), cp.size(), &from), MORVIK_OK)
      << morvik_message(resumed);
  FeedPieces(resumed, patch, from, patch.size(), kPiece / 3);
  const Ending resumed_end = Finish(resumed, files);
  EXPECT_EQ(resumed_end.status, MORVIK_OK) << resumed_end.message;
  EXPECT_TRUE(resumed_end.output == edit.updated());
}

}  // namespace
