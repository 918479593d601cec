#include "replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "attributes.h"

namespace {

// The replacement under way, for the signal handlers and the end of the
// process, which are given nothing: the one place they find its temporary
// file.
Replacement* gUnderWay = nullptr;

void OnSignal(int signal) {
  RemoveTemporary();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Blocks the signals above while the temporary file comes and goes, so the
// handler never sees a half-made name.
void BlockSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  sigprocmask(how, &set, nullptr);
}

// A signal the caller ignored (nohup, a background job) stays ignored.
void CatchSignals() {
  for (int s : kSignals) {
    struct sigaction inherited {};
    if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
      std::signal(s, OnSignal);
  }
}

// Once the target is replaced the run has succeeded; a signal that arrives
// from then on, or came during the rename, no longer ends it.
void IgnoreCaughtSignals() {
  for (int s : kSignals) {
    struct sigaction now {};
    if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == OnSignal) std::signal(s, SIG_IGN);
  }
}

bool IsFile(const struct stat& target, int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && SameFile(st, target);
}

// The text of the symbolic link `name` in `folder`, of any length; empty
// when it cannot be read.
std::string ReadLink(int folder, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(folder, name, text.data(), text.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < text.size())
      return text.substr(0, static_cast<std::size_t>(n));
    text.resize(2 * text.size());
  }
}

// Creates a new temporary file in the target's folder, named `prefix` and
// random letters, with the permission bits `mode` (less the umask), and
// names it in r.temporary.
int CreateTemporary(Replacement& r, const TemporaryPrefix& prefix, mode_t mode) {
  constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kRandom = TemporaryPrefix::kRandomLetters;
  const std::size_t length = std::strlen(prefix.text());
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kRandom];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    char name[sizeof r.temporary] = {};
    std::memcpy(name, prefix.text(), length);
    for (std::size_t i = 0; i < kRandom; ++i)
      name[length + i] = kLetters[random[i] % (sizeof kLetters - 1)];
    const int fd = openat(r.folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      std::memcpy(r.temporary, name, sizeof name);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return -1;
}

// Opens the file `name` to be written as the run goes, emptied.
std::FILE* OpenInPlace(const Replacement& r) {
  std::FILE* out = std::fopen(r.name, "wb");
  if (out == nullptr) CannotOpen(r);
  return out;
}

