// Bad patches, swept: every prefix and many single-byte changes of valid
// patches must end the rebuild cleanly, with a status the program knows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "libmorvik.h"
#include "support/edit.h"
#include "support/streams.h"

using patch::Edit;
using patch::Escapes;
using patch::Form;

namespace {

struct Outcome {
  int status;  // the program's exit status for the rebuild's outcome
  std::string output;
};

Outcome RebuildOf(const std::string& original, const std::string& patch) {
  const streams::Rebuilt r = streams::Rebuild(original, patch);
  return {morvik_exit_status(r.status), r.output};
}

const std::string kOriginal = [] {
  std::string s;
  for (int i = 0; i < 300; ++i) s += static_cast<char>(i * 7 % 256);
  return s;
}();

std::vector<std::string> ValidPatches() {
  return {
      Edit(kOriginal)
          .Eql(10)
          .Ins("ab\xA7"
               "cd")
          .Del(5)
          .Eql(20)
          .Bkt(8)
          .Eql(8)
          .patch(),
      Edit(kOriginal)
          .Mod("\xA7\xA7xy", Escapes::kBare)
          .Eql(296, Form::kThree)
          .Bkt(100, Form::kNine)
          .Eql(50, Form::kFive)
          .patch(),
      Edit(kOriginal)
          .Ins("head")
          .Eql(253, Form::kTwo)
          .Del(-200, Form::kNine)
          .Mod("z")
          .Eql(3)
          .patch(),
  };
}

TEST(Sweep, EveryPrefixEndsCleanly) {
  std::map<int, int> seen;
  for (const std::string& patch : ValidPatches()) {
    const std::string full = streams::Rebuild(kOriginal, patch).output;
    for (std::size_t n = 0; n <= patch.size(); ++n) {
      const Outcome r = RebuildOf(kOriginal, patch.substr(0, n));
      ++seen[r.status];
      ASSERT_TRUE(r.status == 0 || r.status == 6) << "prefix " << n << " status " << r.status;
      if (r.status == 0) {
        // A prefix that stops on an operation's escape byte ends in a lone
        // escape, which insert and modify mode write as one byte 0xA7.
        std::string output = r.output;
        if (n > 0 && patch[n - 1] == patch::kEsc && !output.empty() &&
            full.compare(0, output.size(), output) != 0 && output.back() == patch::kEsc)
          output.pop_back();
        EXPECT_EQ(full.compare(0, output.size(), output), 0) << "prefix " << n;
      }
    }
  }
  for (auto [status, count] : seen)
    std::printf("prefixes ending with status %d: %d\n", status, count);
  // Cut inside an operation's number, and elsewhere: both must occur.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[6], 0);
}

TEST(Sweep, SingleByteChangesEndCleanly) {
  std::map<int, int> seen;
  for (const std::string& patch : ValidPatches()) {
    for (std::size_t at = 0; at < patch.size(); ++at) {
      const auto old = static_cast<unsigned char>(patch[at]);
      for (unsigned value : {0x00U, 0x01U, 0x7FU, 0x80U, 0xA2U, 0xA3U, 0xA4U, 0xA5U, 0xA6U, 0xA7U,
                             0xFBU, 0xFCU, 0xFDU, 0xFEU, 0xFFU, old ^ 0x10U}) {
        if (value == old) continue;
        std::string changed = patch;
        changed[at] = static_cast<char>(value);
        const Outcome r = RebuildOf(kOriginal, changed);
        ++seen[r.status];
        ASSERT_TRUE(r.status == 0 || r.status == 5 || r.status == 6)
            << "byte " << at << " = " << value << ": status " << r.status;
        // Each copy needs three patch bytes and copies at most the whole
        // original; every other output byte is a patch byte.
        ASSERT_LE(r.output.size(), changed.size() * (1 + kOriginal.size()));
      }
    }
  }
  for (auto [status, count] : seen)
    std::printf("changes ending with status %d: %d\n", status, count);
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[5], 0);
  EXPECT_GT(seen[6], 0);
}

TEST(Sweep, ExtremeNumbersFailWithoutOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string patch;
    int status;
  } cases[] = {
      {patch::Builder().Eql(kMax).bytes(), 6},
      {patch::Builder().Del(1LL << 40, Form::kNine).bytes(), 0},
      {patch::Builder().Del(1LL << 40, Form::kNine).Eql(1).bytes(), 6},
      {patch::Builder().Eql(3).Bkt(kMin).bytes(), 5},
      {patch::Builder().Eql(3).Bkt(kMax).bytes(), 5},
      {patch::Builder().Eql(3).Del(kMax).bytes(), 5},
      {patch::Builder().Del(kMin).bytes(), 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RebuildOf(kOriginal, c.patch).status, c.status) << testing::PrintToString(c.patch);
}

}  // namespace
