// The program as a user runs it: options, files, messages, exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/check_line.h"
#include "support/example.h"
#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/process.h"
#include "support/texts.h"

namespace fs = std::filesystem;
using patch::Builder;
using process::Input;
using process::Result;
using namespace std::string_literals;

namespace {

using example::kNew;
using example::kOriginal;
using example::kPatch;
const std::string kResults =
    "Rebuilt 9 bytes: 7 copied, 2 inserted, 0 modified; 1 skipped, 0 stepped back.\n"
    "The patch carries no check.\n";

class Cli : public TestFolder {
 protected:
  void SetUp() override {
    TestFolder::SetUp();
    Write("old", kOriginal);
    Write("dif", kPatch);
  }

  // A device like /dev/full (or /dev/null) of the test's own, where the
  // test may make one: a fault that replaced an output device by a file
  // then replaces this one, not the system's. "full" or "null" in the
  // folder, else the system's device.
  std::string Device(const char* name) const {
    const unsigned minor = std::string_view(name) == "full" ? 7 : 3;
    if (mknod(Path(name).c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return name;
    return std::string("/dev/") + name;
  }

  // Runs each case and compares its status and both output streams.
  template <class Cases>
  void ExpectAll(const Cases& cases) const {
    for (const auto& c : cases) {
      const Result r = Morvik(c.args);
      const std::string what = testing::PrintToString(c.args);
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.out, c.out) << what;
      EXPECT_EQ(r.err, c.err) << what;
    }
  }
};

struct Expected {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST_F(Cli, OptionsGreetingAndUsage) {
  const Expected cases[] = {
      {{}, 1, "", kGreeting + kUsage},
      {{"old"}, 1, "", kGreeting + kUsage},
      {{"-h", "old", "dif", "new"}, 1, "", kGreeting + kUsage},
      {{"-v", "old", "dif"}, 0, kNew, kGreeting + kResults},
      {{"-vvv", "-v", "old", "dif"}, 0, kNew, kGreeting + kResults},
      {{"-d", "-v", "old", "dif"}, 0, kGreeting + kNew + kResults, ""},
      {{"-d", "-h"}, 1, kGreeting + kUsage, ""},
      {{"-x", "dif"}, 2, "", "Could not open data file -x for reading.\n"},
      {{"-x"}, 1, "", kGreeting + kUsage},
      {{"--help", "old"}, 0, kGreeting + kFullUsage, ""},
      {{"-v", "--help"}, 0, kGreeting + kFullUsage, ""},
      {{"-h", "--help"}, 0, kGreeting + kFullUsage, ""},
      {{"-d", "-h", "--help"}, 0, kGreeting + kFullUsage, ""},
      {{"--version", "-h"}, 0, "morvik 1.0.0\n", ""},
      {{"old", "dif"}, 0, kNew, ""},
      {{"old", "dif", "-", "ignored"}, 0, kNew, ""},
  };
  ExpectAll(cases);
  EXPECT_FALSE(fs::exists(Path("new"))) << "help must open no file";
}

TEST_F(Cli, LastVerbosityOptionCounts) {
  const Result three = Morvik({"-v", "-vvv", "old", "dif"});
  EXPECT_NE(three.err.find(" EQL "), std::string::npos);
  const Result one = Morvik({"-vvv", "-v", "old", "dif"});
  EXPECT_EQ(one.err.find(" EQL "), std::string::npos);
}

TEST_F(Cli, OptionsAfterTheFirstFileAreFileNames) {
  const Result r = process::Shell("cd '" + dir_.string() + "' && '" MORVIK_BINARY "' old dif -v");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Read("-v"), kNew);
}

TEST_F(Cli, EmptiesAnExistingOutput) {
  Write("new", std::string(100, 'z'));
  EXPECT_EQ(Morvik({"old", "dif", "new"}).status, 0);
  EXPECT_EQ(Read("new"), kNew);
}

TEST_F(Cli, OpenFailures) {
  fs::create_directory(Path("sub"));
  const Expected cases[] = {
      {{"missing", "dif"}, 2, "", "Could not open data file missing for reading.\n"},
      {{"sub", "dif"}, 2, "", "Could not open data file " + Path("sub") + " for reading.\n"},
      {{"old", "missing"}, 3, "", "Could not open patch file missing for reading.\n"},
      {{"old", "sub"}, 3, "", "Could not open patch file " + Path("sub") + " for reading.\n"},
      {{"old", "dif", Path("none/new")}, 4, "", "Could not open output file for writing.\n"},
      {{"old", "dif", "sub"}, 4, "", "Could not open output file for writing.\n"},
      {{"-d", "old", "dif", "sub"}, 4, "Could not open output file for writing.\n", ""},
  };
  ExpectAll(cases);
  // A directory as standard input, as when it is named.
  const Result original =
      process::Shell("'" MORVIK_BINARY "' - '" + Path("dif") + "' < " + dir_.string());
  EXPECT_EQ(original.status, 2);
  EXPECT_EQ(original.err, "Could not open data file - for reading.\n");
  const Result patch =
      process::Shell("'" MORVIK_BINARY "' '" + Path("old") + "' - < " + dir_.string());
  EXPECT_EQ(patch.status, 3);
  EXPECT_EQ(patch.err, "Could not open patch file - for reading.\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dif", "old", "sub"}))
      << "nothing written elsewhere";
}

