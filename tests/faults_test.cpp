// Faults from outside, on the real program: signals during an in-place
// patch, and a reader that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

class Faults : public TestFolder {
 public:
  // The temporary file of an in-place patch, or "" while there is none.
  std::string Temporary() const {
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with("morvik-tmp.")) return entry.path().string();
    return "";
  }
};

// Starts an in-place patch whose patch is a pipe, feeds it a long copy and
// holds the rest back, so the rebuild is surely under way when `signal`
// arrives. Returns how the process ended.
int InterruptInPlacePatch(Faults& t, const std::string& original, int signal, bool* had_temporary) {
  const std::string app = t.Path("app");
  const std::string dif = t.Path("dif");
  std::ofstream(app, std::ios::binary) << original;
  if (mkfifo(dif.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  const pid_t pid = fork();
  if (pid == 0) {
    execl(MORVIK_BINARY, MORVIK_BINARY, app.c_str(), dif.c_str(), app.c_str(), nullptr);
    _exit(127);
  }
  {
    std::ofstream feed(dif, std::ios::binary);
    // The engine reads the patch in blocks of up to 256 KiB and waits for
    // each to fill, so the copy is followed by more than that.
    feed << patch::Builder()
                .Eql(static_cast<std::int64_t>(original.size() / 2))
                .Ins()
                .Data(std::string(1 << 20, 'i'))
                .bytes()
         << std::flush;
    // Wait until the half copy stands in the temporary file.
    for (int i = 0; i < 500; ++i) {
      const std::string tmp = t.Temporary();
      std::error_code ec;
      if (!tmp.empty() && fs::file_size(tmp, ec) >= original.size() / 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *had_temporary = !t.Temporary().empty();
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
  }
}

std::string Original() {
  std::string s(8 << 20, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 >> 7);
  return s;
}

TEST_F(Faults, SignalDuringAnInPlacePatchLeavesTheOriginal) {
  const std::string original = Original();
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    bool had_temporary = false;
    EXPECT_EQ(InterruptInPlacePatch(*this, original, signal, &had_temporary), signal);
    EXPECT_TRUE(had_temporary);
    EXPECT_EQ(Temporary(), "") << "the temporary file must go, signal " << signal;
    EXPECT_TRUE(Read("app") == original) << "signal " << signal;
    fs::remove(Path("dif"));
  }
}

TEST_F(Faults, KillDuringAnInPlacePatchLeavesTheOriginal) {
  const std::string original = Original();
  bool had_temporary = false;
  EXPECT_EQ(InterruptInPlacePatch(*this, original, SIGKILL, &had_temporary), SIGKILL);
  EXPECT_TRUE(had_temporary);
  EXPECT_TRUE(Read("app") == original);
  // What is left says what it is, beside the file it was to replace.
  EXPECT_EQ(fs::path(Temporary()).parent_path(), fs::path(Path("app")).parent_path());
  EXPECT_EQ(fs::path(Temporary()).filename().string().size(),
            std::string("morvik-tmp.XXXXXX").size());
}

// Another process cuts the original short while the rebuild reads it: the
// read of the part that is gone ends the rebuild with status 7 and one line,
// and in place no temporary file stays and the file keeps what that process
// left of it.
TEST_F(Faults, OriginalCutShortDuringTheRebuild) {
  const std::string original = Original();
  for (bool in_place : {false, true}) {
    const std::string app = Path("app");
    const std::string dif = Path("dif");
    const std::string out = in_place ? app : Path("out");
    std::ofstream(app, std::ios::binary) << original;
    ASSERT_EQ(mkfifo(dif.c_str(), 0600), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const int err = open(Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      execl(MORVIK_BINARY, MORVIK_BINARY, app.c_str(), dif.c_str(), out.c_str(), nullptr);
      _exit(127);
    }
    {
      std::ofstream feed(dif, std::ios::binary);
      feed << patch::Builder().Eql(1 << 20).Ins().Data(std::string(1 << 20, 'i')).bytes()
           << std::flush;
      for (int i = 0; i < 500; ++i) {
        const std::string written = in_place ? Temporary() : out;
        std::error_code ec;
        if (!written.empty() && fs::file_size(written, ec) >= (1 << 20) && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(truncate(app.c_str(), 1000), 0);
      feed << patch::Builder().Del(4 << 20).Eql(10).bytes() << std::flush;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "in place " << in_place;
    EXPECT_EQ(Read("err"), "Could not read original file: it changed during the rebuild.\n");
    EXPECT_EQ(Temporary(), "");
    EXPECT_TRUE(Read("app") == original.substr(0, 1000)) << "in place " << in_place;
    fs::remove(dif);
  }
}

TEST_F(Faults, ClosedReaderEndsTheRebuildPromptly) {
  std::ofstream(Path("old"), std::ios::binary) << std::string(1 << 20, 'o');
  // A gigabyte of output from a small patch.
  patch::Builder b;
  for (int i = 0; i < 1024; ++i) b.Eql(1 << 20).Bkt(1 << 20);
  std::ofstream(Path("dif"), std::ios::binary) << b.bytes();
  const auto start = std::chrono::steady_clock::now();
  const process::Result r =
      process::Run({"/bin/bash", "-c",
                    "'" MORVIK_BINARY "' '" + Path("old") + "' '" + Path("dif") +
                        "' | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.status == 128 + SIGPIPE || r.status == 7) << r.status << " " << r.err;
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
