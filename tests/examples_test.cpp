// examples/feed.c, examples/step.c and examples/memory.c, run as a user
// runs them: for every patch, valid or broken, each gives what the program
// gives for it (exit status, message line, rebuilt bytes), feed with pieces
// of every chunk size asked for; and examples/diff.c, whose patches are
// morvik-diff's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/example.h"
#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/process.h"

namespace fs = std::filesystem;
using patch::Builder;
using patch::Form;
using namespace std::string_literals;

namespace {

struct Case {
  std::string name;
  std::string original;
  std::string patch;
};

// Some 200 KiB of varied bytes, so that copies cross the 64 KiB pieces and
// the library's buffers.
std::string LongOriginal() {
  std::mt19937 random(7);
  std::string bytes(std::size_t{200} * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::vector<Case> HandMadeCases() {
  const std::string abc = "abcdef";
  return {
      {"the example", example::kOriginal, example::kPatch},
      {"an empty patch", abc, ""},
      {"a copy past the end", abc, Builder().Eql(2).Ins().Data("x").Eql(9).bytes()},
      {"a step back past the start", abc, Builder().Eql(2).Bkt(5).Eql(1).bytes()},
      {"a skip back past the start", abc, Builder().Del(-3, Form::kNine).bytes()},
      {"a skip past the end and back", "012", Builder().Del(5).Bkt(4).Eql(2).bytes()},
      {"a number cut short", abc, Builder().Eql(2).Raw("\xA7\xA3\xFE\x00"s).bytes()},
      {"an operation with no number", abc, Builder().Eql(1).Raw("\xA7\xA4").bytes()},
      {"a lone trailing escape, inserted", abc, Builder().Ins().Data("pq").Raw("\xA7").bytes()},
      {"a lone trailing escape, modified", abc, Builder().Mod().Data("p").Raw("\xA7").bytes()},
      {"a lone trailing escape, dropped", abc, Builder().Eql(3).Raw("\xA7").bytes()},
      {"escapes in every mode", abc,
       Builder()
           .Raw("\xA7\xA7z\xA7q")
           .Ins()
           .Raw("\xA7\xA7\xA7q")
           .Mod()
           .Raw("\xA7\xA7\xA7q")
           .Eql(1)
           .Raw("\xA7\xA7\xA7q")
           .bytes()},
      {"a modify past the end", "ab", Builder().Eql(1).Mod().Data("wxyz").Ins().Data("!").bytes()},
      {"a negative copy", abc, Builder().Eql(-2, Form::kNine).Eql(2).bytes()},
      {"an empty original", "", Builder().Ins().Data("new").bytes()},
      {"long copies over and over", LongOriginal(),
       Builder()
           .Eql(150000)
           .Bkt(100000)
           .Eql(120000)
           .Ins()
           .Data("mid")
           .Del(1000)
           .Eql(70000)
           .bytes()},
      {"a long copy past the end", LongOriginal(), Builder().Del(100).Eql(300000).bytes()},
  };
}

// The example and a long rebuild compressed by each tool that is here, as a
// download may come: the program, and feed's pieces, read them through the
// system's library.
std::vector<Case> CompressedCases() {
  const char* const tools[] = {"zstd -q -c", "xz -c", "gzip -c -n", "bzip2 -c"};
  const Case raw[] = {{"the example", example::kOriginal, example::kPatch},
                      {"long copies", LongOriginal(),
                       Builder().Eql(150000).Ins().Data("mid").Bkt(9000).Eql(60000).bytes()}};
  std::vector<Case> cases;
  for (const char* tool : tools) {
    for (const Case& c : raw) {
      const process::Result packed = process::Shell(tool, c.patch);
      if (packed.status == 0) cases.push_back({c.name + ", " + tool, c.original, packed.out});
    }
  }
  return cases;
}

// The fuzz corpus of the apply target: a flag byte, two bytes that split the
// rest into the original and the patch.
std::vector<Case> CorpusCases() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(MORVIK_SOURCE_DIR "/fuzz/corpus/apply"))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const fs::path& file : files) {
    const std::string bytes = ReadFile(file.string());
    if (bytes.size() < 3) continue;
    const std::string rest = bytes.substr(3);
    const std::size_t split =
        (static_cast<unsigned char>(bytes[1]) | static_cast<unsigned char>(bytes[2]) << 8) %
        (rest.size() + 1);
    cases.push_back(
        {"corpus " + file.filename().string(), rest.substr(0, split), rest.substr(split)});
  }
  return cases;
}