TEST_F(Cli, FailuresDuringTheRebuild) {
  const struct {
    std::string patch;
    int status;
    std::string err;
    std::string partial;  // what standard output got
  } cases[] = {
      {Builder().Eql(2).Bkt(3).bytes(), 5, "Could not position on original file (seek back 3).\n",
       "AB"},
      {Builder().Eql(2).Ins().Data("x").Eql(7).bytes(), 6,
       "Original file ended during a copy of 7 bytes (wrong original file?).\n", "ABxCDEFGH"},
      {Builder().Eql(2).Raw("\xA7\xA3\xFD\x00").bytes(), 6,
       "Patch file ends inside an operation (truncated patch?).\n", "AB"},
  };
  for (const auto& c : cases) {
    Write("bad", c.patch);
    const Result r = Morvik({"-d", "old", "bad"});
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.out, c.partial) << "these messages go to standard error even with -d";
    EXPECT_EQ(r.err, c.err);
    // A named output does not take its name.
    EXPECT_EQ(Morvik({"old", "bad", "new"}).status, c.status) << c.err;
    EXPECT_FALSE(fs::exists(Path("new"))) << c.err;
  }
}

TEST_F(Cli, WriteFailuresAreReported) {
  const std::string device = Device("full");
  const Result full = Morvik({"old", "dif", device});
  EXPECT_EQ(full.status, 7);
  EXPECT_EQ(full.err, "Could not write output file: No space left on device.\n");
  const Result closed =
      process::Shell("'" MORVIK_BINARY "' '" + Path("old") + "' '" + Path("dif") + "' >&-");
  EXPECT_EQ(closed.status, 7);
  EXPECT_EQ(closed.err, "Could not write output file: Bad file descriptor.\n");
  // A block too large for the output buffer goes out directly, as the
  // rebuild's last write.
  Write("large", Builder().Ins().Data(std::string(100000, 'l')).bytes());
  const Result large = Morvik({"old", "large", device});
  EXPECT_EQ(large.status, 7);
  EXPECT_EQ(large.err, "Could not write output file: No space left on device.\n");
  std::vector<std::string> names{"dif", "large", "old"};
  if (device == "full") {
    names.insert(names.begin() + 1, "full");
    EXPECT_TRUE(fs::is_character_file(Path("full")));
  }
  EXPECT_EQ(Names(), names);
}

// With standard error closed, the next file opened must not take its place
// and catch the messages: the output holds the rebuilt bytes only.
TEST_F(Cli, ClosedStandardErrorTakesNoMessages) {
  Write("shared", "\xA7\xA3\x01xyz"s);
  const Result r = process::Shell("'" MORVIK_BINARY "' -v - - '" + Path("out") + "' < '" +
                                  Path("shared") + "' 2>&-");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Read("out"), "xy");
}

