// The differ: pairs of every shape, each patch applied back by the library
// (and its size held to what the shape needs); then morvik-diff and morvik
// as a user runs them, with their options, messages and exit statuses.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diff/compress.h"
#include "diff/input.h"
#include "diff/matcher.h"
#include "diff/patch_writer.h"
#include "support/check_line.h"
#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/place.h"
#include "support/process.h"
#include "support/streams.h"

using libmorvik::Bytes;
using libmorvik::Diff;
using libmorvik::PatchTotals;
using libmorvik::PatchWriter;
using process::Result;
using namespace std::string_literals;

namespace {

std::string Noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

Bytes View(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string MakePatch(const std::string& original, const std::string& updated,
                      const libmorvik::DiffSettings& settings = {}) {
  std::string patch;
  PatchWriter writer([&patch](const unsigned char* p, std::size_t n) {
    patch.append(reinterpret_cast<const char*>(p), n);
  });
  Diff(View(original), View(updated), writer, settings);
  return patch;
}

// `size` bytes of pieces of `chunk` bytes, each from a place of `original`
// chosen from `seed`: each piece holds a whole block of the index at its
// finest, and no block of a sparser one, so the bound shows in the patch.
std::string Pieces(const std::string& original, std::size_t size, std::size_t chunk,
                   unsigned seed) {
  std::string s;
  s.reserve(size + chunk);
  while (s.size() < size) {
    seed = seed * 1103515245 + 12345;
    s += original.substr(((seed >> 8) % (original.size() - chunk)), chunk);
  }
  s.resize(size);
  return s;
}

// `count` pieces of 17 bytes, each from a block of `original`'s index at
// its finest, chosen from `seed`: each is found only at its first byte,
// where the scan comes to it as the match of the piece before it ends, a
// byte past the places it looked at.
std::string BlockPieces(const std::string& original, std::size_t count, unsigned seed) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245 + 12345;
    s += original.substr((seed >> 8) % (original.size() / 8 - 3) * 8, 17);
  }
  return s;
}

std::string EveryHundredthChanged(std::string s) {
  for (std::size_t i = 5; i < s.size(); i += 100) s[i] = static_cast<char>(s[i] ^ 0x5A);
  return s;
}

// Every twelfth byte changed: no exact match is as long as a block.
std::string EveryTwelfthChanged(std::string s) {
  for (std::size_t i = 0; i < s.size(); i += 12) s[i] = static_cast<char>(s[i] ^ 0x5A);
  return s;
}

std::string WithByteChanged(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 1);
  return s;
}

// Each byte with its high bit turned over.
std::string HighBitsTurned(std::string s) {
  for (char& c : s) c = static_cast<char>(c ^ 0x80);
  return s;
}

// What inserting `data` takes at least: the operation and the escaped data.
std::size_t Inserted(const std::string& data) {
  return patch::Builder().Ins().Data(data, patch::Escapes::kBare).bytes().size();
}

const std::string A = Noise(20000, 1);
const std::string B = Noise(20000, 2);
const std::string C = Noise(20000, 3);
// Escape bytes and codes as data, in runs and alone.
const std::string kEscapes = "\xA7\xA7\xA2\xA7\xA7\xA7\xA3\xA7x\xA7"s + Noise(50, 4) + "\xA7";

struct Pair {
  const char* shape;
  std::string original;
  std::string updated;
  std::size_t largest_patch;  // what the shape needs at most
};

const Pair kPairs[] = {
    {"both empty", "", "", 0},
    {"an empty original", "", "x", 3},
    {"an empty new file", "x", "", 0},
    {"one byte, the same", "x", "x", 3},
    {"one byte, another", "x", "y", 3},
    {"identical files", A, A, 5},
    {"no common bytes", std::string(5000, 'a'), std::string(5000, 'b'), 5003},
    {"moved blocks", A + B + C, B + A + C, 30},
    {"repeated blocks", A, A + A + A + A, 40},
    {"a block repeated from the original's end", A + B, B + A + B, 30},
    {"bytes changed all over", A, EveryHundredthChanged(A), 200 * 6 + 10},
    {"bytes inserted in the middle", A + C, A + B + C, 5 + Inserted(B) + 5 + 2},
    // Off the index's stride: the match is found a few bytes in and grown
    // back to its start.
    // Of two places equally good, the one the original stands at.
    {"a block that the original holds twice", A + A, B.substr(0, 100) + A,
     Inserted(B.substr(0, 100)) + 5},
    {"bytes replaced by more in the middle", A + "xyz" + C, A + B + C, 5 + Inserted(B) + 2 + 5 + 2},
    {"bytes deleted in the middle", A + B + C, A + C, 30},
    {"the new file a head of the original", A + B, A, 5},
    {"the new file shifted by one byte", A, "z" + A, 10},
    // The stretch without matches must not count for the alignment after it.
    {"a block moved after bytes changed all over", A + B.substr(0, 5000),
     EveryTwelfthChanged(A) + "gap" + B.substr(0, 5000), A.size() / 12 * 6 + 40},
    {"a byte changed two bytes before the end", A, WithByteChanged(A, A.size() - 3), 10},
    {"a byte changed in the middle", A, WithByteChanged(A, 9999), 13},
    {"bytes appended", A, A + B, 5 + Inserted(B)},
    // Bytes that differ agree in none of their bits but one.
    {"blocks that differ only in their high bits", A + HighBitsTurned(A), HighBitsTurned(A) + A,
     30},
    {"escape bytes and codes as data", A, A.substr(0, 7000) + kEscapes + A.substr(7000) + kEscapes,
     2 * (2 * kEscapes.size() + 10) + 20},
    {"escape bytes on both sides", std::string(3000, '\xA7'), std::string(5000, '\xA7'), 30},
    {"zeros against noise", std::string(40000, '\0'), A + std::string(30000, '\0'), A.size() + 40},
    {"pieces of 17 bytes, each from a block of the original", A, BlockPieces(A, 300, 7),
     300 * 8 + 100},
    {"a block of the original at the new file's end", A, B.substr(0, 100) + A.substr(800, 16),
     Inserted(B.substr(0, 100)) + 10},
    // Its blocks all in the index's one bucket.
    {"an original of 20 bytes, repeated", A.substr(0, 20), A.substr(0, 20) + A.substr(0, 20), 10},
};

TEST(Differ, EveryShapeAppliesBackExactlyWithAPatchOfTheSizeItNeeds) {
  for (const Pair& pair : kPairs) {
    const std::string patch = MakePatch(pair.original, pair.updated);
    const streams::Rebuilt r = streams::Rebuild(pair.original, patch);
    EXPECT_EQ(r.status, MORVIK_OK) << pair.shape << ": " << r.message;
    EXPECT_EQ(r.output, pair.updated) << pair.shape;
    EXPECT_LE(patch.size(), pair.largest_patch) << pair.shape;
    // Data before the first operation would be dropped.
    if (!patch.empty()) {
      EXPECT_EQ(patch[0], '\xA7') << pair.shape;
    }
  }
}

// However many threads search, the patch is the same, byte for byte; in
// small slices, so that the slices' edges fall everywhere (also past the
// original's end), and in bounds that make the index sparse or as sparse
// as it gets. Every patch applies back.
TEST(Differ, ThreadsChangeNoByteOfThePatchAndEveryBoundAppliesBack) {
  std::vector<Pair> pairs(std::begin(kPairs), std::end(kPairs));
  pairs.push_back({"pieces of the original", A + B, Pieces(A + B, 30000, 24, 5), 0});
  pairs.push_back({"moved and changed over many slices", A + B,
                   C + EveryHundredthChanged(B) + A + B.substr(0, 3000) + A + C, 0});
  for (const Pair& pair : pairs) {
    for (const std::size_t slice : {std::size_t{4} << 20, std::size_t{997}, std::size_t{100}}) {
      for (const std::uint64_t memory : {0, 4000, 1}) {
        SCOPED_TRACE(std::string(pair.shape) + ", slices of " + std::to_string(slice) +
                     ", memory " + std::to_string(memory));
        libmorvik::DiffSettings settings;
        settings.slice = slice;
        settings.memory = memory;
        const std::string patch = MakePatch(pair.original, pair.updated, settings);
        const streams::Rebuilt r = streams::Rebuild(pair.original, patch);
        EXPECT_EQ(r.status, MORVIK_OK) << r.message;
        EXPECT_EQ(r.output, pair.updated);
        for (const unsigned threads : {2U, 3U, 8U}) {
          settings.threads = threads;
          EXPECT_EQ(MakePatch(pair.original, pair.updated, settings), patch) << threads;
        }
      }
    }
  }
}

