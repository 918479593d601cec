// However a patch is cut and wherever its original comes from and its output
// goes, the rebuild is that of one whole apply on files: the same bytes,
// status, message and totals. Over the fuzz corpus, the example, a few
// patches by hand and a few thousand random ones, valid and hostile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libmorvik.h"
#include "support/edit.h"
#include "support/example.h"
#include "support/patch_builder.h"
#include "support/process.h"
#include "support/ways.h"

namespace fs = std::filesystem;
using patch::Builder;
using patch::Form;
using ways::Way;
using namespace std::string_literals;

namespace {

struct Case {
  std::string name;
  std::string original;
  std::string patch;
};

// The fuzz corpus of the apply target: a flag byte and two bytes that split
// the rest into the original and the patch.
std::vector<Case> CorpusCases() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(MORVIK_SOURCE_DIR "/fuzz/corpus/apply"))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes_in;
    bytes_in << in.rdbuf();
    const std::string bytes = bytes_in.str();
    if (bytes.size() < 3) continue;
    const std::string rest = bytes.substr(3);
    const std::size_t split =
        (static_cast<unsigned char>(bytes[1]) | static_cast<unsigned char>(bytes[2]) << 8) %
        (rest.size() + 1);
    cases.push_back({file.filename().string(), rest.substr(0, split), rest.substr(split)});
  }
  return cases;
}

std::vector<Case> ChosenCases() {
  std::vector<Case> cases = {
      {"the example", example::kOriginal, example::kPatch},
      {"an empty patch", "abc", ""},
      {"every number form", std::string(600, 'n') + "tail",
       Builder()
           .Eql(3, Form::kOne)
           .Eql(300, Form::kTwo)
           .Bkt(200, Form::kThree)
           .Eql(100, Form::kFive)
           .Del(1, Form::kNine)
           .Eql(0, Form::kThree)
           .Eql(8)
           .bytes()},
      {"a number cut short in each form", "abcdef", "\xA7\xA3\xFF\x00\x00\x00"s},
      {"escapes bare and doubled in every mode", "abcdefgh",
       Builder()
           .Raw("x\xA7\xA7\xA7q")
           .Ins()
           .Data("\xA7\xA7z\xA7", patch::Escapes::kBare)
           .Mod()
           .Data("\xA7q\xA7\xA7", patch::Escapes::kBare)
           .Del(1)
           .Raw("\xA7\xA7\xA7q")
           .Ins()
           .Raw("\xA7")
           .bytes()},
      {"a copy that runs past the end mid-way", "abcdef",
       Builder().Eql(2).Ins().Data("x").Eql(9).bytes()},
      {"a step back past the start", "abcdef", Builder().Eql(3).Bkt(4).bytes()},
      {"a modify past the end of the original", "ab", Builder().Mod().Data("wxyz").bytes()},
  };
  std::vector<Case> corpus = CorpusCases();
  cases.insert(cases.end(), corpus.begin(), corpus.end());
  return cases;
}

// Numbers that stay near the original's bytes, with now and then one that is
// negative or far too large, in any form that holds it.
std::string RandomNumber(std::mt19937& random) {
  std::int64_t n;
  switch (random() % 10) {
    case 0:
      n = -static_cast<std::int64_t>(random() % 5) - 1;
      break;
    case 1:
      n = std::int64_t{1} << (32 + random() % 20);
      break;
    case 2:
      n = 0;
      break;
    default:
      n = static_cast<std::int64_t>(random() % 40);
  }
  std::vector<Form> forms{Form::kNine};
  if (n >= 1 && n <= 252) forms.push_back(Form::kOne);
  if (n >= 253 && n <= 508) forms.push_back(Form::kTwo);
  if (n >= 0 && n <= 0xFFFF) forms.push_back(Form::kThree);
  if (n >= 0 && n <= 0xFFFFFFFFLL) forms.push_back(Form::kFive);
  return patch::Number(n, forms[random() % forms.size()]);
}

