// morvik-diff: makes a lurdo diff file, which morvik applies to the
// original file to rebuild the new file.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libmorvik.h"
#include "replace.h"

namespace {

// The exit statuses, in morvik's manner.
enum Status {
  kUsage = 1,
  kOpenOriginal = 2,
  kOpenNew = 3,
  kOpenPatch = 4,
  kFailed = 7,
};

constexpr const char* kHelp[] = {
    ("MORVIK-DIFF " MORVIK_VERSION " - makes a lurdo diff file for morvik.\n"),
    "\n",
    "Usage: morvik-diff [options] <original file> <new file> [<patch file>]\n",
    "  -v               Verbose (progress on a terminal, and results).\n",
    "  -z               Compress the patch with zstd (level 19): fastest to apply.\n",
    "  --xz             Compress the patch with xz (preset 9, pb=0): smallest.\n",
    "  -T N             Search on N threads (0, the default: one per core).\n",
    "  --memory=SIZE    Memory for the inputs and the index, in MiB or with K, M,\n",
    "                   G or T (3/4 of the machine's): a sparser index past it.\n",
    "  --no-check       Leave out the check that the patch starts with (the\n",
    "                   sizes of both files and the new file's XXH3-128).\n",
    "  -h               Help (this text).\n",
    "  --help           Help on standard output.\n",
    "  --version        Version number.\n",
    "Principles:\n",
    "  The patch holds what morvik needs to rebuild the <new file> from the\n",
    "  <original file>. \"-\" stands for standard input (as the new file) and\n",
    "  standard output (as the patch file, also when none is named). Then:\n",
    "    morvik-diff data01.tar data02.tar data02.dif\n",
    "    morvik data01.tar data02.dif data02.tar\n",
    "\n",
};

constexpr int kZstdLevel = 19;

// A count or a size from `text`: a number of `unit`s, or of the units of
// one of the `suffixes` after it, each 1024 times the one before (K, M, G,
// T); false for anything else or too large a value.
bool Number(const char* text, std::uint64_t unit, std::string_view suffixes, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *text == '-' || *text == '+') return false;
  if (*end != '\0') {
    const std::size_t at = suffixes.find(*end);
    if (at == std::string_view::npos || end[1] != '\0') return false;
    unit = std::uint64_t{1} << (10 * (at + 1));
  }
  if (n > UINT64_MAX / unit) return false;
  value = n * unit;
  return true;
}

// The index's share of `memory`: what the inputs leave of it, but never
// less than an eighth of it.
std::uint64_t IndexMemory(std::uint64_t memory, std::uint64_t inputs) {
  return std::max(memory > inputs ? memory - inputs : 0, memory / 8);
}

// The bytes of a regular file, which the differ maps or reads whole; 0 for
// a stream, whose size is known only once it is read.
std::uint64_t FileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Three quarters of the machine's memory.
std::uint64_t DefaultMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) / 4 * 3 * static_cast<std::uint64_t>(page);
}

void WriteHelp(std::FILE* to) {
  for (const char* line : kHelp) std::fputs(line, to);
}

[[noreturn]] __attribute__((format(printf, 2, 3))) void Fail(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(status);
}

void Say(const char* text) {
  if (write(STDERR_FILENO, text, std::strlen(text)) < 0) {
  }
}

// The diff that runs, for the fault handler.
morvik_diff_ctx* gDiff = nullptr;

// A page of a mapped input that was cut short under the differ: the run
// fails as a read does, rather than end by the signal.
void OnFault(int signal, siginfo_t* info, void*) {
  const int role = morvik_diff_fault_role(gDiff, info->si_addr);
  if (role == 0) {
    // Not an input: the fault is the program's own, and ends it as it would.
    std::signal(signal, SIG_DFL);
    return;
  }
  // Threads that search the input fault there at once: the first ends the
  // run, the others wait for it to.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true))
    for (;;) pause();
  RemoveTemporary();
  Say(role == 1 ? "Could not read original file" : "Could not read new file");
  Say(": it changed while it was read.\n");
  _exit(kFailed);
}

void CatchFaults() {
  struct sigaction fault {};
  fault.sa_sigaction = OnFault;
  fault.sa_flags = SA_SIGINFO;
  sigemptyset(&fault.sa_mask);
  sigaction(SIGBUS, &fault, nullptr);
}

// Opens `name` for reading ("-" is standard input); -1, with errno set,
// when it cannot be opened or is a folder.
int Open(const char* name) {
  const int fd = std::strcmp(name, "-") == 0 ? 0 : open(name, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

// A progress line, at most ten times a second once the first second of the
// run has passed (reading the files counts): the share of the new file
// handled and the rate since the start.
class Progress {
 public:
  explicit Progress(bool on) : on_(on) { Now(start_); }
  void Show(std::uint64_t done, std::uint64_t total) {
    if (!on_ || total == 0) return;
    timespec now{};
    Now(now);
    const double seconds = Seconds(start_, now);
    if (seconds < 1 || Seconds(last_, now) < 0.1) return;
    last_ = now;
    std::fprintf(stderr, "\r%3d%% of the new file, %.0f MiB/s\033[K",
                 static_cast<int>(done * 100 / total),
                 static_cast<double>(done) / seconds / (1 << 20));
    drawn_ = true;
  }
  void Erase() const {
    if (drawn_) std::fputs("\r\033[K", stderr);
  }

 private:
  static void Now(timespec& t) { clock_gettime(CLOCK_MONOTONIC, &t); }
  static double Seconds(const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) +
           static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  }
  bool on_;
  bool drawn_ = false;
  timespec start_{};
  timespec last_{};
};

}  // namespace

