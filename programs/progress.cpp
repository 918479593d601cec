#include "progress.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "morvik.h"

namespace {

// Read by the signal handler only.
int gTerminal = -1;
int gPatch = -1;
int gOutput = -1;
long long gPatchSize = 0;
timespec gStart{};
volatile sig_atomic_t gDrawn = 0;

// Appends `v` in decimal to `at`, without the help of stdio (which is not
// safe in a signal handler).
char* Decimal(char* at, long long v) {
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

// " 42% of the patch, 1234 MiB written, 310 MiB/s": short enough that the
// results line or a message after it covers it whole.
void Draw(int) {
  const int saved = errno;
  const off_t read = lseek(gPatch, 0, SEEK_CUR);
  const off_t written = gOutput >= 0 ? lseek(gOutput, 0, SEEK_CUR) : -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ms =
      (now.tv_sec - gStart.tv_sec) * 1000LL + (now.tv_nsec - gStart.tv_nsec) / 1000000;
  char line[96];
  char* at = Text(line, "\r");
  if (read >= 0 && gPatchSize > 0)
    at = Text(Decimal(at, read * 100 / gPatchSize), "% of the patch");
  if (written >= 0) {
    at = Text(Decimal(Text(at, ", "), written >> 20), " MiB written");
    if (ms > 0) at = Text(Decimal(Text(at, ", "), (written >> 20) * 1000 / ms), " MiB/s");
  }
  at = Text(at, "\033[K\r");
  if (write(gTerminal, line, static_cast<std::size_t>(at - line)) > 0) gDrawn = 1;
  errno = saved;
}

}  // namespace

void StartProgress(std::FILE* patch, std::FILE* output) {
  struct stat st {};
  if (giVerbse != 1 || isatty(fileno(stddbg)) == 0 || fstat(fileno(patch), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  gTerminal = fileno(stddbg);
  gPatch = fileno(patch);
  gPatchSize = st.st_size;
  struct stat out {};
  if (fstat(fileno(output), &out) == 0 && S_ISREG(out.st_mode)) gOutput = fileno(output);
  clock_gettime(CLOCK_MONOTONIC, &gStart);
  struct sigaction action {};
  action.sa_handler = Draw;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  const itimerval every{{0, 100000}, {1, 0}};
  setitimer(ITIMER_REAL, &every, nullptr);
  // A failure ends the process from inside the rebuild: no line after its
  // message.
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