// Bytes weighted toward the escape and the codes.
std::string RandomBytes(std::mt19937& random, std::size_t most) {
  static const char kBytes[] = "ab\xA2\xA3\xA4\xA5\xA6\xA7\xA7\xA7\xFF";
  std::string bytes;
  const std::size_t count = random() % (most + 1);
  for (std::size_t i = 0; i < count; ++i) {
    bytes +=
        random() % 3 == 0 ? static_cast<char>(random()) : kBytes[random() % (sizeof kBytes - 1)];
  }
  return bytes;
}

Case RandomCase(std::mt19937& random, int index) {
  Case c{"random " + std::to_string(index), RandomBytes(random, 40), ""};
  Builder b;
  const int operations = static_cast<int>(random() % 9);
  for (int i = 0; i < operations; ++i) {
    const char code = static_cast<char>(0xA2 + random() % 3);  // BKT, EQL, DEL
    switch (random() % 6) {
      case 0:
      case 1:
        b.Raw("\xA7"s + code + RandomNumber(random));
        break;
      case 2:
        b.Ins().Data(RandomBytes(random, 6),
                     random() % 2 == 0 ? patch::Escapes::kBare : patch::Escapes::kDoubled);
        break;
      case 3:
        b.Mod().Data(RandomBytes(random, 6),
                     random() % 2 == 0 ? patch::Escapes::kBare : patch::Escapes::kDoubled);
        break;
      default:
        b.Raw(RandomBytes(random, 5));  // bad escapes, dropped data, anything
    }
  }
  c.patch = b.bytes();
  switch (random() % 4) {
    case 0:  // cut short anywhere
      c.patch.resize(random() % (c.patch.size() + 1));
      break;
    case 1:
      c.patch += '\xA7';
      break;
    default:
      break;
  }
  return c;
}

// Fewer random cases where every buffer holds a few bytes, or when asked.
int RandomCount() {
  if (const char* count = std::getenv("MORVIK_PIECES_CASES")) return std::atoi(count);
#ifdef MORVIK_BUFFER_SIZE
  return 1000;
#else
  return 3000;
#endif
}

constexpr std::size_t kLargestPiece = 17;

// The pieces a way cuts the patch in: `plan` 1 to 17 cuts every so many
// bytes, 0 at random points.
std::vector<std::size_t> CutInto(std::size_t size, std::size_t plan, std::mt19937& random) {
  return plan == 0 ? ways::RandomCuts(size, random) : ways::Every(size, plan);
}

// Each output in turn: a buffer of exactly the size, or a little more.
Way WayNumber(std::size_t n, ways::Patch patch, std::vector<std::size_t> pieces, std::size_t size) {
  Way way;
  way.original = ways::kOriginals[n % 4];
  way.output = ways::kOutputs[n / 4 % 4];
  way.patch = patch;
  way.pieces = std::move(pieces);
  way.mapped = n / 16 % 3 == 1;
  way.threaded = n / 48 % 2 == 1;
  way.capacity = size + (n % 2 == 0 ? 0 : 3);
  return way;
}

// The output buffers of a stepped patch, in turn: one byte, a few, some
// empty among them, or random sizes up to 40.
std::vector<std::size_t> RoomsNumber(std::size_t n, std::mt19937& random) {
  switch (n % 5) {
    case 0:
      return {1};
    case 1:
      return {0, 1, 2};
    case 2:
      return {3};
    case 3:
      return {16, 1, 5};
    default: {
      std::vector<std::size_t> rooms(8);
      for (std::size_t& room : rooms) room = random() % 41;
      rooms.push_back(1);
      return rooms;
    }
  }
}

// A stepped patch, the original's kind turning with `n`.
Way SteppedNumber(std::size_t n, std::vector<std::size_t> pieces, std::mt19937& random) {
  Way way = WayNumber(n, ways::Patch::kStepped, std::move(pieces), 0);
  way.rooms = RoomsNumber(n / 4, random);
  return way;
}