// What a run leaves for the user: its status, its message line and the bytes.
struct Outcome {
  int status;
  std::string message;
  std::string bytes;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "status " << o.status << ", message \"" << o.message << "\", " << o.bytes.size()
      << " bytes";
}

// The files live in memory where the system allows (/dev/shm): a file on
// disk refuses positions past its filesystem's largest file (16 TiB on
// ext4), which the program then reports as a failed seek, while an original
// in memory, as the examples hold it, takes every 64-bit position.
class Examples : public TestFolder {
 protected:
  void SetUp() override {
    char in_memory[] = "/dev/shm/morvik-test-XXXXXX";
    if (fs::is_directory("/dev/shm") && mkdtemp(in_memory) != nullptr) {
      dir_ = in_memory;
    } else {
      TestFolder::SetUp();
    }
  }

  // On standard output, which gets the bytes as they are rebuilt, as the
  // examples' outputs do: a named output that fails is left as it was.
  Outcome Morvik(const std::string& original, const std::string& patch) const {
    const process::Result r = process::Run({MORVIK_BINARY, original, patch});
    return {r.status, r.err, r.out};
  }
  Outcome Feed(const std::string& original, const std::string& patch_bytes, int chunk) const {
    const process::Result r =
        process::Run({FEED_BINARY, original, std::to_string(chunk)}, patch_bytes);
    return {r.status, r.err, r.out};
  }
  Outcome Step(const std::string& original, const std::string& patch_bytes) const {
    const process::Result r = process::Run({STEP_BINARY, original}, patch_bytes);
    return {r.status, r.err, r.out};
  }
  Outcome Memory(const std::string& original, const std::string& patch) const {
    std::filesystem::remove(Path("new"));
    const process::Result r = process::Run({MEMORY_BINARY, original, patch, Path("new")});
    return {r.status, r.err, Read("new")};
  }
};

TEST_F(Examples, FeedStepAndMemoryGiveWhatTheProgramGives) {
  std::vector<Case> cases = HandMadeCases();
  const std::vector<Case> corpus = CorpusCases();
  ASSERT_FALSE(corpus.empty());
  cases.insert(cases.end(), corpus.begin(), corpus.end());
  const std::vector<Case> compressed = CompressedCases();
  cases.insert(cases.end(), compressed.begin(), compressed.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("old", c.original);
    Write("dif", c.patch);
    const Outcome expected = Morvik(Path("old"), Path("dif"));
    for (int chunk : {1, 2, 3, 7, 64 * 1024}) {
      EXPECT_EQ(Feed(Path("old"), c.patch, chunk), expected) << "chunks of " << chunk;
    }
    EXPECT_EQ(Step(Path("old"), c.patch), expected);
    EXPECT_EQ(Memory(Path("old"), Path("dif")), expected);
  }
}

// Random patches over a long original, valid and hostile: copies and data
// runs longer than step's buffers, escapes, moves past either end, cut
// anywhere.
TEST_F(Examples, StepGivesWhatTheProgramGivesOnRandomPatches) {
  std::mt19937 random(11);
  const std::string original = LongOriginal().substr(0, 20000);
  Write("old", original);
  for (int i = 0; i < 40; ++i) {
    Builder b;
    for (int op = 0; op < 12; ++op) {
      const auto n = static_cast<std::int64_t>(random() % 5000);
      switch (random() % 5) {
        case 0:
          b.Eql(n);
          break;
        case 1:
          b.Bkt(n % 3000);
          break;
        case 2:
          b.Del(n % 2000);
          break;
        default: {
          std::string data(random() % 3000, '\0');
          for (char& ch : data) ch = static_cast<char>(random() % 4 == 0 ? 0xA7 : random());
          (random() % 2 == 0 ? b.Ins() : b.Mod()).Data(data, patch::Escapes::kBare);
        }
      }
    }
    std::string patch = b.bytes();
    if (i % 3 == 0) patch.resize(random() % (patch.size() + 1));
    Write("dif", patch);
    EXPECT_EQ(Step(Path("old"), patch), Morvik(Path("old"), Path("dif"))) << "patch " << i;
  }
}

