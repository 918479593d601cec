// Runs a program as a separate process, feeding its standard input and
// collecting its standard output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace process {

struct Result {
  int status;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// How standard input reaches the program.
enum class Input { kPipe, kFile };

inline Result Run(const std::vector<std::string>& argv, std::string_view input = {},
                  Input how = Input::kPipe) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  std::FILE* file = nullptr;
  if (how == Input::kFile) {
    file = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), file);
    std::fflush(file);
    std::rewind(file);
    input = {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(file != nullptr ? fileno(file) : in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (file != nullptr) std::fclose(file);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Result r{0, {}, {}};
  // Feed and drain at once, so that neither side waits on a full pipe.
  std::size_t fed = 0;
  if (input.empty()) close(in[1]);
  pollfd fds[3] = {
      {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input.empty() ? -1 : in[1], POLLOUT, 0}};
  signal(SIGPIPE, SIG_IGN);
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    poll(fds, 3, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char block[65536];
      const ssize_t n = read(fds[i].fd, block, sizeof block);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        (i == 0 ? r.out : r.err).append(block, static_cast<std::size_t>(n));
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in[1], input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n <= 0 || fed == input.size()) {
        close(in[1]);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Runs a command line through the shell, for redirections.
inline Result Shell(const std::string& command, std::string_view input = {}) {
  return Run({"/bin/sh", "-c", command}, input);
}

}  // namespace process
