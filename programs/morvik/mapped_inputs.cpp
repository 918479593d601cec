#include "mapped_inputs.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "replace.h"

namespace {

// Read by the signal handler only.
const morvik_ctx* gRebuild = nullptr;

void Say(const char* text) {
  if (write(STDERR_FILENO, text, std::strlen(text)) < 0) {
  }
}

void OnFault(int signal, siginfo_t* info, void*) {
  const int role = morvik_fault_role(gRebuild, info->si_addr);
  if (role == 0) {
    // Not an input: the fault is the program's own, and ends it as it would.
    std::signal(signal, SIG_DFL);
    return;
  }
  RemoveTemporary();
  Say(role == 1 ? "Could not read original file: it changed during the rebuild.\n"
                : "Could not read patch file: it changed during the rebuild.\n");
  _exit(morvik_exit_status(MORVIK_ERR_IO));
}

}  // namespace

void MapInputs(morvik_ctx* ctx) {
  gRebuild = ctx;
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, nullptr) == 0) morvik_set_mapping(ctx, 1);
}
