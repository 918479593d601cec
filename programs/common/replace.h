// Writing the file a program names, for both programs: morvik's rebuilt
// file and morvik-diff's patch.
//
// A named file that is a regular file, or a name that does not exist yet,
// is written to a temporary file (the program's prefix and six random
// letters) in the target's own folder (past any symbolic links to it),
// which takes the target's place only once the whole run has succeeded; on
// every other ending (a failure status, SIGINT, SIGTERM, SIGHUP, SIGPIPE)
// the temporary file is removed and the target stays exactly as it was.
// When the target is a file that the run reads while it writes, or the
// caller wants the whole file or nothing, there is no other way, and the
// temporary file is on disk before it takes the name. Otherwise a target
// that a rename cannot replace without harm is written in place: one with
// other hard links, or in a folder where no new file may take its name. So
// is standard output, also by another name, and any file that is no
// regular file (a pipe, a device). A signal the caller ignored stays
// ignored, and once the target is replaced the run has succeeded: no
// signal changes that.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>

// The start of a temporary file's name. A prefix too long to leave room for
// the random letters within the name's fixed size does not compile.
class TemporaryPrefix {
 public:
  // Not explicit: a string literal is a prefix.
  template <std::size_t N>
  consteval TemporaryPrefix(const char (&text)[N]) : text_(text) {
    if (N + kRandomLetters > kNameSize) throw "a temporary file's prefix is at most 25 characters";
  }
  const char* text() const { return text_; }

  static constexpr std::size_t kRandomLetters = 6;
  static constexpr std::size_t kNameSize = 32;  // with its final zero

 private:
  const char* text_;
};

// --- The replacement under way -------------------------------------------------
//
// One in a process: the signal handlers and the end of the process remove
// its temporary file. morvik's checkpoints note the temporary file and take
// up the one that an interrupted run kept.
struct Replacement {
  // For the file `name` ("-" is standard output), with messages on
  // `messages`; the replacement the signal handlers see from now on.
  Replacement(const char* name, std::FILE* messages);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  const char* name;
  std::FILE* messages;
  // The target's folder, and the temporary file's name in it while the file
  // exists, else an empty name: read by the signal handler. The name is
  // short and fixed in length, and is taken relative to the folder, so no
  // path length limits it.
  int folder = -1;
  char temporary[TemporaryPrefix::kNameSize] = {};
  // The target's name in the folder, and while it exists an open descriptor
  // and its status.
  std::string target;
  int target_fd = -1;
  struct stat target_stat {};
  // Whether the temporary file is synced to disk before it takes the
  // target's name, and its folder after.
  bool sync = false;
  // Whether a named regular file written in place is synced when it is
  // closed.
  bool durable = false;
};

// Each program defines these two, with its own message for the file `r`
// names; each ends the process.
// The file cannot be opened for writing, or its replacement cannot be made
// as the target was: status 4.
[[noreturn]] void CannotOpen(const Replacement& r);
// Writing, syncing or renaming the file failed, errno says why: status 7.
[[noreturn]] void CannotWrite(const Replacement& r);

struct Replacing {
  TemporaryPrefix prefix;
  // Through a temporary file or not at all: the target is replaced whole,
  // or the run fails with status 4 where it cannot be.
  bool whole = false;
  // A named regular file is on disk when CloseOutput returns, and its folder
  // once CommitOutput has renamed it; otherwise only the files that `whole`
  // or an input require are synced.
  bool durable = false;
  // Says on the replacement's messages why a regular file is written in
  // place.
  bool verbose = false;
};

// Opens the file `r` names for writing, emptied, through a temporary file
// where it can be (see above), and always when it is one of the files open
// as `inputs`; ends the process by CannotOpen when it cannot, when a plain
// open of an existing target for writing would be refused, or when it is an
// input that no rename can spare (a pipe, a device other than a character
// device). A write past the file-size limit fails with EFBIG instead of a
// signal.
std::FILE* OpenReplacing(Replacement& r, std::initializer_list<int> inputs, const Replacing& how);

// Flushes and closes the file OpenReplacing opened. A temporary file that
// replaces a target gets its owner and group (each as far as the caller may
// give them; the set-user-ID and set-group-ID bits go when they cannot be
// kept), extended attributes and permission bits; one for a new name is
// created as a plain open would create it. It is then synced to disk where
// it must be (see above, and after an interrupted run's). Ends the process
// by CannotOpen when the target's access control list cannot be copied, and
// by CannotWrite when writing or syncing fails.
void CloseOutput(Replacement& r, std::FILE* output);

// Renames the temporary file, if there is one, onto the target, and syncs
// its folder where the file was synced; ends the process by CannotWrite
// when the rename fails.
void CommitOutput(Replacement& r);

// Removes the temporary file of the replacement under way, if there is
// one; safe in a signal handler.
void RemoveTemporary();

// Whether the file `name` ("-" is standard output) is the file that
// standard output writes.
bool IsStandardOutput(const char* name);

// Whether `a` and `b` are the status of one file.
bool SameFile(const struct stat& a, const struct stat& b);

// Finds where `path` leads, following symbolic links in its last part as an
// open would: sets the folder that holds (or would hold) the file and the
// target's name there. Names that cannot be a file's (ending in a slash, "."
// or "..") and links in a loop end the process by CannotOpen.
void FindTarget(Replacement& r, std::string path);

// Opens the target in its folder into target_fd, for writing (not emptied),
// never through a link, and takes its status into target_stat; -1 when it
// cannot be opened. Ends the process by CannotOpen when its status cannot be
// had.
void OpenTarget(Replacement& r);
