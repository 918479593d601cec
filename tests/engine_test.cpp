// The patch format and the interpreter, on real temporary files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "classic.h"
#include "libmorvik.h"
#include "support/edit.h"
#include "support/engine_sizes.h"
#include "support/patch_builder.h"
#include "support/streams.h"

using patch::Builder;
using patch::Escapes;
using patch::Form;
using streams::FileWith;
using streams::Rebuild;
using namespace std::string_literals;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct NumberCase {
  std::string bytes;
  std::int64_t value;
  bool cut = false;  // the input ends inside the number
};

TEST(GetInt, ReadsEveryFormAndStopsRightAfterIt) {
  const NumberCase cases[] = {
      {"\x00"s, 1},
      {"\xFB", 252},
      {"\xFC\x00"s, 253},
      {"\xFC\xFF", 508},
      {"\xFD\x00\x00"s, 0},
      {"\xFD\x01\x00"s, 256},
      {"\xFD\xFF\xFF", 65535},
      {"\xFE\x00\x01\x00\x00"s, 65536},
      {"\xFE\xFF\xFF\xFF\xFF", 4294967295LL},
      {"\xFF\x00\x00\x00\x00\x00\x00\x00\x01"s, 1},
      {"\xFF\x00\x00\x00\x01\x00\x00\x00\x00"s, 4294967296LL},
      {"\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", kMax},
      {"\xFF\x80\x00\x00\x00\x00\x00\x00\x00"s, kMin},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", -2},
      // Cut short: each missing byte enters as -1.
      {"", 0, true},
      {"\xFC", 252, true},
      {"\xFD", -257, true},
      {"\xFD\x12", 0x12 * 256 - 1, true},
  };
  for (const NumberCase& c : cases) {
    std::FILE* f = FileWith(c.cut ? c.bytes : c.bytes + "tail");
    EXPECT_EQ(GetInt(f), c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(std::ftell(f), static_cast<long>(c.bytes.size())) << testing::PrintToString(c.bytes);
    std::fclose(f);
  }
}

TEST(GetInt, AgreesWithTheBuilderOnEveryForm) {
  const std::pair<std::int64_t, Form> cases[] = {
      {1, Form::kOne},     {252, Form::kOne},        {253, Form::kTwo},      {508, Form::kTwo},
      {0, Form::kThree},   {509, Form::kThree},      {70000, Form::kFive},   {-1, Form::kNine},
      {kMax, Form::kNine}, {1LL << 40, Form::kNine}, {kMin, Form::kShortest}};
  for (auto [value, form] : cases) {
    std::FILE* f = FileWith(patch::Number(value, form));
    EXPECT_EQ(GetInt(f), value);
    EXPECT_EQ(GetByt(f), -1);
    std::fclose(f);
  }
}

struct RebuildCase {
  const char* name;
  std::string original;
  std::string patch;
  std::string output;
};

TEST(Interpreter, RebuildsAsThePatchSays) {
  const RebuildCase cases[] = {
      {"worked example", "ABCDEFGH", "\xA7\xA3\x02\xA7\xA5xy\xA7\xA4\x00\xA7\xA3\x03"s,
       "ABCxyEFGH"},
      {"empty patch", "abc", "", ""},
      {"data before the first INS is dropped", "abc",
       Builder().Data("junk").Ins().Data("x").bytes(), "x"},
      {"data after EQL, DEL, BKT is dropped", "abcd",
       Builder().Eql(1).Data("j").Del(1).Data("k").Bkt(1).Data("l").Ins().Data("x").bytes(), "ax"},
      {"A7 A7 inserts one A7", "", Builder().Ins().Raw("\xA7\xA7").bytes(), "\xA7"},
      {"A7 x inserts both", "",
       Builder()
           .Ins()
           .Raw("\xA7"
                "A")
           .bytes(),
       "\xA7"
       "A"},
      {"A7 x in modify mode replaces two bytes", "abcd",
       Builder()
           .Mod()
           .Raw("\xA7"
                "A")
           .Eql(2)
           .bytes(),
       "\xA7"
       "Acd"},
      {"escape pairs keep the mode", "abcdef",
       Builder()
           .Mod()
           .Raw("\xA7\xA7"
                "x\xA7"
                "Ay")
           .Eql(1)
           .bytes(),
       "\xA7x\xA7"
       "Ayf"},
      {"escape pairs keep a dropping mode", "ab",
       Builder()
           .Eql(1)
           .Raw("\xA7\xA7\xA7"
                "Ax")
           .bytes(),
       "a"},
      {"EQL 0 copies nothing and drops what follows", "abc",
       Builder().Eql(0, Form::kThree).Data("zz").bytes(), ""},
      {"the most negative EQL copies nothing", "abc", Builder().Eql(kMin).Eql(1).bytes(), "a"},
      {"negative EQL copies nothing", "abc",
       Builder().Eql(-5, Form::kNine).Data("z").Eql(1).bytes(), "a"},
      {"BKT after EQL copies again", "abc", Builder().Eql(3).Bkt(3).Eql(3).bytes(), "abcabc"},
      {"DEL past the end does not fail", "abc", Builder().Eql(1).Del(100).Ins().Data("x").bytes(),
       "ax"},
      {"BKT counts back from past the end", "012", Builder().Del(5).Bkt(4).Eql(2).bytes(), "12"},
      {"negative DEL moves back", "abcd", Builder().Eql(4).Del(-2, Form::kNine).Eql(2).bytes(),
       "abcdcd"},
      {"negative BKT moves forward", "abcd", Builder().Bkt(-2, Form::kNine).Eql(2).bytes(), "cd"},
      {"modify mode writes every byte past the end", "ab", Builder().Mod().Data("wxyz").bytes(),
       "wxyz"},
      {"modify mode past the end leaves the position", "ab",
       Builder().Del(2).Mod().Data("xy").Bkt(1).Eql(1).bytes(), "xyb"},
      {"every number form", "0123456789",
       Builder()
           .Eql(2, Form::kThree)
           .Eql(2, Form::kFive)
           .Eql(2, Form::kNine)
           .Bkt(6, Form::kThree)
           .Eql(1, Form::kOne)
           .bytes(),
       "0123450"},
      {"lone trailing escape in insert mode", "ab", Builder().Ins().Data("x").Raw("\xA7").bytes(),
       "x\xA7"},
      {"lone trailing escape in modify mode", "abc", Builder().Mod().Data("x").Raw("\xA7").bytes(),
       "x\xA7"},
      {"lone trailing escape in a dropping mode", "abc", Builder().Eql(1).Raw("\xA7").bytes(), "a"},
      {"unknown bytes after an escape are data", "",
       Builder().Ins().Raw("\xA7\xA1\xA7\xFF\xA7\x00"s).bytes(), "\xA7\xA1\xA7\xFF\xA7\x00"s},
  };
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rebuild(c.original, c.patch).output, c.output);
  }
}