// A sparse original's index holds its data alone (here in two extents,
// with a hole between them), built the same on every number of threads:
// the short pieces of its data are found in it all.
TEST(Differ, ASparseOriginalIsIndexedTheSameOnEveryNumberOfThreads) {
  const std::string original = A + std::string(10000, '\0') + B;
  const std::string updated = Pieces(A, 15000, 24, 11) + Pieces(B, 15000, 24, 12);
  libmorvik::DiffSettings settings;
  settings.extents = {{0, A.size()}, {A.size() + 10000, original.size()}};
  const std::string patch = MakePatch(original, updated, settings);
  EXPECT_EQ(streams::Rebuild(original, patch).output, updated);
  EXPECT_EQ(patch, MakePatch(original, updated));
  for (const unsigned threads : {2U, 3U, 8U}) {
    settings.threads = threads;
    EXPECT_EQ(MakePatch(original, updated, settings), patch) << threads;
  }
}

// The index takes 4 bytes for each block of 8 bytes of the original and
// for each of its buckets, a power of two at least half the blocks: in a
// bound of that size it is whole; in one byte less it holds every second
// block, and short matches go unfound.
TEST(Differ, TheIndexStaysWithinItsBound) {
  const std::string original = A + B + C;
  const std::string updated = Pieces(original, 20000, 24, 9);
  const std::size_t blocks = original.size() / 8 + 1;
  std::size_t buckets = 1;
  while (buckets < blocks / 2) buckets *= 2;
  const std::uint64_t whole = 4 * (buckets + blocks);
  libmorvik::DiffSettings settings;
  const std::string unbounded = MakePatch(original, updated);
  settings.memory = whole;
  EXPECT_EQ(MakePatch(original, updated, settings), unbounded);
  settings.memory = whole - 1;
  const std::string sparse = MakePatch(original, updated, settings);
  EXPECT_GT(sparse.size(), unbounded.size() + unbounded.size() / 2);
  EXPECT_EQ(streams::Rebuild(original, sparse).output, updated);
}

// The writer: numbers in their shortest form, modes entered once, 0xA7
// bare only where the byte after it is data that is no code.
TEST(Differ, TheWriterWritesEachOperationInItsShortestForm) {
  struct Case {
    const char* what;
    void (*write)(PatchWriter&);
    std::string bytes;
  };
  static const unsigned char kData[] = {0xA7, 0x41, 0xA7, 0xA3, 0xA7};
  const Case cases[] = {
      {"copies of every length",
       [](PatchWriter& w) {
         w.Copy(252);
         w.Move(1);
         w.Copy(253);
         w.Move(1);
         w.Copy(508);
         w.Move(1);
         w.Copy(509);
         w.Move(1);
         w.Copy(65535);
         w.Move(1);
         w.Copy(65536);
         w.Move(1);
         w.Copy(std::uint64_t{1} << 32);
       },
       "\xA7\xA3\xFB\xA7\xA4\x00\xA7\xA3\xFC\x00\xA7\xA4\x00\xA7\xA3\xFC\xFF\xA7\xA4\x00"
       "\xA7\xA3\xFD\x01\xFD\xA7\xA4\x00\xA7\xA3\xFD\xFF\xFF\xA7\xA4\x00"
       "\xA7\xA3\xFE\x00\x01\x00\x00\xA7\xA4\x00"
       "\xA7\xA3\xFF\x00\x00\x00\x01\x00\x00\x00\x00"s},
      {"copies and moves merged, a move at the end dropped",
       [](PatchWriter& w) {
         w.Copy(2);
         w.Copy(3);
         w.Move(-4);
         w.Move(1);
         w.Copy(1);
         w.Move(7);
       },
       "\xA7\xA3\x04\xA7\xA2\x02\xA7\xA3\x00"s},
      {"a mode entered once for its data",
       [](PatchWriter& w) {
         w.Insert(kData + 1, 1);
         w.Insert(kData + 1, 1);
         w.Modify(kData + 1, 1);
         w.Modify(kData + 1, 1);
       },
       "\xA7\xA5\x41\x41\xA7\xA6\x41\x41"s},
      {"escapes bare before data, doubled before codes and at the end",
       [](PatchWriter& w) { w.Insert(kData, sizeof kData); },
       "\xA7\xA5\xA7\x41\xA7\xA7\xA3\xA7\xA7"s},
      {"nothing for empty operations",
       [](PatchWriter& w) {
         w.Copy(0);
         w.Move(0);
         w.Insert(kData, 0);
         w.Modify(kData, 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    std::string bytes;
    PatchWriter w([&bytes](const unsigned char* p, std::size_t n) {
      bytes.append(reinterpret_cast<const char*>(p), n);
    });
    c.write(w);
    w.Finish();
    EXPECT_EQ(bytes, c.bytes) << c.what;
    EXPECT_EQ(w.totals().bytes, bytes.size()) << c.what;
  }
}

TEST(Differ, TotalsCountWhatThePatchHolds) {
  const std::string updated = "z" + A.substr(0, 9000) + B.substr(0, 500) + A.substr(9000);
  std::string patch;
  PatchWriter w([&patch](const unsigned char* p, std::size_t n) {
    patch.append(reinterpret_cast<const char*>(p), n);
  });
  Diff(View(A), View(updated), w);
  const streams::Rebuilt r = streams::Rebuild(A, patch);
  const PatchTotals& t = w.totals();
  EXPECT_EQ(static_cast<std::int64_t>(t.copied), r.totals.copied);
  EXPECT_EQ(static_cast<std::int64_t>(t.inserted), r.totals.inserted);
  EXPECT_EQ(static_cast<std::int64_t>(t.modified), r.totals.modified);
  EXPECT_EQ(t.copied + t.inserted + t.modified, updated.size());
  EXPECT_EQ(t.bytes, patch.size());
}

// --- The shortest copy, chosen per patch ------------------------------------

// Blocks of `n` bytes of the original, each an exact stretch that anchors an
// alignment and then bytes of which every `period`-th is changed: agreeing
// runs of period - 1 bytes between single changed ones.
std::string RunsBetweenChanges(const std::string& original, std::size_t period) {
  std::string s = original;
  for (std::size_t block = 0; block < s.size(); block += 512)
    for (std::size_t i = block + 64; i < std::min(block + 512, s.size()); i += period)
      s[i] = static_cast<char>(s[i] ^ 0x5A);
  return s;
}

enum class Codec { kRaw, kZstd, kXz };

// The patch as the library writes it with `shortest` for the shortest copy,
// compressed as morvik_diff_memory compresses it.
std::string WrittenWith(const std::string& original, const std::string& updated,
                        std::size_t shortest, Codec codec) {
  std::string patch;
  PatchWriter::Sink sink = [&patch](const unsigned char* p, std::size_t n) {
    patch.append(reinterpret_cast<const char*>(p), n);
  };
  std::unique_ptr<libmorvik::Compressor> compressor;
  if (codec == Codec::kZstd) compressor = libmorvik::ZstdCompressor(sink, 3);
  if (codec == Codec::kXz) compressor = libmorvik::XzCompressor(sink, 2 * updated.size() + 4096);
  PatchWriter writer(
      compressor ? [&compressor](const unsigned char* p, std::size_t n) { compressor->Write(p, n); }
                 : sink);
  writer.Check(original.size(), View(updated).data(), updated.size());
  libmorvik::Write(View(original), View(updated), libmorvik::Align(View(original), View(updated)),
                   0, writer, shortest);
  writer.Finish();
  if (compressor) compressor->End();
  return patch;
}

std::string MadeByTheLibrary(const std::string& original, const std::string& updated, Codec codec) {
  morvik_diff_ctx* ctx = morvik_diff_create();
  if (codec == Codec::kZstd) morvik_diff_set_zstd(ctx, 3);
  if (codec == Codec::kXz) morvik_diff_set_xz(ctx, 1);
  std::string patch;
  morvik_diff_output_callback(
      ctx,
      [](void* to, const void* p, std::size_t n) {
        static_cast<std::string*>(to)->append(static_cast<const char*>(p), n);
        return static_cast<std::string*>(to)->size() > (std::size_t{16} << 20) ? 1 : 0;
      },
      &patch);
  EXPECT_EQ(
      morvik_diff_memory(ctx, original.data(), original.size(), updated.data(), updated.size()),
      MORVIK_OK)
      << morvik_diff_message(ctx);
  morvik_diff_free(ctx);
  return patch;
}

// Each patch is written with the shortest copy, of 2 to 5, that makes it
// the smallest: raw, runs of 4 bytes are cheaper modified (their EQL and
// the MOD after it cost five bytes); compressed, runs of 2 copied leave
// the compressor only the changed bytes and a repeating frame around them.
TEST(Differ, EachPatchHasTheShortestCopyThatMakesItSmallest) {
  const std::string original = Noise(96 << 10, 31);
  const struct {
    const char* what;
    std::size_t period;
    Codec codec;
  } cases[] = {
      {"raw, runs of 4", 5, Codec::kRaw},
      {"zstd, runs of 2", 3, Codec::kZstd},
      {"xz, runs of 2", 3, Codec::kXz},
      {"xz, runs of 4", 5, Codec::kXz},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string updated = RunsBetweenChanges(original, c.period);
    std::size_t best = 0;
    std::string smallest;
    for (const std::size_t shortest : {4, 2, 3, 5}) {
      const std::string patch = WrittenWith(original, updated, shortest, c.codec);
      if (best == 0 || patch.size() < smallest.size()) {
        best = shortest;
        smallest = patch;
      }
    }
    EXPECT_NE(best, libmorvik::kShortestCopy) << "the case tells no length from today's";
    const std::string made = MadeByTheLibrary(original, updated, c.codec);
    EXPECT_TRUE(made == smallest) << made.size() << " bytes, " << smallest.size() << " with "
                                  << best;
    EXPECT_EQ(streams::Rebuild(original, made).output, updated);
  }
}

// A new file longer than the sample that the lengths are tried on: the
// sample, spread over the file, still finds the length that pays, here
// where only the file's second half has changes.
TEST(Differ, TheShortestCopyOfALongFileIsChosenOnASample) {
  const std::string original = Noise(std::size_t{3} << 19, 32);
  const std::size_t half = original.size() / 2;
  const std::string updated =
      original.substr(0, half) + RunsBetweenChanges(original.substr(half), 3);
  const std::string made = MadeByTheLibrary(original, updated, Codec::kZstd);
  EXPECT_TRUE(made == WrittenWith(original, updated, 2, Codec::kZstd)) << made.size();
  EXPECT_LT(made.size(), WrittenWith(original, updated, 4, Codec::kZstd).size() * 9 / 10);
  EXPECT_EQ(streams::Rebuild(original, made).output, updated);
}

// A raw patch is cheap to write, so each length is tried on all of it, also
// where the new file is longer than the sample a compressed patch is tried
// on: here its changes lie only between the places such a sample takes.
TEST(Differ, TheShortestCopyOfARawPatchIsTriedOnAllOfIt) {
  const std::string original = Noise(std::size_t{3} << 19, 33);
  std::string updated = original;
  // The sample's 16 pieces of 64 KiB start every 96 KiB.
  const std::size_t stride = updated.size() / 16;
  for (std::size_t piece = 0; piece < updated.size(); piece += stride)
    for (std::size_t i = piece + (std::size_t{68} << 10); i < piece + stride - 4096; i += 5)
      updated[i] = static_cast<char>(updated[i] ^ 0x5A);
  const std::string made = MadeByTheLibrary(original, updated, Codec::kRaw);
  const std::string best = WrittenWith(original, updated, 5, Codec::kRaw);
  EXPECT_LT(best.size(), WrittenWith(original, updated, 4, Codec::kRaw).size());
  EXPECT_TRUE(made == best) << made.size() << " bytes, " << best.size() << " with 5";
}

// What an input read into memory does where the file ends before its size
// (cut short between the size taken and the reads) or a read fails: it
// fails, rather than give zeros in place of the bytes.
TEST(Differ, AFileReadShortOrWithAnErrorFails) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(A.data(), 1, A.size(), file), A.size());
  std::fflush(file);
  std::rewind(file);
  const struct {
    const char* what;
    ssize_t (*pread)(int, void*, std::size_t, off_t);
    const char* reason;
  } cases[] = {
      {"cut short",
       [](int fd, void* buf, std::size_t n, off_t at) -> ssize_t {
         return at >= 5000 ? 0 : ::pread(fd, buf, std::min<std::size_t>(n, 5000 - at), at);
       },
       "it changed while it was read"},
      {"a failed read",
       [](int, void*, std::size_t, off_t) -> ssize_t {
         errno = EIO;
         return -1;
       },
       "Input/output error"},
  };
  for (const auto& c : cases) {
    libmorvik::os::Calls calls = libmorvik::os::System();
    calls.pread = c.pread;
    libmorvik::DiffInput input(calls);
    libmorvik::DiffSource source;
    source.kind = libmorvik::DiffSource::Kind::kFile;
    source.file = file;
    EXPECT_FALSE(input.Take(source, false, std::uint64_t{1} << 30)) << c.what;
    EXPECT_EQ(input.reason(), c.reason) << c.what;
  }
  std::fclose(file);
}

// --- The programs ----------------------------------------------------------

class DiffProgram : public TestFolder {
 protected:
  void SetUp() override {
    TestFolder::SetUp();
    Write("old", A + B + C);
    Write("new", C + "inserted" + EveryHundredthChanged(A) + B);
  }
  Result Run(const std::string& command, const std::string& input = {}) const {
    return process::Shell("cd '" + dir_.string() + "' && " + command, input);
  }
  static std::string Differ() { return "'" MORVIK_DIFF_BINARY "'"; }
  static std::string Patcher() { return "'" MORVIK_BINARY "'"; }
  // The shim preloaded; under AddressSanitizer, behind its runtime.
  static std::string Preloading() {
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" "
           "LD_PRELOAD='" MORVIK_DLOPEN_SHIM "' ";
  }
  static std::string Hiding(const std::string& library) {
    return Preloading() + "MORVIK_HIDE_LIBRARY=" + library + " ";
  }
};

TEST_F(DiffProgram, PatchesMadeByItApplyBackWithMorvik) {
  const Result made = Run(Differ() + " old new dif");
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out + made.err, "");
  const Result applied = Run(Patcher() + " old dif out");
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(Read("out"), Read("new"));
  EXPECT_LT(Read("dif").size(), Read("new").size() / 10);
  EXPECT_EQ(Names(), (std::vector<std::string>{"dif", "new", "old", "out"}));
}

