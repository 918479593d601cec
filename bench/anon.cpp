// Runs a command and writes to REPORT the most anonymous memory it held, in KiB: the
// highest RssAnon of /proc/PID/status, read every 100 microseconds while the
// command runs and once more when it stops at its exit (ptrace's exit
// event), before the kernel frees its memory. File pages (the program, its
// libraries, mapped inputs, the page cache) are not counted, unlike in the
// peak resident memory that /usr/bin/time reports. A peak shorter than the
// sampling step between two reads can be missed; memory held at exit is not.
//
// Usage: anon REPORT COMMAND [ARG...]
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

long RssAnon(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: anon REPORT COMMAND [ARG...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  // The child stops once, at its exec, before the options can be set.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 2;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  long peak = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      peak = std::max(peak, RssAnon(pid));
      usleep(100);
      continue;
    }
    if (r < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = WSTOPSIG(status);
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = std::max(peak, RssAnon(pid));
      signal = 0;
    } else if (signal == SIGTRAP) {
      signal = 0;  // a later exec of the traced process
    }
    ptrace(PTRACE_CONT, pid, nullptr, signal);
  }
  // A file of its own, as the command's output may be redirected.
  std::ofstream(argv[1]) << peak << '\n';
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