class Pieces : public testing::Test {
 protected:
  void SetUp() override {
    whole_ = morvik_create();
    ctx_ = morvik_create();
    ASSERT_NE(whole_, nullptr);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    morvik_free(whole_);
    morvik_free(ctx_);
  }

  // One context serves every way: each apply starts afresh whatever the one
  // before it left.
  void ExpectSame(const Case& c, const ways::Outcome& whole, const Way& way) {
    const ways::Outcome got = ways::Apply(ctx_, c.original, c.patch, way);
    if (got == whole) return;
    std::ostringstream pieces;
    for (std::size_t n : way.pieces) pieces << n << " ";
    ADD_FAILURE() << c.name << ": original " << static_cast<int>(way.original) << ", patch "
                  << static_cast<int>(way.patch) << ", output " << static_cast<int>(way.output)
                  << (way.mapped ? ", mapped" : "") << (way.threaded ? ", threaded" : "")
                  << ", pieces [" << pieces.str() << "], rooms of " << way.rooms.size()
                  << " sizes from " << way.rooms[0] << "\n  got:   " << testing::PrintToString(got)
                  << "\n  whole: " << testing::PrintToString(whole);
  }

  morvik_ctx* whole_ = nullptr;
  morvik_ctx* ctx_ = nullptr;
  std::mt19937 random_{17};
};

// Every cut from 1 to 17 bytes and some random ones, of a pushed patch and a
// patch callback, and each patch source read whole; originals and outputs
// of every kind in turn.
TEST_F(Pieces, ChosenPatchesCutEveryWay) {
  for (const Case& c : ChosenCases()) {
    const ways::Outcome whole = ways::Whole(whole_, c.original, c.patch);
    const std::size_t size = whole.bytes.size();
    std::size_t n = 0;
    for (std::size_t plan = 0; plan <= kLargestPiece + 3; ++plan) {
      const std::size_t every = plan > kLargestPiece ? 0 : plan;
      for (ways::Patch patch : {ways::Patch::kPushed, ways::Patch::kCallback})
        ExpectSame(c, whole, WayNumber(n++, patch, CutInto(c.patch.size(), every, random_), size));
      for (std::size_t turn = 0; turn < 5; ++turn)
        ExpectSame(c, whole, SteppedNumber(n++, CutInto(c.patch.size(), every, random_), random_));
    }
    for (std::size_t i = 0; i < 16; ++i) {
      for (ways::Patch patch : {ways::Patch::kFile, ways::Patch::kFd, ways::Patch::kMemory})
        ExpectSame(c, whole, WayNumber(i, patch, {}, size));
    }
  }
}