TEST_F(DiffProgram, StandardInputIsTheNewFileAndStandardOutputThePatch) {
  const Result piped = Run(Differ() + " old - < new");
  EXPECT_EQ(piped.status, 0) << piped.err;
  const Result named = Run(Differ() + " old new -");
  EXPECT_EQ(named.out, piped.out);
  Write("dif", piped.out);
  EXPECT_EQ(Run(Patcher() + " old dif").out, Read("new"));
  // The original may come from standard input too, but not both.
  EXPECT_EQ(Run(Differ() + " - new < old").out, piped.out);
  const Result both = Run(Differ() + " - - < old");
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err, "Only one of the original and the new file can be standard input.\n");
}

TEST_F(DiffProgram, TheCompressedPatchIsZstdAndAppliesBack) {
  const Result made = Run(Differ() + " -z old new dif.zst");
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(Read("dif.zst").substr(0, 4), "\x28\xB5\x2F\xFD");
  // With its checksum, so that a patch damaged on the way fails to read.
  EXPECT_NE(Run("zstd -lv dif.zst").out.find("Check: XXH64"), std::string::npos);
  EXPECT_EQ(Run("zstd -q -d -c dif.zst").out, Run(Differ() + " old new").out);
  for (const char* command : {" old dif.zst out", " old - out < dif.zst"}) {
    const Result applied = Run(Patcher() + command);
    EXPECT_EQ(applied.status, 0) << command << ": " << applied.err;
    EXPECT_EQ(Read("out"), Read("new")) << command;
  }
}