struct FailureCase {
  std::string original;
  std::string patch;
  morvik_status status;
  std::string message;
};

TEST(Interpreter, FailuresReturnTheirStatusAndMessage) {
  const std::string seek = "Could not position on original file (seek back ";
  const std::string cut = "Patch file ends inside an operation (truncated patch?).";
  const FailureCase cases[] = {
      {"abc", Builder().Eql(1).Bkt(2).bytes(), MORVIK_ERR_SEEK, seek + "2)."},
      {"abc", Builder().Del(-1, Form::kNine).bytes(), MORVIK_ERR_SEEK, seek + "-1)."},
      {"abc", Builder().Bkt(kMin).bytes(), MORVIK_ERR_SEEK, seek + "-9223372036854775808)."},
      {"abc", Builder().Bkt(kMax).bytes(), MORVIK_ERR_SEEK, seek + "9223372036854775807)."},
      {"abc", Builder().Eql(1).Del(kMax).bytes(), MORVIK_ERR_SEEK, seek + "9223372036854775807)."},
      {"abc", Builder().Eql(4).bytes(), MORVIK_ERR_SHORT_ORIGINAL,
       "Original file ended during a copy of 4 bytes (wrong original file?)."},
      {"abc", Builder().Del(3).Eql(kMax).bytes(), MORVIK_ERR_SHORT_ORIGINAL,
       "Original file ended during a copy of 9223372036854775807 bytes (wrong original file?)."},
      // Shorter than the straight path's scan of two blocks of 16 bytes.
      {"ABCDEFGHIJKLMNOPQRST", Builder().Eql(1).Eql(25).Ins().Data(std::string(100, 'z')).bytes(),
       MORVIK_ERR_SHORT_ORIGINAL,
       "Original file ended during a copy of 25 bytes (wrong original file?)."},
      {"abc", "\xA7\xA3"s, MORVIK_ERR_TRUNCATED_PATCH, cut},
      {"abc", "\xA7\xA2\xFC"s, MORVIK_ERR_TRUNCATED_PATCH, cut},
      {"abc", "\xA7\xA4\xFD\x00"s, MORVIK_ERR_TRUNCATED_PATCH, cut},
      {"abc", "\xA7\xA3\xFE\x00\x00"s, MORVIK_ERR_TRUNCATED_PATCH, cut},
      {"abc", "\xA7\xA3\xFF\x00\x00\x00\x00\x00\x00\x00"s, MORVIK_ERR_TRUNCATED_PATCH, cut},
  };
  for (const FailureCase& c : cases) {
    const streams::Rebuilt r = Rebuild(c.original, c.patch);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.patch);
    EXPECT_EQ(r.message, c.message) << testing::PrintToString(c.patch);
  }
}