// A pushed piece's operations and data are carried out by the feed that
// holds them whole: a failure among them comes from that feed, and a
// checkpoint after it finds their bytes in the output. Only an operation
// that the piece's end cuts waits for the next piece.
TEST_F(Pieces, EachFeedCarriesOutTheWholeOperationsItHolds) {
  const std::string cut_number = Builder().Ins().Data("x").Eql(3, Form::kThree).bytes();
  const struct {
    const char* name;
    std::string piece;
    morvik_status status;  // of the feed
    std::string output;    // once it returns
    std::string next;      // a piece after it, and the whole output then
    std::string then;
  } cases[] = {
      {"a step back before the start", Builder().Bkt(1).Ins().Data("xyz").bytes(), MORVIK_ERR_SEEK,
       "", "", ""},
      {"a copy past the end", Builder().Eql(2).Ins().Data("q").Eql(9).bytes(),
       MORVIK_ERR_SHORT_ORIGINAL, "abqcdef", "", ""},
      {"operations and data to the piece's end", Builder().Eql(2).Ins().Data("xy").bytes(),
       MORVIK_OK, "abxy", Builder().Eql(1).bytes(), "abxyc"},
      {"an escape at the piece's end", Builder().Eql(2).bytes() + "\xA7", MORVIK_OK, "ab",
       "\xA3\x01"s, "abcd"},
      {"a number cut by the piece's end", cut_number.substr(0, cut_number.size() - 1), MORVIK_OK,
       "x", cut_number.substr(cut_number.size() - 1), "xabc"},
  };
  for (const auto& c : cases) {
    ways::Collected out;
    morvik_original_memory(ctx_, "abcdef", 6);
    morvik_output_callback(ctx_, ways::Collected::Write, &out);
    ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
    EXPECT_EQ(morvik_feed(ctx_, c.piece.data(), c.piece.size()), c.status) << c.name;
    unsigned char checkpoint[MORVIK_CHECKPOINT_SIZE];
    EXPECT_EQ(morvik_checkpoint(ctx_, checkpoint, sizeof checkpoint),
              c.status == MORVIK_OK ? MORVIK_OK : MORVIK_ERR_USAGE)
        << c.name;
    EXPECT_EQ(out.bytes, c.output) << c.name;
    if (!c.next.empty()) {
      EXPECT_EQ(morvik_feed(ctx_, c.next.data(), c.next.size()), MORVIK_OK) << c.name;
    }
    EXPECT_EQ(morvik_end(ctx_), c.status) << c.name;
    if (c.status == MORVIK_OK) {
      EXPECT_EQ(out.bytes, c.then) << c.name;
    }
  }
}

// The progress that an output callback reads while a feed carries out its
// piece's last operations counts the patch up to them, never past the
// bytes fed.
TEST_F(Pieces, ProgressWithinAFeedCountsThePatchFed) {
  struct Watch {
    morvik_ctx* ctx;
    std::uint64_t most = 0;
    static int Write(void* opaque, const void* /*buf*/, std::size_t /*len*/) {
      auto& self = *static_cast<Watch*>(opaque);
      std::uint64_t read = 0;
      morvik_get_progress(self.ctx, &read, nullptr);
      self.most = std::max(self.most, read);
      return 0;
    }
  };
  const std::string original(1 << 20, 'o');
  const std::string piece = Builder().Ins().Data("x").Eql(1 << 19, Form::kFive).bytes();
  Watch watch{ctx_};
  morvik_original_memory(ctx_, original.data(), original.size());
  morvik_output_callback(ctx_, Watch::Write, &watch);
  ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
  EXPECT_EQ(morvik_feed(ctx_, piece.data(), piece.size()), MORVIK_OK);
  EXPECT_GT(watch.most, 0U);
  EXPECT_LE(watch.most, piece.size());
  EXPECT_EQ(morvik_end(ctx_), MORVIK_OK);
}

// Each random patch pushed once in pieces of one size and once at random
// points, handed on once by a callback and read once whole, the sizes and
// kinds turning from one patch to the next.
TEST_F(Pieces, RandomPatchesValidAndHostile) {
  const int count = RandomCount();
  for (int i = 0; i < count; ++i) {
    const Case c = RandomCase(random_, i);
    const ways::Outcome whole = ways::Whole(whole_, c.original, c.patch);
    const std::size_t size = whole.bytes.size();
    const auto n = static_cast<std::size_t>(i);
    const std::size_t every = n % kLargestPiece + 1;
    ExpectSame(c, whole,
               WayNumber(n, ways::Patch::kPushed, ways::Every(c.patch.size(), every), size));
    ExpectSame(
        c, whole,
        WayNumber(n + 5, ways::Patch::kPushed, ways::RandomCuts(c.patch.size(), random_), size));
    ExpectSame(c, whole,
               WayNumber(n + 10, ways::Patch::kCallback,
                         CutInto(c.patch.size(), (n * 7) % (kLargestPiece + 1), random_), size));
    ExpectSame(
        c, whole,
        SteppedNumber(n, CutInto(c.patch.size(), n % (kLargestPiece + 1), random_), random_));
    const ways::Patch whole_kinds[] = {ways::Patch::kFile, ways::Patch::kFd, ways::Patch::kMemory};
    ExpectSame(c, whole, WayNumber(n + 15, whole_kinds[n % 3], {}, size));
  }
}