// Agreement alone would pass examples that fail alike: the example itself
// must rebuild.
TEST_F(Examples, RebuildTheExample) {
  Write("old", example::kOriginal);
  Write("dif", example::kPatch);
  const Outcome expected{0, "", example::kNew};
  EXPECT_EQ(Morvik(Path("old"), Path("dif")), expected);
  EXPECT_EQ(Feed(Path("old"), example::kPatch, 3), expected);
  EXPECT_EQ(Step(Path("old"), example::kPatch), expected);
  EXPECT_EQ(Memory(Path("old"), Path("dif")), expected);
}

TEST_F(Examples, FilesThatCannotBeOpened) {
  Write("old", example::kOriginal);
  Write("dif", example::kPatch);
  const std::string missing = Path("missing");
  const Outcome no_original{2, "Could not open data file " + missing + " for reading.\n", ""};
  EXPECT_EQ(Morvik(missing, Path("dif")), no_original);
  EXPECT_EQ(Feed(missing, example::kPatch, 7), no_original);
  EXPECT_EQ(Step(missing, example::kPatch), no_original);
  EXPECT_EQ(Memory(missing, Path("dif")), no_original);
  const process::Result no_patch = process::Run({MEMORY_BINARY, Path("old"), missing, Path("new")});
  EXPECT_EQ(no_patch.status, 3);
  EXPECT_EQ(no_patch.err, "Could not open patch file " + missing + " for reading.\n");
  const process::Result no_output =
      process::Run({MEMORY_BINARY, Path("old"), Path("dif"), Path("no/such/folder/new")});
  EXPECT_EQ(no_output.status, 4);
  EXPECT_EQ(no_output.err, "Could not open output file for writing.\n");
}

// examples/diff.c makes, byte for byte, the patch that morvik-diff makes,
// and morvik rebuilds the new file from it; files it cannot open fail as
// morvik-diff's do.
TEST_F(Examples, DiffMakesThePatchThatMorvikDiffMakes) {
  std::string changed = LongOriginal();
  for (std::size_t i = 100; i < changed.size(); i += 997) changed[i] = static_cast<char>(i);
  const struct {
    const char* what;
    std::string original;
    std::string updated;
  } pairs[] = {
      {"the example", example::kOriginal, example::kNew},
      {"an empty original", "", example::kNew},
      {"an empty new file", example::kOriginal, ""},
      {"bytes changed and moved", LongOriginal(),
       changed.substr(150000) + "moved" + changed.substr(0, 150000)},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.what);
    Write("old", pair.original);
    Write("new", pair.updated);
    const process::Result made = process::Run({DIFF_BINARY, Path("old"), Path("new")});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const process::Result program = process::Run({MORVIK_DIFF_BINARY, Path("old"), Path("new")});
    EXPECT_TRUE(made.out == program.out) << made.out.size() << " and " << program.out.size();
    Write("dif", made.out);
    EXPECT_EQ(Morvik(Path("old"), Path("dif")), (Outcome{0, "", pair.updated}));
  }
  const std::string missing = Path("missing");
  for (const auto& args : {std::vector<std::string>{missing, Path("new")},
                           std::vector<std::string>{Path("old"), missing}}) {
    const process::Result example = process::Run({DIFF_BINARY, args[0], args[1]});
    const process::Result program = process::Run({MORVIK_DIFF_BINARY, args[0], args[1]});
    EXPECT_EQ(example.status, program.status) << args[0];
    EXPECT_NE(example.status, 0) << args[0];
    EXPECT_EQ(example.err, program.err);
    EXPECT_EQ(example.out, "");
  }
  EXPECT_EQ(process::Run({DIFF_BINARY, Path("old")}).status, 1);
}

TEST_F(Examples, FeedTakesAPositiveChunkSize) {
  Write("old", example::kOriginal);
  for (const char* chunk : {"0", "", "7x", "-1"}) {
    const process::Result r = process::Run({FEED_BINARY, Path("old"), chunk}, example::kPatch);
    EXPECT_EQ(r.status, 1) << chunk;
    EXPECT_EQ(r.out, "") << chunk;
  }
}

}  // namespace
