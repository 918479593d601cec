#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fail.h"
#include "libmorvik.h"
#include "replace.h"

namespace {

#ifdef MORVIK_WRITER_FROM
// The tests' build: the writer's thread for every output, from this byte on.
constexpr std::uint64_t kWriterFrom = MORVIK_WRITER_FROM;
bool WriterPays(const char*, bool) { return true; }
#else
// The output is written from a thread of its own once this much of it is
// written: below it, starting the threads and first touching the ring's
// 4 MiB cost more than they save (an 18 MB tar to a pipe, from 16 MiB on,
// was no faster).
constexpr std::uint64_t kWriterFrom = std::uint64_t{32} << 20;

// Whether writing the output `name` from a thread of its own pays: to a
// pipe or socket, whose reader takes the bytes only as fast as it reads,
// and with the output's digest, which the thread computes beside the
// rebuild. To a regular file the kernel makes the long copies, and the
// rest is a copy into the page cache that costs less than waking another
// thread for it.
bool WriterPays(const char* name, bool digest) {
  struct stat st;
  const int got = std::strcmp(name, "-") == 0 ? fstat(STDOUT_FILENO, &st) : stat(name, &st);
  return digest || (got == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}
#endif

// Where the output's open failure is told.
std::FILE* gMessages = stderr;

// The checkpoint's file and its temporary file, in gFolder, while kept.
std::string gCheckpoint;
std::string gCheckpointNew;
constexpr char kCheckpointSuffix[] = ".morvik-resume";
// The checkpoint file: the library's checkpoint, then the temporary file's
// name, padded with zeros.
constexpr std::size_t kCheckpointFile = MORVIK_CHECKPOINT_SIZE + sizeof gTemporary;

volatile sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) { gStopSignal = signal; }

// A run that ends, but for a signal or a refused checkpoint, has no use for
// its checkpoint any more: it rebuilt the file, or failed for good.
void RemoveCheckpointAtExit() {
  RemoveTemporary();
  if (!gCheckpoint.empty()) unlinkat(gFolder, gCheckpoint.c_str(), 0);
}

// Opens the temporary file `temporary` that an interrupted run kept for the
// target, with the target's descriptor and status for its attributes, as
// OpenTemporary would have made them; -1 when it is gone.
// The kept output is opened for reading too, so that the patch's check can
// read back the bytes written before the checkpoint.
int OpenKeptTemporary(const char* temporary) {
  const int fd = openat(gFolder, temporary, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) CannotOpen();
  std::memcpy(gTemporary, temporary, sizeof gTemporary);
  // Whether it replaces the original or the patch, or was checked, the
  // checkpoint does not say: it is synced as those are.
  gSync = true;
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  gTargetFd = openat(gFolder, gTarget.c_str(), O_WRONLY | kFlags);
  if (gTargetFd < 0 && errno == ETXTBSY)
    gTargetFd = openat(gFolder, gTarget.c_str(), O_RDONLY | kFlags);
  if (gTargetFd >= 0 && fstat(gTargetFd, &gTargetStat) != 0) CannotOpen();
  return fd;
}

}  // namespace

