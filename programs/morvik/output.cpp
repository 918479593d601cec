#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "exit_on_failure.h"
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

}  // namespace

void CannotOpen(const Replacement& r) {
  Fail(r.messages, Unopened::kOutput, "Could not open output file for writing.\n");
}

void CannotWrite(const Replacement&) { WriteFailed(); }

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
    Fail(stderr, Unopened::kOutput,
         "Standard output is the %s file; name it as the output file to patch it in place.\n",
         role);
}

std::FILE* OpenOutput(Replacement& output, std::FILE* original, std::FILE* patch, bool whole,
                      bool verbose) {
  return OpenReplacing(output, {fileno(original), fileno(patch)},
                       {.prefix = "morvik-tmp.", .whole = whole, .verbose = verbose});
}

void WriteFromAThreadWherePays(morvik_ctx* ctx, const char* name, bool digest, bool tracing,
                               std::FILE* messages) {
  // Not while tracing, nor where the messages and the output are one
  // stream: their lines and bytes keep their order.
  if (!tracing && !(messages == stdout && IsStandardOutput(name)) && WriterPays(name, digest))
    morvik_set_writer_thread(ctx, 1, kWriterFrom);
}