TEST_F(Cli, StandardInputStandsForEitherInput) {
  const std::string seeking = Builder().Eql(2).Bkt(2).Eql(3).Del(2).Eql(1).bytes();
  Write("seeking", seeking);
  Write("plain", Builder().Eql(3).Ins().Data("xy").Eql(4).bytes());
  const struct {
    std::vector<std::string> args;
    std::string input;
    Input how;
    int status;
    std::string out;
  } cases[] = {
      {{"-", "plain"}, kOriginal, Input::kPipe, 0, "ABCxyDEFG"},
      {{"-", "dif"}, kOriginal, Input::kPipe, 5, "ABCxy"},
      {{"-", "seeking"}, kOriginal, Input::kFile, 0, "ABABCF"},
      {{"-", "seeking"}, kOriginal, Input::kPipe, 5, "AB"},
      {{"old", "-"}, kPatch, Input::kPipe, 0, kNew},
      {{"old", "-"}, kPatch, Input::kFile, 0, kNew},
      // One stream in both roles: the copy takes the bytes after its number.
      {{"-", "-"}, "\xA7\xA3\x01xyz"s, Input::kPipe, 0, "xy"},
      {{"-", "-"}, Builder().Del(3).Ins().Data("w").Ins().Data("z").bytes(), Input::kFile, 0, "z"},
  };
  for (const auto& c : cases) {
    const Result r = Morvik(c.args, c.input, c.how);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
  }
  Write("del0", Builder().Del(0, patch::Form::kThree).bytes());
  const Result zero = Morvik({"-", "del0"}, kOriginal, Input::kPipe);
  EXPECT_EQ(zero.status, 5);
  EXPECT_EQ(zero.err, "Could not position on original file (seek back 0).\n");
}

