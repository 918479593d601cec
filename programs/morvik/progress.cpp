#include "progress.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

// Read by the signal handler only.
int gTerminal = -1;
const morvik_ctx* gRebuild = nullptr;
std::uint64_t gPatchSize = 0;   // 0 for a patch on a pipe
std::uint64_t gFirstShare = 0;  // the share at the first drawing, in per mille
timespec gStart{};
volatile sig_atomic_t gDrawn = 0;

// Appends `v` in decimal to `at`, without the help of stdio (which is not
// safe in a signal handler).
char* Decimal(char* at, std::uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

char* Text(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

// " 42% of the patch, 1234 MiB written, 310 MiB/s, 3 s left": short enough
// that the results line or a message after it covers it whole. Where the
// patch's check gives the new file's size, the share and the time left are
// the output's: " 42% of the new file, ...", also for a patch on a pipe.
void Draw(int) {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  std::uint64_t new_size = 0;
  morvik_get_progress(gRebuild, &read, &written);
  const bool sized = morvik_get_patch_check(gRebuild, nullptr, &new_size) != 0 && new_size > 0;
  if (!sized && gPatchSize == 0) return;
  const int saved = errno;
  const std::uint64_t total = sized ? new_size : gPatchSize;
  std::uint64_t done = sized ? written : read;
  done = done < total ? done : total;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>((now.tv_sec - gStart.tv_sec) * 1000LL +
                                             (now.tv_nsec - gStart.tv_nsec) / 1000000);
  const std::uint64_t share = done * 1000 / total;
  if (gDrawn == 0) gFirstShare = share;
  char line[112];
  char* at = Text(line, "\r");
  at = Text(Decimal(at, share / 10), sized ? "% of the new file" : "% of the patch");
  at = Text(Decimal(Text(at, ", "), written >> 20), " MiB written");
  if (ms > 0) at = Text(Decimal(Text(at, ", "), (written >> 20) * 1000 / ms), " MiB/s");
  if (share != gFirstShare && done > 0)
    at = Text(Decimal(Text(at, ", "), ms * (total - done) / done / 1000), " s left");
  at = Text(at, "\033[K\r");
  if (write(gTerminal, line, static_cast<std::size_t>(at - line)) > 0) gDrawn = 1;
  errno = saved;
}

}  // namespace

void StartProgress(const morvik_ctx* ctx, std::FILE* patch, int verbosity, std::FILE* messages) {
  struct stat st {};
  if (verbosity != 1 || isatty(fileno(messages)) == 0 || fstat(fileno(patch), &st) != 0) return;
  gTerminal = fileno(messages);
  gRebuild = ctx;
  gPatchSize = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  clock_gettime(CLOCK_MONOTONIC, &gStart);
  struct sigaction action {};
  action.sa_handler = Draw;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  const itimerval every{{0, 100000}, {1, 0}};
  setitimer(ITIMER_REAL, &every, nullptr);
  // A failure ends the process after the rebuild: no line after its message.
  std::atexit(StopProgress);
}

void StopProgress() {
  if (gTerminal < 0) return;
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  // The results line has covered the line; what stands after it goes.
  if (gDrawn != 0 && write(gTerminal, "\r\033[K", 4) < 0) {
  }
  gTerminal = -1;
}