// Any form that holds `n`.
Form AnyForm(std::int64_t n, std::mt19937& random) {
  std::vector<Form> forms{Form::kNine};
  if (n >= 1 && n <= 252) forms.push_back(Form::kOne);
  if (n >= 253 && n <= 508) forms.push_back(Form::kTwo);
  if (n >= 0 && n <= 0xFFFF) forms.push_back(Form::kThree);
  if (n >= 0 && n <= 0xFFFFFFFFLL) forms.push_back(Form::kFive);
  return forms[random() % forms.size()];
}

// A long edit of a 2000-byte original, a few hundred operations that stay
// inside it, then now and then a hostile end: cut short, or a step back
// past the start.
Case LongCase(std::mt19937& random, int index) {
  std::string original(2000, '\0');
  for (char& ch : original) ch = static_cast<char>(random());
  const auto size = static_cast<std::int64_t>(original.size());
  patch::Edit edit(original);
  const int operations = 100 + static_cast<int>(random() % 300);
  const auto up_to = [&random](std::int64_t most) {
    return 1 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(most));
  };
  for (int i = 0; i < operations; ++i) {
    const std::int64_t pos = edit.pos();
    const auto escapes = random() % 2 == 0 ? patch::Escapes::kBare : patch::Escapes::kDoubled;
    std::int64_t n = 0;
    switch (random() % 5) {
      case 0:
        if (pos >= size) break;
        n = up_to(std::min<std::int64_t>(size - pos, 300));
        edit.Eql(n, AnyForm(n, random));
        break;
      case 1:
        if (pos <= 0) break;
        n = up_to(std::min<std::int64_t>(pos, 300));
        edit.Bkt(n, AnyForm(n, random));
        break;
      case 2:
        if (pos >= size) break;
        n = up_to(std::min<std::int64_t>(size - pos, 50));
        edit.Del(n, AnyForm(n, random));
        break;
      case 3:
        edit.Ins(RandomBytes(random, 12), escapes);
        break;
      default:
        if (pos + 12 < size) edit.Mod(RandomBytes(random, 12), escapes);
    }
  }
  Case c{"long " + std::to_string(index), original, edit.patch()};
  switch (random() % 6) {
    case 0:
    case 1:
      c.patch.resize(random() % (c.patch.size() + 1));
      break;
    case 2:
      c.patch += Builder().Bkt(edit.pos() + 1).bytes();
      break;
    default:
      break;
  }
  return c;
}

// Compressed patches, as the tools write them, cut every way: the
// decompressor, like the decoder, goes on where the last piece left it,
// for pushed pieces as for a callback's.
TEST_F(Pieces, CompressedPatchesCutEveryWay) {
  const char* const tools[] = {"zstd -q -c", "xz -c", "gzip -c -n", "bzip2 -c"};
  std::vector<Case> raw = {{"the example", example::kOriginal, example::kPatch},
                           LongCase(random_, 0)};
  int used = 0;
  for (const char* tool : tools) {
    for (const Case& r : raw) {
      const process::Result packed = process::Shell(tool, r.patch);
      if (packed.status != 0) continue;  // the tool is missing here
      ++used;
      const Case c{std::string(tool) + ", " + r.name, r.original, packed.out};
      const ways::Outcome whole = ways::Whole(whole_, c.original, c.patch);
      // The same rebuild as the raw patch's, but for the progress, which
      // counts the compressed bytes.
      ways::Outcome raw_whole = ways::Whole(whole_, r.original, r.patch);
      raw_whole.patch_read = whole.patch_read;
      EXPECT_EQ(whole, raw_whole) << c.name;
      EXPECT_EQ(whole.patch_read, c.patch.size()) << c.name;
      std::size_t n = 0;
      for (std::size_t plan = 0; plan <= kLargestPiece + 3; ++plan) {
        const std::size_t every = plan > kLargestPiece ? 0 : plan;
        for (ways::Patch patch : ways::kPatches) {
          ExpectSame(
              c, whole,
              WayNumber(n++, patch, CutInto(c.patch.size(), every, random_), whole.bytes.size()));
        }
      }
    }
  }
  if (used == 0) GTEST_SKIP() << "none of zstd, xz, gzip and bzip2 is here";
}

