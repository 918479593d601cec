// The checkpoint file of a rebuild that can be taken up again (--resume).
//
// A checkpoint of the rebuild is kept beside the output, as "NAME.morvik-resume"
// in the target's own folder (for a name too long to take the suffix, its
// first bytes, a dot and 16 hexadecimal digits of a hash of the whole name,
// then the suffix): the library's checkpoint, then the name of the
// temporary file it covers (none when the output is written in place of the
// target), the device and inode of the file written, and a checksum of all
// of it. It is written atomically (a new file of a random name beside it,
// synced and renamed over it), always after the output's bytes it counts
// are on disk.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "libmorvik.h"
#include "replace.h"

// The bytes of a checkpoint file (laid out in checkpoint_file.cpp).
using CheckpointFileBytes =
    std::array<unsigned char, MORVIK_CHECKPOINT_SIZE + TemporaryPrefix::kNameSize + 16 + 16>;

// The checkpoints of the output `name` (a name, not "-"), written through
// `output`: one a run, which main keeps to the process's end.
class Checkpoints {
 public:
  Checkpoints(Replacement& output, const char* name);
  // After Keep, removes the checkpoint file, as the process's end would.
  ~Checkpoints();
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;

  // When a checkpoint of an earlier run to the output is kept beside it:
  // reads it into `checkpoint` (MORVIK_CHECKPOINT_SIZE bytes), opens for
  // reading and writing, not emptied and at its start, the file that run
  // wrote (the temporary file it kept, which is to replace the target, or
  // the target itself), and returns it. Returns null when there is none.
  // Ends the process with status 1, the checkpoint kept, when it is
  // refused: not a regular file of the running user with one name, a
  // symbolic link, damaged, or naming anything but a temporary file of the
  // running user with one name in the output's folder or the output itself,
  // the very file (device and inode) it was made with; with status 4 when
  // that file cannot be opened.
  std::FILE* OpenKeptOutput(unsigned char* checkpoint);

  // Gets ready to keep checkpoints for the output, opened by OpenOutput or
  // OpenKeptOutput: SIGINT, SIGTERM and SIGHUP (those the caller did not
  // ignore) no longer end the process but are noted for StopSignal, and the
  // process removes the checkpoint file when it exits, after a success or a
  // failure (not by a signal, nor after Leave or KeepForLater).
  void Keep();

  // Syncs `output` to disk, then writes `checkpoint` beside it. Ends the
  // process with status 7 when either fails, keeping the checkpoint already
  // on disk, if there is one, with the file it covers.
  void Write(std::FILE* output, const unsigned char* checkpoint);

  // For a run without --resume: removes a checkpoint that an earlier run
  // kept beside the output, which no longer counts what the output holds,
  // with the temporary file it covers when that is one the running user's
  // run made and left (see OpenKeptOutput). Called once the output is open,
  // it removes it only when the output is written in place, which then
  // begins; once the output is `committed`, always.
  void RemoveStale(bool committed);

  // Keeps the temporary file and the checkpoint, whatever ends the run.
  void Leave();

  // As Leave, for a run that ends before its end, and says on standard
  // error that the checkpoint is kept and how to go on.
  void KeepForLater();

  // Ends the process as `signal` would have, which keeps the temporary file
  // and the checkpoint, and says so.
  [[noreturn]] void EndBySignal(int signal);

  // Removes the temporary file and the checkpoint file, unless they are
  // kept: for the end of the process.
  void RemoveAtExit();

 private:
  std::string FileName() const;
  void Name();
  int OpenBeside(const char* file, int flags, const std::string& what);
  bool Read(CheckpointFileBytes& file, std::string& why);
  int OpenKeptFile(const CheckpointFileBytes& file);
  int CreateCopy(std::string& copy);
  [[noreturn]] void WriteFailedKeeping(const char* what);

  Replacement& out_;
  const char* name_;
  // The checkpoint's name in the output's folder while this run keeps one,
  // and whether one is on disk for the file written (this run's, or the one
  // it resumed).
  std::string file_;
  bool on_disk_ = false;
  // The checkpoint's name as the user sees it, for the message that it is
  // kept.
  std::string shown_;
};

// The signal that came since Keep, or 0.
int StopSignal();

// Waits until `fd` has bytes to read, or has ended: false when one of the
// signals of Keep came first (or had come before).
bool WaitToRead(int fd);