// The xz stream is LZMA2 without position bits, its dictionary no larger
// than the patch needs, and it ends in its CRC64.
TEST_F(DiffProgram, TheXzPatchIsLzma2WithoutPositionBitsAndAppliesBack) {
  const Result made = Run(Differ() + " --xz old new dif.xz");
  EXPECT_EQ(made.status, 0) << made.err;
  const std::string xz = Read("dif.xz");
  ASSERT_GT(xz.size(), 30U);
  EXPECT_EQ(xz.substr(0, 6), std::string("\xFD\x37\x7A\x58\x5A\x00", 6));
  // The first LZMA2 chunk, after the stream's and the block's 12-byte
  // headers, resets the state and gives its properties: (pb * 5 + lp) * 9 +
  // lc, which is 3 for lc=3, lp=0, pb=0 (93 with xz's default pb=2).
  EXPECT_GE(static_cast<unsigned char>(xz[24]), 0xE0U);
  EXPECT_EQ(static_cast<unsigned char>(xz[29]), 3U);
  const Result listed = Run("xz --robot -lvv dif.xz");
  EXPECT_NE(listed.out.find("\tCRC64\t"), std::string::npos) << listed.out;
  // Twice the new file of 94 KiB and a little, rounded up as the header
  // stores it, in place of preset 9's 64 MiB.
  EXPECT_NE(listed.out.find("--lzma2=dict=128KiB"), std::string::npos) << listed.out;
  EXPECT_EQ(Run("xz -q -d -c dif.xz").out, Run(Differ() + " old new").out);
  for (const char* command : {" old dif.xz out", " old - out < dif.xz"}) {
    const Result applied = Run(Patcher() + command);
    EXPECT_EQ(applied.status, 0) << command << ": " << applied.err;
    EXPECT_EQ(Read("out"), Read("new")) << command;
  }
}

// Its text compresses smaller with xz than with zstd at level 19, as the
// manual says it does.
TEST_F(DiffProgram, TheXzPatchIsSmallerThanTheZstdOne) {
  const char* const words[] = {"patch ", "original ", "rebuilt ", "file ", "bytes ", "copy "};
  std::string text;
  for (unsigned seed = 7; text.size() < 100000;) {
    seed = seed * 1103515245 + 12345;
    text += words[(seed >> 16) % 6];
  }
  Write("text", text);
  ASSERT_EQ(Run(Differ() + " -z old text dif.zst").status, 0);
  ASSERT_EQ(Run(Differ() + " --xz old text dif.xz").status, 0);
  EXPECT_LT(Read("dif.xz").size(), Read("dif.zst").size());
}

// The end of the frame is written whole, also where it takes more than one
// buffer of output: patches (an INS and noise without 0xA7, which neither
// compressor can shrink) just under one and two of their 128 KiB blocks of
// output, and large.
TEST_F(DiffProgram, ACompressedPatchEndsWithItsWholeFrame) {
  for (const std::size_t size : {std::size_t{131066}, std::size_t{262139}, std::size_t{3} << 20}) {
    std::string noise = Noise(size, 9);
    for (char& c : noise)
      if (c == '\xA7') c = 0;
    Write("noise", noise);
    for (const char* codec : {"zstd", "xz"}) {
      // Two blocks of output take more than one buffer of xz's: the large
      // patch adds nothing there but time.
      if (codec == std::string("xz") && size > (std::size_t{1} << 20)) continue;
      SCOPED_TRACE(std::string(codec) + ", " + std::to_string(size));
      const std::string option = codec == std::string("xz") ? " --xz" : " -z";
      const Result made = Run(Differ() + option + " old noise dif.c");
      EXPECT_EQ(made.status, 0) << made.err;
      const Result tested = Run(std::string(codec) + " -q -t < dif.c");
      EXPECT_EQ(tested.status, 0) << tested.err;
      const Result applied = Run(Patcher() + " old dif.c out");
      EXPECT_EQ(applied.status, 0) << applied.err;
      EXPECT_EQ(Read("out"), noise);
    }
  }
}

