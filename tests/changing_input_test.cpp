// An input that another process changes while the program reads it: cut
// short inside its last page or at a page edge, cut short before or during
// a long copy, rewritten in place at the same size, or grown. Whatever the
// change and wherever the output goes, the run ends with status 7 and the
// input's message, never with status 0, and no output that replaces a file
// or must be checked takes its name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/check_line.h"
#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/process.h"
#include "support/sha256.h"

using patch::Builder;

namespace {

const std::string kOriginalChanged =
    "Could not read original file: it changed during the rebuild.\n";
const std::string kPatchChanged = "Could not read patch file: it changed during the rebuild.\n";

std::string Pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// A change another process makes to a file.
struct Change {
  const char* name;
  std::function<void(const std::string& path)> make;
};

void Truncate(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); }

void Overwrite(const std::string& path, off_t at, const std::string& bytes, int flags = 0) {
  const int fd = open(path.c_str(), O_WRONLY | flags);
  ASSERT_GE(fd, 0);
  if (flags & O_APPEND)
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  else
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Sets a file's times an hour back, so that a rewrite within the same tick
// of the system's clock still changes them.
void Age(const std::string& path) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Opens the FIFO `path` for writing (once the program opens it to read),
// writes `first`, waits until the program has read all of it, so that it has
// taken up its inputs, makes the change, then writes `rest`.
std::thread Feed(const std::string& path, const std::string& first,
                 const std::function<void()>& change, const std::string& rest) {
  return std::thread([=] {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    int pending = 1;
    for (int i = 0; i < 20000 && pending > 0; ++i) {
      ASSERT_EQ(ioctl(fd, FIONREAD, &pending), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    change();
    // The program may have ended already: its end of the FIFO is gone.
    if (write(fd, rest.data(), rest.size()) < 0) {
    }
    close(fd);
  });
}

enum class Output { kFile, kStandardOutput, kInPlace };

const char* Name(Output o) {
  return o == Output::kFile ? "to a file" : o == Output::kInPlace ? "in place" : "to stdout";
}

class ChangingInput : public TestFolder {
 protected:
  void SetUp() override {
    TestFolder::SetUp();
    signal(SIGPIPE, SIG_IGN);
  }

  // Runs the program on the original "o" and the patch `patch` ("p", or the
  // FIFO "f"), `output` as asked, with a digest or not, while `feeder` feeds
  // the FIFO, and checks the outcome.
  void Expect(const std::string& patch, Output output, bool digest, std::thread feeder,
              const std::string& message, const std::string& what) {
    std::vector<std::string> args;
    if (digest) args.push_back("--output-sha256=" + std::string(64, '0'));
    args.insert(args.end(), {Path("o"), Path(patch)});
    if (output == Output::kFile) args.push_back(Path("new"));
    if (output == Output::kInPlace) args.push_back(Path("o"));
    const process::Result r = Morvik(args);
    feeder.join();
    EXPECT_EQ(r.status, 7) << what;
    EXPECT_EQ(r.err, message) << what;
    // Nothing half-written or unchecked takes a name, and no temporary file
    // is left behind.
    EXPECT_EQ(Names(), (std::vector<std::string>{"f", "o", "p"})) << what;
  }
};

TEST_F(ChangingInput, OriginalChangedWhileMapped) {
  constexpr std::size_t kSize = 10000;
  constexpr std::size_t kLong = std::size_t{8} << 20;
  const Change changes[] = {
      {"cut short inside its last page", [](const std::string& o) { Truncate(o, 8200); }},
      {"cut short at a page edge", [](const std::string& o) { Truncate(o, 8192); }},
      {"rewritten at the same size", [](const std::string& o) { Overwrite(o, 9000, "zz"); }},
      {"grown", [](const std::string& o) { Overwrite(o, 0, "more", O_APPEND); }},
  };
  for (const Change& change : changes) {
    for (Output output : {Output::kFile, Output::kStandardOutput, Output::kInPlace}) {
      for (bool digest : {false, true}) {
        const std::string what =
            std::string(change.name) + ", " + Name(output) + (digest ? ", with a digest" : "");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        Write("o", Pattern(kSize));
        Write("p", "");
        Age(Path("o"));
        ASSERT_EQ(mkfifo(Path("f").c_str(), 0600), 0);
        const std::string o = Path("o");
        std::string changed;
        std::thread feeder = Feed(
            Path("f"), Builder().Ins().Data("x").bytes(),
            [&change, &changed, o] {
              change.make(o);
              changed = ReadFile(o);
            },
            Builder().Eql(kSize - 1).bytes());
        Expect("f", output, digest, std::move(feeder), kOriginalChanged, what);
        // The original stays as the other process made it.
        EXPECT_TRUE(Read("o") == changed) << what;
      }
    }
  }
  // A long copy that the kernel would make, or that goes from the mapping
  // straight to the output, meets the end of a file cut short before it.
  for (Output output : {Output::kFile, Output::kStandardOutput, Output::kInPlace}) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Write("o", Pattern(kLong));
    Write("p", "");
    ASSERT_EQ(mkfifo(Path("f").c_str(), 0600), 0);
    const std::string o = Path("o");
    std::thread feeder = Feed(
        Path("f"), Builder().Eql(4096).bytes(), [o] { Truncate(o, 1 << 20); },
        Builder().Eql(kLong - 4096).bytes());
    Expect("f", output, false, std::move(feeder), kOriginalChanged,
           std::string("cut short before a long copy, ") + Name(output));
  }
}

// The original is cut short while a long copy from it waits for the reader
// of the output: the write from the lost pages fails or faults, and the
// original is blamed, not the output. Also from the writer's thread with
// the patch's check, which the rebuild hashes itself, and with the output's
// SHA-256, whose hasher's thread reads no page of the mapping itself.
TEST_F(ChangingInput, OriginalCutShortDuringALongCopy) {
  constexpr std::size_t kLong = std::size_t{16} << 20;
  enum class Hash { kNone, kCheck, kSha256 };
  for (const Hash hash : {Hash::kNone, Hash::kCheck, Hash::kSha256}) {
    const bool threaded = hash != Hash::kNone;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Write("o", Pattern(kLong));
    Write("p", (hash == Hash::kCheck ? check::Line(kLong, Pattern(kLong)) : "") +
                   Builder().Eql(kLong).bytes());
    ASSERT_EQ(mkfifo(Path("out").c_str(), 0600), 0);
    const std::string o = Path("o");
    std::thread reader([this, o] {
      const int fd = open(Path("out").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      std::string block(1 << 16, '\0');
      std::size_t got = 0;
      for (ssize_t n;
           got < (std::size_t{2} << 20) && (n = read(fd, block.data(), block.size())) > 0;)
        got += static_cast<std::size_t>(n);
      Truncate(o, 1 << 20);
      while (read(fd, block.data(), block.size()) > 0) {
      }
      close(fd);
    });
    // The digest is wrong, but the rebuild fails before it is compared.
    const process::Result r =
        hash == Hash::kSha256
            ? process::Run({MORVIK_THREADED_BINARY, "--output-sha256=" + std::string(64, '0'),
                            Path("o"), Path("p"), Path("out")})
        : threaded ? process::Run({MORVIK_THREADED_BINARY, Path("o"), Path("p"), Path("out")})
                   : Morvik({"o", "p", Path("out")});
    reader.join();
    EXPECT_EQ(r.status, 7) << static_cast<int>(hash);
    EXPECT_EQ(r.err, kOriginalChanged) << static_cast<int>(hash);
  }
}

// The patch, mapped, changes while the program waits for more of the
// original from a FIFO.
TEST_F(ChangingInput, PatchChangedWhileMapped) {
  const std::string data = Pattern(9990, 3);
  const std::string patch = Builder().Eql(5).Eql(5).Ins().Data(data).bytes();
  const Change changes[] = {
      {"cut short inside its last page", [](const std::string& p) { Truncate(p, 8200); }},
      {"cut short at a page edge", [](const std::string& p) { Truncate(p, 8192); }},
      {"rewritten at the same size", [](const std::string& p) { Overwrite(p, 9000, "zz"); }},
      {"grown", [](const std::string& p) { Overwrite(p, 0, "more", O_APPEND); }},
  };
  for (const Change& change : changes) {
    for (Output output : {Output::kFile, Output::kStandardOutput}) {
      for (bool digest : {false, true}) {
        const std::string what =
            std::string(change.name) + ", " + Name(output) + (digest ? ", with a digest" : "");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        Write("p", patch);
        Age(Path("p"));
        ASSERT_EQ(mkfifo(Path("f").c_str(), 0600), 0);
        const std::string p = Path("p");
        std::thread feeder = Feed(
            Path("f"), "12345", [&change, p] { change.make(p); }, "67890");
        std::vector<std::string> args;
        if (digest) args.push_back("--output-sha256=" + std::string(64, '0'));
        args.insert(args.end(), {Path("f"), Path("p")});
        if (output == Output::kFile) args.push_back(Path("new"));
        const process::Result r = Morvik(args);
        feeder.join();
        EXPECT_EQ(r.status, 7) << what;
        EXPECT_EQ(r.err, kPatchChanged) << what;
        EXPECT_EQ(Names(), (std::vector<std::string>{"f", "p"})) << what;
      }
    }
  }
}

// The patch is cut short while the program waits for the reader of its
// output.
TEST_F(ChangingInput, PatchCutShortWhileTheOutputWaits) {
  Write("o", "abc");
  Write("p", Builder().Ins().Data(std::string(1 << 20, 'x')).bytes());
  ASSERT_EQ(mkfifo(Path("out").c_str(), 0600), 0);
  const std::string p = Path("p");
  std::thread reader([this, p] {
    const int fd = open(Path("out").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char block[65536];
    ASSERT_EQ(read(fd, block, 1), 1);
    Truncate(p, 8200);
    while (read(fd, block, sizeof block) > 0) {
    }
    close(fd);
  });
  const process::Result r = Morvik({"o", "p", Path("out")});
  reader.join();
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, kPatchChanged);
}

// Files whose size says nothing of their contents are read as a pipe would
// be: /proc's have a size of 0, many of /sys's claim 4096.
TEST_F(ChangingInput, PseudoFilesAreReadAsStreams) {
  const std::string eql10 = Builder().Eql(10).bytes();
  Write("eql10", eql10);
  Write("small", "small");
  for (const char* file : {"/proc/version", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    const std::string contents = ReadFile(file);
    if (contents.size() < 10) {
      std::printf("skipped %s: not here\n", file);
      continue;
    }
    const process::Result r = Morvik({file, "eql10"});
    EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    EXPECT_EQ(r.out, contents.substr(0, 10)) << file;
  }
  // /proc/self/environ of the program is the environment it was given: a
  // patch that inserts "HELLO" and the byte that ends the variable.
  const process::Result r = process::Run({"/usr/bin/env", "-i", "X=\xA7\xA5HELLO", MORVIK_BINARY,
                                          Path("small"), "/proc/self/environ"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("HELLO\0", 6));
}

}  // namespace