// Applies the patch in `patch` to `original` and returns the status and
// message; the streams are the caller's.
std::pair<morvik_status, std::string> Apply(std::FILE* original, std::FILE* patch,
                                            std::FILE* output) {
  morvik_ctx* ctx = morvik_create();
  const morvik_status status = morvik_apply(ctx, original, patch, output);
  std::string message = morvik_message(ctx);
  morvik_free(ctx);
  return {status, message};
}

TEST(Interpreter, SeekOnAPipeFailsEvenByZero) {
  // Also a short move within the bytes read already, with more of the patch
  // after it.
  std::string after;
  for (int i = 0; i < 30; ++i) after += Builder().Eql(1).Mod().Data("x").bytes();
  for (const std::string& p :
       {Builder().Del(0, Form::kThree).bytes(), Builder().Eql(1).Bkt(1).bytes(),
        Builder().Eql(40).Del(5).bytes() + after, Builder().Eql(40).Bkt(5).bytes() + after}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], std::string(200, 'p').data(), 200), 200);
    close(fds[1]);
    std::FILE* pipe_end = fdopen(fds[0], "rb");
    std::FILE* patch = FileWith(p);
    std::FILE* out = FileWith("");
    EXPECT_EQ(Apply(pipe_end, patch, out).first, MORVIK_ERR_SEEK);
    for (std::FILE* f : {pipe_end, patch, out}) std::fclose(f);
  }
}

TEST(Interpreter, ReadAndWriteErrorsFailWithStatus7) {
  std::FILE* folder = std::fopen("/", "rb");
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  const struct {
    std::FILE* original;
    std::FILE* patch;
    std::FILE* output;
    const char* message;
  } cases[] = {
      {folder, FileWith(Builder().Eql(1).bytes()), FileWith(""),
       "Could not read original file: Is a directory."},
      {FileWith("abc"), folder, FileWith(""), "Could not read patch file: Is a directory."},
      {FileWith("abc"), FileWith(Builder().Eql(3).bytes()), full,
       "Could not write output file: No space left on device."},
      // A large last block, handed on in one write.
      {FileWith(""), FileWith(Builder().Ins().Data(std::string(100000, 'x')).bytes()), full,
       "Could not write output file: No space left on device."},
  };
  for (const auto& c : cases) {
    const auto [status, message] = Apply(c.original, c.patch, c.output);
    EXPECT_EQ(status, MORVIK_ERR_IO);
    EXPECT_EQ(message, c.message);
  }
}