// In a folder with the sticky bit (as /tmp), only root and the owners of
// the folder and of the target may put another file in the target's place.
bool StickyFolderKeepsTarget(const Replacement& r) {
  struct stat folder;
  const uid_t caller = geteuid();
  return fstat(r.folder, &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && caller != 0 &&
         caller != folder.st_uid && caller != r.target_stat.st_uid;
}

// Gives up the replacement of an existing target, for a plain write of it.
std::FILE* NoReplacement(Replacement& r) {
  close(r.target_fd);
  r.target_fd = -1;
  return nullptr;
}

// `existing` is the target's status when it exists. The target is opened for
// writing (not emptied), so that whatever would refuse a plain run refuses
// this one too; the descriptor serves to copy its attributes later. Where
// the target's folder lets no new file take its name, returns null unless
// the replacement is `required`, which then fails as any other failure here
// does, with status 4.
std::FILE* OpenTemporary(Replacement& r, const struct stat* existing, bool required,
                         const Replacing& how) {
  FindTarget(r, r.name);
  if (existing != nullptr) {
    OpenTarget(r);
    // The name must lead to that very file through its folder (not, say, to
    // a deleted file through /proc/self/fd).
    if (r.target_fd < 0 || !SameFile(r.target_stat, *existing)) CannotOpen(r);
    if (!required && StickyFolderKeepsTarget(r)) return NoReplacement(r);
  } else {
    struct stat st;
    if (fstatat(r.folder, r.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      CannotOpen(r);
  }
  BlockSignals(SIG_BLOCK);
  // A new name gets what a plain open would give it (0666 less the umask);
  // a replacement is private until it has the target's own bits.
  const int fd = CreateTemporary(r, how.prefix, existing != nullptr ? 0600 : 0666);
  if (fd < 0) {
    // A folder the caller may not write: the target itself may still be.
    const bool refused = errno == EACCES || errno == EPERM;
    BlockSignals(SIG_UNBLOCK);
    if (existing != nullptr && !required && refused) return NoReplacement(r);
    CannotOpen(r);
  }
  // When it replaces a file the run reads, whose bytes a crash must not
  // take with the new ones, when the caller wants the whole file, or when an
  // interrupted run kept it; and wherever the caller asks for it. Any other
  // file was never synced when it was written in place, and a rename alone
  // keeps it so at no cost that shows (the syncs took 10 to 25 ms of 130 for
  // a 193 MB rebuild).
  r.sync = required || how.durable;
  std::atexit(RemoveTemporary);
  CatchSignals();
  BlockSignals(SIG_UNBLOCK);
  std::FILE* out = fdopen(fd, "wb");
  if (out == nullptr) CannotOpen(r);
  return out;
}

// Gives the temporary file the target's owner, group, extended attributes
// and permission bits, in that order: a change of owner drops file
// capabilities and the set-user-ID bit, so those come after it.
void KeepAttributes(const Replacement& r, int fd) {
  const struct stat& target = r.target_stat;
  // Only root may give a file away, and only a member of a group may give
  // it that group: each is kept where it can be, else the file stays the
  // caller's.
  if (fchown(fd, target.st_uid, static_cast<gid_t>(-1)) != 0) {
  }
  if (fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0) {
  }
  struct stat now;
  if (fstat(fd, &now) != 0) CannotWrite(r);
  mode_t mode = target.st_mode & 07777;
  // Another owner's set-user-ID or set-group-ID program must not become one
  // that runs as the caller; as cp and install do, the bits go.
  if (now.st_uid != target.st_uid)
    mode &= ~(S_ISUID | S_ISGID);
  else if (now.st_gid != target.st_gid)
    mode &= ~S_ISGID;
  if (!CopyAttributes(r.target_fd, fd)) CannotOpen(r);
  if (fchmod(fd, mode) != 0) CannotWrite(r);
}

void SyncFolder(const Replacement& r) {
  const int fd = openat(r.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename is done; a folder that cannot be synced leaves it to the
  // system to write it later.
  fsync(fd);
  close(fd);
}

// Whether the file open as `fd`, written in place, is on disk where the
// caller asked for it: a pipe or a device cannot be synced, and needs not.
bool SyncedInPlace(const Replacement& r, int fd) {
  struct stat st;
  return !r.durable || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fsync(fd) == 0;
}

}  // namespace

Replacement::Replacement(const char* name, std::FILE* messages) : name(name), messages(messages) {
  gUnderWay = this;
}

Replacement::~Replacement() {
  if (gUnderWay == this) gUnderWay = nullptr;
}

void OpenTarget(Replacement& r) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  r.target_fd = openat(r.folder, r.target.c_str(), O_WRONLY | kFlags);
  // A running program may not be written but may be replaced: the system
  // says so only once the caller's rights to write it have been checked.
  if (r.target_fd < 0 && errno == ETXTBSY)
    r.target_fd = openat(r.folder, r.target.c_str(), O_RDONLY | kFlags);
  if (r.target_fd >= 0 && fstat(r.target_fd, &r.target_stat) != 0) CannotOpen(r);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsStandardOutput(const char* name) {
  struct stat out;
  struct stat named;
  return std::strcmp(name, "-") == 0 ||
         (fstat(STDOUT_FILENO, &out) == 0 && stat(name, &named) == 0 && SameFile(out, named));
}

void FindTarget(Replacement& r, std::string path) {
  // As many links as the system follows before it gives up (ELOOP).
  constexpr int kMaxLinks = 40;
  int at = AT_FDCWD;
  for (int links = 0; links <= kMaxLinks; ++links) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dir = openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at != AT_FDCWD) close(at);
    if (dir < 0 || base.empty() || base == "." || base == "..") CannotOpen(r);
    struct stat st;
    if (fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      r.folder = dir;
      r.target = std::move(base);
      return;
    }
    path = ReadLink(dir, base.c_str());
    if (path.empty()) CannotOpen(r);
    at = dir;
  }
  if (at != AT_FDCWD) close(at);
  CannotOpen(r);
}

void RemoveTemporary() {
  const Replacement* r = gUnderWay;
  if (r != nullptr && r->temporary[0] != '\0') unlinkat(r->folder, r->temporary, 0);
}

std::FILE* OpenReplacing(Replacement& r, std::initializer_list<int> inputs, const Replacing& how) {
  std::signal(SIGXFSZ, SIG_IGN);
  const char* name = r.name;
  if (std::strcmp(name, "-") == 0) return stdout;
  r.durable = how.durable;
  struct stat st;
  if (stat(name, &st) != 0) {
    // A name the system refuses is refused here as a plain open refuses it.
    if (errno != ENOENT) CannotOpen(r);
    return OpenTemporary(r, nullptr, how.whole, how);
  }
  const bool input =
      std::any_of(inputs.begin(), inputs.end(), [&st](int fd) { return IsFile(st, fd); });
  if (S_ISREG(st.st_mode)) {
    // An input must stay whole until the run is done, and a file wanted
    // whole must never take its name half-made: for them there is no other
    // way.
    if (how.whole || input) return OpenTemporary(r, &st, true, how);
    // Standard output by another name (/dev/stdout) stays the file that the
    // caller, and messages sent to standard output, write.
    if (IsStandardOutput(name)) return OpenInPlace(r);
    // A rename would part the target from its other names; a file without
    // a name (deleted, reached through /proc) has none to take.
    if (st.st_nlink != 1) {
      if (how.verbose)
        std::fprintf(r.messages,
                     "Writing %s in place: it has %ju hard links, so a failed run leaves it "
                     "partly rewritten.\n",
                     name, static_cast<std::uintmax_t>(st.st_nlink));
    } else if (std::FILE* out = OpenTemporary(r, &st, false, how)) {
      return out;
    } else if (how.verbose) {
      std::fprintf(r.messages,
                   "Writing %s in place: its folder lets no new file take its name, so a failed "
                   "run leaves it partly rewritten.\n",
                   name);
    }
  } else if (input && !S_ISCHR(st.st_mode)) {
    // Writing a pipe or device that is also read would deadlock, overwrite
    // what is still to be read, or, with the run's own end of a pipe still
    // open, leave the bytes to no reader.
    CannotOpen(r);
  }
  return OpenInPlace(r);
}

void CloseOutput(Replacement& r, std::FILE* output) {
  if (r.temporary[0] == '\0') {
    if (std::fflush(output) != 0 || !SyncedInPlace(r, fileno(output)) || std::fclose(output) != 0)
      CannotWrite(r);
    return;
  }
  const int fd = fileno(output);
  if (std::fflush(output) != 0) CannotWrite(r);
  if (r.target_fd >= 0) KeepAttributes(r, fd);
  if (r.sync && fsync(fd) != 0) CannotWrite(r);
  if (std::fclose(output) != 0) CannotWrite(r);
}

void CommitOutput(Replacement& r) {
  if (r.temporary[0] == '\0') return;
  BlockSignals(SIG_BLOCK);
  if (renameat(r.folder, r.temporary, r.folder, r.target.c_str()) != 0) CannotWrite(r);
  r.temporary[0] = '\0';
  IgnoreCaughtSignals();
  BlockSignals(SIG_UNBLOCK);
  if (r.sync) SyncFolder(r);
}