// Pieces small and large in turn, so that a large piece comes while the
// carry holds the end of small ones.
std::vector<std::size_t> SmallAndLarge(std::size_t size, std::mt19937& random) {
  std::vector<std::size_t> pieces;
  for (std::size_t pos = 0; pos < size;) {
    const std::size_t k = random() % 2 == 0 ? 1 + random() % 40 : 100 + random() % 500;
    pieces.push_back(std::min(k, size - pos));
    pos += pieces.back();
  }
  return pieces;
}

// Random patches, valid and hostile, compressed by each tool, and now and
// then cut short, a byte changed or bytes added after the stream: pushed a
// byte at a time, in pieces of one size, at random points and small and
// large in turn, and stepped through small buffers, each gives what
// morvik_run gives for the same compressed bytes. A stream that is corrupt, or followed by other
// bytes, fails with the same status and message, but after bytes that depend on the cuts: a
// decompressor gives nothing of what it made in the call that finds the
// fault, and a pushed piece's operations are carried out before the next
// piece comes. Their output is capped, as a changed byte may ask for much.
TEST_F(Pieces, CompressedRandomPatchesPushedAndSteppedAsTheyAreRead) {
  const char* const tools[] = {"zstd -q -c", "xz -c", "gzip -c -n", "bzip2 -c"};
  constexpr std::uint64_t kCap = std::uint64_t{1} << 20;
  morvik_limit_output(whole_, kCap);
  morvik_limit_output(ctx_, kCap);
  std::vector<int> seen(MORVIK_ERR_CANCELLED + 1);
  const int count = std::max(RandomCount() / 75, 8);
  std::size_t n = 0;
  for (const char* tool : tools) {
    for (int i = 0; i < count; ++i, ++n) {
      const Case r = i % 3 == 0 ? LongCase(random_, i) : RandomCase(random_, i);
      const process::Result packed = process::Shell(tool, r.patch);
      if (packed.status != 0) GTEST_SKIP() << tool << " is not here";
      std::string z = packed.out;
      const unsigned kind = random_() % 5;
      switch (kind) {
        case 0:
          z.resize(random_() % z.size());
          break;
        case 1: {
          char& changed = z[random_() % z.size()];
          changed = static_cast<char>(static_cast<unsigned char>(changed) ^ (1 + random_() % 255));
          break;
        }
        case 2:
          z += RandomBytes(random_, 4);
          break;
        default:
          break;
      }
      const Case c{std::string(tool) + ", " + r.name, r.original, z};
      const ways::Outcome whole = ways::Whole(whole_, c.original, c.patch);
      ++seen[whole.status];
      const std::size_t size = whole.bytes.size();
      const std::size_t every = 2 + n % kLargestPiece;
      for (std::vector<std::size_t> pieces :
           {ways::Every(z.size(), 1), ways::Every(z.size(), every),
            ways::RandomCuts(z.size(), random_), SmallAndLarge(z.size(), random_)}) {
        const Way way = WayNumber(n++, ways::Patch::kPushed, std::move(pieces), size);
        if (kind != 1 && kind != 2) {
          ExpectSame(c, whole, way);
          continue;
        }
        const ways::Outcome got = ways::Apply(ctx_, c.original, c.patch, way);
        EXPECT_EQ(got.status, whole.status) << c.name;
        EXPECT_EQ(got.message, whole.message) << c.name;
        EXPECT_TRUE(got.feeds_agree) << c.name;
      }
      // Stepped through small buffers, which stall the stream's chunks.
      const Way stepped = SteppedNumber(n++, SmallAndLarge(z.size(), random_), random_);
      if (kind != 1 && kind != 2) {
        ExpectSame(c, whole, stepped);
        continue;
      }
      const ways::Outcome got = ways::Apply(ctx_, c.original, c.patch, stepped);
      EXPECT_EQ(got.status, whole.status) << c.name << ", stepped";
      EXPECT_EQ(got.message, whole.message) << c.name << ", stepped";
    }
  }
  morvik_limit_output(whole_, 0);
  morvik_limit_output(ctx_, 0);
  for (morvik_status status : {MORVIK_OK, MORVIK_ERR_IO, MORVIK_ERR_SEEK, MORVIK_ERR_SHORT_ORIGINAL,
                               MORVIK_ERR_TRUNCATED_PATCH})
    EXPECT_GT(seen[status], 0) << morvik_status_name(status);
}