// The classic interface ends the process with the failure's status and
// line, and writes the results line at verbosity 1.
TEST(LegacyDeathTest, EndsTheProcessWithTheStatus) {
  const struct {
    std::string patch;
    int status;
    const char* message;
  } cases[] = {
      {Builder().Eql(1).Bkt(2).bytes(), 5,
       "^Could not position on original file \\(seek back 2\\)\\.\n$"},
      {Builder().Eql(4).bytes(), 6,
       "^Original file ended during a copy of 4 bytes \\(wrong original file\\?\\)\\.\n$"},
      {"\xA7\xA3\xFD\x00"s, 6,
       "^Patch file ends inside an operation \\(truncated patch\\?\\)\\.\n$"},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(
        {
          morvik(FileWith("abc"), FileWith(c.patch), FileWith(""));
          std::exit(0);
        },
        testing::ExitedWithCode(c.status), c.message);
  EXPECT_EXIT(
      {
        giVerbse = 1;
        morvik(FileWith("abc"), FileWith(Builder().Eql(2).Ins().Data("x").bytes()), FileWith(""));
        std::exit(3);
      },
      testing::ExitedWithCode(3),
      "^Rebuilt 3 bytes: 2 copied, 1 inserted, 0 modified; 0 skipped, 0 stepped back\\.\n$");
}

std::string TextOf(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The trace and the results line go to stddbg, whatever stream it is; the
// failure's line goes to standard error only.
TEST(LegacyDeathTest, TracesToStddbgAndTellsFailuresOnStandardError) {
  char name[] = "/tmp/morvik-stddbg-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string seek = Builder().Eql(1).Bkt(2).bytes();
  const std::string seek_trace =
      "       0-       1        0-       1 EQL        0-       1\n"
      "       0-       2        0-       2 BKT        0-       2\n";
  const struct {
    int level;
    std::string patch;
    int status;
    const char* err;
    std::string dbg;
  } cases[] = {
      {0, seek, 5, "^Could not position on original file \\(seek back 2\\)\\.\n$", ""},
      {1, seek, 5, "^Could not position on original file \\(seek back 2\\)\\.\n$", ""},
      {2, seek, 5, "^Could not position on original file \\(seek back 2\\)\\.\n$", seek_trace},
      {1, Builder().Eql(2).bytes(), 0, "^$",
       "Rebuilt 2 bytes: 2 copied, 0 inserted, 0 modified; 0 skipped, 0 stepped back.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          stddbg = std::fopen(name, "w");
          giVerbse = c.level;
          morvik(FileWith("abc"), FileWith(c.patch), FileWith(""));
          std::exit(0);
        },
        testing::ExitedWithCode(c.status), c.err)
        << "level " << c.level;
    EXPECT_EQ(TextOf(name), c.dbg) << "level " << c.level;
  }
  unlink(name);
}

// One stream in both roles: a byte read for either is the next byte of it.
TEST(Interpreter, SharesOneStreamBetweenOriginalAndPatch) {
  const RebuildCase cases[] = {
      {"copy takes the bytes after the number", "", "\xA7\xA3\x01xyz"s, "xy"},
      {"inserted data", "", "\xA7\xA5xyz", "xyz"},
      {"modify reads a replaced byte after each data byte", "", "\xA7\xA6xyzw\xA7\xA3\x00QR"s,
       "xzQ"},
      {"a skip moves the patch too", "", Builder().Del(3).Ins().Data("w").Ins().Data("z").bytes(),
       "z"},
      {"a step back moves the patch too", "",
       Builder().Bkt(-3, Form::kNine).Ins().Data("w").Ins().Data("z").bytes(), "z"},
  };
  for (const RebuildCase& c : cases) {
    std::FILE* both = FileWith(c.patch);
    std::FILE* out = FileWith("");
    Apply(both, both, out);
    EXPECT_EQ(streams::Contents(out), c.output) << c.name;
    std::fclose(both);
    std::fclose(out);
  }
}

// Edit scripts drawn at random, written as patches in every form the format
// allows; the new file is known by construction.
TEST(Interpreter, RoundTripsRandomEditScripts) {
  std::mt19937_64 rng(20261220);
  auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  auto bytes = [&](std::int64_t n) {
    std::string s;
    // Escape bytes and codes far more often than in real data.
    for (std::int64_t i = 0; i < n; ++i)
      s += static_cast<char>(pick(0, 3) == 0 ? pick(0xA2, 0xA7) : pick(0, 255));
    return s;
  };
  auto form = [&](std::int64_t n) {
    for (;;) {
      const Form f = static_cast<Form>(pick(0, 5));
      try {
        patch::Number(n, f);
        return f;
      } catch (const std::invalid_argument&) {
      }
    }
  };
  for (int round = 0; round < 400; ++round) {
    const std::string original = bytes(pick(0, 600));
    const auto size = static_cast<std::int64_t>(original.size());
    patch::Edit edit(original);
    bool dropping = true;
    auto escapes = [&] { return pick(0, 1) ? Escapes::kBare : Escapes::kDoubled; };
    for (std::int64_t step = pick(0, 40); step > 0; --step) {
      const std::int64_t pos = edit.pos();
      switch (pick(0, 5)) {
        case 0:
          if (pos <= size) {
            const std::int64_t n = pick(0, std::min<std::int64_t>(size - pos, 300));
            edit.Eql(n, form(n));
            dropping = true;
          }
          break;
        case 1: {
          const std::int64_t n = pick(-pos, 300);
          edit.Del(n, form(n));
          dropping = true;
          break;
        }
        case 2: {
          const std::int64_t n = pick(pos - size - 5, pos);
          edit.Bkt(n, form(n));
          dropping = true;
          break;
        }
        case 3:
          edit.Ins(bytes(pick(0, 300)), escapes());
          dropping = false;
          break;
        case 4:
          edit.Mod(bytes(pick(0, 300)), escapes());
          dropping = false;
          break;
        case 5:
          if (dropping) {
            // Data that a dropping mode throws away, escapes included.
            std::string junk = bytes(pick(0, 20));
            for (char& c : junk)
              if (c == patch::kEsc) c = 'j';
            edit.Raw(junk).Raw(
                "\xA7\xA7\xA7"
                "A");
          }
          break;
      }
    }
    ASSERT_EQ(Rebuild(original, edit.patch()).output, edit.updated()) << "round " << round;
  }
}

// Cases placed on the edges of the engine's buffers, run on both builds.
TEST(Buffering, CrossesEveryBoundary) {
  constexpr std::int64_t B = engine_sizes::kBuffer;
  std::string original;
  for (std::int64_t i = 0; i < 4 * B + 7; ++i) original += static_cast<char>(i % 251);
  const std::string data(static_cast<std::size_t>(2 * B + 3), '\xA7');
  struct Case {
    const char* name;
    patch::Edit edit;
  };
  Case cases[] = {
      {"step back to the buffer's first byte", patch::Edit(original).Eql(B - 1).Bkt(B - 1).Eql(B)},
      {"step back over a whole buffer", patch::Edit(original).Eql(B).Bkt(B).Eql(2)},
      {"step back to just before the buffer",
       patch::Edit(original).Del(1).Eql(B).Bkt(B + 1).Eql(2)},
      {"skip to the buffer's end", patch::Edit(original).Eql(1).Del(B - 1).Eql(1)},
      {"skip to just past the buffer", patch::Edit(original).Eql(1).Del(B).Eql(1)},
      {"copy across buffers", patch::Edit(original).Eql(1).Eql(3 * B / 2 + 1).Eql(B)},
      {"insert across buffers", patch::Edit(original).Ins(original.substr(0, 2 * B + 3)).Eql(1)},
      {"escapes across buffers", patch::Edit(original).Ins(data).Mod(data).Eql(1)},
      {"escape on the buffer's last byte",
       patch::Edit(original).Ins(std::string(B - 3, 'x') + "\xA7y")},
      // Two bytes of INS, the data, then the escape and code: the number
      // starts 4 bytes before the end of the first buffer.
      {"number across buffers",
       patch::Edit(original).Ins(std::string(B > 8 ? B - 8 : 1, 'x')).Eql(9, Form::kNine)},
      {"modify across buffers",
       patch::Edit(original).Eql(B - 1).Mod(original.substr(0, 2 * B)).Eql(1)},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(Rebuild(original, c.edit.patch()).output == c.edit.updated()) << c.name;
}

// One stream in both roles, moved across its buffer by the patch itself.
TEST(Buffering, SharedStreamSeeksAcrossTheBuffer) {
  constexpr std::int64_t B = engine_sizes::kBuffer;
  const std::string skipped = Builder().Ins().Data(std::string(2 * B, 'w')).bytes();
  const std::string both = Builder().Del(static_cast<std::int64_t>(skipped.size())).bytes() +
                           skipped + Builder().Ins().Data("z").bytes();
  std::FILE* f = FileWith(both);
  std::FILE* out = FileWith("");
  Apply(f, f, out);
  EXPECT_EQ(streams::Contents(out), "z");
  std::fclose(f);
  std::fclose(out);
}

}  // namespace

namespace {

// The original stream stands where the patch left it, however it was read.
TEST(Interpreter, LeavesTheOriginalWhereThePatchLeftIt) {
  const std::pair<std::string, long> cases[] = {
      {Builder().Eql(3).bytes(), 3},
      {Builder().Del(5).Eql(2).bytes(), 7},
      {Builder().Eql(6).Bkt(4).Eql(1).bytes(), 3},
      {Builder().Del(20).bytes(), 20},
  };
  for (const auto& [patch, at] : cases) {
    std::FILE* o = FileWith("0123456789");
    std::FILE* p = FileWith(patch);
    std::FILE* out = FileWith("");
    Apply(o, p, out);
    EXPECT_EQ(std::ftell(o), at) << testing::PrintToString(patch);
    for (std::FILE* f : {o, p, out}) std::fclose(f);
  }
}

}  // namespace

namespace {

// Applies with the original and the patch in memory, the original mapped
// or not, to a buffer; returns the output, or "" on a failure.
std::string RebuildInMemory(const std::string& original, const std::string& patch, bool file,
                            bool mapped) {
  morvik_ctx* ctx = morvik_create();
  std::FILE* o = file ? FileWith(original) : nullptr;
  morvik_set_mapping(ctx, mapped ? 1 : 0);
  if (file)
    morvik_original_file(ctx, o);
  else
    morvik_original_memory(ctx, original.data(), original.size());
  morvik_patch_memory(ctx, patch.data(), patch.size());
  std::string out(original.size() * 2 + 64, '\0');
  morvik_output_buffer(ctx, out.data(), out.size());
  const morvik_status status = morvik_run(ctx);
  out.resize(status == MORVIK_OK ? static_cast<std::size_t>(morvik_get_totals(ctx).written) : 0);
  morvik_free(ctx);
  if (o != nullptr) std::fclose(o);
  return out;
}

// The edit's patch rebuilds its bytes with the totals of the decoder that
// traces, from a stream and from the original in memory, mapped or not.
void ExpectAsTraced(const std::string& original, const patch::Edit& edit) {
  const std::string& patch = edit.patch();
  const streams::Rebuilt straight = Rebuild(original, patch);
  const streams::Rebuilt traced = Rebuild(original, patch, 2);
  ASSERT_EQ(straight.status, MORVIK_OK) << straight.message;
  ASSERT_TRUE(straight.output == edit.updated());
  const morvik_totals &a = straight.totals, &b = traced.totals;
  EXPECT_EQ(a.written, b.written);
  EXPECT_EQ(a.copied, b.copied);
  EXPECT_EQ(a.inserted, b.inserted);
  EXPECT_EQ(a.modified, b.modified);
  EXPECT_EQ(a.skipped, b.skipped);
  EXPECT_EQ(a.stepped_back, b.stepped_back);
  EXPECT_TRUE(RebuildInMemory(original, patch, false, false) == edit.updated());
  EXPECT_TRUE(RebuildInMemory(original, patch, true, true) == edit.updated());
}

// Runs of EQL then MOD or INS, the pairs that real patches are made of,
// with numbers about the edges of their forms and in forms wider than they
// need, data of 0 to 40 bytes that ends with an escape as often as not, and
// now and then something else between them, over an original and an output
// that cross every window, block and buffer: the same bytes and totals as
// the decoder that traces takes them, from every kind of original.
TEST(Pairs, RebuildAsTheTracingDecoderDoes) {
  std::mt19937_64 rng(2026122002);
  auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  auto bytes = [&](std::int64_t n) {
    std::string s;
    for (std::int64_t i = 0; i < n; ++i)
      s += static_cast<char>(pick(0, 7) == 0 ? pick(0xA2, 0xA7) : pick(0, 255));
    if (n > 0 && pick(0, 1) == 0) s.back() = patch::kEsc;
    return s;
  };
  const std::string original = bytes((std::int64_t{3} << 19) + 77);
  const auto size = static_cast<std::int64_t>(original.size());
  for (int round = 0; round < 2; ++round) {
    patch::Edit edit(original);
    while (edit.pos() < size - 70000) {
      const std::int64_t kind = pick(0, 19);
      if (kind == 0) {
        edit.Bkt(pick(1, 300));
      } else if (kind == 1) {
        edit.Del(pick(1, 300));
      } else if (kind == 2) {
        edit.Ins(bytes(pick(33, 80)));
      } else {
        const std::int64_t sizes[] = {pick(1, 40), pick(245, 260), pick(500, 515), pick(0, 300),
                                      kind == 3 ? pick(1000, 70000) : 1};
        const std::int64_t n = sizes[pick(0, 4)];
        Form form = Form::kShortest;
        if (pick(0, 9) == 0) {
          const Form wider[] = {Form::kThree, Form::kFive, Form::kNine};
          form = wider[n <= 0xFFFF ? pick(0, 2) : pick(1, 2)];
        }
        edit.Eql(n, form);
        const std::string data = bytes(pick(0, 40));
        const Escapes escapes = pick(0, 1) ? Escapes::kBare : Escapes::kDoubled;
        if (pick(0, 9) == 0)
          edit.Ins(data, escapes);
        else
          edit.Mod(data, escapes);
      }
    }
    SCOPED_TRACE(round);
    ExpectAsTraced(original, edit);
  }
}

// Long runs of INS and MOD data, up to past several scans, with escaped
// 0xA7s, alone or in runs and bare or doubled, after every count of plain
// bytes up to past two scans, so that an escape falls on every byte of a
// vector and of a scan, over an original, a patch and an output that cross
// their windows and buffers: the same bytes and totals as the decoder that
// traces takes them, from every kind of original.
TEST(LongRuns, RebuildAsTheTracingDecoderDoes) {
  std::mt19937_64 rng(2027010301);
  auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  auto plain = [&](std::int64_t n) {
    std::string s;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto c = static_cast<char>(pick(0, 254));
      s += c == patch::kEsc ? 'e' : c;
    }
    return s;
  };
  std::int64_t gap = 0;
  auto data = [&](std::int64_t n) {
    std::string s;
    while (static_cast<std::int64_t>(s.size()) < n) {
      s += plain(gap);
      gap = (gap + 1) % 140;
      s.append(static_cast<std::size_t>(pick(0, 5) == 0 ? pick(2, 4) : 1), patch::kEsc);
      // An escape before a byte that reads as a code, or as none.
      if (pick(0, 3) == 0) s += static_cast<char>(pick(0, 1) ? pick(0xA2, 0xA6) : pick(0, 0xA1));
    }
    return s;
  };
  const std::string original = plain((std::int64_t{5} << 19) + 77);
  const auto size = static_cast<std::int64_t>(original.size());
  patch::Edit edit(original);
  while (edit.pos() < size - 100000) {
    const std::int64_t kind = pick(0, 9);
    if (kind == 0) edit.Bkt(pick(1, 300));
    if (kind == 1) edit.Del(pick(1, 300));
    edit.Eql(pick(1, 300));
    const std::string d = data(pick(0, 900));
    const Escapes escapes = pick(0, 1) ? Escapes::kBare : Escapes::kDoubled;
    if (pick(0, 2) == 0)
      edit.Ins(d, escapes);
    else
      edit.Mod(d, escapes);
  }
  ExpectAsTraced(original, edit);
}

// Long runs whose every scan after the first ends in a bare escaped pair,
// so that the end of the original's window (MOD), of the output buffer
// (INS) and of the patch, after a lone escape, falls on every byte of a
// scan: the run stops where each of them does.
TEST(LongRuns, StopAtTheEndsOfTheWindowTheBufferAndThePatch) {
  constexpr std::int64_t W = engine_sizes::kWindow;
  constexpr std::int64_t B = engine_sizes::kBuffer;
  std::string original;
  for (std::int64_t i = 0; i < W + 4096; ++i) original += static_cast<char>(i % 241);
  std::string run(31, 'r');
  while (run.size() < 900) run += "\xA7x" + std::string(63, 'r');
  for (std::int64_t shift = 0; shift <= 66; ++shift) {
    patch::Edit mod(original);
    mod.Eql(std::max<std::int64_t>(1, W - 400 - shift)).Mod(run, Escapes::kBare).Eql(100);
    EXPECT_TRUE(Rebuild(original, mod.patch()).output == mod.updated()) << shift;
    patch::Edit ins(original);
    ins.Eql(std::max<std::int64_t>(1, B - 400 - shift)).Ins(run, Escapes::kBare).Eql(100);
    EXPECT_TRUE(Rebuild(original, ins.patch()).output == ins.updated()) << shift;
    // The patch's last byte an escape with no code after it: a data byte.
    patch::Edit end(original);
    end.Eql(10).Ins(run.substr(0, static_cast<std::size_t>(400 + shift)), Escapes::kBare);
    end.Raw("\xA7");
    EXPECT_TRUE(Rebuild(original, end.patch()).output == end.updated() + '\xA7') << shift;
  }
}

// The patch ends in a pair whose data, of every length up to past a scan,
// runs to its last byte, or to an escape that is its last byte and so a
// data byte itself.
TEST(Pairs, EndThePatchWithTheirData) {
  std::string original;
  for (int i = 0; i < 5000; ++i) original += static_cast<char>('a' + i % 23);
  for (std::size_t d = 0; d <= 40; ++d) {
    for (const bool escape : {false, true}) {
      patch::Edit edit(original);
      for (int i = 0; i < 40; ++i) edit.Eql(7).Mod("mm");
      edit.Eql(5).Mod(std::string(d, 'z'));
      std::string updated = edit.updated();
      if (escape) {
        edit.Raw("\xA7");
        updated += '\xA7';
      }
      const std::string& patch = edit.patch();
      EXPECT_TRUE(Rebuild(original, patch).output == updated) << d << escape;
      EXPECT_TRUE(RebuildInMemory(original, patch, false, false) == updated) << d << escape;
      EXPECT_TRUE(RebuildInMemory(original, patch, true, true) == updated) << d << escape;
    }
  }
}

// Pairs up to `gap` bytes before the end of the output buffer, then one
// that would pass it, data through the general path, and a copy of the
// original's start read again: the buffer's end is kept wherever it falls.
TEST(Pairs, StopAtTheOutputBuffersEnd) {
  constexpr std::int64_t B = engine_sizes::kBuffer;
  std::string original;
  for (std::int64_t i = 0; i < 2 * B + 4096; ++i) original += static_cast<char>(i % 241);
  for (std::int64_t gap = 0; gap <= 40; ++gap) {
    patch::Edit edit(original);
    std::int64_t out = 0;
    while (out + 210 <= B - gap) {
      edit.Eql(200).Mod(std::string(10, 'p'));
      out += 210;
    }
    if (B - gap - out > 0) edit.Ins(std::string(static_cast<std::size_t>(B - gap - out), 'f'));
    edit.Eql(5).Mod(std::string(20, 'q')).Ins(std::string(100, 'y'));
    edit.Bkt(edit.pos()).Eql(4096);
    EXPECT_TRUE(Rebuild(original, edit.patch()).output == edit.updated()) << gap;
    EXPECT_TRUE(RebuildInMemory(original, edit.patch(), false, false) == edit.updated()) << gap;
  }
}

// Copies whose number holds bytes that read as an escape and a code, or
// that are followed by data the copy's mode drops, escapes among it: none
// of them is the head of a pair, and each is taken as what it is. Each
// follows a pair that the straight path takes, so that it is read as the
// head of the next one, from a file and from memory.
TEST(Pairs, KeepNumbersAndDroppedDataApart) {
  std::string original;
  for (int i = 0; i < 200000; ++i) original += static_cast<char>(i % 253);
  struct Case {
    const char* name;
    std::int64_t n;
    Form form;
    const char* dropped;
  };
  const Case cases[] = {
      {"two bytes, the second an escape, then a code", 253 + 0xA7, Form::kTwo, "\xA5"},
      {"two bytes, then an escaped escape, a code and data", 253 + 5, Form::kTwo,
       "\xA7\xA7\xA6xyz"},
      {"three bytes, the second an escape, then a code", 0x12A7, Form::kThree, "\xA6"},
      {"three bytes, then an escaped escape and a code", 300, Form::kThree, "\xA7\xA7\xA5"},
      {"five bytes that end in an escape and a code", 0xA7A5, Form::kFive, ""},
      {"five bytes that end in an escape and MOD", 0xA7A6, Form::kFive, ""},
      {"five bytes past 64 KiB that end in an escape and a code", 0x1A7A5, Form::kFive, ""},
      {"five bytes past 64 KiB that end in an escape and MOD", 0x1A7A6, Form::kFive, ""},
      {"one byte, then an escaped escape", 6, Form::kOne, "\xA7\xA7"},
      {"one byte, then an escaped escape and a code", 6, Form::kOne, "\xA7\xA7\xA6"},
  };
  for (const Case& c : cases) {
    patch::Edit edit(original);
    edit.Eql(1).Mod("a").Eql(1).Mod("b").Eql(c.n, c.form).Raw(c.dropped);
    for (int i = 0; i < 12; ++i) edit.Eql(3).Mod("zz");
    EXPECT_TRUE(Rebuild(original, edit.patch()).output == edit.updated()) << c.name;
    EXPECT_TRUE(RebuildInMemory(original, edit.patch(), false, false) == edit.updated()) << c.name;
  }
}

// A short move back from a few bytes into a block of the original, which a
// copy too short for the kernel read, to the block's start and to one byte
// before it, with more of the patch after.
TEST(Pairs, MoveBackAcrossABlocksStart) {
  constexpr std::int64_t W = engine_sizes::kBlock;
  std::string original;
  for (std::int64_t i = 0; i < 2 * W + 4096; ++i) original += static_cast<char>(i % 239);
  const std::int64_t before = std::min<std::int64_t>(W, 50);
  for (std::int64_t d = 0; d <= 40; ++d) {
    for (const std::int64_t past : {0, 1}) {
      patch::Edit edit(original);
      edit.Del(W - before).Eql(before + d).Bkt(d + past).Eql(30);
      for (int i = 0; i < 30; ++i) edit.Eql(2).Mod("x");
      EXPECT_TRUE(Rebuild(original, edit.patch()).output == edit.updated()) << d << " " << past;
    }
  }
}

}  // namespace