TEST_F(Cli, PatchesInPlaceOnlyOnSuccess) {
  Write("app", kOriginal);
  chmod(Path("app").c_str(), 0640);
  EXPECT_EQ(Morvik({"app", "dif", "app"}).status, 0);
  EXPECT_EQ(Read("app"), kNew);
  EXPECT_EQ(fs::status(Path("app")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // The patch itself as output.
  Write("self", kPatch);
  EXPECT_EQ(Morvik({"old", "self", "self"}).status, 0);
  EXPECT_EQ(Read("self"), kNew);

  // A symbolic link to the original: the file changes, the link stays.
  Write("app", kOriginal);
  fs::create_symlink(Path("app"), Path("link"));
  EXPECT_EQ(Morvik({"app", "dif", "link"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(Read("app"), kNew);

  // A failing patch leaves the file as it was.
  Write("app", kOriginal);
  Write("bad", Builder().Eql(3).Ins().Data("xy").Eql(50).bytes());
  const Result r = Morvik({"app", "bad", "app"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(Read("app"), kOriginal);
  EXPECT_EQ(Morvik({"app", "bad", "link"}).status, 6);
  EXPECT_EQ(Read("app"), kOriginal);
  EXPECT_EQ(Names(), (std::vector<std::string>{"app", "bad", "dif", "link", "old", "self"}));
}

TEST_F(Cli, DevicesAsOriginalAndOutputAreNotPatchedInPlace) {
  const std::string device = Device("null");
  const Result r = Morvik({device, "dif", device});
  EXPECT_EQ(r.status, 6);
  std::vector<std::string> names{"dif", "old"};
  if (device == "null") {
    names.insert(names.begin() + 1, "null");
    EXPECT_TRUE(fs::is_character_file(Path("null")));
  }
  EXPECT_EQ(Names(), names);
}

// tmpfs lets the original be positioned near the largest offset, where a
// read of a whole buffer would pass it: the original has ended there.
TEST_F(Cli, ReadNearTheLargestOffsetFindsTheEnd) {
  char shm[] = "/dev/shm/morvik-test-XXXXXX";
  const int fd = mkstemp(shm);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm to hold the original";
  close(fd);
  std::ofstream(shm, std::ios::binary) << kOriginal;
  Write("far", Builder().Del(std::numeric_limits<std::int64_t>::max() - 9).Eql(1).bytes());
  const Result r = Morvik({shm, "far"});
  fs::remove(shm);
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "Original file ended during a copy of 1 bytes (wrong original file?).\n");
}

// Positions beyond 32 bits: a sparse original of 5 GiB.
TEST_F(Cli, SeeksAndCopiesPast4GiB) {
  const std::int64_t at = (4LL << 30) + 12345;
  {
    std::ofstream big(Path("big"), std::ios::binary);
    big.seekp(at);
    big << "MARK";
    big.seekp((5LL << 30) - 1);
    big << '.';
  }
  Write("far", Builder().Del(at).Eql(4).Bkt(at + 4).Eql(2).bytes());
  const Result r = Morvik({"big", "far"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "MARK\0\0"s);
}

}  // namespace

namespace {

// With "-d" the trace shares standard output with the rebuilt file: every
// byte stands where it was written, and positions are the file's own.
TEST_F(Cli, TraceInterleavesWithTheOutputOnStandardOutput) {
  Write("o", "ABC");
  Write("p", Builder().Ins().Data("x").Eql(2).bytes());
  const std::string results =
      "Rebuilt 3 bytes: 2 copied, 1 inserted, 0 modified; 0 skipped, 0 stepped back.\n"
      "The patch carries no check.\n";
  // A pipe has no position: the lines show 0 for it.
  const Result piped = Morvik({"-d", "-vvv", "o", "p"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, kGreeting +
                           "       0-       1        0-       0 INS     170\n"
                           "x"
                           "       0-       1        0-       0 EQL        0-       2\n"
                           "AB" +
                           results);
  // A regular file counts the greeting and trace lines already in it.
  const Result redirected = process::Shell("'" MORVIK_BINARY "' -d -vvv '" + Path("o") + "' '" +
                                           Path("p") + "' > '" + Path("out") + "'");
  EXPECT_EQ(redirected.status, 0);
  EXPECT_EQ(Read("out"), kGreeting +
                             "       0-       1        0-     120 INS     170\n"
                             "x"
                             "       0-       1        0-     151 EQL        0-       2\n"
                             "AB" +
                             results);
}

TEST_F(Cli, TraceShowsNoPositionForAPipe) {
  Write("p", Builder().Mod().Data("a").Ins().Data("b").bytes());
  const Result r = Morvik({"-vvv", "-", "p", "new"}, "ABC");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kGreeting +
                       "ffffffff-ffffffff        0-       1 MOD 101 141\n"
                       "       0-       0        0-       2 INS     142\n"
                       "Rebuilt 2 bytes: 0 copied, 1 inserted, 1 modified; 0 skipped, 0 "
                       "stepped back.\nThe patch carries no check.\n");
}

TEST_F(Cli, TraceShowsPositionsPast4GiB) {
  const std::int64_t at = (4LL << 30) + 0x10;
  {
    std::ofstream big(Path("big"), std::ios::binary);
    big.seekp(at);
    big << "MARK";
  }
  Write("far", Builder().Del(at).Eql(4).bytes());
  const Result r = Morvik({"-vv", "big", "far", "new"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Read("new"), "MARK");
  EXPECT_NE(r.err.find("       1-      11        0-       1 EQL        0-       4\n"),
            std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// Long copies between regular files go through the kernel; the result, the
// positions after them and a copy past the end must not change.
TEST_F(Cli, LongCopiesBetweenFilesAsAnyOther) {
  std::string original;
  for (int i = 0; original.size() < (3 << 20); ++i) original += std::to_string(i) + ',';
  Write("big", original);
  const std::int64_t a = (1 << 20) + 5;
  const std::int64_t b = 2 << 20;
  Write("long", Builder().Eql(a).Ins().Data("x").Bkt(100).Eql(b).bytes());
  const std::string expected = original.substr(0, a) + "x" + original.substr(a - 100, b);
  const Result file = Morvik({"-vv", "big", "long", "new"});
  EXPECT_EQ(file.status, 0);
  EXPECT_TRUE(Read("new") == expected);
  EXPECT_NE(file.err.find("       0-  100006        0-  100007 BKT        0-      64\n"),
            std::string::npos)
      << file.err;
  const Result piped = Morvik({"big", "long"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(piped.out == expected);

  // Standard output that is a regular file takes kernel copies too, and
  // keeps what was written; a named output stays as it was.
  Write("short", original.substr(0, 2 << 20));
  const Result cut = process::Shell("'" MORVIK_BINARY "' '" + Path("short") + "' '" + Path("long") +
                                    "' >'" + Path("cut") + "'");
  EXPECT_EQ(cut.status, 6);
  EXPECT_EQ(cut.err,
            "Original file ended during a copy of 2097152 bytes (wrong original file?).\n");
  // Everything up to the end of the short original stays written.
  EXPECT_TRUE(Read("cut") == expected.substr(0, a + 1 + (2 << 20) - (a - 100)));
  EXPECT_EQ(Morvik({"short", "long", "new"}).status, 6);
  EXPECT_TRUE(Read("new") == expected);
}

// A copy through the kernel starts where the buffers stand: after the
// rebuilt bytes still in the output buffer, and at the original's logical
// position after a seek and a refill that was partly used.
TEST_F(Cli, LongCopiesStartWhereTheBuffersStand) {
  std::string original(2 << 20, '\0');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 131 >> 7);
  Write("big", original);
  const std::string data(4096, 'd');
  const struct {
    std::string patch;
    std::string expected;
  } cases[] = {
      {Builder().Ins().Data(data).Eql(1 << 20).bytes(), data + original.substr(0, 1 << 20)},
      {Builder().Del(303104).Eql(1).Eql(200000).bytes(), original.substr(303104, 200001)},
  };
  for (const auto& c : cases) {
    Write("long", c.patch);
    const Result r = Morvik({"big", "long", "new"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Read("new") == c.expected) << "size " << c.expected.size();
  }
}

}  // namespace

namespace {

// Feeds `content` into the pipe `fifo` slowly, in twenty parts over
// `seconds`, so that a rebuild reading it runs long enough for a progress
// line.
std::thread FeedSlowly(const std::string& fifo, std::string content, int seconds = 2) {
  return std::thread([fifo, content = std::move(content), seconds] {
    std::ofstream out(fifo, std::ios::binary);
    const std::size_t part = (content.size() + 19) / 20;
    for (std::size_t at = 0; at < content.size(); at += part) {
      out << content.substr(at, part) << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * seconds));
    }
  });
}

std::thread FeedSlowly(const std::string& fifo, std::size_t bytes, int seconds = 2) {
  return FeedSlowly(fifo, std::string(bytes / 20 * 20, 'p'), seconds);
}

// One drawing of the progress line: "\r42% of the patch, 12 MiB written,
// 6 MiB/s, 3 s left\033[K\r", the time left once the share has moved; or
// "of the new file", where the patch's check gives its size.
struct Drawing {
  bool of_new_file;
  int share;
  long long written;  // MiB
  long long rate;     // MiB/s
  int left;           // seconds, -1 when not shown
};

// The drawings of the progress line on `screen`, in order. Fails the test
// when the screen holds anything else than them, the greeting, the line's
// erasure and the results lines `results`.
std::vector<Drawing> Drawings(const std::string& screen, const std::string& results) {
  static const std::regex kDrawing(
      "\r([0-9]+)% of the (patch|new file), ([0-9]+) MiB written, ([0-9]+) MiB/s(, ([0-9]+) s "
      "left)?"
      "\033\\[K\r");
  std::vector<Drawing> drawings;
  std::string rest;
  auto from = screen.cbegin();
  for (std::sregex_iterator at(screen.begin(), screen.end(), kDrawing), end; at != end; ++at) {
    const std::smatch& m = *at;
    rest.append(from, m[0].first);
    from = m[0].second;
    drawings.push_back({m[2] == "new file", std::stoi(m[1]), std::stoll(m[3]), std::stoll(m[4]),
                        m[6].matched ? std::stoi(m[6]) : -1});
  }
  rest.append(from, screen.cend());
  // The terminal shows each newline as a carriage return and a newline.
  const std::string greeting = std::regex_replace(kGreeting, std::regex("\n"), "\r\n");
  EXPECT_EQ(rest, greeting + (drawings.empty() ? "" : "\r\033[K") +
                      std::regex_replace(results + "\n", std::regex("\n"), "\r\n"))
      << "only whole drawings of the documented form";
  return drawings;
}

// Runs `morvik` (a shell command) on a terminal that `script` gives it and
// records, while `fifo` is fed `bytes` over `seconds`.
Result OnATerminal(const std::string& morvik, const std::string& fifo, std::size_t bytes,
                   int seconds) {
  std::thread feed = FeedSlowly(fifo, bytes, seconds);
  Result screen = process::Run({"/usr/bin/script", "-qfec", morvik, "/dev/null"});
  feed.join();
  return screen;
}

TEST_F(Cli, ProgressLineOnATerminalOnly) {
  const std::size_t size = 20 << 20;
  Write("p", Builder().Eql(static_cast<std::int64_t>(size)).bytes());
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("fifo-err").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("fifo-d").c_str(), 0600), 0);
  const auto morvik = [this](const std::string& fifo, const std::string& options = "-v") {
    return "'" MORVIK_BINARY "' " + options + " - '" + Path("p") + "' '" + Path("new" + fifo) +
           "' < '" + Path(fifo) + "'";
  };
  const std::string results =
      "Rebuilt 20971520 bytes: 20971520 copied, 0 inserted, 0 modified; 0 skipped, 0 stepped "
      "back.\nThe patch carries no check.";

  // The same run with its messages in a file, at the same time.
  std::thread redirected([&] {
    std::thread feed = FeedSlowly(Path("fifo-err"), size);
    EXPECT_EQ(process::Shell(morvik("fifo-err") + " 2> '" + Path("err") + "'").status, 0);
    feed.join();
    EXPECT_EQ(Read("err"), kGreeting + results + "\n");
  });
  // With -d the line goes where the other messages go, standard output.
  std::thread on_standard_output([&] {
    const Result d =
        OnATerminal(morvik("fifo-d", "-d -v") + " 2>/dev/null", Path("fifo-d"), size, 2);
    EXPECT_EQ(d.status, 0);
    EXPECT_FALSE(Drawings(d.out, results).empty()) << d.out;
  });
  const Result screen = OnATerminal(morvik("fifo"), Path("fifo"), size, 2);
  redirected.join();
  on_standard_output.join();
  EXPECT_EQ(screen.status, 0);
  const std::vector<Drawing> drawings = Drawings(screen.out, results);
  ASSERT_FALSE(drawings.empty()) << screen.out;
  // 20 MiB over two seconds: the rate shown is at least a fifth of that
  // however slowly the machine draws.
  EXPECT_GE(drawings.back().rate, 2) << screen.out;
  for (std::size_t i = 1; i < drawings.size(); ++i)
    EXPECT_GE(drawings[i].written, drawings[i - 1].written);
  EXPECT_LE(drawings.back().written, 20);
  // The patch, one copy, is read at once: its share never moves, so no time
  // left can be told.
  for (const Drawing& d : drawings) {
    EXPECT_EQ(d.left, -1) << screen.out;
    EXPECT_FALSE(d.of_new_file);
  }
}

// With the patch's check the line knows the new file's size: the share and
// the time left are those of the output written, also for a patch that
// comes down a pipe, where the patch's own size is unknown.
TEST_F(Cli, ProgressLineOfACheckedPatchOnAPipe) {
  // Parts of inserted data, which the library takes from a pipe as its
  // buffer fills, each followed by a copy of the whole original four times
  // as long: the output's share runs ahead of the patch's.
  const std::size_t part = 256 << 10;
  const std::string original(4 * part, 'o');
  Write("old", original);
  Builder parts;
  std::string rebuilt;
  for (int i = 0; i < 20; ++i) {
    const std::string data(part, static_cast<char>('a' + i));
    parts.Ins().Data(data).Eql(4 * part).Bkt(4 * part);
    rebuilt += data + original;
  }
  const std::string patch = check::Line(original.size(), rebuilt) + parts.bytes();
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  std::thread feed = FeedSlowly(Path("fifo"), patch, 2);
  const Result screen = process::Run({"/usr/bin/script", "-qfec",
                                      "'" MORVIK_BINARY "' -v '" + Path("old") + "' - '" +
                                          Path("new") + "' < '" + Path("fifo") + "'",
                                      "/dev/null"});
  feed.join();
  EXPECT_EQ(screen.status, 0);
  EXPECT_TRUE(Read("new") == rebuilt);
  const std::vector<Drawing> drawings =
      Drawings(screen.out,
               "Rebuilt 26214400 bytes: 20971520 copied, 5242880 inserted, 0 modified; 0 skipped, "
               "20971520 stepped back.\nChecked against the patch's size and XXH3-128.");
  ASSERT_FALSE(drawings.empty()) << screen.out;
  int told = 0;
  for (std::size_t i = 0; i < drawings.size(); ++i) {
    const Drawing& d = drawings[i];
    EXPECT_TRUE(d.of_new_file) << screen.out;
    EXPECT_LT(d.share, 100);
    EXPECT_LE(d.written, 25);
    if (i > 0) {
      EXPECT_GE(d.share, drawings[i - 1].share);
    }
    told += d.left >= 0 ? 1 : 0;
  }
  // Past the share of the patch read, at most a fifth of the new file's.
  EXPECT_GE(drawings.back().share, 40) << screen.out;
  EXPECT_GT(told, 0) << screen.out;
}

// A patch that modifies a slowly fed original is read in step with it, so
// every line drawn shows a share strictly between the ends, which grows
// past half, and a time left that falls; its last part, inserted, goes by
// at once. Only -v draws the line.
TEST_F(Cli, ProgressLineFigures) {
  const std::size_t size = 2 << 20;
  const std::size_t tail = 512 << 10;
  // Many short runs, so that the share moves as the original arrives.
  Builder modify;
  for (std::size_t at = 0; at < size; at += 4096) modify.Mod().Data(std::string(4096, 'm'));
  Write("p", modify.Ins().Data(std::string(tail, 'i')).bytes());
  const auto command = [this](const std::string& verbosity, const std::string& fifo) {
    return "'" MORVIK_BINARY "' " + verbosity + " - '" + Path("p") + "' '" + Path("new" + fifo) +
           "' < '" + Path(fifo) + "'";
  };
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("fifo-vv").c_str(), 0600), 0);
  std::thread quiet([&] {
    const Result vv = OnATerminal(command("-vv", "fifo-vv"), Path("fifo-vv"), size, 3);
    EXPECT_EQ(vv.status, 0);
    EXPECT_EQ(vv.out.find("% of the patch"), std::string::npos);
  });
  // Over three seconds: the first second draws nothing, and the two after it
  // show the time left falling by more than the share's steps can make it
  // rise.
  const Result screen = OnATerminal(command("-v", "fifo"), Path("fifo"), size, 3);
  quiet.join();
  EXPECT_EQ(screen.status, 0);
  const std::vector<Drawing> drawings = Drawings(
      screen.out,
      "Rebuilt 2621440 bytes: 0 copied, 524288 inserted, 2097152 modified; 0 skipped, 0 stepped "
      "back.\nThe patch carries no check.");
  ASSERT_FALSE(drawings.empty()) << screen.out;
  std::vector<int> left;
  for (std::size_t i = 0; i < drawings.size(); ++i) {
    const Drawing& d = drawings[i];
    EXPECT_GT(d.share, 0);
    EXPECT_LT(d.share, 100);
    EXPECT_LE(d.written << 20, static_cast<long long>(size + tail));
    if (i > 0) {
      EXPECT_GE(d.share, drawings[i - 1].share);
    }
    if (d.left >= 0) left.push_back(d.left);
  }
  EXPECT_GE(drawings.back().share, 50) << screen.out;
  ASSERT_GE(left.size(), 2U) << screen.out;
  EXPECT_GT(left.front(), left.back()) << screen.out;
}

}  // namespace
