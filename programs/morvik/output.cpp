#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "exit_on_failure.h"
#include "libmorvik.h"
#include "replace.h"

namespace {

#ifdef MORVIK_WRITER_FROM
// The tests' build: the writer's thread for every output, from this byte on.
std::uint64_t WriterFrom(const char*, bool, std::uint64_t) { return MORVIK_WRITER_FROM; }
#else
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// From how many bytes of the output on writing it from a thread of its own
// pays, or UINT64_MAX where it never does. To a pipe or socket, whose
// reader takes the bytes only as fast as it reads, and with the output's
// SHA-256, from 32 MiB on: below it, starting the threads and first
// touching the ring's 4 MiB cost more than they save (an 18 MB tar to a
// pipe, from 16 MiB on, was no faster). The patch's check of a long output
// (`checked` bytes, 0 for none), which a third thread computes beside the
// rebuild and the writes, from 1 MiB on (a 193 MB tar: 47.6 ms, against
// 59.6 ms from 32 MiB on and 63.2 ms without, cat 49.9 ms). With the check
// of an output of 16 to 32 MiB, which the rebuild hashes itself while the
// thread writes, from the first byte on (an 18 MB tar of long copies:
// 6.34 ms against 7.46 ms without, cat 6.77 ms); below, the thread's start
// and its wake-ups cost as much as the writes it takes (a 9 MB pair of
// 513k operations: 5.18 ms against 5.08 ms; 4.5 MiB: 2.90 against 2.76 ms,
// the same written to /dev/null: 0.8 ms more). To a regular file with nothing to
// hash, the kernel makes the long copies, and the rest is a copy into the
// page cache that costs less than waking another thread for it (256 MiB of
// copies: 64 ms with the thread against 51 ms).
std::uint64_t WriterFrom(const char* name, bool sha256, std::uint64_t checked) {
  if (checked >= 32 * kMiB) return kMiB;
  if (checked >= 16 * kMiB) return 0;
  if (sha256) return 32 * kMiB;
  struct stat st;
  const int got = std::strcmp(name, "-") == 0 ? fstat(STDOUT_FILENO, &st) : stat(name, &st);
  return got == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) ? 32 * kMiB : UINT64_MAX;
}
#endif

// The messages go to the output's stream (-d to standard output).
bool SharesMessages(const char* name, std::FILE* messages) {
  return messages == stdout && IsStandardOutput(name);
}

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

std::uint64_t CheckedSize(std::FILE* patch) {
  // The stream has read nothing yet: its descriptor's offset is its own.
  const int fd = fileno(patch);
  const off_t at = lseek(fd, 0, SEEK_CUR);
  std::array<char, 64> head{};
  const ssize_t got = at < 0 ? -1 : pread(fd, head.data(), head.size(), at);
  std::string_view line(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  if (!line.starts_with(kCheckStart)) return 0;
  line.remove_prefix(kCheckStart.size());
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  line.remove_prefix(space + 1);
  std::uint64_t size = 0;
  const char* const last = line.data() + line.size();
  const auto [end, error] = std::from_chars(line.data(), last, size);
  return error == std::errc{} && end != last && *end == ' ' ? size : 0;
}

std::uint64_t PresumedSize(std::FILE* patch) {
  const int fd = fileno(patch);
  struct stat st;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size - at < kLongCompressed)
    return 0;
  std::array<char, 4> head{};
  const ssize_t got = pread(fd, head.data(), head.size(), at);
  return got == 4 && std::string_view(head.data(), 4) == kZstdStart ? kLongOutput : 0;
}

void WriteFromAThreadWherePays(morvik_ctx* ctx, const char* name, bool sha256,
                               std::uint64_t checked, bool tracing, std::FILE* messages) {
  // Not while tracing, nor where the messages and the output are one
  // stream: their lines and bytes keep their order.
  if (tracing || SharesMessages(name, messages)) return;
  const std::uint64_t from = WriterFrom(name, sha256, checked);
  if (from != UINT64_MAX) morvik_set_writer_thread(ctx, 1, from);
}

morvik_status ApplyTo(morvik_ctx* ctx, std::FILE* original, std::FILE* patch, std::FILE* output,
                      const char* name, std::FILE* messages) {
  if (SharesMessages(name, messages)) return morvik_apply(ctx, original, patch, output);
  morvik_original_file(ctx, original);
  morvik_patch_file(ctx, patch);
  morvik_output_fd(ctx, fileno(output));
  return morvik_run(ctx);
}