// Long patches, of a few hundred operations, cut small and large in turn;
// pushed and handed on by a callback, under a patch limit of exactly their
// length, which they must not meet.
TEST_F(Pieces, LongPatchesCutSmallAndLarge) {
  for (int i = 0; i < RandomCount() / 10; ++i) {
    const Case c = LongCase(random_, i);
    const ways::Outcome whole = ways::Whole(whole_, c.original, c.patch);
    auto n = static_cast<std::size_t>(i) * 2;
    for (ways::Patch patch : {ways::Patch::kPushed, ways::Patch::kCallback}) {
      morvik_limit_patch(ctx_, c.patch.size());
      ExpectSame(c, whole,
                 WayNumber(n++, patch, SmallAndLarge(c.patch.size(), random_), whole.bytes.size()));
      morvik_limit_patch(ctx_, 0);
    }
    morvik_limit_patch(ctx_, c.patch.size());
    ExpectSame(c, whole, SteppedNumber(n, SmallAndLarge(c.patch.size(), random_), random_));
    morvik_limit_patch(ctx_, 0);
  }
}

// Long patches stepped through buffers that hold much of their output, so
// that the decoder's short paths write into the caller's buffer itself:
// their last 16 bytes, a buffer just past that, and long ones, in turn.
TEST_F(Pieces, LongPatchesSteppedThroughLargeBuffers) {
  const std::vector<std::vector<std::size_t>> rooms = {
      {4096}, {17, 1000, 33}, {65536}, {18, 49, 300, 2}, {1500, 16, 700}};
  for (int i = 0; i < RandomCount() / 10; ++i) {
    const Case c = LongCase(random_, i);
    const ways::Outcome whole = ways::Whole(whole_, c.original, c.patch);
    const auto n = static_cast<std::size_t>(i);
    Way way = SteppedNumber(n, SmallAndLarge(c.patch.size(), random_), random_);
    way.rooms = rooms[n % rooms.size()];
    ExpectSame(c, whole, way);
    way.pieces = {c.patch.size()};
    ExpectSame(c, whole, way);
  }
}

// The property must see every kind of ending, or it proves little.
TEST_F(Pieces, RandomPatchesReachEveryEnding) {
  std::vector<int> seen(MORVIK_ERR_CANCELLED + 1);
  for (int i = 0; i < std::min(RandomCount(), 1000); ++i) {
    const Case c = RandomCase(random_, i);
    ++seen[ways::Whole(whole_, c.original, c.patch).status];
  }
  for (morvik_status status :
       {MORVIK_OK, MORVIK_ERR_SEEK, MORVIK_ERR_SHORT_ORIGINAL, MORVIK_ERR_TRUNCATED_PATCH})
    EXPECT_GT(seen[status], 20) << morvik_status_name(status);
}

}  // namespace