std::FILE* OpenKeptOutput(const char* name, unsigned char* checkpoint) {
  if (std::strcmp(name, "-") == 0) return nullptr;
  FindTarget(name);
  const std::string kept = gTarget + kCheckpointSuffix;
  const int in = openat(gFolder, kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    close(gFolder);
    gFolder = -1;
    return nullptr;
  }
  unsigned char file[kCheckpointFile] = {};
  for (std::size_t got = 0; got < sizeof file;) {
    const ssize_t n = read(in, file + got, sizeof file - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(in);
  std::memcpy(checkpoint, file, MORVIK_CHECKPOINT_SIZE);
  char temporary[sizeof gTemporary] = {};
  std::memcpy(temporary, file + MORVIK_CHECKPOINT_SIZE, sizeof temporary - 1);
  int fd = -1;
  if (temporary[0] != '\0') {
    // Removed since (a failure that a fault ended): there is nothing to go
    // on from.
    fd = OpenKeptTemporary(temporary);
    if (fd < 0) {
      close(gFolder);
      gFolder = -1;
      return nullptr;
    }
  } else {
    fd = openat(gFolder, gTarget.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = openat(gFolder, gTarget.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) CannotOpen();
  }
  std::FILE* out = fdopen(fd, "wb");
  if (out == nullptr) CannotOpen();
  return out;
}

void KeepCheckpoints(const char* name) {
  if (gFolder < 0) FindTarget(name);
  gCheckpoint = gTarget + kCheckpointSuffix;
  gCheckpointNew = gCheckpoint + ".new";
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction inherited {};
    if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
      std::signal(s, OnStopSignal);
  }
  std::atexit(RemoveCheckpointAtExit);
}

int StopSignal() { return gStopSignal; }

void WriteCheckpoint(std::FILE* output, const unsigned char* checkpoint) {
  if (std::fflush(output) != 0 || fsync(fileno(output)) != 0) WriteFailed();
  unsigned char file[kCheckpointFile] = {};
  std::memcpy(file, checkpoint, MORVIK_CHECKPOINT_SIZE);
  std::memcpy(file + MORVIK_CHECKPOINT_SIZE, gTemporary, sizeof gTemporary);
  const int fd =
      openat(gFolder, gCheckpointNew.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) WriteFailed();
  const bool written = write(fd, file, sizeof file) == static_cast<ssize_t>(sizeof file);
  if (!written || fsync(fd) != 0 || close(fd) != 0 ||
      renameat(gFolder, gCheckpointNew.c_str(), gFolder, gCheckpoint.c_str()) != 0) {
    unlinkat(gFolder, gCheckpointNew.c_str(), 0);
    WriteFailed();
  }
}

void LeaveCheckpoint() {
  gTemporary[0] = '\0';
  gCheckpoint.clear();
}

void EndBySignal(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  // Blocked by the caller: the signal comes once the process ends, which
  // keeps the files as the signal would.
  std::_Exit(128 + signal);
}

void CannotOpen() {
  Fail(gMessages, MORVIK_ERR_OPEN_OUTPUT, "Could not open output file for writing.\n");
}

void CannotWrite() { WriteFailed(); }

void RefuseStandardOutputAsInput(const char* original, const char* patch, const char* output) {
  struct stat out;
  if (std::strcmp(output, "-") != 0 || fstat(STDOUT_FILENO, &out) != 0 || S_ISCHR(out.st_mode))
    return;
  const auto is_output = [&out](const char* input) {
    struct stat in;
    const int got = std::strcmp(input, "-") == 0 ? fstat(STDIN_FILENO, &in) : stat(input, &in);
    return got == 0 && SameFile(in, out);
  };
  const char* role = is_output(original) ? "original" : is_output(patch) ? "patch" : nullptr;
  // Not on the message stream: with -d that is this very file.
  if (role != nullptr)
    Fail(stderr, MORVIK_ERR_OPEN_OUTPUT,
         "Standard output is the %s file; name it as the output file to patch it in place.\n",
         role);
}

std::FILE* OpenOutput(const char* name, std::FILE* original, std::FILE* patch, bool whole,
                      bool verbose, std::FILE* messages) {
  gMessages = messages;
  return OpenReplacing(
      name, {fileno(original), fileno(patch)},
      {.prefix = "morvik-tmp.", .whole = whole, .verbose = verbose, .messages = messages});
}

void WriteFromAThreadWherePays(morvik_ctx* ctx, const char* name, bool digest, bool tracing,
                               std::FILE* messages) {
  // Not while tracing, nor where the messages and the output are one
  // stream: their lines and bytes keep their order.
  if (!tracing && !(messages == stdout && IsStandardOutput(name)) && WriterPays(name, digest))
    morvik_set_writer_thread(ctx, 1, kWriterFrom);
}