void CannotOpen(const Replacement& r) {
  Fail(kOpenPatch, "Could not open patch file %s for writing.\n", r.name);
}

void CannotWrite(const Replacement&) {
  Fail(kFailed, "Could not write patch file: %s.\n", std::strerror(errno));
}

int main(int argc, char** argv) {
  int verbose = 0;
  enum { kRaw, kZstd, kXz } compress = kRaw;
  bool check = true;
  std::uint64_t threads = 0;
  std::uint64_t memory = DefaultMemory();
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg == "-v") {
      verbose = 1;
    } else if (arg == "-z" || arg == "--xz") {
      if (compress != kRaw) Fail(kUsage, "Only one of -z and --xz can be given.\n");
      compress = arg == "-z" ? kZstd : kXz;
    } else if (arg.starts_with("-T")) {
      const char* count = arg == "-T" && first + 1 < argc ? argv[++first] : argv[first] + 2;
      if (!Number(count, 1, "", threads) || threads > UINT_MAX)
        Fail(kUsage, "Not a number of threads: %s.\n", count);
    } else if (arg.starts_with("--memory=")) {
      if (!Number(argv[first] + 9, 1 << 20, "KMGT", memory) || memory == 0)
        Fail(kUsage, "Not a size of memory: %s.\n", argv[first] + 9);
    } else if (arg == "--no-check") {
      check = false;
    } else if (arg == "-h") {
      WriteHelp(stderr);
      return kUsage;
    } else if (arg == "--help") {
      WriteHelp(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("morvik-diff %s\n", MORVIK_VERSION);
      return 0;
    } else {
      break;
    }
  }
  const int files = argc - first;
  if (files < 2) {
    WriteHelp(stderr);
    return kUsage;
  }
  Progress progress(verbose == 1 && isatty(2) != 0);
  const char* const* name = argv + first;
  const char* patch_name = files > 2 ? name[2] : "-";
  if (std::strcmp(name[0], "-") == 0 && std::strcmp(name[1], "-") == 0)
    Fail(kUsage, "Only one of the original and the new file can be standard input.\n");

  const int original = Open(name[0]);
  if (original < 0) Fail(kOpenOriginal, "Could not open original file %s for reading.\n", name[0]);
  const int updated = Open(name[1]);
  if (updated < 0) Fail(kOpenNew, "Could not open new file %s for reading.\n", name[1]);
  gDiff = morvik_diff_create();
  if (gDiff == nullptr) Fail(kFailed, "Could not allocate the index of the original file.\n");
  CatchFaults();
  // Written as morvik writes its output. A mapped input is read as the
  // patch is written, so a patch that takes its name is written beside it
  // until it is whole; a pipe still open to be read takes no patch.
  Replacement out(patch_name, stderr);
  std::FILE* const patch_file =
      OpenReplacing(out, {original, updated},
                    {.prefix = "morvik-diff-tmp.", .durable = true, .verbose = verbose >= 1});
  morvik_diff_set_mapping(gDiff, 1);
  morvik_diff_original_fd(gDiff, original);
  morvik_diff_new_fd(gDiff, updated);
  morvik_diff_set_check(gDiff, check ? 1 : 0);
  morvik_diff_set_zstd(gDiff, compress == kZstd ? kZstdLevel : 0);
  if (compress == kXz) morvik_diff_set_xz(gDiff, 1);
  morvik_diff_set_threads(gDiff, static_cast<unsigned>(threads));
  morvik_diff_set_memory(gDiff, IndexMemory(memory, FileSize(original) + FileSize(updated)));
  morvik_diff_output_fd(gDiff, fileno(patch_file));
  morvik_diff_set_progress(
      gDiff,
      [](void* shown, std::uint64_t done) {
        static_cast<Progress*>(shown)->Show(done, morvik_diff_get_new_size(gDiff));
      },
      &progress);
  const morvik_status status = morvik_diff_run(gDiff);
  progress.Erase();
  if (status != MORVIK_OK) Fail(morvik_exit_status(status), "%s\n", morvik_diff_message(gDiff));
  CloseOutput(out, patch_file);
  CommitOutput(out);
  if (verbose >= 1) {
    const morvik_diff_totals t = morvik_diff_get_totals(gDiff);
    std::fprintf(
        stderr,
        "Made a patch of %llu bytes: %llu copied, %llu inserted, %llu modified; "
        "%llu jumps.\n",
        static_cast<unsigned long long>(t.written), static_cast<unsigned long long>(t.copied),
        static_cast<unsigned long long>(t.inserted), static_cast<unsigned long long>(t.modified),
        static_cast<unsigned long long>(t.jumps));
  }
  morvik_diff_free(gDiff);
  return 0;
}
