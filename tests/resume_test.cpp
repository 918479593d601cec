// The program with --resume: a rebuild killed at any moment and run again
// with the same arguments ends with exactly the new file, whatever it was
// doing when it was killed; a signal leaves a checkpoint and the temporary
// file it covers; a checkpoint that does not fit the files named is refused
// and kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/check_line.h"
#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/sha256.h"

using patch::Builder;

namespace {

// Returns the same n bytes for the same seed, so the original, the patch and the expected result
// can be made again without files on disk. The arithmetic relies on unsigned wrap-around, and each
// byte comes from the top 8 bits of the state because the low bits of such a generator repeat
// after short periods.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761U + 1;
  for (char& c : s) {
    x = x * 1103515245U + 12345U;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::string_view kResuming = "Resuming from the checkpoint beside the output: ";

// An original of 8 MiB and a patch that makes about 40 MiB of it: long
// copies (which the kernel makes when no digest is checked), data runs,
// steps back and forth, so that a kill lands in each kind of work.
struct Pair {
  std::string original = Pattern(8 * kMiB, 1);
  std::string patch;
  std::string made;

  // Builds the patch and its expected result side by side: whatever an instruction adds to the
  // output is appended to `made` as well, and `at` follows the position in the original. An
  // instruction added here without its counterpart would make every comparison with `made` fail.
  Pair() {
    Builder b;
    std::size_t at = 0;
    for (int i = 0; made.size() < 40 * kMiB; ++i) {
      const std::size_t copy = (i % 3 == 0 ? 3 * kMiB : 70000) + static_cast<std::size_t>(i);
      // A copy must not run past the end of the original, so the patch first steps back by `at`,
      // to the beginning. This first happens at i = 6: `at` is 6571501 and the copy is 3145734
      // bytes, together more than 8388608.
      if (at + copy > original.size()) {
        b.Bkt(static_cast<std::int64_t>(at));
        at = 0;
      }
      b.Eql(static_cast<std::int64_t>(copy));
      made += original.substr(at, copy);
      at += copy;
      const std::string data = Pattern(40000 + 7 * static_cast<std::size_t>(i), 100 + i);
      b.Ins().Data(data);
      made += data;
      // Skipped bytes move the position in the original but add nothing to `made`.
      b.Del(5);
      at += 5;
    }
    patch = b.bytes();
  }
};

// Built on first use and then shared by the tests, which only ever write copies of it into their
// folder.
const Pair& ThePair() {
  static const Pair pair;
  return pair;
}

class Resume : public TestFolder {
 protected:
  void SetUp() override {
    TestFolder::SetUp();
    Write("old", ThePair().original);
    Write("patch", ThePair().patch);
  }

  std::vector<std::string> Args(bool digest, const std::string& output) const {
    std::vector<std::string> args{MORVIK_BINARY, "-v", "--resume=1"};
    if (digest) args.push_back("--output-sha256=" + Sha256(ThePair().made));
    for (const char* name : {"old", "patch"}) args.push_back(Path(name));
    args.push_back(Path(output));
    return args;
  }

  // Starts the program with its messages in the file "messages".
  pid_t Start(const std::vector<std::string>& args) const {
    const pid_t pid = fork();
    if (pid == 0) {
      // Truncated at each start, so "messages" holds the output of the latest run only.
      const int fd = open(Path("messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit keeps the child from flushing stdio buffers and running
      // exit handlers copied from the test program; 127 matches no status the tests expect.
      _exit(127);
    }
    return pid;
  }

  // Folds both ways of ending into one number, as a shell does: exit status 1 gives 1, death by
  // SIGKILL (9) gives 137.
  static int Decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Blocks until the child ends and collects it, so it must not be called for a pid that a WNOHANG
  // poll has already collected; there the status goes straight to Decode.
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return Decode(status);
  }

  // The size of `name`, or with an empty name of the temporary file; 0
  // while there is none.
  std::size_t Size(const std::string& name) const {
    std::string file = name;
    for (const std::string& n : Names())
      if (name.empty() && n.starts_with("morvik-tmp.")) file = n;
    // The program may rename or remove the file between the listing and this call; the error code
    // turns that into 0 instead of an exception.
    std::error_code error;
    const auto n = std::filesystem::file_size(Path(file), error);
    return error ? 0 : static_cast<std::size_t>(n);
  }

  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

  // The temporary files left in the folder.
  int Temporaries() const {
    int n = 0;
    for (const std::string& name : Names()) n += name.starts_with("morvik-tmp.") ? 1 : 0;
    return n;
  }
};

struct KillCase {
  const char* name;
  bool digest;    // every byte hashed
  bool in_place;  // the output is the original
  bool linked;    // the output has another hard link, so it is written in place of itself
  bool checked;   // the patch carries its check, which each resumed run reads back
};

const KillCase kKillCases[] = {
    {"to a new name, kernel copies", false, false, false, false},
    {"to a new name, with a digest", true, false, false, false},
    {"in place", false, true, false, false},
    {"to a file with another link", false, false, true, false},
    {"to a new name, the patch's check", false, false, false, true},
    {"in place, the patch's check", false, true, false, true},
};

TEST_F(Resume, KilledAtRandomMomentsAndResumedGivesExactlyTheNewFile) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const std::size_t size = ThePair().made.size();
  for (const KillCase& c : kKillCases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    // Nothing of the case before: its output would count as written at
    // once, and its messages as this one's.
    for (const char* left : {"out", "messages"}) std::filesystem::remove(Path(left));
    Write("old", ThePair().original);
    Write("patch", (c.checked ? check::Line(ThePair().original.size(), ThePair().made) : "") +
                       ThePair().patch);
    const std::string output = c.in_place ? "old" : "out";
    if (c.linked) {
      Write(output, "");
      std::filesystem::create_hard_link(Path(output), Path("out2"));
    }
    const std::vector<std::string> args = Args(c.digest, output);
    // Killed once the file written holds a random number of bytes: from a
    // piece of the first MiB to most of the rebuild.
    std::vector<std::size_t> kills;
    kills.reserve(4);
    for (int i = 0; i < 4; ++i)
      kills.push_back(
          std::uniform_int_distribution<std::size_t>(kMiB / 2, size - size / 8)(random));
    std::sort(kills.begin(), kills.end());
    int resumed_with_work_done = 0;
    int orphans = 0;
    for (std::size_t run = 0;; ++run) {
      ASSERT_LT(run, 10U) << "never finished";
      const pid_t pid = Start(args);
      int status = -1;
      bool ended = false;
      if (run < kills.size()) {
        while (!(ended = waitpid(pid, &status, WNOHANG) == pid) &&
               Size(c.linked ? output : "") < kills[run])
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!ended) kill(pid, SIGKILL);
      }
      status = ended ? Decode(status) : Wait(pid);
      const std::string messages = Read("messages");
      const auto at = messages.find(kResuming);
      if (at != std::string::npos && messages.compare(at + kResuming.size(), 2, "0 ") != 0)
        ++resumed_with_work_done;
      if (status == 0) {
        EXPECT_NE(messages.find(c.checked ? "\nChecked against the patch's size and XXH3-128.\n"
                                          : "\nThe patch carries no check.\n"),
                  std::string::npos)
            << messages;
        break;
      }
      ASSERT_EQ(status, 128 + SIGKILL) << messages;
      // Killed between the making of its temporary file and its first
      // checkpoint, a run leaves the file behind, as any killed run does.
      if (!Exists(output + ".morvik-resume")) ++orphans;
    }
    EXPECT_TRUE(Read(output) == ThePair().made);
    if (c.linked) {
      EXPECT_TRUE(Read("out2") == ThePair().made);
    }
    EXPECT_GT(resumed_with_work_done, 0) << "every resume started over";
    EXPECT_FALSE(Exists(output + ".morvik-resume"));
    EXPECT_LE(Temporaries(), orphans);
  }
}

TEST_F(Resume, ASignalKeepsTheCheckpointAndTheTemporaryFile) {
  for (const bool digest : {true, false})
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::to_string(signal) + (digest ? ", with a digest" : ""));
      const std::vector<std::string> args = Args(digest, "out");
      std::filesystem::remove(Path("out"));
      const pid_t pid = Start(args);
      while (!Exists("out.morvik-resume"))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      kill(pid, signal);
      EXPECT_EQ(Wait(pid), 128 + signal);
      EXPECT_NE(Read("messages")
                    .find("\nKept a checkpoint in " + Path("out") +
                          ".morvik-resume: run the same command again with --resume "
                          "to go on.\n"),
                std::string::npos)
          << Read("messages");
      EXPECT_TRUE(Exists("out.morvik-resume"));
      EXPECT_EQ(Temporaries(), 1);
      EXPECT_FALSE(Exists("out"));

