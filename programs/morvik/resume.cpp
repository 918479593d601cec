#include "resume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checkpoint_file.h"
#include "exit_on_failure.h"
#include "output.h"

namespace {

// The patch is fed in pieces this long, and a checkpoint can come only
// between two of them: the output of one piece is what a checkpoint may lag
// behind its interval.
constexpr std::size_t kPiece = std::size_t{64} * 1024;

using Checkpoint = std::array<unsigned char, MORVIK_CHECKPOINT_SIZE>;

// A checkpoint that does not fit the files given: it stays, with the file it
// covers, for a run with the right ones.
[[noreturn]] void Refused(morvik_ctx* ctx, Checkpoints& checkpoints) {
  checkpoints.Leave();
  Fail(stderr, MORVIK_ERR_CHECKPOINT, "%s\n", morvik_message(ctx));
}

}  // namespace

const char* WrongResumeOutput(const char* name) {
  if (std::strcmp(name, "-") == 0) return "Option --resume needs a named output file.\n";
  struct stat st;
  if (stat(name, &st) == 0 &&
      (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)))
    return "Option --resume needs an output that is a regular file or a new name, not a FIFO "
           "or a device.\n";
  return nullptr;
}

morvik_status RebuildResumable(morvik_ctx* ctx, std::FILE* original, std::FILE* patch,
                               Replacement& out, Checkpoints& checkpoints,
                               const ResumeSettings& settings, std::FILE*& output) {
  Checkpoint cp{};
  std::vector<unsigned char> buffer(kPiece);
  // A whole piece, or what is left before the patch's end or a stop
  // signal, which the wait for a stalled patch (a pipe) gives way to.
  const auto read = [&] {
    std::size_t n = 0;
    while (n < buffer.size() && WaitToRead(fileno(patch))) {
      const ssize_t k = ::read(fileno(patch), buffer.data() + n, buffer.size() - n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0)
        Fail(stderr, MORVIK_ERR_IO, "Could not read patch file: %s.\n", std::strerror(errno));
      if (k == 0) break;
      n += static_cast<std::size_t>(k);
    }
    return n;
  };
  std::FILE* const messages = out.messages;
  output = checkpoints.OpenKeptOutput(cp.data());
  const bool resumed = output != nullptr;
  if (resumed) {
    std::setvbuf(output, nullptr, _IONBF, 0);
    morvik_original_file(ctx, original);
    morvik_output_file(ctx, output);
    // The patch is fed from its start, whose bytes up to the checkpoint
    // are checked against its digest of them.
    std::uint64_t from = 0;
    if (morvik_resume(ctx, cp.data(), cp.size(), &from) != MORVIK_OK) Refused(ctx, checkpoints);
    std::uint64_t written = 0;
    morvik_get_progress(ctx, nullptr, &written);
    if (settings.verbosity > 0)
      std::fprintf(messages,
                   "Resuming from the checkpoint beside the output: %llu bytes written.\n",
                   static_cast<unsigned long long>(written));
  }
  std::size_t n = read();
  // The library reads a compressed patch through its decompressor only
  // when it reads the patch itself, and a checkpoint counts the bytes fed
  // to it, as they are.
  if (!settings.raw_patch && morvik_patch_is_compressed(buffer.data(), n) != 0) {
    checkpoints.Leave();
    Fail(messages, MORVIK_ERR_USAGE,
         "Option --resume reads the patch as it is: decompress it first (or give --raw-patch "
         "when it only starts like a compressed file).\n");
  }
  if (!resumed) {
    output = OpenOutput(out, original, patch, settings.whole, settings.verbosity > 0);
    std::setvbuf(output, nullptr, _IONBF, 0);
    morvik_original_file(ctx, original);
    morvik_output_file(ctx, output);
    if (const morvik_status status = morvik_begin(ctx); status != MORVIK_OK) return status;
  }
  checkpoints.Keep();
  for (std::uint64_t next = 0;; n = read()) {
    std::uint64_t written = 0;
    morvik_get_progress(ctx, nullptr, &written);
    const int signal = StopSignal();
    // The first checkpoint comes at once, so that a run that cannot keep
    // one learns so before it has done any work.
    if (written >= next || signal != 0) {
      if (const morvik_status status = morvik_checkpoint(ctx, cp.data(), cp.size());
          status == MORVIK_ERR_CHECKPOINT) {
        Fail(stderr, status, "%s\n", morvik_message(ctx));
      } else if (status != MORVIK_OK) {
        break;
      }
      checkpoints.Write(output, cp.data());
      if (signal != 0) checkpoints.EndBySignal(signal);
      next = written + settings.interval;
    }
    if (n == 0 || morvik_feed(ctx, buffer.data(), n) != MORVIK_OK) break;
  }
  const morvik_status status = morvik_end(ctx);
  if (status == MORVIK_ERR_CHECKPOINT) Refused(ctx, checkpoints);
  // A read or a write that failed (a full disk, a file-size limit) leaves
  // the checkpoint of use once its cause is gone.
  if (status == MORVIK_ERR_IO) {
    std::fprintf(stderr, "%s\n", morvik_message(ctx));
    checkpoints.KeepForLater();
    std::exit(morvik_exit_status(status));
  }
  return status;
}