// The new file comes slowly down a pipe, so that the run lasts long enough
// for the line (reading counts); `script` gives the program a terminal.
TEST_F(DiffProgram, AProgressLineOnATerminalOnly) {
  // Nothing of it is in the original: the whole of it is looked up.
  constexpr std::size_t kSize = std::size_t{36} << 20;
  Write("big", std::string(1 << 20, 'q'));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const auto feed = [this] {
    return std::thread([this] {
      std::ofstream out(Path("fifo"), std::ios::binary);
      const std::string part(kSize / 12, 'p');
      for (int i = 0; i < 12; ++i) {
        out << part << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  };
  const std::string command = "cd '" + dir_.string() + "' && " + Differ() + " -v big - dif < fifo";
  std::thread feeding = feed();
  const Result screen = process::Run({"/usr/bin/script", "-qfec", command, "/dev/null"});
  feeding.join();
  EXPECT_EQ(screen.status, 0);
  const std::size_t line = screen.out.find("% of the new file, ");
  ASSERT_NE(line, std::string::npos) << screen.out;
  EXPECT_NE(screen.out.find(" MiB/s\033[K", line), std::string::npos);
  EXPECT_NE(screen.out.find("\r\033[KMade a patch of ", line), std::string::npos) << screen.out;
  feeding = feed();
  const Result redirected = Run(Differ() + " -v big - dif < fifo");
  feeding.join();
  EXPECT_EQ(redirected.err.find("% of the new file"), std::string::npos);
  EXPECT_EQ(redirected.err.rfind("Made a patch of ", 0), 0U);
  // A run shorter than a second draws no line, also on a terminal: one
  // that passes the point where the line is looked at (16 MiB) in a few
  // steps, each a copy of the whole original.
  Write("block", std::string(1 << 20, 'p'));
  Write("quick", std::string(std::size_t{17} << 20, 'p'));
  const Result quick = process::Run(
      {"/usr/bin/script", "-qfec",
       "cd '" + dir_.string() + "' && " + Differ() + " -v block quick dif", "/dev/null"});
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.out.find("% of the new file"), std::string::npos) << quick.out;
  EXPECT_NE(quick.out.find("Made a patch of "), std::string::npos) << quick.out;
}

TEST_F(DiffProgram, VerboseSaysWhatThePatchHolds) {
  const Result r = Run(Differ() + " -v old new dif");
  EXPECT_EQ(r.status, 0);
  const std::string size = std::to_string(Read("dif").size());
  EXPECT_EQ(r.err.rfind("Made a patch of " + size + " bytes: ", 0), 0U) << r.err;
  EXPECT_NE(r.err.find(" jumps.\n"), std::string::npos) << r.err;
}

TEST_F(DiffProgram, OptionsMessagesAndStatuses) {
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  const Result help = Run(Differ() + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(
      help.out.find("Usage: morvik-diff [options] <original file> <new file> [<patch file>]\n"),
      std::string::npos);
  const Case cases[] = {
      {"", 1, "", help.out},
      {"old", 1, "", help.out},
      {"-h old new dif", 1, "", help.out},
      {"-v --help", 0, help.out, ""},
      {"--version", 0, "morvik-diff 1.0.0\n", ""},
      {"nothing new", 2, "", "Could not open original file nothing for reading.\n"},
      {"old nothing", 3, "", "Could not open new file nothing for reading.\n"},
      {"old .", 3, "", "Could not open new file . for reading.\n"},
      {"old new no/such/folder", 4, "", "Could not open patch file no/such/folder for writing.\n"},
      {"old new .", 4, "", "Could not open patch file . for writing.\n"},
      // Options end at the first file.
      {"old -z", 3, "", "Could not open new file -z for reading.\n"},
      {"-z --xz old new dif", 1, "", "Only one of -z and --xz can be given.\n"},
      {"--xz -z old new dif", 1, "", "Only one of -z and --xz can be given.\n"},
      {"--xz --xz old new dif", 1, "", "Only one of -z and --xz can be given.\n"},
  };
  for (const Case& c : cases) {
    const Result r = Run(Differ() + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"new", "old"}));
}

// The patch file may be an input: it is replaced only once the patch is whole.
TEST_F(DiffProgram, APatchFileThatIsTheOriginalReplacesItWhole) {
  const std::string old = Read("old");
  const Result made = Run(Differ() + " old new old");
  EXPECT_EQ(made.status, 0) << made.err;
  Write("saved", old);
  EXPECT_EQ(Run(Patcher() + " saved old").out, Read("new"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"new", "old", "saved"}));
}

TEST_F(DiffProgram, AMissingLibraryIsNamedAndLeavesNoFile) {
  for (const auto& [option, library] :
       {std::pair{" -z", "libzstd.so.1"}, {" --xz", "liblzma.so.5"}}) {
    const Result made = Run(Hiding(library) + Differ() + option + " old new dif");
    EXPECT_EQ(made.status, 7);
    EXPECT_EQ(made.err.rfind("Could not compress the patch: cannot load "s + library, 0), 0U)
        << made.err;
    EXPECT_EQ(Names(), (std::vector<std::string>{"new", "old"}));
  }
  Write("dif", Run(Differ() + " old new").out);
  const struct {
    const char* library;
    const char* compress;
  } formats[] = {{"libzstd.so.1", "zstd -q"},
                 {"liblzma.so.5", "xz"},
                 {"libz.so.1", "gzip"},
                 {"libbz2.so.1.0", "bzip2"}};
  for (const auto& f : formats) {
    Run(std::string(f.compress) + " -c dif > dif.c");
    const Result r = Run(Hiding(f.library) + Patcher() + " old dif.c out");
    EXPECT_EQ(r.status, 7) << f.library;
    EXPECT_EQ(r.err.rfind("Could not read patch file: cannot load "s + f.library, 0), 0U) << r.err;
    // The others stay usable without it.
    const Result other = Run(Hiding(f.library) + Patcher() + " old dif out");
    EXPECT_EQ(other.status, 0) << f.library;
  }
}

TEST_F(DiffProgram, ARawPatchLoadsNoLibrary) {
  Write("dif", Run(Differ() + " old new").out);
  const Result r = Run(Preloading() + "MORVIK_NO_DLOPEN=1 " + Patcher() + " old dif out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("out"), Read("new"));
  // And the shim does tell: a compressed one loads its library.
  Run("gzip -c dif > dif.gz");
  EXPECT_EQ(Run(Preloading() + "MORVIK_NO_DLOPEN=1 " + Patcher() + " old dif.gz out").status, 86);
}

TEST_F(DiffProgram, TheRawPatchOptionReadsAPatchThatStartsLikeGzip) {
  Write("dif", "\x1F\x8B\x08"s + Run(Differ() + " old new").out);
  const Result raw = Run(Patcher() + " --raw-patch old dif out");
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(Read("out"), Read("new"));
  const Result taken = Run(Patcher() + " old - out < dif");
  EXPECT_EQ(taken.status, 7);
  EXPECT_EQ(taken.err.rfind("Could not read patch file: ", 0), 0U) << taken.err;
}

// An original over 4 GiB, sparse so that the test stays fast: blocks from
// past 4 GiB and from before it, in the other order, with bytes changed,
// so that numbers and positions go past 32 bits. (A new file over 4 GiB is
// scanned whole, as any new file is: a second or so per GiB of holes.)
TEST_F(DiffProgram, AnOriginalOver4GiB) {
  constexpr off_t kGiB = off_t{1} << 30;
  struct statvfs fs {};
  if (statvfs(dir_.c_str(), &fs) != 0 || fs.f_bavail * fs.f_frsize < (std::uint64_t{256} << 20))
    GTEST_SKIP() << "too little space";
  const std::string far = Noise(70000, 7);
  const std::string near = Noise(50000, 8);
  {
    std::FILE* f = std::fopen(Path("old").c_str(), "wb");
    fseeko(f, 1 << 20, SEEK_SET);
    std::fwrite(near.data(), 1, near.size(), f);
    fseeko(f, 4 * kGiB + (1 << 20), SEEK_SET);
    std::fwrite(far.data(), 1, far.size(), f);
    ASSERT_EQ(ftruncate(fileno(f), 4 * kGiB + 3 * (off_t{1} << 20)), 0);
    std::fclose(f);
  }
  struct stat st {};
  ASSERT_EQ(stat(Path("old").c_str(), &st), 0);
  if (static_cast<off_t>(st.st_blocks) * 512 >= st.st_size) GTEST_SKIP() << "no sparse files here";
  Write("new", far + near + std::string(1 << 20, '\0') + "changed" + far.substr(10));
  const Result made = Run(Differ() + " old new dif");
  ASSERT_EQ(made.status, 0) << made.err;
  // The operations, after the check's line.
  const std::string dif = Read("dif");
  EXPECT_LT(dif.size() - (dif.find('\n') + 1), std::size_t{100});
  const Result applied = Run(Patcher() + " old dif out");
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(Read("out"), Read("new"));
  // On threads, the same patch; in a bound that leaves the index a few
  // blocks, a larger one that applies back as exactly.
  EXPECT_EQ(Run(Differ() + " -T 3 old new").out, dif);
  const Result sparse = Run(Differ() + " -T 3 --memory=1 old new sparse");
  ASSERT_EQ(sparse.status, 0) << sparse.err;
  EXPECT_GT(Read("sparse").size(), dif.size());
  EXPECT_TRUE(Run(Patcher() + " old sparse").out == Read("new"));
}

// -T changes no byte of the patch; --memory counts the inputs and leaves
// the index at least an eighth, so that the bound makes it sparse (and
// the patch larger) once the inputs leave it less than it needs whole.
// Here the index takes 2.5 MiB whole, and the inputs 8 MiB: the new file
// spans two slices.
TEST_F(DiffProgram, ThreadsAndAMemoryBound) {
  const std::string original = Noise(std::size_t{3} << 20, 31);
  Write("old", original);
  Write("new", Pieces(original, std::size_t{5} << 20, 24, 32));
  const Result made = Run(Differ() + " old new full");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string full = Read("full");
  for (const char* same : {"-T 3", "-T0 --memory=16384K", "--memory=1G"}) {
    const Result r = Run(Differ() + " " + same + " old new dif");
    EXPECT_EQ(r.status, 0) << same << ": " << r.err;
    EXPECT_TRUE(Read("dif") == full) << same;
  }
  for (const char* sparse : {"-T 2 --memory=10", "--memory=1"}) {
    const Result r = Run(Differ() + " " + sparse + " old new dif");
    EXPECT_EQ(r.status, 0) << sparse << ": " << r.err;
    EXPECT_GT(Read("dif").size(), full.size() + full.size() / 4) << sparse;
    EXPECT_TRUE(Run(Patcher() + " old dif").out == Read("new")) << sparse;
  }
  std::filesystem::remove(Path("dif"));
  const std::pair<const char*, const char*> refused[] = {
      {"-T x", "Not a number of threads: x.\n"},
      {"-T -1", "Not a number of threads: -1.\n"},
      {"-T", "Not a number of threads: old.\n"},
      {"-T 4294967296", "Not a number of threads: 4294967296.\n"},
      {"-T 2K", "Not a number of threads: 2K.\n"},
      {"--memory=0", "Not a size of memory: 0.\n"},
      {"--memory=", "Not a size of memory: .\n"},
      {"--memory=5X", "Not a size of memory: 5X.\n"},
      {"--memory=5GB", "Not a size of memory: 5GB.\n"},
      {"--memory=17179869184T", "Not a size of memory: 17179869184T.\n"},
  };
  for (const auto& [options, message] : refused) {
    const Result r = Run(Differ() + " " + options + " old new dif");
    EXPECT_EQ(r.status, 1) << options;
    EXPECT_EQ(r.err, message) << options;
    EXPECT_EQ(Names(), (std::vector<std::string>{"full", "new", "old"})) << options;
  }
}

// By default the program starts threads where the process may run on more
// than one core, and with -T 1 none: the patch alone cannot tell.
TEST_F(DiffProgram, ThreadsByDefaultAndNoneOnOne) {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0 || CPU_COUNT(&cores) < 2)
    GTEST_SKIP() << "one core";
  if (process::Run({"strace", "-o", "/dev/null", "true"}).status != 0)
    GTEST_SKIP() << "strace is not installed or cannot trace here";
  Write("new", Read("old") + std::string(std::size_t{5} << 20, 'n'));
  for (const auto& [options, threads] : {std::pair{"", true}, std::pair{"-T 1", false}}) {
    // LeakSanitizer, where it is built in, cannot run traced.
    const Result r =
        Run("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e "
            "trace=clone,clone3 -o trace " +
            Differ() + " " + options + " old new dif");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read("trace").find("clone") != std::string::npos, threads) << options;
  }
}

