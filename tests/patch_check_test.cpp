// The check a patch may carry before its first operation: found in every
// way a patch reaches the library, however it is cut; its sizes and digest
// held against the original and the rebuilt bytes; only its exact form
// taken; and carried by checkpoints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libmorvik.h"
#include "support/check_line.h"
#include "support/edit.h"
#include "support/ways.h"

using patch::Edit;
using ways::Way;

namespace {

// No test here writes more than this.
constexpr std::uint64_t kCap = 1 << 20;

const std::string kOriginal = [] {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += static_cast<char>(i * 131 % 251 + (i % 97 == 0 ? 5 : 0));
  return s;
}();

const Edit kEdit = Edit(kOriginal)
                       .Eql(100)
                       .Ins("inserted \xA7 bytes")
                       .Del(50)
                       .Eql(1000)
                       .Bkt(300)
                       .Mod("xyz")
                       .Eql(500)
                       .Ins("end")
                       .Bkt(200)
                       .Eql(150)
                       .Ins(std::string(60, 'q'));
const std::string& kNew = kEdit.updated();  // 1832 bytes
const std::string kLine = check::Line(kOriginal.size(), kNew);

// What a patch should end with, in ways that know the original's size or
// do not.
struct Expect {
  morvik_status status;
  std::string bytes;
  std::string message;  // the start of it
};

struct Case {
  const char* name;
  std::string patch;
  Expect sized;    // the original's size known: a file, a descriptor, memory
  Expect unsized;  // read through a callback
};

std::string FlippedData() {
  std::string p = kLine + kEdit.patch();
  const std::size_t at = p.find("inserted");
  p[at] = 'I';
  return p;
}

std::string WithoutTheLastOperation() {
  const std::string& ops = kEdit.patch();
  return kLine + ops.substr(0, ops.rfind("\xA7\xA3"));
}

std::string NewWith(std::size_t at, char c) {
  std::string s = kNew;
  s[at] = c;
  return s;
}

const std::string kCut = kNew.substr(0, kNew.size() - 210);

const Case kCases[] = {
    {"a whole patch", kLine + kEdit.patch(), {MORVIK_OK, kNew, ""}, {MORVIK_OK, kNew, ""}},
    {"an original of another size",
     check::Line(kOriginal.size() + 1, kNew) + kEdit.patch(),
     {MORVIK_ERR_DIGEST, "",
      "Original file is 3000 bytes; the patch was made for one of 3001 bytes."},
     {MORVIK_OK, kNew, ""}},
    {"a data byte flipped",
     FlippedData(),
     {MORVIK_ERR_DIGEST, NewWith(100, 'I'), "Rebuilt file does not match the patch's check ("},
     {MORVIK_ERR_DIGEST, NewWith(100, 'I'), "Rebuilt file does not match the patch's check ("}},
    {"cut between operations",
     WithoutTheLastOperation(),
     {MORVIK_ERR_DIGEST, kCut, "Rebuilt file does not match the patch's check ("},
     {MORVIK_ERR_DIGEST, kCut, "Rebuilt file does not match the patch's check ("}},
    {"a rebuild that passes the size",
     check::Line(kOriginal.size(), kNew.size() - 1, check::Xxh128(kNew)) + kEdit.patch(),
     {MORVIK_ERR_DIGEST, kNew.substr(0, kNew.size() - 1),
      "Rebuilt file passes the 1831 bytes that the patch's check gives."},
     {MORVIK_ERR_DIGEST, kNew.substr(0, kNew.size() - 1),
      "Rebuilt file passes the 1831 bytes that the patch's check gives."}},
    {"no check", kEdit.patch(), {MORVIK_OK, kNew, ""}, {MORVIK_OK, kNew, ""}},
};

TEST(PatchCheck, EveryWayChecksAsThePatchSays) {
  std::mt19937 random(7);
  morvik_ctx* ctx = morvik_create();
  morvik_limit_output(ctx, kCap);
  for (const Case& c : kCases) {
    for (const ways::Original original : ways::kOriginals)
      for (const ways::Patch patch : ways::kPatches)
        for (const ways::Output output : ways::kOutputs) {
          const bool mapped = random() % 2 == 0;
          const bool threaded = random() % 2 == 0;
          Way way{original, patch, output, {}, mapped, threaded, kNew.size() + 16};
          // Cut inside the line, and anywhere.
          const std::size_t every[] = {1, 7, kLine.size() - 1, kLine.size() + 1, 0};
          const std::size_t plan = every[random() % 5];
          way.pieces = plan == 0 ? ways::RandomCuts(c.patch.size(), random)
                                 : ways::Every(c.patch.size(), plan);
          const Expect& e = original == ways::Original::kCallback ? c.unsized : c.sized;
          const ways::Outcome r = ways::Apply(ctx, kOriginal, c.patch, way);
          const std::string what =
              std::string(c.name) + ", way " + std::to_string(static_cast<int>(original)) +
              std::to_string(static_cast<int>(patch)) + std::to_string(static_cast<int>(output)) +
              (mapped ? " mapped" : "") + (threaded ? " threaded" : "");
          EXPECT_EQ(r.status, e.status) << what << ": " << r.message;
          EXPECT_TRUE(r.bytes == e.bytes) << what << ": " << r.bytes.size() << " bytes";
          EXPECT_TRUE(r.message.starts_with(e.message)) << what << ": " << r.message;
          EXPECT_TRUE(r.feeds_agree) << what;
        }
  }
  morvik_free(ctx);
}

// The line, damaged in each way its form can be: data, dropped as ever.
TEST(PatchCheck, OnlyTheExactFormAtTheStartIsACheck) {
  const std::string digest = check::Xxh128(kNew);
  const std::string sizes = "3000 1832 ";
  const std::string not_lines[] = {
      "morvik-patch 2 " + sizes + digest + "\n",
      "Morvik-patch 1 " + sizes + digest + "\n",
      "morvik-patch  1 " + sizes + digest + "\n",
      "morvik-patch 1  " + sizes + digest + "\n",
      "morvik-patch 1 3000  1832 " + digest + "\n",
      "morvik-patch 1 " + sizes + " " + digest + "\n",
      "morvik-patch 1 " + sizes + digest + " \n",
      "morvik-patch 1 " + sizes + digest + "\r\n",
      "morvik-patch 1 " + sizes + digest,
      "morvik-patch 1 " + sizes + check::Xxh128("other") + "X\n",
      "morvik-patch 1 03000 1832 " + digest + "\n",
      "morvik-patch 1 +3000 1832 " + digest + "\n",
      "morvik-patch 1 3000 -1832 " + digest + "\n",
      "morvik-patch 1 3000 1832 " + digest.substr(1) + "\n",
      "morvik-patch 1 3000 1832 " + digest + "0\n",
      "morvik-patch 1 3000 " + digest + "\n",
      "morvik-patch 1  1832 " + digest + "\n",
      "morvik-patch 1 3000  " + digest + "\n",
      "morvik-patch 1 3000 18446744073709551616 " + digest + "\n",
      "morvik-patch 1 3000 000000000000000001832 " + digest + "\n",
      std::string("x") + check::Line(3000, kNew),
      std::string("\n") + check::Line(3000, kNew),
  };
  // The digest in upper case, and a check that comes after an operation.
  std::string upper = check::Line(3000, 1832, digest);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  std::vector<std::string> patches;
  for (const std::string& line : not_lines) patches.push_back(line + kEdit.patch());
  patches.push_back(upper + kEdit.patch());
  patches.push_back(Edit(kOriginal).Eql(0).patch() + check::Line(3000, kNew) + kEdit.patch());
  // A wrong line that would fail as a check.
  patches.push_back("morvik-patch 1 3001 1832 " + digest + " \n" + kEdit.patch());
  morvik_ctx* ctx = morvik_create();
  morvik_limit_output(ctx, kCap);
  for (const std::string& p : patches) {
    const ways::Outcome r = ways::Whole(ctx, kOriginal, p);
    EXPECT_EQ(r.status, MORVIK_OK) << p << r.message;
    EXPECT_TRUE(r.bytes == kNew) << p;
    EXPECT_EQ(morvik_get_patch_check(ctx, nullptr, nullptr), 0) << p;
  }
  // The edges of the form are a check: a size of 0, and the largest size.
  const ways::Outcome empty =
      ways::Whole(ctx, "", check::Line(0, "abc") + Edit("").Ins("abc").patch());
  EXPECT_EQ(empty.status, MORVIK_OK) << empty.message;
  EXPECT_EQ(morvik_get_patch_check(ctx, nullptr, nullptr), 1);
  const ways::Outcome largest = ways::Whole(
      ctx, kOriginal, "morvik-patch 1 3000 18446744073709551615 " + digest + "\n" + kEdit.patch());
  EXPECT_EQ(largest.status, MORVIK_ERR_DIGEST) << largest.message;
  EXPECT_NE(largest.message.find("the patch says 18446744073709551615 bytes"), std::string::npos)
      << largest.message;
  morvik_free(ctx);
}

// A patch that ends inside the line: before its first word whole, data
// like any other (nothing rebuilt); from there on, while it can still be
// the line, a check cut short, which fails as a truncated patch does. A
// line of another version is data from its version on.
TEST(PatchCheck, APatchThatEndsInsideTheLineIsCutShort) {
  morvik_ctx* ctx = morvik_create();
  morvik_limit_output(ctx, kCap);
  for (std::size_t n = 0; n < kLine.size(); ++n) {
    const ways::Outcome r = ways::Whole(ctx, kOriginal, kLine.substr(0, n));
    const morvik_status want = n < 13 ? MORVIK_OK : MORVIK_ERR_TRUNCATED_PATCH;
    EXPECT_EQ(r.status, want) << n << ": " << r.message;
    EXPECT_TRUE(r.bytes.empty()) << n;
    if (want != MORVIK_OK) {
      EXPECT_EQ(r.message, "Patch file ends inside its check (truncated patch?).") << n;
    }
  }
  const ways::Outcome other = ways::Whole(ctx, kOriginal, "morvik-patch 2 3000 18");
  EXPECT_EQ(other.status, MORVIK_OK) << other.message;
  morvik_free(ctx);
}

TEST(PatchCheck, TellsWhatItFoundDuringAndAfterAnApply) {
  morvik_ctx* ctx = morvik_create();
  morvik_limit_output(ctx, kCap);
  morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
  morvik_output_buffer(ctx, nullptr, 0);
  const std::string patch = kLine + kEdit.patch();
  std::uint64_t original_size = 1;
  std::uint64_t new_size = 1;
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  ASSERT_EQ(morvik_feed(ctx, patch.data(), kLine.size() - 1), MORVIK_OK);
  EXPECT_EQ(morvik_get_patch_check(ctx, &original_size, &new_size), 0);
  EXPECT_EQ(original_size, 1U) << "left as it was";
  ASSERT_EQ(morvik_feed(ctx, patch.data() + kLine.size() - 1, 1), MORVIK_OK);
  EXPECT_EQ(morvik_get_patch_check(ctx, &original_size, &new_size), 1);
  EXPECT_EQ(original_size, 3000U);
  EXPECT_EQ(new_size, 1832U);
  ASSERT_EQ(morvik_feed(ctx, patch.data() + kLine.size(), patch.size() - kLine.size()), MORVIK_OK);
  EXPECT_EQ(morvik_end(ctx), MORVIK_OK);
  EXPECT_EQ(morvik_get_patch_check(ctx, nullptr, &new_size), 1);
  // The next apply starts with none found; the check off finds none and
  // checks nothing.
  morvik_patch_memory(ctx, kEdit.patch().data(), kEdit.patch().size());
  EXPECT_EQ(morvik_run(ctx), MORVIK_OK);
  EXPECT_EQ(morvik_get_patch_check(ctx, nullptr, nullptr), 0);
  morvik_set_patch_check(ctx, 0);
  const std::string wrong = FlippedData();
  morvik_patch_memory(ctx, wrong.data(), wrong.size());
  EXPECT_EQ(morvik_run(ctx), MORVIK_OK) << morvik_message(ctx);
  EXPECT_EQ(morvik_get_patch_check(ctx, nullptr, nullptr), 0);
  morvik_set_patch_check(ctx, 1);
  EXPECT_EQ(morvik_run(ctx), MORVIK_ERR_DIGEST);
  // A check that refuses the original was found all the same.
  const std::string other = check::Line(kOriginal.size() + 1, kNew) + kEdit.patch();
  morvik_patch_memory(ctx, other.data(), other.size());
  EXPECT_EQ(morvik_run(ctx), MORVIK_ERR_DIGEST);
  EXPECT_EQ(morvik_get_patch_check(ctx, &original_size, nullptr), 1);
  EXPECT_EQ(original_size, 3001U);
  morvik_free(ctx);
}

// --- Checkpoints -------------------------------------------------------------

using Checkpoint = std::array<unsigned char, MORVIK_CHECKPOINT_SIZE>;

struct Stopped {
  Checkpoint cp{};
  std::FILE* output = nullptr;  // a file in memory, open for reading and writing
  long at = 0;                  // where the output starts in it
};

// Feeds `patch` up to `stop` and keeps a checkpoint there, the check on or
// off as `check` says; the output starts after the bytes `before`.
Stopped StopAt(const std::string& patch, std::size_t stop, bool check = true,
               const std::string& before = "") {
  Stopped s;
  s.output = ways::FileWith(before);
  s.at = static_cast<long>(before.size());
  EXPECT_EQ(std::fseek(s.output, s.at, SEEK_SET), 0);
  morvik_ctx* ctx = morvik_create();
  morvik_limit_output(ctx, kCap);
  morvik_set_patch_check(ctx, check ? 1 : 0);
  morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
  morvik_output_file(ctx, s.output);
  EXPECT_EQ(morvik_begin(ctx), MORVIK_OK);
  EXPECT_EQ(morvik_feed(ctx, patch.data(), stop), MORVIK_OK);
  EXPECT_EQ(morvik_checkpoint(ctx, s.cp.data(), s.cp.size()), MORVIK_OK);
  morvik_free(ctx);
  return s;
}

struct Resumed {
  morvik_status status;
  std::string message;
  std::string bytes;
};

// Takes the apply up from `s` on `output` (the file kept, by default) and
// feeds the rest of `patch` in pieces of 5 bytes.
Resumed Resume(const Stopped& s, const std::string& patch, std::FILE* output = nullptr) {
  morvik_ctx* ctx = morvik_create();
  morvik_limit_output(ctx, kCap);
  morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
  std::FILE* out = output != nullptr ? output : s.output;
  EXPECT_EQ(std::fseek(out, s.at, SEEK_SET), 0);
  morvik_output_file(ctx, out);
  std::uint64_t from = 0;
  morvik_status status = morvik_resume(ctx, s.cp.data(), s.cp.size(), &from);
  for (std::size_t at = from; status == MORVIK_OK && at < patch.size(); at += 5)
    status = morvik_feed(ctx, patch.data() + at, std::min<std::size_t>(5, patch.size() - at));
  if (status == MORVIK_OK) status = morvik_end(ctx);
  Resumed r{status, morvik_message(ctx), streams::Contents(s.output)};
  morvik_free(ctx);
  return r;
}

TEST(PatchCheck, AResumedApplyEndsCheckedOrIsRefused) {
  const std::string patch = kLine + kEdit.patch();
  // After the line and a few operations, with bytes written.
  const std::size_t half = kLine.size() + 80;
  {
    const Stopped s = StopAt(patch, half);
    const Resumed r = Resume(s, patch);
    EXPECT_EQ(r.status, MORVIK_OK) << r.message;
    EXPECT_TRUE(r.bytes == kNew);
    std::fclose(s.output);
  }
  {
    // A byte written before the checkpoint changed since: the bytes read
    // back find it.
    const Stopped s = StopAt(patch, half);
    ASSERT_EQ(std::fseek(s.output, 3, SEEK_SET), 0);
    std::fputc('#', s.output);
    std::fflush(s.output);
    const Resumed r = Resume(s, patch);
    EXPECT_EQ(r.status, MORVIK_ERR_DIGEST) << r.message;
    EXPECT_EQ(r.message.rfind("Rebuilt file does not match the patch's check (1832 bytes", 0), 0U)
        << r.message;
    std::fclose(s.output);
  }
  {
    // An output that cannot be read back.
    const Stopped s = StopAt(patch, half);
    const std::string path = "/proc/self/fd/" + std::to_string(fileno(s.output));
    std::FILE* only = fdopen(open(path.c_str(), O_WRONLY), "wb");
    ASSERT_NE(only, nullptr);
    const Resumed r = Resume(s, patch, only);
    EXPECT_EQ(r.status, MORVIK_ERR_CHECKPOINT);
    EXPECT_EQ(r.message,
              "Checkpoint refused: the output file cannot be read back to check the bytes rebuilt "
              "before it (Bad file descriptor).");
    for (std::FILE* f : {only, s.output}) std::fclose(f);
  }
  {
    // An output that starts past the file's start: what is read back is
    // the output's.
    const Stopped s = StopAt(patch, half, true, "before the output");
    const Resumed r = Resume(s, patch);
    EXPECT_EQ(r.status, MORVIK_OK) << r.message;
    EXPECT_TRUE(r.bytes == "before the output" + kNew);
    std::fclose(s.output);
  }
  {
    // Made inside the line, with some of its bytes before the place: the
    // resumed apply reads the patch from its start, compares those and
    // finds the check there.
    const Stopped s = StopAt(patch, kLine.size() - 8);
    const Resumed r = Resume(s, FlippedData());
    EXPECT_EQ(r.status, MORVIK_ERR_DIGEST) << r.message;
    std::fclose(s.output);
  }
  {
    // Made with the check off, taken up with it on.
    const Stopped s = StopAt(patch, half, false);
    const Resumed r = Resume(s, patch);
    EXPECT_EQ(r.status, MORVIK_ERR_CHECKPOINT);
    EXPECT_EQ(r.message,
              "Checkpoint refused: it was made with the patch's check off, and the check is on.");
    std::fclose(s.output);
  }
}

// An output that is not a regular file cannot give back its bytes; a
// buffer holds them.
TEST(PatchCheck, AResumedCheckReadsTheBytesBackFromABuffer) {
  const std::string patch = kLine + kEdit.patch();
  // After the line and a few operations, with bytes written.
  const std::size_t half = kLine.size() + 80;
  for (const bool buffer : {true, false}) {
    std::string out(kNew.size(), '\0');
    ways::Collected collected;
    Checkpoint cp{};
    morvik_ctx* ctx = morvik_create();
    morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
    if (buffer)
      morvik_output_buffer(ctx, out.data(), out.size());
    else
      morvik_output_callback(ctx, ways::Collected::Write, &collected);
    ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
    ASSERT_EQ(morvik_feed(ctx, patch.data(), half), MORVIK_OK);
    ASSERT_EQ(morvik_checkpoint(ctx, cp.data(), cp.size()), MORVIK_OK);
    morvik_free(ctx);
    ctx = morvik_create();
    morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
    if (buffer)
      morvik_output_buffer(ctx, out.data(), out.size());
    else
      morvik_output_callback(ctx, ways::Collected::Write, &collected);
    std::uint64_t from = 0;
    morvik_status status = morvik_resume(ctx, cp.data(), cp.size(), &from);
    if (buffer) {
      ASSERT_EQ(status, MORVIK_OK) << morvik_message(ctx);
      ASSERT_EQ(morvik_feed(ctx, patch.data() + from, patch.size() - from), MORVIK_OK);
      status = morvik_end(ctx);
      EXPECT_EQ(status, MORVIK_OK) << morvik_message(ctx);
      EXPECT_TRUE(out == kNew);
    } else {
      EXPECT_EQ(status, MORVIK_ERR_CHECKPOINT);
      EXPECT_EQ(std::string(morvik_message(ctx)),
                "Checkpoint refused: the patch's check needs the bytes written before it, and the "
                "output cannot be read back.");
    }
    morvik_free(ctx);
  }
}
// The original's size is that from where it stands to its end; one
// stream in both roles, whose size is unknown, is checked by the digest.
TEST(PatchCheck, TheOriginalFromWhereItStandsAndOneStreamInBothRoles) {
  morvik_ctx* ctx = morvik_create();
  morvik_limit_output(ctx, kCap);
  const std::string patch = kLine + kEdit.patch();
  for (const bool fd : {false, true}) {
    std::FILE* original = ways::FileWith("junk" + kOriginal);
    std::FILE* p = ways::FileWith(patch);
    std::FILE* out = ways::FileWith("");
    ASSERT_EQ(std::fseek(original, 4, SEEK_SET), 0);
    ASSERT_EQ(lseek(fileno(original), 4, SEEK_SET), 4);
    const morvik_status status = fd ? morvik_apply_fd(ctx, fileno(original), fileno(p), fileno(out))
                                    : morvik_apply(ctx, original, p, out);
    EXPECT_EQ(status, MORVIK_OK) << fd << ": " << morvik_message(ctx);
    EXPECT_TRUE(streams::Contents(out) == kNew) << fd;
    for (std::FILE* f : {original, p, out}) std::fclose(f);
  }
  for (const bool right : {true, false}) {
    const std::string line = check::Line(0, 3, check::Xxh128(right ? "abc" : "abd"));
    std::FILE* both = ways::FileWith(line + Edit("").Ins("abc").patch());
    std::FILE* out = ways::FileWith("");
    EXPECT_EQ(morvik_apply(ctx, both, both, out), right ? MORVIK_OK : MORVIK_ERR_DIGEST)
        << morvik_message(ctx);
    EXPECT_EQ(morvik_get_patch_check(ctx, nullptr, nullptr), 1);
    EXPECT_EQ(streams::Contents(out), "abc");
    for (std::FILE* f : {both, out}) std::fclose(f);
  }
  morvik_free(ctx);
}

}  // namespace
