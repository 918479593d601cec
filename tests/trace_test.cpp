// The trace of "-vv" and "-vvv": which lines, where, and their exact text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classic.h"
#include "libmorvik.h"
#include "support/patch_builder.h"
#include "support/streams.h"
#include "support/ways.h"

using patch::Builder;
using patch::Form;
using streams::Rebuild;
using namespace std::string_literals;

namespace {

// One rebuild and the trace it must give. A patch literal that holds a zero byte needs the s
// suffix, since a plain literal would end at the zero when it becomes a std::string.
struct TraceCase {
  const char* name;
  std::string original;
  std::string patch;
  int level;
  // A line opens with the original's position and the output's, counted from 1. Positions and
  // operator numbers are 64-bit values shown as two hexadecimal halves of 32 bits, so 0x100000000
  // appears as 1-0. Data bytes are in octal: 0x41 is 101 and the escape 0xA7 is 247.
  std::string trace;
};

// Operator lines show the state before the operator acts: in the DEL and BKT case the original
// stands at 1, DEL 4 moves it to 5, BKT 2 back to 3, and the EQL line shows that 3. A modify line
// with bytes is different: it is written after the original was read and shows the place of the
// byte just read. Past the original's end nothing is read, so the EOF line stays at 1 while the
// output goes on to 2.
TEST(Trace, WritesEachLineAtItsLevelAndPlace) {
  // An escape before a byte that is no operator is data itself: A7 41 gives ESC XXX and then two
  // bytes, 247 and 101. A doubled escape gives ESC ESC and one byte, 247. In the dropping case the
  // data goes nowhere, so the ESC lines stand there without INS or MOD lines.
  const TraceCase cases[] = {
      {"insert mode at level 2: the mode, no bytes", "", "\xA7\xA5\x41", 2,
       "       0-       1        0-       1 INS ...    \n"},
      {"insert mode at level 3: the bytes, no mode", "", "\xA7\xA5\x41", 3,
       "       0-       1        0-       1 INS     101\n"},
      {"modify mode at level 2", "xyz", "\xA7\xA6\x61", 2,
       "       0-       1        0-       1 MOD ...    \n"},
      {"a modified byte shows the byte just read and written", "xyz", "\xA7\xA6\x61\x62", 3,
       "       0-       1        0-       1 MOD 170 141\n"
       "       0-       2        0-       2 MOD 171 142\n"},
      {"EQL of 3 at the start", "abcd", Builder().Eql(3).bytes(), 2,
       "       0-       1        0-       1 EQL        0-       3\n"},
      {"DEL and BKT before they move", "abcdef", Builder().Del(4).Bkt(2).Eql(1).bytes(), 2,
       "       0-       1        0-       1 DEL        0-       4\n"
       "       0-       5        0-       1 BKT        0-       2\n"
       "       0-       3        0-       1 EQL        0-       1\n"},
      {"negative and large numbers fill both halves", "abc",
       Builder().Bkt(-1, Form::kNine).Del(0x100000000LL).bytes(), 2,
       "       0-       1        0-       1 BKT ffffffff-ffffffff\n"
       "       0-       2        0-       1 DEL        1-       0\n"},
      {"pending escape in insert mode", "", "\xA7\xA5\xA7\x41", 3,
       "       0-       1        0-       1 ESC XXX\n"
       "       0-       1        0-       1 INS     247\n"
       "       0-       1        0-       2 INS     101\n"},
      {"pending escape in modify mode", "pqr", "\xA7\xA6\xA7\x41", 3,
       "       0-       1        0-       1 ESC XXX\n"
       "       0-       1        0-       1 MOD 160 247\n"
       "       0-       2        0-       2 MOD 161 101\n"},
      {"escaped escape in insert mode", "", "\xA7\xA5\xA7\xA7", 3,
       "       0-       1        0-       1 ESC ESC\n"
       "       0-       1        0-       1 INS     247\n"},
      {"escape lines in a dropping mode", "ab", "\xA7\xA3\x00\xA7\xA7\xA7\x41x"s, 3,
       "       0-       1        0-       1 EQL        0-       1\n"
       "       0-       2        0-       2 ESC ESC\n"
       "       0-       2        0-       2 ESC XXX\n"},
      {"escape lines are not written at level 2", "ab", "\xA7\xA5\xA7\xA7\xA7\x41", 2,
       "       0-       1        0-       1 INS ...    \n"},
      {"modified byte past the end of the original", "a", "\xA7\xA6xy", 3,
       "       0-       1        0-       1 MOD 141 170\n"
       "       0-       1        0-       2 MOD EOF 171\n"},
      {"lone trailing escape in insert mode", "", "\xA7\xA5\xA7", 3,
       "       0-       1        0-       1 ESC XXX\n"
       "       0-       1        0-       1 INS     247\n"},
      {"lone trailing escape in modify mode", "q", "\xA7\xA6\xA7", 3,
       "       0-       1        0-       1 ESC XXX\n"
       "       0-       1        0-       1 MOD 161 247\n"},
      {"level 1 traces nothing", "abcdef",
       Builder().Eql(2).Del(1).Bkt(2).Ins().Data("xy").Mod().Data("z").bytes(), 1, ""},
      {"level 0 is silent", "abcdef", Builder().Eql(2).Ins().Data("x").Mod().Data("\xA7").bytes(),
       0, ""},
  };
  for (const TraceCase& c : cases) {
    EXPECT_EQ(Rebuild(c.original, c.patch, c.level).trace, c.trace) << c.name;
  }
}

// The output's position in the trace is the same whatever the sink: a
// buffer or a callback counts the bytes it took as a file's offset does.
TEST(Trace, TheOutputsPositionIsTheSameInEverySink) {
  const std::string original = "abcdefghij";
  // Three bytes are copied, x and y inserted, d and e skipped, f replaced by z, g and h copied:
  // abcxyzgh, eight bytes, which fit the buffer of 64 below.
  const std::string patch = Builder().Eql(3).Ins().Data("xy").Del(2).Mod().Data("z").Eql(2).bytes();
  const std::string want = Rebuild(original, patch, 3).trace;
  // Two empty traces would compare equal below, so the reference must hold something.
  ASSERT_NE(want, "");
  // The lambda captures nothing, so that it can serve as a plain function pointer; the string it
  // fills comes through opaque. Returning 0 tells the run that the block was taken.
  auto take = [](void* opaque, const void* buf, std::size_t len) {
    static_cast<std::string*>(opaque)->append(static_cast<const char*>(buf), len);
    return 0;
  };
  for (const bool buffer : {true, false}) {
    morvik_ctx* ctx = morvik_create();
    std::FILE* dbg = streams::FileWith("");
    char out[64];
    std::string taken;
    morvik_set_trace(ctx, 3, dbg);
    morvik_original_memory(ctx, original.data(), original.size());
    morvik_patch_memory(ctx, patch.data(), patch.size());
    if (buffer)
      morvik_output_buffer(ctx, out, sizeof out);
    else
      morvik_output_callback(ctx, take, &taken);
    EXPECT_EQ(morvik_run(ctx), MORVIK_OK);
    EXPECT_EQ(streams::Contents(dbg), want) << (buffer ? "a buffer" : "a callback");
    std::fclose(dbg);
    morvik_free(ctx);
  }
}

// Steps through buffers of a byte trace what a whole run traces, where a
// step stops inside a copy, a data run or between an escape's two data
// bytes too.
TEST(Trace, StepsTraceWhatAWholeRunTraces) {
  // In the second patch, A7 41 replaces p and q in modify mode, then A7 42 inserts two bytes and
  // A7 A7 one, which makes A7 41 A7 42 A7. The last two patches end on a lone escape, which can
  // count as data only once the patch is known to be over.
  const struct {
    std::string original;
    std::string patch;
  } cases[] = {
      {"abcdefghij", Builder().Eql(3).Ins().Data("xy").Del(2).Mod().Data("zw").Eql(2).bytes()},
      {"pqr", "\xA7\xA6\xA7\x41\xA7\xA5\xA7\x42\xA7\xA7"s},
      {"abcdef", Builder().Eql(2).Bkt(2).Eql(4).Ins().Raw("\xA7").bytes()},
      {"q", "\xA7\xA6\xA7"s},
  };
  for (const auto& c : cases) {
    for (const int level : {2, 3}) {
      const streams::Rebuilt whole = Rebuild(c.original, c.patch, level);
      ASSERT_NE(whole.trace, "");
      morvik_ctx* ctx = morvik_create();
      std::FILE* dbg = streams::FileWith("");
      morvik_set_trace(ctx, level, dbg);
      morvik_original_memory(ctx, c.original.data(), c.original.size());
      std::string bytes;
      bool agree = true;
      bool kept = true;
      const std::vector<std::size_t> bytewise(c.patch.size(), 1);
      EXPECT_EQ(ways::Step(ctx, c.patch, bytewise, {1}, bytes, agree, kept), whole.status);
      EXPECT_TRUE(agree && kept) << testing::PrintToString(c.patch);
      EXPECT_EQ(bytes, whole.output);
      EXPECT_EQ(streams::Contents(dbg), whole.trace) << testing::PrintToString(c.patch);
      std::fclose(dbg);
      morvik_free(ctx);
    }
  }
}

// One stream in both roles: every line shows that stream's own position,
// which moves with each byte read for either role.
TEST(Trace, SharedStreamShowsItsOwnPosition) {
  // Literals are split before ABC because a hexadecimal escape takes in the hexadecimal digits
  // that follow it. In the modify case x is read as data and y as the original's byte, so the
  // first line stands at 4; z and w are the next pair, and its line stands at 6.
  const struct {
    std::string bytes;
    int level;
    std::string trace;
  } cases[] = {
      {"\xA7\xA5"
       "ABC",
       3,
       "       0-       4        0-       1 INS     101\n"
       "       0-       5        0-       2 INS     102\n"
       "       0-       6        0-       3 INS     103\n"},
      {"\xA7\xA5"
       "ABC",
       2, "       0-       3        0-       1 INS ...    \n"},
      {"\xA7\xA6xyzw", 3,
       "       0-       4        0-       1 MOD 171 170\n"
       "       0-       6        0-       2 MOD 167 172\n"},
      {"\xA7\xA3\x01xyz\xA7\xA5"
       "A",
       2,
       "       0-       4        0-       1 EQL        0-       2\n"
       "       0-       9        0-       3 INS ...    \n"},
  };
  // In the last case the first operator and its number take bytes 1 to 3, so EQL is shown at 4. It
  // copies x and y, z is dropped as data, the next operator takes bytes 7 and 8, and INS is shown
  // at 9.
  for (const auto& c : cases) {
    std::FILE* both = streams::FileWith(c.bytes);
    std::FILE* out = streams::FileWith("");
    std::FILE* trace = streams::FileWith("");
    morvik_ctx* ctx = morvik_create();
    morvik_set_trace(ctx, c.level, trace);
    EXPECT_EQ(morvik_apply(ctx, both, both, out), MORVIK_OK);
    EXPECT_EQ(streams::Contents(trace), c.trace) << testing::PrintToString(c.bytes);
    morvik_free(ctx);
    for (std::FILE* f : {both, out, trace}) std::fclose(f);
  }
}

// The totals, and the results line that shows them at level 1.
TEST(Totals, CountWhatTheRebuildDid) {
  // The first rebuild is abxyz, 2 + 2 + 1 = 5 bytes; skips and steps back move the original's
  // position but add nothing to the output. In the second case these two totals are signed sums,
  // so -2 and -1 stay negative.
  const struct {
    std::string patch;
    const char* results;
  } cases[] = {
      {Builder().Eql(2).Del(1).Bkt(2).Ins().Data("xy").Mod().Data("z").bytes(),
       "Rebuilt 5 bytes: 2 copied, 2 inserted, 1 modified; 1 skipped, 2 stepped back.\n"},
      {Builder().Eql(4).Del(-2, Form::kNine).Bkt(-1, Form::kNine).bytes(),
       "Rebuilt 4 bytes: 4 copied, 0 inserted, 0 modified; -2 skipped, -1 stepped back.\n"},
  };
  for (const auto& c : cases) {
    const streams::Rebuilt r = Rebuild("abcdef", c.patch);
    std::FILE* line = streams::FileWith("");
    PrintResults(line, r.totals);
    EXPECT_EQ(streams::Contents(line), c.results);
    EXPECT_EQ(r.totals.written, r.totals.copied + r.totals.inserted + r.totals.modified);
    EXPECT_EQ(static_cast<std::int64_t>(r.output.size()), r.totals.written);
    std::fclose(line);
  }
}

TEST(Trace, NumberCutShortIsNotTraced) {
  // The patch ends inside the number of its operator, as FD needs more than the one byte after it.
  // An operator's line shows its number, so there is nothing to write until the number is whole.
  const streams::Rebuilt r = Rebuild("abc", "\xA7\xA3\xFD\x00"s, 3);
  EXPECT_EQ(r.status, MORVIK_ERR_TRUNCATED_PATCH);
  EXPECT_EQ(r.trace, "");
}

}  // namespace
