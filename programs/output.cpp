#include "output.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "fail.h"
#include "morvik.h"

namespace {

// The temporary file while it exists, else empty: read by the signal handler.
char gTemporary[PATH_MAX + 32];
char gTarget[PATH_MAX];
struct stat gTargetStat;
bool gTargetExists;

void OnSignal(int signal) {
  RemoveTemporary();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Blocks the signals above while the temporary file comes and goes, so the
// handler never sees a half-made name.
void BlockSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  sigprocmask(how, &set, nullptr);
}

bool IsFile(const struct stat& target, std::FILE* stream) {
  struct stat st;
  return fstat(fileno(stream), &st) == 0 && st.st_dev == target.st_dev &&
         st.st_ino == target.st_ino;
}

[[noreturn]] void CannotOpen() {
  Fail(stddbg, MORVIK_ERR_OPEN_OUTPUT, "Could not open output file for writing.\n");
}

// The temporary file goes beside the file itself, not beside a symbolic
// link to it, so that the rename replaces the file. A target that does not
// exist yet is named in its folder's real path.
std::FILE* OpenTemporary(const char* name, bool exists) {
  if (exists) {
    if (realpath(name, gTarget) == nullptr) CannotOpen();
  } else {
    char path[PATH_MAX];
    char folder[PATH_MAX];
    std::snprintf(path, sizeof path, "%s", name);
    if (realpath(dirname(path), folder) == nullptr) CannotOpen();
    std::snprintf(path, sizeof path, "%s", name);
    if (std::snprintf(gTarget, sizeof gTarget, "%s/%s", folder, basename(path)) >=
        static_cast<int>(sizeof gTarget))
      CannotOpen();
    const mode_t mask = umask(0);
    umask(mask);
    gTargetStat.st_mode = 0666 & ~mask;
  }
  gTargetExists = exists;
  BlockSignals(SIG_BLOCK);
  std::snprintf(gTemporary, sizeof gTemporary, "%s.morvik-tmp.XXXXXX", gTarget);
  const int fd = mkstemp(gTemporary);
  if (fd < 0) {
    gTemporary[0] = '\0';
    CannotOpen();
  }
  std::atexit(RemoveTemporary);
  for (int s : kSignals) std::signal(s, OnSignal);
  BlockSignals(SIG_UNBLOCK);
  std::FILE* out = fdopen(fd, "wb");
  if (out == nullptr) CannotOpen();
  return out;
}

void SyncDirectory() {
  char dir[sizeof gTarget];
  std::memcpy(dir, gTarget, sizeof dir);
  const int fd = open(dirname(dir), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  // The rename is done; a directory that cannot be synced leaves it to the
  // system to write it later.
  fsync(fd);
  close(fd);
}

}  // namespace

void RemoveTemporary() {
  if (gTemporary[0] != '\0') unlink(gTemporary);
}

std::FILE* OpenOutput(const char* name, std::FILE* original, std::FILE* patch, bool whole) {
  if (std::strcmp(name, "-") == 0) return stdout;
  const bool exists = stat(name, &gTargetStat) == 0;
  if (exists && S_ISREG(gTargetStat.st_mode) &&
      (whole || IsFile(gTargetStat, original) || IsFile(gTargetStat, patch)))
    return OpenTemporary(name, true);
  if (!exists && whole) return OpenTemporary(name, false);
  std::FILE* out = std::fopen(name, "wb");
  if (out == nullptr) CannotOpen();
  return out;
}

void CloseOutput(std::FILE* output) {
  if (gTemporary[0] == '\0') {
    if (std::fflush(output) != 0 || std::fclose(output) != 0) WriteFailed();
    return;
  }
  const int fd = fileno(output);
  if (std::fflush(output) != 0) WriteFailed();
  if (gTargetExists && fchown(fd, gTargetStat.st_uid, gTargetStat.st_gid) != 0) {
    // Only root may hand a file to another owner; the file then stays with
    // whoever rebuilt it.
  }
  if (fchmod(fd, gTargetStat.st_mode & 07777) != 0 || fsync(fd) != 0) WriteFailed();
  if (std::fclose(output) != 0) WriteFailed();
}

void CommitOutput() {
  if (gTemporary[0] == '\0') return;
  BlockSignals(SIG_BLOCK);
  if (std::rename(gTemporary, gTarget) != 0) WriteFailed();
  gTemporary[0] = '\0';
  BlockSignals(SIG_UNBLOCK);
  SyncDirectory();
}