// Only the data of a sparse original and the head of each hole are
// indexed: zeros of the new file are found in a hole before the data too.
TEST_F(DiffProgram, ZerosAreFoundInTheHoleOfASparseOriginal) {
  // Whole blocks of the file system, so that no zeros pad them.
  const std::string first = Noise(std::size_t{16} << 12, 10);
  const std::string last = Noise(std::size_t{16} << 12, 13);
  {
    std::FILE* f = std::fopen(Path("old").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A hole before each of two stretches of data, and none after them.
    fseeko(f, off_t{8} << 20, SEEK_SET);
    std::fwrite(first.data(), 1, first.size(), f);
    fseeko(f, off_t{16} << 20, SEEK_SET);
    std::fwrite(last.data(), 1, last.size(), f);
    std::fclose(f);
  }
  struct stat st {};
  ASSERT_EQ(stat(Path("old").c_str(), &st), 0);
  if (static_cast<off_t>(st.st_blocks) * 512 >= st.st_size) GTEST_SKIP() << "no sparse files here";
  // The zeros after the original's last bytes, where its alignment ends,
  // and between new bytes that outnumber them, so that no match grows over
  // the new bytes to the zeros.
  const std::string fresh = Noise(std::size_t{32} << 12, 11);
  const std::string more = Noise(std::size_t{32} << 12, 12);
  Write("new", last + fresh + std::string(std::size_t{16} << 12, '\0') + more);
  const Result made = Run(Differ() + " old new dif");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_LT(Read("dif").size(), Inserted(fresh) + Inserted(more) + 100);
  EXPECT_EQ(Run(Patcher() + " old dif").out, Read("new"));
}

// A new patch file is created as a plain open would create it.
TEST_F(DiffProgram, APatchFileGetsThePermissionsTheUmaskLeaves) {
  for (const auto& [mask, mode] : {std::pair{"022", 0644}, std::pair{"077", 0600}}) {
    std::filesystem::remove(Path("dif"));
    const Result made = Run("umask " + std::string(mask) + " && " + Differ() + " old new dif");
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat st {};
    ASSERT_EQ(stat(Path("dif").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode)) << "umask " << mask;
  }
}

// --- The patch's check, as the programs write and apply it ----------------

// The format read plainly from its rules, skipping nothing on purpose: each
// byte in turn; data dropped until the first INS or MOD and after each BKT,
// EQL and DEL; A7 A7 one data byte 0xA7, A7 and a byte that is no code two
// data bytes. Stops at the first thing the rules do not allow.
std::string ApplyPlainly(const std::string& original, const std::string& patch) {
  std::string out;
  std::int64_t at = 0;
  int mode = 0;  // no operation yet
  std::size_t i = 0;
  const auto byte = [&patch, &i] { return static_cast<unsigned char>(patch.at(i++)); };
  const auto number = [&byte]() -> std::int64_t {
    const unsigned b0 = byte();
    if (b0 <= 251) return b0 + 1;
    if (b0 == 252) return 253 + byte();
    std::uint64_t v = 0;
    for (int k = 0; k < (b0 == 253 ? 2 : b0 == 254 ? 4 : 8); ++k) v = v << 8 | byte();
    return static_cast<std::int64_t>(v);
  };
  const auto data = [&](unsigned char c) {
    if (mode == 0xA5) out += static_cast<char>(c);
    if (mode == 0xA6) {
      out += static_cast<char>(c);
      ++at;
    }
  };
  while (i < patch.size()) {
    const unsigned char c = byte();
    if (c != 0xA7) {
      data(c);
      continue;
    }
    const unsigned char code = byte();
    if (code == 0xA2 || code == 0xA3 || code == 0xA4) {
      const std::int64_t n = number();
      if (code == 0xA2) at -= n;
      if (code == 0xA4) at += n;
      if (code == 0xA3) {
        out += original.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
        at += n;
      }
      mode = code;
    } else if (code == 0xA5 || code == 0xA6) {
      mode = code;
    } else if (code == 0xA7) {
      data(0xA7);
    } else {
      data(0xA7);
      data(code);
    }
  }
  return out;
}

// The check's line at the start of a patch: its four fields, or none.
struct Line {
  std::string version;
  std::uint64_t original = 0;
  std::uint64_t updated = 0;
  std::string digest;
};

bool ReadLine(const std::string& patch, Line& line) {
  const std::size_t end = patch.find('\n');
  if (patch.rfind("morvik-patch ", 0) != 0 || end == std::string::npos) return false;
  std::istringstream fields(patch.substr(13, end - 13));
  return static_cast<bool>(fields >> line.version >> line.original >> line.updated >> line.digest);
}

TEST_F(DiffProgram, ThePatchStartsWithItsCheckUnlessAskedNot) {
  const Result made = Run(Differ() + " old new dif");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string dif = Read("dif");
  Line line;
  ASSERT_TRUE(ReadLine(dif, line)) << dif.substr(0, 100);
  EXPECT_EQ(line.version, "1");
  EXPECT_EQ(line.original, Read("old").size());
  EXPECT_EQ(line.updated, Read("new").size());
  EXPECT_EQ(line.digest, check::Xxh128(Read("new")));
  EXPECT_EQ(dif.substr(0, dif.find('\n') + 1), check::Line(Read("old").size(), Read("new")));
  // The same digest as xxhsum gives, where it is installed.
  const Result xxhsum = Run("xxhsum -H2 new");
  if (xxhsum.status == 0) {
    EXPECT_EQ(xxhsum.out.substr(0, 32), line.digest);
  }
  // Any reading of the format drops it: a plain one rebuilds the new file.
  EXPECT_TRUE(ApplyPlainly(Read("old"), dif) == Read("new"));
  // Without it, the operations alone, byte for byte; inside the stream of
  // a compressed patch.
  const Result bare = Run(Differ() + " --no-check old new bare");
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(Read("bare"), dif.substr(dif.find('\n') + 1));
  EXPECT_EQ(Read("bare")[0], '\xA7');
  ASSERT_EQ(Run(Differ() + " -z old new dif.zst").status, 0);
  EXPECT_TRUE(Run("zstd -q -d -c dif.zst").out == dif);
  ASSERT_EQ(Run(Differ() + " --xz old new dif.xz").status, 0);
  EXPECT_TRUE(Run("xz -q -d -c dif.xz").out == dif);
  const Result help = Run(Differ() + " --help");
  EXPECT_NE(help.out.find("  --no-check       Leave out the check"), std::string::npos);
}

// What the check catches, on the program, and what --no-check then gives.
TEST_F(DiffProgram, TheCheckCatchesAWrongOriginalAndADamagedPatch) {
  ASSERT_EQ(Run(Differ() + " old new dif").status, 0);
  ASSERT_EQ(Run(Differ() + " -z old new dif.zst").status, 0);
  ASSERT_EQ(Run(Differ() + " --no-check old new bare").status, 0);
  const std::string old = Read("old");
  const std::string dif = Read("dif");
  const std::string sizes = std::to_string(old.size());
  Write("longer", old + "x");
  Write("other", WithByteChanged(old, 20000));  // inside B, which the new file copies
  // Cut at the start of the last copy, and a data byte flipped: the one of
  // "inserted" that the new file holds.
  const std::size_t last = dif.rfind("\xA7\xA3");
  ASSERT_NE(dif[last - 1], '\xA7');
  Write("cut", dif.substr(0, last));
  std::string flipped = dif;
  flipped[dif.find("inserted")] ^= 1;
  Write("flipped", flipped);
  const std::string mismatch = "Rebuilt file does not match the patch's check (";
  const std::string wrong_size = "Original file is " + std::to_string(old.size() + 1) +
                                 " bytes; the patch was made for one of " + sizes + " bytes.\n";
  struct Case {
    std::string args;
    int status;
    std::string err;  // its start
    bool rebuilt;     // the output is the new file
  } cases[] = {
      {"old dif out", 0, "", true},
      {"old dif.zst out", 0, "", true},
      {"longer dif out", 8, wrong_size, false},
      {"longer dif.zst out", 8, wrong_size, false},
      {"other dif out", 8, mismatch, false},
      {"old cut out", 8, mismatch, false},
      {"old flipped out", 8, mismatch, false},
      {"old bare out", 0, "", true},
      {"other bare out", 0, "", false},
      {"--no-check other dif out", 0, "", false},
      {"--no-check old dif out", 0, "", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(Path("out"));
    const Result r = Run(Patcher() + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0U) << c.args << ": " << r.err;
    EXPECT_EQ(Read("out") == Read("new"), c.rebuilt) << c.args;
  }
  // -v says whether the rebuilt file was checked.
  EXPECT_NE(Run(Patcher() + " -v old dif out")
                .err.find(" stepped back.\nChecked against the patch's size and XXH3-128.\n"),
            std::string::npos);
  EXPECT_NE(
      Run(Patcher() + " -v old bare out").err.find(" stepped back.\nThe patch carries no check.\n"),
      std::string::npos);
  EXPECT_NE(Run(Patcher() + " -v --no-check old dif out")
                .err.find(" stepped back.\nThe patch's check was not made (--no-check).\n"),
            std::string::npos);
  // A wrong original's size fails before anything is written: standard
  // output gets no byte, and a file patched in place stays as it was.
  const Result piped = Run(Patcher() + " longer dif");
  EXPECT_EQ(piped.status, 8);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, wrong_size);
  const Result in_place = Run(Patcher() + " longer dif longer");
  EXPECT_EQ(in_place.status, 8);
  EXPECT_EQ(Read("longer"), old + "x");
  // Through the writer's thread too.
  const Result threaded = Run("'" MORVIK_THREADED_BINARY "' other dif out; echo \"status $?\"");
  EXPECT_NE(threaded.out.find("status 8"), std::string::npos) << threaded.err;
}

// --- The patch file, written as morvik writes its output ---------------------

// What a case needs beyond the program: root (for device nodes and to give
// files away), another user (through setpriv, as root), strace, or the
// preloaded shim that makes fsync fail.
enum class Needs { kNothing, kRoot, kOtherUser, kStrace };

struct PatchFileCase {
  std::string what;
  Needs needs;
  std::function<void(const Place&)> setup;
  std::string command;  // for /bin/sh, in the case's folder; $D is the differ
  int status;
  std::string err;
  std::function<void(const Place&)> check;
};

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 45678;  // a group no user has
constexpr const char* kNote = "user.note";

class PatchFile : public DiffProgram {
 protected:
  // Why cases that need `needs` cannot run here, or "" when they can.
  static std::string Missing(Needs needs) {
    const bool root = geteuid() == 0;
    switch (needs) {
      case Needs::kNothing:
        return "";
      case Needs::kRoot:
        return root ? "" : "they need root";
      case Needs::kOtherUser:
        if (!root) return "they need root, to run the program as another user";
        return process::Run({"setpriv", "--version"}).status == 0 ? "" : "setpriv is not installed";
      case Needs::kStrace:
        return process::Run({"strace", "-o", "/dev/null", "true"}).status == 0
                   ? ""
                   : "strace is not installed or cannot trace here";
    }
    return "";
  }

  // Runs every case whose needs are among `needs`, or skips, saying why.
  void RunCases(std::initializer_list<Needs> needs) {
    std::string skipped;
    int number = 0;
    for (const PatchFileCase& c : Cases()) {
      ++number;
      if (std::find(needs.begin(), needs.end(), c.needs) == needs.end()) continue;
      if (const std::string why = Missing(c.needs); !why.empty()) {
        skipped += c.what + " (" + why + ") ";
        continue;
      }
      RunCase(c, "case" + std::to_string(number));
    }
    if (!skipped.empty()) GTEST_SKIP() << "skipped: " << skipped;
  }

  void RunCase(const PatchFileCase& c, const std::string& folder) {
    SCOPED_TRACE(c.what);
    const Place f{Path(folder)};
    std::filesystem::create_directory(f.dir);
    for (const char* input : {"old", "new"}) std::filesystem::copy_file(Path(input), f.Path(input));
    c.setup(f);
    std::string differ = MORVIK_DIFF_BINARY;
    std::vector<std::string> argv = {"timeout", "10", "/bin/sh", "-c"};
    if (c.needs == Needs::kOtherUser) {
      // Another user may not reach the build folder: a copy of the program
      // in the test's own folder runs.
      differ = Path("morvik-diff");
      if (!std::filesystem::exists(differ)) std::filesystem::copy_file(MORVIK_DIFF_BINARY, differ);
      chmod(differ.c_str(), 0755);
      chmod(dir_.c_str(), 0755);
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(kUser),
                                 "--regid=" + std::to_string(kUser), "--clear-groups"});
    }
    argv.push_back("cd '" + f.dir + "' || exit 99; D='" + differ + "'; " + c.command);
    const Result r = process::Run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    c.check(f);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with("morvik-diff-tmp."))
          << "left behind: " << entry.path();
  }

  void TearDown() override {
    // A folder that a case made unwritable is removed all the same.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
      if (entry.is_directory()) chmod(entry.path().c_str(), 0755);
    DiffProgram::TearDown();
  }

  std::vector<PatchFileCase> Cases() const {
    const std::string patch = Run(Differ() + " old new").out;
    const std::string original = Read("old");
    const std::string updated = Read("new");
    const std::string results = Run(Differ() + " -v old new -").err;
    const std::string in_place =
        "Writing dif in place: it has 2 hard links, so a failed run leaves it partly rewritten.\n";
    const std::string fsync_failed = "Could not write patch file: Input/output error.\n";
    const std::string fail_fsync =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
        "verify_asan_link_order=0\" LD_PRELOAD='" MORVIK_SHIM "' MORVIK_FAIL_FSYNC=1 ";
    const auto shell = [](const std::string& command) {
      return [command](const Place& f) {
        if (process::Shell("cd '" + f.dir + "' && " + command).status != 0)
          throw std::runtime_error("cannot set up: " + command);
      };
    };
    const auto nothing = [](const Place&) {};
    // The patch file "dif" as it stood before the run: its inode noted.
    const auto existing = [](mode_t mode) {
      return [mode](const Place& f) {
        WriteFile(f.Path("dif"), "kept");
        chmod(f.Path("dif").c_str(), mode);
        WriteFile(f.Path("ino"), std::to_string(f.Stat("dif").st_ino));
      };
    };
    const auto same_file = [](const Place& f) {
      return std::to_string(f.Stat("dif").st_ino) == f.Read("ino");
    };
    const auto kept = [same_file](const Place& f) {
      EXPECT_EQ(f.Read("dif"), "kept");
      EXPECT_TRUE(same_file(f)) << "the patch file is another file";
      EXPECT_EQ(f.Mode("dif"), 0640U);
    };
    const auto replaced = [patch, same_file](const Place& f) {
      EXPECT_EQ(f.Read("dif"), patch);
      EXPECT_FALSE(same_file(f)) << "the patch file was rewritten in place";
    };
    const auto device = [](unsigned minor) {
      return [minor](const Place& f) {
        const struct stat st = f.Stat("node");
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the node is no longer a character device";
        EXPECT_EQ(st.st_rdev, makedev(1, minor));
      };
    };
    const auto two_links = [](const Place& f) {
      WriteFile(f.Path("dif"), "kept");
      WriteFile(f.Path("ino"), std::to_string(f.Stat("dif").st_ino));
      link(f.Path("dif").c_str(), f.Path("dif2").c_str());
    };
    const auto owned = [existing](uid_t uid, gid_t gid, mode_t mode) {
      return [existing, uid, gid, mode](const Place& f) {
        existing(mode)(f);
        if (chown(f.Path("dif").c_str(), uid, gid) != 0 || chmod(f.Path("dif").c_str(), mode) != 0)
          throw std::runtime_error("cannot give the patch file away");
      };
    };
    const auto owned_by = [](uid_t uid, gid_t gid, mode_t mode) {
      return [uid, gid, mode](const Place& f) {
        EXPECT_EQ(f.Stat("dif").st_uid, uid);
        EXPECT_EQ(f.Stat("dif").st_gid, gid);
        EXPECT_EQ(f.Mode("dif"), mode);
      };
    };
    const auto both = [](auto first, auto second) {
      return [first, second](const Place& f) {
        first(f);
        second(f);
      };
    };
    const auto users_folder = [](const Place& f) {
      if (chown(f.dir.c_str(), kUser, kUser) != 0) throw std::runtime_error("cannot give away");
    };
    return {
        // Devices and FIFOs are written, never replaced.
        {"a character device", Needs::kRoot, shell("mknod node c 1 3"), "$D old new node", 0, "",
         device(3)},
        {"a full device", Needs::kRoot, shell("mknod node c 1 7"), "$D old new node", 7,
         "Could not write patch file: No space left on device.\n", device(7)},
        {"a FIFO", Needs::kNothing, shell("mkfifo node"),
         "timeout 5 cat node > got & $D old new node; s=$?; wait; exit $s", 0, "",
         [patch](const Place& f) {
           EXPECT_TRUE(S_ISFIFO(f.Stat("node").st_mode)) << "the FIFO was replaced";
           EXPECT_EQ(f.Read("got"), patch);
         }},
        // Refused, as morvik refuses it: the differ's own end of it would
        // take the patch, and no reader would get it.
        {"a FIFO that is the new file too", Needs::kNothing, shell("mkfifo node"),
         "cat new > node & $D old node node; s=$?; wait; exit $s", 4,
         "Could not open patch file node for writing.\n",
         [](const Place& f) {
           EXPECT_TRUE(S_ISFIFO(f.Stat("node").st_mode)) << "the FIFO was replaced";
         }},
        // A link stays a link: its target takes the patch, in the target's
        // folder, also where the target does not exist yet.
        {"a symbolic link to a file", Needs::kNothing,
         shell("echo old > target && ln -s target dif"), "$D old new dif", 0, "",
         [patch](const Place& f) {
           EXPECT_TRUE(S_ISLNK(f.Stat("dif").st_mode)) << "the link was replaced";
           EXPECT_EQ(f.Read("target"), patch);
         }},
        {"a symbolic link to a missing name", Needs::kNothing,
         shell("mkdir sub && ln -s sub/made dif"), "umask 022; $D old new dif", 0, "",
         [patch](const Place& f) {
           std::error_code error;
           EXPECT_EQ(std::filesystem::read_symlink(f.Path("dif"), error), "sub/made");
           EXPECT_EQ(f.Read("sub/made"), patch);
           EXPECT_EQ(f.Mode("sub/made"), 0644U);
         }},
        // Named through /proc, where no file can be made: a fault that
        // renamed onto the name itself would fail there, not replace a node
        // of /dev.
        {"standard output by name", Needs::kNothing, existing(0640),
         "$D old new /proc/self/fd/1 1<>dif", 0, "",
         [patch, same_file](const Place& f) {
           EXPECT_EQ(f.Read("dif"), patch);
           EXPECT_TRUE(same_file(f)) << "standard output's file was replaced";
         }},
        // An existing patch file is replaced whole, with its mode and
        // extended attributes.
        {"an existing file", Needs::kNothing,
         [existing](const Place& f) {
           existing(0640)(f);
           if (setxattr(f.Path("dif").c_str(), kNote, "a note", 6, 0) != 0)
             throw std::runtime_error("no extended attributes in /tmp");
         },
         "umask 077; $D old new dif", 0, "",
         [replaced](const Place& f) {
           replaced(f);
           EXPECT_EQ(f.Mode("dif"), 0640U);
           EXPECT_EQ(f.Attribute("dif", kNote), "a note");
         }},
        // A file with another name is written in place, as morvik writes
        // one; an input is never, since it is read as the patch is written.
        {"a file with two hard links", Needs::kNothing, two_links, "$D -v old new dif", 0,
         in_place + results,
         [patch, same_file](const Place& f) {
           EXPECT_TRUE(same_file(f)) << "the patch file is another file";
           EXPECT_EQ(f.Read("dif"), patch);
           EXPECT_EQ(f.Read("dif2"), patch);
         }},
        {"the original with two hard links", Needs::kNothing, shell("ln old old2"),
         "$D old new old", 0, "",
         [patch, original](const Place& f) {
           EXPECT_EQ(f.Read("old"), patch);
           EXPECT_EQ(f.Read("old2"), original);
         }},
        {"the new file with two hard links", Needs::kNothing, shell("ln new new2"),
         "$D old new new", 0, "",
         [patch, updated](const Place& f) {
           EXPECT_EQ(f.Read("new"), patch);
           EXPECT_EQ(f.Read("new2"), updated);
         }},
        // A failed run leaves the patch file as it was.
        {"a missing compression library", Needs::kNothing, existing(0640),
         Hiding("libzstd.so.1") + "$D -z old new dif", 7,
         "Could not compress the patch: cannot load libzstd.so.1 (not found).\n", kept},
        {"a file-size limit", Needs::kNothing, existing(0640), "ulimit -f 1; $D old new dif", 7,
         "Could not write patch file: File too large.\n", kept},
        // At its sync, so that the temporary file is whole.
        {"terminated", Needs::kStrace, existing(0640),
         "exec strace -f -o /dev/null -e inject=fsync:signal=TERM $D old new dif", 128 + SIGTERM,
         "", kept},
        // Killed: the whole patch is left under its temporary name.
        {"killed", Needs::kStrace, existing(0640),
         "exec strace -f -o /dev/null -e inject=fsync:signal=KILL $D old new dif", 128 + SIGKILL,
         "",
         [kept, patch](const Place& f) {
           kept(f);
           std::vector<std::string> left;
           for (const auto& entry : std::filesystem::directory_iterator(f.dir)) {
             const std::string name = entry.path().filename().string();
             if (!name.starts_with("morvik-diff-tmp.")) continue;
             left.push_back(name);
             EXPECT_EQ(f.Read(name), patch);
             std::filesystem::remove(entry.path());
           }
           ASSERT_EQ(left.size(), 1U);
           EXPECT_EQ(left[0].size(), std::string("morvik-diff-tmp.XXXXXX").size()) << left[0];
         }},
        // Synced before it takes its name, and in place too, but not on
        // standard output, which the caller holds.
        {"a failed sync", Needs::kNothing, existing(0640), fail_fsync + "$D old new dif", 7,
         fsync_failed, kept},
        {"a failed sync in place", Needs::kNothing, two_links, fail_fsync + "$D old new dif", 7,
         fsync_failed, [](const Place&) {}},
        {"standard output", Needs::kNothing, nothing, fail_fsync + "$D old new > out", 0, "",
         [patch](const Place& f) { EXPECT_EQ(f.Read("out"), patch); }},
        // Ownership: kept where the caller may keep it, and what a plain
        // open would refuse is refused.
        {"another user's file, as root", Needs::kRoot, owned(kUser, kGroup, 02640),
         "$D old new dif", 0, "", both(replaced, owned_by(kUser, kGroup, 02640))},
        {"root's file in the user's folder", Needs::kOtherUser,
         both(users_folder, owned(0, 0, 0666)), "$D old new dif", 0, "",
         both(replaced, owned_by(kUser, kUser, 0666))},
        {"the user's read-only file", Needs::kOtherUser,
         both(users_folder, owned(kUser, kUser, 0440)), "$D old new dif", 4,
         "Could not open patch file dif for writing.\n",
         [same_file](const Place& f) {
           EXPECT_EQ(f.Read("dif"), "kept");
           EXPECT_TRUE(same_file(f));
         }},
        // An input is replaced whole or not at all: here the rename fails,
        // which leaves it as it was.
        {"root's original in a sticky folder", Needs::kOtherUser,
         [](const Place& f) {
           if (chmod(f.dir.c_str(), 01777) != 0 || chmod(f.Path("old").c_str(), 0666) != 0)
             throw std::runtime_error("cannot open the folder to all");
         },
         "$D old new old", 7, "Could not write patch file: Operation not permitted.\n",
         [original](const Place& f) { EXPECT_EQ(f.Read("old"), original); }},
        {"a new name in a folder the user may not write", Needs::kOtherUser, nothing,
         "$D old new dif", 4, "Could not open patch file dif for writing.\n",
         [](const Place& f) { EXPECT_FALSE(std::filesystem::exists(f.Path("dif"))); }},
    };
  }
};