      const pid_t again = Start(args);
      EXPECT_EQ(Wait(again), 0) << Read("messages");
      EXPECT_NE(Read("messages").find("Resuming from the checkpoint"), std::string::npos);
      EXPECT_TRUE(Read("out") == ThePair().made);
      EXPECT_FALSE(Exists("out.morvik-resume"));
      EXPECT_EQ(Temporaries(), 0);
    }
}

TEST_F(Resume, ASignalTheCallerIgnoredStaysIgnored) {
  std::vector<std::string> args = Args(false, "out");
  // An ignored signal stays ignored across exec, which is how the program inherits it. The shell
  // receives the program as $0 and its arguments as "$@", and exec keeps the pid, so the kill
  // below reaches the program itself.
  args.insert(args.begin(), {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" \"$@\""});
  const pid_t pid = Start(args);
  while (!Exists("out.morvik-resume")) std::this_thread::sleep_for(std::chrono::microseconds(200));
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0) << Read("messages");
  EXPECT_TRUE(Read("out") == ThePair().made);
  EXPECT_FALSE(Exists("out.morvik-resume"));
}

TEST_F(Resume, ACheckpointOfOtherFilesIsRefusedAndKept) {
  const std::vector<std::string> args = Args(false, "out");
  const pid_t pid = Start(args);
  // Far enough that the checkpoint has patch bytes to check.
  int status = 0;
  bool ended = false;
  while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && Size("") < 8 * kMiB)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_FALSE(ended) << "the rebuild ended before it could be killed";
  kill(pid, SIGKILL);
  Wait(pid);
  const std::string checkpoint = Read("out.morvik-resume");
  ASSERT_FALSE(checkpoint.empty());
  Write("other", ThePair().original + "x");
  std::string flipped = ThePair().patch;
  for (char& c : flipped) c = static_cast<char>(c ^ 0x55);
  Write("other.dif", flipped);
  struct Case {
    const char* original;
    const char* patch;
    const char* message;
  };
  for (const Case& c :
       {Case{"other", "patch", "the original file is not the one it was made with"},
        Case{"old", "other.dif", "the patch file is not the one it was made with"}}) {
    const process::Result r = Morvik({"--resume=1", c.original, c.patch, Path("out")});
    EXPECT_EQ(r.status, 1) << c.patch;
    EXPECT_NE(r.err.find(std::string("Checkpoint refused: ") + c.message), std::string::npos)
        << r.err;
    EXPECT_TRUE(Read("out.morvik-resume") == checkpoint) << c.patch;
    EXPECT_FALSE(Exists("out")) << c.patch;
  }
  EXPECT_EQ(Morvik({"--resume=1", "old", "patch", Path("out")}).status, 0);
  EXPECT_TRUE(Read("out") == ThePair().made);
  EXPECT_FALSE(Exists("out.morvik-resume"));
}

