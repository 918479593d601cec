#include "checkpoint_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "exit_on_failure.h"
#include "libmorvik.h"
#include "replace.h"

namespace {

// The checkpoint file: the library's checkpoint; the name of the temporary
// file it covers, padded with zeros (all zeros for an output written in
// place); the device and inode of the file written; and an XXH3-128 of all
// the bytes before it, so that none of them is taken unchecked.
constexpr std::size_t kNameAt = MORVIK_CHECKPOINT_SIZE;
constexpr std::size_t kIdentityAt = kNameAt + TemporaryPrefix::kNameSize;
constexpr std::size_t kSumAt = kIdentityAt + 16;
constexpr std::size_t kCheckpointFile = kSumAt + 16;
using FileBytes = CheckpointFileBytes;
static_assert(sizeof(FileBytes) == kCheckpointFile);

constexpr char kCheckpointSuffix[] = ".morvik-resume";
// The new copy of a checkpoint is named after it, with a dot and six random
// letters.
constexpr std::size_t kRandomLetters = 6;

volatile sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) { gStopSignal = signal; }

void PutU64(unsigned char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t GetU64(const unsigned char* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

XXH128_canonical_t Sum(const FileBytes& file) {
  XXH128_canonical_t sum;
  XXH128_canonicalFromHash(&sum, XXH3_128bits(file.data(), kSumAt));
  return sum;
}

[[noreturn]] void Refuse(const std::string& why) {
  Fail(stderr, MORVIK_ERR_CHECKPOINT, "Checkpoint refused: %s.\n", why.c_str());
}

// Why the file `st`, opened as `what`, is not one that the running user's
// earlier run could have written and left: a regular file of that user
// with no other name (`own`), or the file it names (`identity`).
std::string Unfit(const struct stat& st, const std::string& what, bool own,
                  const unsigned char* identity) {
  if (!S_ISREG(st.st_mode)) return what + " is not a regular file";
  if (own && st.st_uid != geteuid()) return what + " belongs to another user";
  if (own && st.st_nlink != 1) return what + " has other hard links";
  if (identity != nullptr && (GetU64(identity) != static_cast<std::uint64_t>(st.st_dev) ||
                              GetU64(identity + 8) != static_cast<std::uint64_t>(st.st_ino)))
    return what + " is not the file it was made with";
  return {};
}

// Whether the name's bytes are those of a temporary file that
// CreateTemporary makes: "morvik-tmp." and six letters or digits, then
// zeros.
bool IsTemporaryName(const unsigned char* name) {
  constexpr std::string_view kPrefix = "morvik-tmp.";
  if (std::memcmp(name, kPrefix.data(), kPrefix.size()) != 0) return false;
  for (std::size_t i = kPrefix.size(); i < TemporaryPrefix::kNameSize; ++i) {
    const unsigned c = name[i];
    const bool letter = (c - 'a' < 26) || (c - 'A' < 26) || (c - '0' < 10);
    if (i < kPrefix.size() + kRandomLetters ? !letter : c != 0) return false;
  }
  return true;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The checkpoints of the run, for the end of the process, which is given
// nothing.
Checkpoints* gAtExit = nullptr;

void RemoveAtExit() {
  if (gAtExit != nullptr) gAtExit->RemoveAtExit();
}

}  // namespace

Checkpoints::Checkpoints(Replacement& output, const char* name) : out_(output), name_(name) {}

Checkpoints::~Checkpoints() {
  // A run that returns from main ends as one that exits.
  if (gAtExit == this) {
    RemoveAtExit();
    gAtExit = nullptr;
  }
}

// A run that ends, but for a signal, a refused checkpoint or a failure
// that leaves it of use, has no use for its checkpoint any more: it rebuilt
// the file, or failed for good.
void Checkpoints::RemoveAtExit() {
  RemoveTemporary();
  if (!file_.empty()) unlinkat(out_.folder, file_.c_str(), 0);
}

// The checkpoint's name beside out_.target: NAME.morvik-resume, or for a name
// too long to take the suffix and the new copy's letters, its first bytes,
// a dot and 16 hexadecimal digits of a hash of the whole name before the
// suffix.
std::string Checkpoints::FileName() const {
  long most = fpathconf(out_.folder, _PC_NAME_MAX);
  // A limit too short for the hash and suffix (or none told) gets names the
  // filesystem may refuse, which fails the run rather than cut them wrong.
  if (most < 64) most = NAME_MAX;
  const auto room = static_cast<std::size_t>(most) - 1 - kRandomLetters;
  std::string name = out_.target + kCheckpointSuffix;
  if (name.size() <= room) return name;
  char hash[18];
  std::snprintf(
      hash, sizeof hash, ".%016llx",
      static_cast<unsigned long long>(XXH3_64bits(out_.target.data(), out_.target.size())));
  return out_.target.substr(0, room - (sizeof kCheckpointSuffix - 1) - (sizeof hash - 1)) + hash +
         kCheckpointSuffix;
}

// Where the checkpoint is, once FindTarget has found the output's folder.
void Checkpoints::Name() {
  file_ = FileName();
  const std::string_view given = name_;
  const std::size_t slash = given.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? given : given.substr(slash + 1);
  // Past a symbolic link the folder has no name the user gave.
  shown_ = base == out_.target ? std::string(given.substr(0, given.size() - base.size())) + file_
                               : file_ + " beside the file " + std::string(given) + " leads to";
}

// Opens `file` in out_.folder as the checkpoint needs it, never through a
// symbolic link nor blocking on a FIFO: -1 when it does not exist; a
// refusal for any other failure.
int Checkpoints::OpenBeside(const char* file, int flags, const std::string& what) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(out_.folder, file, flags | kFlags);
  if (fd < 0 && errno == EACCES && flags == O_RDWR)
    fd = openat(out_.folder, file, O_WRONLY | kFlags);
  if (fd >= 0 || errno == ENOENT) return fd;
  Refuse(what +
         (errno == ELOOP ? " is a symbolic link" : std::string(": ") + std::strerror(errno)));
}

// Reads the checkpoint kept in out_.folder: false when there is none. Sets
// `why` to the reason it is refused, when it is: one that this user's run
// cannot have written, or that is damaged.
bool Checkpoints::Read(FileBytes& file, std::string& why) {
  const std::string& what = shown_;
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = openat(out_.folder, file_.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) {
    why =
        what + (errno == ELOOP ? " is a symbolic link" : std::string(": ") + std::strerror(errno));
    return true;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) why = what + ": " + std::strerror(errno);
  if (why.empty()) why = Unfit(st, what, true, nullptr);
  if (why.empty() && st.st_size != static_cast<off_t>(file.size()))
    why = what + " holds " + std::to_string(st.st_size) + " bytes, where a checkpoint holds " +
          std::to_string(file.size());
  std::size_t got = 0;
  while (why.empty() && got < file.size()) {
    const ssize_t n = read(fd, file.data() + got, file.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) why = what + " cannot be read whole";
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  const XXH128_canonical_t sum = Sum(file);
  if (why.empty() && std::memcmp(sum.digest, file.data() + kSumAt, sizeof sum.digest) != 0)
    why = what + " is corrupt (its checksum does not match)";
  close(fd);
  return true;
}

// Opens the file that the checkpoint `file` covers, for reading too, so that
// the kept bytes can be read back: the temporary file it names, which must
// be a plain name in the output's folder, a regular file of the running
// user with no other name; or the output itself, written in place. Either
// must be the very file (device and inode) that the checkpoint was made
// with. When it is the temporary file, the target's descriptor and status
// are taken for its attributes, as OpenTemporary would have taken them.
int Checkpoints::OpenKeptFile(const FileBytes& file) {
  const unsigned char* name = file.data() + kNameAt;
  const bool temporary = name[0] != '\0';
  if (temporary && !IsTemporaryName(name))
    Refuse("it names no temporary file of the output's folder");
  char kept[sizeof out_.temporary] = {};
  if (temporary) std::memcpy(kept, name, sizeof kept - 1);
  const std::string what =
      temporary ? std::string("the temporary file ") + kept + " it covers" : "the output file";
  const int fd = OpenBeside(temporary ? kept : out_.target.c_str(), O_RDWR, what);
  if (fd < 0) Refuse(what + " is gone");
  struct stat st;
  if (fstat(fd, &st) != 0) CannotOpen(out_);
  if (const std::string why = Unfit(st, what, temporary, file.data() + kIdentityAt); !why.empty())
    Refuse(why);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) CannotOpen(out_);
  if (!temporary) return fd;
  std::memcpy(out_.temporary, kept, sizeof out_.temporary);
  // Whether it replaces the original or the patch, or was checked, the
  // checkpoint does not say: it is synced as those are.
  out_.sync = true;
  OpenTarget(out_);
  return fd;
}

// Creates the new copy of the checkpoint, NAME.XXXXXX, in out_.folder, never
// through a file or link already there; names it in `copy`.
int Checkpoints::CreateCopy(std::string& copy) {
  constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kRandomLetters];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    copy = file_ + '.';
    for (const unsigned char r : random) copy += kLetters[r % (sizeof kLetters - 1)];
    const int fd = openat(out_.folder, copy.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A failure to write the output or the checkpoint: the checkpoint on disk,
// if there is one, still counts only bytes that are on disk, so it stays
// with the file it covers for a run once the cause is gone (space freed, a
// limit raised).
void Checkpoints::WriteFailedKeeping(const char* what) {
  std::fprintf(stderr, "Could not write %s: %s.\n", what, std::strerror(errno));
  if (on_disk_) KeepForLater();
  std::exit(morvik_exit_status(MORVIK_ERR_IO));
}

std::FILE* Checkpoints::OpenKeptOutput(unsigned char* checkpoint) {
  if (std::strcmp(name_, "-") == 0) return nullptr;
  FindTarget(out_, name_);
  Name();
  FileBytes file{};
  std::string why;
  if (!Read(file, why)) {
    close(out_.folder);
    out_.folder = -1;
    return nullptr;
  }
  if (!why.empty()) Refuse(why);
  const int fd = OpenKeptFile(file);
  std::memcpy(checkpoint, file.data(), MORVIK_CHECKPOINT_SIZE);
  on_disk_ = true;
  // As OpenOutput: a write past the file-size limit fails with status 7.
  std::signal(SIGXFSZ, SIG_IGN);
  std::FILE* out = fdopen(fd, "wb");
  if (out == nullptr) CannotOpen(out_);
  return out;
}

void Checkpoints::Keep() {
  if (out_.folder < 0) FindTarget(out_, name_);
  if (file_.empty()) Name();
  for (int s : kStopSignals) {
    struct sigaction inherited {};
    if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
      std::signal(s, OnStopSignal);
  }
  gAtExit = this;
  std::atexit(::RemoveAtExit);
}

int StopSignal() { return gStopSignal; }

bool WaitToRead(int fd) {
  // The stop signals are let in only within the wait, so that one that
  // comes just before it ends it too.
  sigset_t stop;
  sigset_t before;
  sigemptyset(&stop);
  for (int s : kStopSignals) sigaddset(&stop, s);
  sigprocmask(SIG_BLOCK, &stop, &before);
  pollfd wait{fd, POLLIN, 0};
  while (gStopSignal == 0 && ppoll(&wait, 1, nullptr, &before) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return gStopSignal == 0;
}

void Checkpoints::Write(std::FILE* output, const unsigned char* checkpoint) {
  struct stat st;
  if (std::fflush(output) != 0 || fsync(fileno(output)) != 0 || fstat(fileno(output), &st) != 0)
    WriteFailedKeeping("output file");
  FileBytes file{};
  std::memcpy(file.data(), checkpoint, MORVIK_CHECKPOINT_SIZE);
  std::memcpy(file.data() + kNameAt, out_.temporary, sizeof out_.temporary);
  PutU64(file.data() + kIdentityAt, static_cast<std::uint64_t>(st.st_dev));
  PutU64(file.data() + kIdentityAt + 8, static_cast<std::uint64_t>(st.st_ino));
  const XXH128_canonical_t sum = Sum(file);
  std::memcpy(file.data() + kSumAt, sum.digest, sizeof sum.digest);
  std::string copy;
  const int fd = CreateCopy(copy);
  if (fd < 0) WriteFailedKeeping("checkpoint file");
  const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
  if (!written || fsync(fd) != 0 || close(fd) != 0 ||
      renameat(out_.folder, copy.c_str(), out_.folder, file_.c_str()) != 0) {
    const int error = errno;
    unlinkat(out_.folder, copy.c_str(), 0);
    errno = error;
    WriteFailedKeeping("checkpoint file");
  }
  on_disk_ = true;
}

void Checkpoints::RemoveStale(bool committed) {
  struct stat st;
  if ((!committed && out_.temporary[0] != '\0') || std::strcmp(name_, "-") == 0 ||
      IsStandardOutput(name_) || stat(name_, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  if (out_.folder < 0) FindTarget(out_, name_);
  Name();
  FileBytes file{};
  std::string why;
  if (!Read(file, why)) return;
  const unsigned char* kept = file.data() + kNameAt;
  if (why.empty() && kept[0] != '\0' && IsTemporaryName(kept)) {
    char temporary[sizeof out_.temporary] = {};
    std::memcpy(temporary, kept, sizeof temporary - 1);
    struct stat left;
    if (fstatat(out_.folder, temporary, &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        Unfit(left, temporary, true, file.data() + kIdentityAt).empty())
      unlinkat(out_.folder, temporary, 0);
  }
  unlinkat(out_.folder, file_.c_str(), 0);
}

void Checkpoints::Leave() {
  out_.temporary[0] = '\0';
  file_.clear();
}

void Checkpoints::KeepForLater() {
  Leave();
  std::fprintf(stderr,
               "Kept a checkpoint in %s: run the same command again with --resume to go on.\n",
               shown_.c_str());
}

void Checkpoints::EndBySignal(int signal) {
  KeepForLater();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  // Blocked by the caller: the signal comes once the process ends, which
  // keeps the files as the signal would.
  std::_Exit(128 + signal);
}