TEST_F(PatchFile, AsAnyUser) { RunCases({Needs::kNothing}); }

TEST_F(PatchFile, AsRootOrAnotherUserOrWithStrace) {
  RunCases({Needs::kRoot, Needs::kOtherUser, Needs::kStrace});
}

}  // namespace

// An input that another process changes while the differ holds it, cut
// short (its lost pages fault) or written into: the run fails as a read
// does and leaves no file. The new file comes down a FIFO whose writer is
// open already, so that the change lands after the original is mapped and
// before it is read.
TEST_F(DiffProgram, AnInputThatChangesWhileItIsReadFailsAndLeavesNoFile) {
  Write("old", Noise(std::size_t{8} << 20, 4));
  const struct {
    const char* change;
  } changes[] = {{"truncate -s 100000 old"},
                 {"printf zz | dd of=old bs=1 seek=10 conv=notrunc 2>/dev/null"}};
  for (const auto& c : changes) {
    Write("old", Noise(std::size_t{8} << 20, 4));
    const Result r = Run("mkfifo fifo; (" + Differ() +
                         " old fifo dif; echo $? > status) & exec 3>fifo; sleep 0.3; " + c.change +
                         "; cat new >&3; exec 3>&-; wait; cat status; rm fifo status");
    EXPECT_EQ(r.out, "7\n") << c.change;
    EXPECT_EQ(r.err, "Could not read original file: it changed while it was read.\n") << c.change;
    EXPECT_EQ(Names(), (std::vector<std::string>{"new", "old"})) << c.change;
  }
}

// An endless input fails in one line, with status 7, once it no longer
// fits (here in a limit of 1 GiB of address space); a finite one read from
// a pipe diffs as the file does.
TEST_F(DiffProgram, AnInputThatDoesNotFitInMemoryFailsInOneLine) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  const Result endless = Run("ulimit -v 1048576 && " + Differ() + " /dev/zero new dif");
  EXPECT_EQ(endless.status, 7);
  EXPECT_EQ(endless.err.rfind("Could not read original file: it does not fit in memory (", 0), 0U)
      << endless.err;
  EXPECT_EQ(std::count(endless.err.begin(), endless.err.end(), '\n'), 1) << endless.err;
  EXPECT_EQ(Names(), (std::vector<std::string>{"new", "old"}));
  const Result piped = Run("cat old | " + Differ() + " - new");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, Run(Differ() + " old new").out);
}