// An output name too long to take ".morvik-resume" (and the six letters of
// the checkpoint's new copy) within the system's 255 bytes: the checkpoint
// takes the name's first bytes and a hash of the whole name.
TEST_F(Resume, AnOutputNameTooLongForTheSuffixHasAShorterCheckpointName) {
  const std::string name(250, 'n');
  const std::vector<std::string> args = Args(false, name);
  const pid_t pid = Start(args);
  std::string checkpoint;
  while (checkpoint.empty()) {
    for (const std::string& n : Names())
      if (n.ends_with(".morvik-resume")) checkpoint = n;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 128 + SIGTERM) << Read("messages");
  EXPECT_EQ(checkpoint.size(), 248U) << checkpoint;
  EXPECT_TRUE(checkpoint.starts_with(name.substr(0, 217) + ".")) << checkpoint;
  EXPECT_NE(Read("messages").find("Kept a checkpoint in " + Path(checkpoint) + ": "),
            std::string::npos)
      << Read("messages");
  const pid_t again = Start(args);
  EXPECT_EQ(Wait(again), 0) << Read("messages");
  EXPECT_NE(Read("messages").find(kResuming), std::string::npos) << Read("messages");
  EXPECT_TRUE(Read(name) == ThePair().made);
  EXPECT_FALSE(Exists(checkpoint));
}

TEST_F(Resume, OptionMistakesAreUsageErrors) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--resume", "old", "patch"}, "Option --resume needs a named output file."},
      {{"--resume", "old", "patch", "-"}, "Option --resume needs a named output file."},
      {{"--resume", "old", "patch", Path("fifo")},
       "Option --resume needs an output that is a regular file or a new name, not a FIFO or a "
       "device."},
      {{"--resume", "old", "patch", "/dev/null"},
       "Option --resume needs an output that is a regular file or a new name, not a FIFO or a "
       "device."},
      {{"--resume=0", "old", "patch", Path("out")}, "Option --resume= takes a number of MiB"},
      {{"--resume=1x", "old", "patch", Path("out")}, "Option --resume= takes a number of MiB"},
      {{"--resume=", "old", "patch", Path("out")}, "Option --resume= takes a number of MiB"},
      {{"--resume=1048577", "old", "patch", Path("out")}, "Option --resume= takes a number of MiB"},
  };
  for (const Case& c : cases) {
    const process::Result r = Morvik(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_FALSE(Exists("out")) << c.args[0];
  }
  EXPECT_EQ(Morvik({"--resume=1048576", "old", "patch", Path("out")}).status, 0);
}

