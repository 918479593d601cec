// --original-sha256 and --output-sha256: the wrong original is caught
// before anything is written, and a rebuilt file takes its name only when
// its digest matches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/example.h"
#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/process.h"
#include "support/sha256.h"
#include "support/texts.h"

namespace fs = std::filesystem;
using process::Result;

namespace {

using example::kNew;
using example::kOriginal;
using example::kPatch;
// Constants of one file are initialised from top to bottom, so the digests must stay above the
// messages built from them. kGood and kOld are the true digests of the rebuilt and the original
// bytes; kBad stands for a wrong one.
const std::string kGood = Sha256(kNew);
const std::string kBad = Sha256("something else");
const std::string kOld = Sha256(kOriginal);
// The message names the digest that was found, not the one asked for, so its text is the same
// whatever wrong digest a test passes.
const std::string kOriginalMismatch =
    "Original file does not match the expected SHA-256 (it is " + kOld + ").\n";
const std::string kRebuiltMismatch =
    "Rebuilt file does not match the expected SHA-256 (it is " + kGood + ").\n";

// The tests compare Names() with a full list in alphabetical order, so a stray file that a run
// leaves in the folder makes them fail.
class Verify : public TestFolder {
 protected:
  void SetUp() override {
    TestFolder::SetUp();
    Write("old", kOriginal);
    Write("dif", kPatch);
  }
};

TEST_F(Verify, MatchingDigestsRebuild) {
  const std::string upper = [] {
    std::string s = kGood;
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
  }();
  // Hexadecimal digits count in either case. The target is removed first, or the file from the
  // first pass could satisfy the second.
  for (const std::string& digest : {kGood, upper}) {
    fs::remove(Path("new"));
    const Result r =
        Morvik({"--original-sha256=" + kOld, "--output-sha256=" + digest, "old", "dif", "new"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read("new"), kNew);
  }
  // A new name gets the usual permission bits; an existing file keeps its own.
  const mode_t mask = umask(022);
  fs::remove(Path("new"));
  EXPECT_EQ(Morvik({"--output-sha256=" + kGood, "old", "dif", "new"}).status, 0);
  // 0666 without the bits of the mask 022 is 0644. The started program inherits the mask, which is
  // why the test sets it here and puts it back afterwards.
  EXPECT_EQ(fs::status(Path("new")).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read |
                                                       fs::perms::others_read);
  // 0600 differs from the 0644 that a new file gets here, so a target that lost its own bits would
  // show.
  chmod(Path("new").c_str(), 0600);
  EXPECT_EQ(Morvik({"--output-sha256=" + kGood, "old", "dif", "new"}).status, 0);
  EXPECT_EQ(fs::status(Path("new")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  umask(mask);
  // Standard input that is a regular file can be read twice.
  const Result stdin_file =
      Morvik({"--original-sha256=" + kOld, "-", "dif"}, kOriginal, process::Input::kFile);
  EXPECT_EQ(stdin_file.status, 0) << stdin_file.err;
  EXPECT_EQ(stdin_file.out, kNew);
  // Only the rebuilt bytes count, not the trace that shares the stream.
  const Result traced = Morvik({"-d", "-vvv", "--output-sha256=" + kGood, "old", "dif"});
  EXPECT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(Names(), (std::vector<std::string>{"dif", "new", "old"}));
}

TEST_F(Verify, WrongOriginalWritesNothing) {
  Write("out", "kept");
  // In the second case both digests are wrong and the message is the original's, because that
  // check comes before the rebuild. The loop looks at the first argument to choose its checks, so
  // -v must stay first in its case.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--original-sha256=" + kBad, "old", "dif", "out"}, kOriginalMismatch},
      {{"--original-sha256=" + kBad, "--output-sha256=" + kBad, "old", "dif", "out"},
       kOriginalMismatch},
      {{"--original-sha256=" + kBad, "old", "dif", "new"}, kOriginalMismatch},
      {{"--original-sha256=" + kBad, "old", "dif"}, kOriginalMismatch},
      {{"-v", "--original-sha256=" + kBad, "old", "dif", "out"}, kGreeting},
  };
  for (const auto& c : cases) {
    const Result r = Morvik(c.args);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    if (c.args[0] == "-v") {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0U);
      EXPECT_EQ(r.err.find("Rebuilt "), std::string::npos) << "no results line";
      EXPECT_NE(r.err.find(kOriginalMismatch), std::string::npos);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(Read("out"), "kept");
    // The target new was named above and is missing here: it was not even created.
    EXPECT_EQ(Names(), (std::vector<std::string>{"dif", "old", "out"}));
  }
}

TEST_F(Verify, WrongRebuildKeepsTheTargetAsItWas) {
  Write("out", "kept");
  for (const char* target : {"out", "new"}) {
    const Result r = Morvik({"-v", "--output-sha256=" + kBad, "old", "dif", target});
    EXPECT_EQ(r.status, 8);
    // The results line of a normal end comes before the mismatch.
    const std::size_t results = r.err.find("Rebuilt 9 bytes");
    // substr would throw on npos, so the test has to stop here when the line is missing.
    ASSERT_NE(results, std::string::npos);
    // After the results line the mismatch must follow and nothing else. The newline is counted
    // from the start of that line: with results at 30 and the newline 70 further on, the rest
    // starts at 30 + 70 + 1 = 101.
    EXPECT_EQ(r.err.substr(results + r.err.substr(results).find('\n') + 1), kRebuiltMismatch);
    EXPECT_EQ(Read("out"), "kept");
    EXPECT_EQ(Names(), (std::vector<std::string>{"dif", "old", "out"}));
  }
  // In place, the file stays as it was.
  const Result in_place = Morvik({"--output-sha256=" + kBad, "old", "dif", "old"});
  EXPECT_EQ(in_place.status, 8);
  EXPECT_EQ(Read("old"), kOriginal);
  // On standard output the bytes are gone; the status tells.
  const Result piped = Morvik({"--output-sha256=" + kBad, "old", "dif"});
  EXPECT_EQ(piped.status, 8);
  EXPECT_EQ(piped.out, kNew);
  EXPECT_EQ(piped.err, kRebuiltMismatch);
  EXPECT_EQ(Names(), (std::vector<std::string>{"dif", "old", "out"}));
}

// The whole digest counts, down to its last hexadecimal digit.
TEST_F(Verify, DigestsWrongInTheLastDigitAreMismatches) {
  // A final 0 becomes 1 and any other digit becomes 0, so the result differs in one place but
  // still has 64 hexadecimal digits and is accepted as an option. Taking the string by value
  // leaves the constants unchanged.
  const auto last_changed = [](std::string hex) {
    hex.back() = hex.back() == '0' ? '1' : '0';
    return hex;
  };
  Write("out", "kept");
  for (const char* target : {"out", "old"}) {
    const Result output = Morvik({"--output-sha256=" + last_changed(kGood), "old", "dif", target});
    EXPECT_EQ(output.status, 8) << target;
    EXPECT_EQ(output.err, kRebuiltMismatch);
    const Result original =
        Morvik({"--original-sha256=" + last_changed(kOld), "old", "dif", target});
    EXPECT_EQ(original.status, 8) << target;
    EXPECT_EQ(original.err, kOriginalMismatch);
  }
  EXPECT_EQ(Read("out"), "kept");
  EXPECT_EQ(Read("old"), kOriginal);
  EXPECT_EQ(Names(), (std::vector<std::string>{"dif", "old", "out"}));
}

TEST_F(Verify, RebuildFailuresComeFirst) {
  Write("out", "kept");
  Write("bad", patch::Builder().Eql(20).bytes());
  // The copy of 20 bytes asks for more than the original has. With kBad a finished rebuild would
  // end in status 8, so 6 shows that the failed rebuild is what gets reported.
  const Result cut = Morvik({"--output-sha256=" + kBad, "old", "bad", "out"});
  EXPECT_EQ(cut.status, 6);
  EXPECT_EQ(Read("out"), "kept");
  const Result fresh = Morvik({"--output-sha256=" + kGood, "old", "bad", "new"});
  EXPECT_EQ(fresh.status, 6);
  // /dev/full can be opened but refuses what is written to it, so the write's status 7 wins over
  // the wrong digest.
  const Result full = Morvik({"--output-sha256=" + kBad, "old", "dif", "/dev/full"});
  EXPECT_EQ(full.status, 7);
  EXPECT_EQ(full.err, "Could not write output file: No space left on device.\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"bad", "dif", "old", "out"}));
}

TEST_F(Verify, PipeOriginalCannotBeChecked) {
  const Result r = Morvik({"-v", "--original-sha256=" + kOld, "-", "dif", "new"}, kOriginal);
  // The digest given is the right one: status 1 is a refusal to start, distinct from the 8 of a
  // mismatch.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kGreeting +
                       "Original file cannot be read twice to check its SHA-256 (it is a pipe).\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dif", "old"}));
}

TEST_F(Verify, MalformedDigestsAreUsageErrors) {
  const std::string output = "Option --output-sha256 takes 64 hexadecimal digits.\n";
  const std::string original = "Option --original-sha256 takes 64 hexadecimal digits.\n";
  // In order: 63 digits, 65 digits, 64 characters ending in a g, and no digits.
  const struct {
    std::string arg;
    std::string says;
  } cases[] = {
      {"--output-sha256=" + kGood.substr(1), output},
      {"--output-sha256=" + kGood + "0", output},
      {"--original-sha256=" + kGood.substr(1) + "g", original},
      {"--original-sha256=", original},
  };
  for (const auto& c : cases) {
    const Result r = Morvik({c.arg, "old", "dif", "new"});
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.err, kGreeting + kUsage + c.says) << c.arg;
  }
  // With -d before it, on standard output, as every usage error.
  const Result on_out = Morvik({"-d", "--output-sha256=0", "old", "dif", "new"});
  EXPECT_EQ(on_out.status, 1);
  EXPECT_EQ(on_out.out, kGreeting + kUsage + output);
  EXPECT_EQ(on_out.err, "");
  // Without "=", it is a file name like any other.
  const Result spaced = Morvik({"--output-sha256", kGood, "dif"});
  // The option's text is then the first of three names and is opened as the original; status 2 is
  // that failure, not the 1 of a usage error.
  EXPECT_EQ(spaced.status, 2);
  EXPECT_EQ(spaced.err, "Could not open data file --output-sha256 for reading.\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dif", "old"}));
}

}  // namespace