TEST_F(Resume, APatchThatStartsLikeACompressedFileIsReadAsItIsOnlyWhenAsked) {
  // The three bytes are how a gzip file using deflate begins; behind them stands an ordinary patch
  // that copies 10 bytes.
  Write("gz.dif", "\x1F\x8B\x08" + Builder().Eql(10).bytes());
  const process::Result refused = Morvik({"--resume", "old", "gz.dif", Path("out")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Option --resume reads the patch as it is: decompress it first"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(Exists("out"));
  EXPECT_FALSE(Exists("out.morvik-resume"));
  EXPECT_EQ(Morvik({"--resume", "--raw-patch", "old", "gz.dif", Path("out")}).status, 0);
  // Read as it is, the patch yields just the 10 copied bytes; the three leading bytes add nothing
  // to the output.
  EXPECT_EQ(Read("out"), ThePair().original.substr(0, 10));
}

// An original on a pipe cannot be read by position, which a checkpoint
// needs: the first checkpoint, made at the start, says so, and the run
// ends as a usage error before it rebuilds anything.
TEST_F(Resume, AnOriginalOnAPipeIsRefused) {
  Write("p", Builder().Eql(3).bytes());
  const process::Result r = Morvik({"--resume", "-", "p", Path("out")}, "abc");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot make a checkpoint: the original cannot be read by position."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists("out.morvik-resume"));
}

// A run whose patch came through a FIFO, stopped half way by a signal, goes
// on with the patch on a pipe, which it reads again from its start.
TEST_F(Resume, APatchOnAPipeIsReadAgainFromItsStart) {
  const std::string made = Pattern(4 * kMiB, 5);
  const std::string patch = Builder().Ins().Data(made).bytes();
  Write("p", patch);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const pid_t pid = Start({MORVIK_BINARY, "--resume", Path("old"), Path("fifo"), Path("out")});
  // A run that ended early fails the writes, not this process.
  const auto pipe_signal = std::signal(SIGPIPE, SIG_IGN);
  const int fifo = open(Path("fifo").c_str(), O_WRONLY);
  // Once the write returns, the run has read all but what the pipe holds.
  for (std::size_t at = 0; fifo >= 0 && at < patch.size() / 2;) {
    const ssize_t n = write(fifo, patch.data() + at, patch.size() / 2 - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  kill(pid, SIGTERM);
  close(fifo);
  std::signal(SIGPIPE, pipe_signal);
  EXPECT_EQ(Wait(pid), 128 + SIGTERM) << Read("messages");
  ASSERT_TRUE(Exists("out.morvik-resume"));
  const process::Result r =
      process::Shell("cat '" + Path("p") + "' | '" MORVIK_BINARY "' -v --resume '" + Path("old") +
                     "' - '" + Path("out") + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto at = r.err.find(kResuming);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_GT(std::stoull(r.err.substr(at + kResuming.size())), kMiB) << r.err;
  EXPECT_TRUE(Read("out") == made);
  EXPECT_FALSE(Exists("out.morvik-resume"));
}

// --resume=1 on a rebuild of nearly 4 MiB keeps a checkpoint at its start
// and after each whole MiB written, four in all, each renamed onto the
// checkpoint's name; not one after every piece of the patch.
TEST_F(Resume, ACheckpointEveryIntervalWritten) {
  const std::string made = Pattern(4 * kMiB - 4096, 6);
  Write("p", Builder().Ins().Data(made).bytes());
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The creations of the temporary checkpoint come between the renames, so
  // that the system does not merge them into one event.
  ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const process::Result r = Morvik({"--resume=1", "old", "p", Path("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Read("out") == made);
  int checkpoints = 0;
  alignas(inotify_event) char events[16384];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (const char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
          std::string_view(event->name) == "out.morvik-resume")
        ++checkpoints;
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(checkpoints, 4);
}

}  // namespace

// --- Hostile files ------------------------------------------------------------
//
// The output's folder "s" takes new files from anyone (0777, as a shared
// folder may), and files outside it, owned by root and private, must stay
// as they are whatever is planted in it, by root or by the unprivileged
// user nobody.

constexpr std::size_t kNameAt = 320;
constexpr std::size_t kIdentityAt = 352;
constexpr std::size_t kSumAt = 368;
constexpr std::size_t kCheckpointFile = 384;
constexpr const char* kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// Seals a checkpoint file changed by hand as the program seals its own.
void Reseal(std::string& file) {
  XXH128_canonical_t sum{};
  XXH128_canonicalFromHash(&sum, XXH3_128bits(file.data(), kSumAt));
  file.replace(kSumAt, sizeof sum.digest, reinterpret_cast<const char*>(sum.digest),
               sizeof sum.digest);
}

// `file` naming `name` (at most 31 bytes) as the temporary file it covers,
// and, where `same` names one, as the very file `same` is, sealed again.
std::string Naming(std::string file, const std::string& name, const std::string& same = {}) {
  std::string field(32, '\0');
  field.replace(0, name.size(), name);
  file.replace(kNameAt, field.size(), field);
  struct stat st {};
  if (!same.empty() && stat(same.c_str(), &st) == 0)
    for (int i = 0; i < 8; ++i) {
      file[kIdentityAt + i] = static_cast<char>(static_cast<std::uint64_t>(st.st_dev) >> (8 * i));
      file[kIdentityAt + 8 + i] =
          static_cast<char>(static_cast<std::uint64_t>(st.st_ino) >> (8 * i));
    }
  Reseal(file);
  return file;
}

// `file` with its byte `at` changed, not sealed again.
std::string Flipped(std::string file, std::size_t at) {
  file[at] = static_cast<char>(file[at] ^ 0x20);
  return file;
}

class Hostile : public Resume {
 protected:
  void SetUp() override {
    Resume::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "files are planted as another user, which takes root";
    made_ = Pattern(4 * kMiB, 7);
    Write("p", Builder().Ins().Data(made_).bytes());
    chmod(dir_.c_str(), 0711);
    std::filesystem::create_directory(Path("s"));
    chmod(Path("s").c_str(), 0777);
    Write("victim", "precious");
    chmod(Path("victim").c_str(), 0600);
  }

  // With the output's digest unless `digest_` says not: with it, even a file
  // with other hard links goes through a temporary file.
  std::vector<std::string> Args() const {
    std::vector<std::string> args{MORVIK_BINARY, "--resume=1"};
    if (digest_) args.push_back("--output-sha256=" + Sha256(made_));
    for (const char* name : {"old", "p", "s/out"}) args.push_back(Path(name));
    return args;
  }

  // A run stopped by SIGTERM half way through its patch, which comes down a
  // FIFO: it leaves its checkpoint and, unless it writes the output in
  // place, its temporary file in "s".
  void Interrupt(bool in_place = false) {
    const std::string patch = Read("p");
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    std::vector<std::string> args = Args();
    args[args.size() - 2] = Path("fifo");
    const pid_t pid = Start(args);
    const auto pipe_signal = std::signal(SIGPIPE, SIG_IGN);
    const int fifo = open(Path("fifo").c_str(), O_WRONLY);
    for (std::size_t at = 0; fifo >= 0 && at < patch.size() / 2;) {
      const ssize_t n = write(fifo, patch.data() + at, patch.size() / 2 - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    kill(pid, SIGTERM);
    close(fifo);
    std::signal(SIGPIPE, pipe_signal);
    ASSERT_EQ(Wait(pid), 128 + SIGTERM) << Read("messages");
    std::filesystem::remove(Path("fifo"));
    for (const std::string& n : Names(Path("s")))
      if (n.starts_with("morvik-tmp.")) temporary_ = n;
    ASSERT_EQ(temporary_.empty(), in_place);
    checkpoint_ = Read("s/out.morvik-resume");
    ASSERT_EQ(checkpoint_.size(), kCheckpointFile);
  }

  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Runs `command` in "s", as root or as nobody.
  void Plant(const std::string& command, bool nobody) const {
    const std::string as = nobody ? kNobody : "";
    const process::Result r =
        process::Shell("cd '" + Path("s") + "' && " + as + "/bin/sh -c '" + command + "'");
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
  }

  std::string made_;
  bool digest_ = true;
  std::string temporary_;   // the interrupted run's
  std::string checkpoint_;  // the bytes it left
};

struct Attack {
  const char* name;
  bool nobody;  // planted by nobody, else by root
  // The bytes of the file "planted" (mode 0644) in the folder above, from
  // the checkpoint kept, the temporary file's name and the victim's path;
  // and the command that plants, in "s", given the temporary file's name.
  std::string (*planted)(const std::string& checkpoint, const std::string& temporary,
                         const std::string& victim);
  std::string (*command)(const std::string& temporary);
  const char* message;
  // Where root's file "victim2" is after the plant: where it was, "s/out",
  // or in the temporary file's place ("tmp"); and whether the interrupted
  // run's temporary file is still there as it was.
  const char* victim2 = "victim2";
  bool temporary_kept = true;
};

std::string Unchanged(const std::string& checkpoint, const std::string&, const std::string&) {
  return checkpoint;
}

const Attack kAttacks[] = {
    {"a checkpoint that names a file by its absolute path", false,
     [](const std::string& c, const std::string&, const std::string& victim) {
       return Naming(c, victim);
     },
     [](const std::string&) { return std::string("cp ../planted out.morvik-resume"); },
     "it names no temporary file of the output's folder"},
    {"the same, planted by another user", true,
     [](const std::string& c, const std::string&, const std::string& victim) {
       return Naming(c, victim);
     },
     [](const std::string&) { return std::string("cp ../planted x && mv -f x out.morvik-resume"); },
     "out.morvik-resume belongs to another user"},
    {"a checkpoint that names a file of the folder above", false,
     [](const std::string& c, const std::string&, const std::string&) {
       return Naming(c, "../victim");
     },
     [](const std::string&) { return std::string("cp ../planted out.morvik-resume"); },
     "it names no temporary file of the output's folder"},
    {"the temporary file made a symbolic link", true, Unchanged,
     [](const std::string& t) { return "rm -f " + t + " && ln -s ../victim " + t; },
     "is a symbolic link", "victim2", false},
    {"the temporary file made another user's file", true, Unchanged,
     [](const std::string& t) { return "rm -f " + t + " && cp ../planted " + t; },
     "belongs to another user", "victim2", false},
    {"the temporary file made a FIFO", true, Unchanged,
     [](const std::string& t) { return "rm -f " + t + " && mkfifo " + t; }, "is not a regular file",
     "victim2", false},
    {"the temporary file made a hard link", false, Unchanged,
     [](const std::string& t) { return "rm -f " + t + " && ln ../victim " + t; },
     "has other hard links", "victim2", false},
    {"the temporary file made another file", false, Unchanged,
     [](const std::string& t) { return "rm -f " + t + " && mv ../victim2 " + t; },
     "is not the file it was made with", "tmp", false},
    {"the temporary file gone", false, Unchanged, [](const std::string& t) { return "rm -f " + t; },
     "is gone", "victim2", false},
    {"bytes of the temporary file changed", false, Unchanged,
     [](const std::string& t) {
       return "printf TAMPERED | dd of=" + t + " bs=1 seek=1000 conv=notrunc 2>/dev/null";
     },
     "the output file's first", "victim2", false},
    {"a checkpoint for the output in place, which is another file", false,
     [](const std::string& c, const std::string&, const std::string&) { return Naming(c, ""); },
     [](const std::string&) {
       return std::string("cp ../planted out.morvik-resume && mv ../victim2 out");
     },
     "the output file is not the file it was made with", "s/out"},
    {"the checkpoint made a symbolic link to one of root's", true, Unchanged,
     [](const std::string&) {
       return std::string("rm -f out.morvik-resume && ln -s ../kept out.morvik-resume");
     },
     "out.morvik-resume is a symbolic link"},
    // Names of the temporary file's length that lead elsewhere, with the
    // identity of the file there: root's file "victim2", moved there first.
    {"a name of the temporary file's length in another folder, with its file's identity", false,
     [](const std::string& c, const std::string&, const std::string& victim) {
       const std::filesystem::path above = std::filesystem::path(victim).parent_path();
       std::filesystem::create_directory(above / "hideout");
       std::filesystem::rename(above / "victim2", above / "hideout" / "ABCDEF");
       return Naming(c, "../hideout/ABCDEF", (above / "hideout" / "ABCDEF").string());
     },
     [](const std::string&) { return std::string("cp ../planted out.morvik-resume"); },
     "it names no temporary file of the output's folder", "hideout/ABCDEF"},
    {"a temporary file's name and a path after it, with its file's identity", false,
     [](const std::string& c, const std::string&, const std::string& victim) {
       return Naming(c, "morvik-tmp.ABCDEF/../../victim2",
                     (std::filesystem::path(victim).parent_path() / "victim2").string());
     },
     [](const std::string&) {
       return std::string("mkdir morvik-tmp.ABCDEF && cp ../planted out.morvik-resume");
     },
     "it names no temporary file of the output's folder"},
    {"a byte of the temporary file's name changed", false,
     [](const std::string& c, const std::string&, const std::string&) {
       return Flipped(c, kNameAt + 12);
     },
     [](const std::string&) { return std::string("cp ../planted out.morvik-resume"); },
     "out.morvik-resume is corrupt (its checksum does not match)"},
    {"a byte of the file's identity changed", false,
     [](const std::string& c, const std::string&, const std::string&) {
       return Flipped(c, kIdentityAt + 9);
     },
     [](const std::string&) { return std::string("cp ../planted out.morvik-resume"); },
     "out.morvik-resume is corrupt (its checksum does not match)"},
    {"the last byte of the checksum changed", false,
     [](const std::string& c, const std::string&, const std::string&) {
       return Flipped(c, kCheckpointFile - 1);
     },
     [](const std::string&) { return std::string("cp ../planted out.morvik-resume"); },
     "out.morvik-resume is corrupt (its checksum does not match)"},
    {"a byte after the checkpoint", false,
     [](const std::string& c, const std::string&, const std::string&) { return c + '\0'; },
     [](const std::string&) { return std::string("cp ../planted out.morvik-resume"); },
     "out.morvik-resume holds 385 bytes, where a checkpoint holds 384"},
    {"random bytes", false,
     [](const std::string&, const std::string&, const std::string&) {
       return Pattern(kCheckpointFile, 9);
     },
     [](const std::string&) { return std::string("cp ../planted out.morvik-resume"); },
     "out.morvik-resume is corrupt (its checksum does not match)"},
    {"random bytes of the old length", false,
     [](const std::string&, const std::string&, const std::string&) { return Pattern(352, 9); },
     [](const std::string&) { return std::string("cp ../planted out.morvik-resume"); },
     "out.morvik-resume holds 352 bytes, where a checkpoint holds 384"},
};

TEST_F(Hostile, APlantedOrDamagedCheckpointIsRefusedAndTouchesNothing) {
  for (const Attack& a : kAttacks) {
    SCOPED_TRACE(a.name);
    std::filesystem::remove_all(Path("s"));
    std::filesystem::create_directory(Path("s"));
    chmod(Path("s").c_str(), 0777);
    temporary_.clear();
    Interrupt();
    const std::string kept = Read("s/" + temporary_);
    Write("kept", checkpoint_);
    chmod(Path("kept").c_str(), 0600);
    Write("victim2", "precious too");
    chmod(Path("victim2").c_str(), 0600);
    Write("planted", a.planted(checkpoint_, temporary_, Path("victim")));
    chmod(Path("planted").c_str(), 0644);
    Plant(a.command(temporary_), a.nobody);
    const std::string planted = Read("s/out.morvik-resume");
    const std::vector<std::string> args = Args();
    const process::Result r = process::Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("Checkpoint refused: ")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(a.message), std::string::npos) << r.err;
    EXPECT_EQ(Read("victim"), "precious");
    struct stat st {};
    ASSERT_EQ(stat(Path("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(Read(a.victim2 == std::string("tmp") ? "s/" + temporary_ : a.victim2),
              "precious too");
    EXPECT_EQ(Read("kept"), checkpoint_);
    EXPECT_TRUE(Read("s/out.morvik-resume") == planted) << "the checkpoint was not kept";
    if (a.temporary_kept) {
      EXPECT_TRUE(Read("s/" + temporary_) == kept) << "the temporary file was changed";
    }
  }
}

// Names that the program makes up beside the output, planted in advance as
// links to root's private file: the checkpoint's new copy under the name
// earlier versions gave it, and the names of files it is about to make.
TEST_F(Hostile, LinksPlantedWhereTheProgramCreatesFilesAreNeverFollowed) {
  for (const bool nobody : {false, true}) {
    SCOPED_TRACE(nobody ? "planted by nobody" : "planted by root");
    std::filesystem::remove_all(Path("s"));
    std::filesystem::create_directory(Path("s"));
    chmod(Path("s").c_str(), 0777);
    Plant("ln -s ../victim out.morvik-resume.new && ln -s ../victim out.morvik-resume.XXXXXX",
          nobody);
    const process::Result r = process::Run(Args());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Read("s/out") == made_);
    EXPECT_EQ(Read("victim"), "precious");
    EXPECT_FALSE(std::filesystem::exists(Path("s/out.morvik-resume")));
    // Interrupted, and resumed, with the same links in place.
    std::filesystem::remove(Path("s/out"));
    temporary_.clear();
    Interrupt();
    EXPECT_EQ(Read("victim"), "precious");
    const process::Result again = process::Run(Args());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(Read("s/out") == made_);
    EXPECT_EQ(Read("victim"), "precious");
  }
}

// A run without --resume that rebuilds the output makes a checkpoint kept
// beside it stale: it removes it, and the temporary file it covers when
// that is one the running user's run left, and nothing else.
TEST_F(Hostile, ARunWithoutResumeRemovesAStaleCheckpoint) {
  struct Case {
    const char* name;
    bool in_place;      // the output has another hard link
    const char* plant;  // done by nobody after the interruption
    bool fails;         // the plain run writes past the checkpoint's count, then fails
  };
  const Case cases[] = {
      {"to a new name", false, nullptr, false},
      {"in place", true, nullptr, false},
      {"its temporary file made a link to root's file", false, "ln -s ../victim tmp", false},
      {"in place, by a run that fails", true, nullptr, true},
  };
  const std::string other = Pattern(kMiB, 8);
  Write("p2", Builder().Ins().Data(other).bytes());
  Write("p3", Builder().Ins().Data(Pattern(3 * kMiB, 8)).Bkt(4 * kMiB).bytes());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("s"));
    std::filesystem::create_directory(Path("s"));
    chmod(Path("s").c_str(), 0777);
    if (c.in_place) {
      Write("s/out", "");
      std::filesystem::create_hard_link(Path("s/out"), Path("s/out2"));
    }
    temporary_.clear();
    digest_ = !c.in_place;
    Interrupt(c.in_place);
    if (c.plant != nullptr) {
      std::filesystem::remove(Path("s/" + temporary_));
      Plant(std::string(c.plant).replace(std::string(c.plant).find("tmp"), 3, temporary_), true);
    }
    const process::Result plain = Morvik({"old", c.fails ? "p3" : "p2", Path("s/out")});
    EXPECT_EQ(plain.status, c.fails ? 5 : 0) << plain.err;
    EXPECT_TRUE(c.fails || Read("s/out") == other);
    EXPECT_FALSE(Exists("s/out.morvik-resume"));
    EXPECT_EQ(Read("victim"), "precious");
    if (c.plant == nullptr) {
      for (const std::string& n : Names(Path("s"))) EXPECT_FALSE(n.starts_with("morvik-tmp.")) << n;
    } else {
      EXPECT_TRUE(std::filesystem::is_symlink(Path("s/" + temporary_)));
    }
    // The next run with --resume has nothing to go on from: it starts over.
    const process::Result resumed = process::Run(Args());
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(Read("s/out") == made_);
    if (c.in_place) {
      EXPECT_TRUE(Read("s/out2") == made_);
    }
  }
}

// Without the output's digest, the patch's check still reads the kept bytes
// back: ones changed since the interruption fail the rebuild at its end
// (status 8), and the output keeps its name free.
TEST_F(Hostile, KeptBytesChangedFailThePatchsCheck) {
  Write("p", check::Line(Read("old").size(), made_) + Builder().Ins().Data(made_).bytes());
  digest_ = false;
  Interrupt();
  const process::Result tamper =
      process::Shell("cd '" + Path("s") + "' && printf TAMPERED | dd of=" + temporary_ +
                     " bs=1 seek=1000 conv=notrunc");
  ASSERT_EQ(tamper.status, 0) << tamper.err;
  const process::Result r = process::Run(Args());
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_NE(r.err.find("Rebuilt file does not match the patch's check"), std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists("s/out"));
}

// --- Interruptions ------------------------------------------------------------

class Interruption : public Hostile {
 protected:
  std::string Kept() const {
    return "Kept a checkpoint in " + Path("s/out") +
           ".morvik-resume: run the same command again with --resume to go on.\n";
  }
};

// SIGTERM while the patch's writer stalls ends the run at once, with a
// checkpoint of where it stands, not when bytes come again.
TEST_F(Interruption, ASignalWhileThePatchStallsEndsTheRunAtOnce) {
  const std::string patch = Read("p");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  std::vector<std::string> args = Args();
  args[args.size() - 2] = Path("fifo");
  const pid_t pid = Start(args);
  const auto pipe_signal = std::signal(SIGPIPE, SIG_IGN);
  const int fifo = open(Path("fifo").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  ASSERT_EQ(write(fifo, patch.data(), kMiB), static_cast<ssize_t>(kMiB));
  // Once the run has made most of what the bytes sent make, it soon waits
  // for more (a run still busy must end as promptly).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto made = [this] {
    std::size_t n = 0;
    for (const std::string& name : Names(Path("s")))
      if (name.starts_with("morvik-tmp.")) n = Size("s/" + name);
    return n;
  };
  while (made() < kMiB / 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!(ended = waitpid(pid, &status, WNOHANG) == pid) &&
         std::chrono::steady_clock::now() < stop)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  close(fifo);
  std::signal(SIGPIPE, pipe_signal);
  if (!ended) waitpid(pid, &status, 0);
  EXPECT_TRUE(ended) << "the run went on waiting for the patch";
  EXPECT_EQ(Decode(status), 128 + SIGTERM) << Read("messages");
  EXPECT_EQ(Read("messages"), Kept());
  std::filesystem::remove(Path("fifo"));
  const process::Result r = process::Run(Args());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Read("s/out") == made_);
}

// A resumed run that meets the file-size limit, or a full disk, fails with
// status 7 and keeps its checkpoint and the temporary file for a run once
// the limit is raised or space freed.
TEST_F(Interruption, AFileSizeLimitKeepsTheCheckpoint) {
  Interrupt();
  std::vector<std::string> args = Args();
  args.insert(args.begin(), {"prlimit", "--fsize=" + std::to_string(3 * kMiB)});
  const process::Result limited = process::Run(args);
  EXPECT_EQ(limited.status, 7) << limited.err;
  EXPECT_EQ(limited.err, "Could not write output file: File too large.\n" + Kept());
  EXPECT_TRUE(Exists("s/out.morvik-resume"));
  EXPECT_TRUE(Exists("s/" + temporary_));
  const process::Result r = process::Run(Args());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Read("s/out") == made_);
  EXPECT_FALSE(Exists("s/out.morvik-resume"));
}

TEST_F(Interruption, AFullDiskKeepsTheCheckpoint) {
  // A chroot, or a container, may give no mount namespace.
  if (const process::Result probe = process::Run({"unshare", "-m", "true"}); probe.status != 0)
    GTEST_SKIP() << "no mount namespace can be made here: " << probe.err;
  Write("made", made_);
  // In a mount namespace of its own, so that the small filesystem goes with
  // the shell, whatever happens.
  Write("full.sh",
        "S=$1; MADE=$2; shift 2\n"
        "mount -t tmpfs -o size=3m tmpfs \"$S\" || exit 77\n"
        "\"$@\"; echo status $?\n"
        "[ -e \"$S/out.morvik-resume\" ] && echo kept\n"
        "mount -o remount,size=16m \"$S\" && \"$@\" && cmp -s \"$S/out\" \"$MADE\" && echo "
        "rebuilt\n");
  std::vector<std::string> args = Args();
  args.insert(args.begin(), {"unshare", "-m", "sh", Path("full.sh"), Path("s"), Path("made")});
  const process::Result r = process::Run(args);
  if (r.status == 77) GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
  EXPECT_EQ(r.out, "status 7\nkept\nrebuilt\n") << r.err;
  EXPECT_NE(r.err.find("No space left on device.\n" + Kept()), std::string::npos) << r.err;
}

// Where the names the program makes up can be foreseen (getrandom gives
// zeros), links planted under them are still never followed: the
// checkpoint's new copy cannot be made, and the run fails (status 7)
// keeping the checkpoint it resumed, which a run with names of its own then
// goes on from.
TEST_F(Interruption, AForeseenNameTakenByALinkFailsTheRunAndKeepsTheCheckpoint) {
  Interrupt();
  Plant("ln -s ../victim out.morvik-resume.AAAAAA", true);
  std::vector<std::string> args = Args();
  // A build with ASan would want its runtime first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  args.insert(args.begin(), {"env", "LD_PRELOAD=" MORVIK_SHIM, "MORVIK_NO_RANDOM=1",
                             "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                 ":verify_asan_link_order=0"});
  const process::Result r = process::Run(args);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.err, "Could not write checkpoint file: File exists.\n" + Kept());
  EXPECT_EQ(Read("victim"), "precious");
  EXPECT_TRUE(Read("s/out.morvik-resume") == checkpoint_);
  const process::Result again = process::Run(Args());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Read("s/out") == made_);
  EXPECT_EQ(Read("victim"), "precious");
}

// A run without --resume that fails leaves a checkpoint of a temporary file,
// and that file, as they were: the output they are to replace is untouched
// until a run succeeds.
TEST_F(Hostile, ARunWithoutResumeThatFailsLeavesTheCheckpoint) {
  Write("s/out", "an older version");
  Interrupt();
  const std::string kept = Read("s/" + temporary_);
  Write("bad", Builder().Ins().Data(Pattern(3 * kMiB, 8)).Bkt(4 * kMiB).bytes());
  const process::Result plain = Morvik({"old", "bad", Path("s/out")});
  EXPECT_EQ(plain.status, 5) << plain.err;
  EXPECT_EQ(Read("s/out"), "an older version");
  EXPECT_TRUE(Read("s/out.morvik-resume") == checkpoint_);
  EXPECT_TRUE(Read("s/" + temporary_) == kept);
  std::vector<std::string> args = Args();
  args.insert(args.begin() + 1, "-v");
  const process::Result r = process::Run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(std::string(kResuming) + "0 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(kResuming), std::string::npos) << r.err;
  EXPECT_TRUE(Read("s/out") == made_);
}
