// A rebuild that keeps a checkpoint beside its output (--resume), and takes
// up the one an interrupted run left.
#pragma once

#include <cstdint>
#include <cstdio>

#include "checkpoint_file.h"
#include "libmorvik.h"
#include "replace.h"

// Why --resume cannot keep a checkpoint for the output `name` ("-" is
// standard output), as the line of a usage error; null when it can be
// tried: a named output that is no FIFO, device or socket, which cannot be
// cut back to a checkpoint.
const char* WrongResumeOutput(const char* name);

struct ResumeSettings {
  // Through a temporary file or not at all (see OpenOutput).
  bool whole = false;
  // Bytes written between two checkpoints.
  std::uint64_t interval = 0;
  // Whether a patch that starts like a compressed file is read as it is.
  bool raw_patch = false;
  int verbosity = 0;
};

// Rebuilds the output `out` names from `original` and `patch` with `ctx`
// as it is set up (trace, digests, mapping): from the checkpoint kept
// beside it when there is one (saying so at verbosity 1 and up, on the
// output's messages), else from the start. Keeps a checkpoint at the start,
// every interval bytes written and at SIGINT, SIGTERM or SIGHUP, after which
// it ends the process as the signal would. Returns the rebuild's status and
// sets `output` to the stream written, which the caller closes and commits.
// A checkpoint that does not fit the files given ends the process with
// status 1, the checkpoint kept; so does a patch that starts like a
// compressed file, unless raw_patch says to read it as it is.
morvik_status RebuildResumable(morvik_ctx* ctx, std::FILE* original, std::FILE* patch,
                               Replacement& out, Checkpoints& checkpoints,
                               const ResumeSettings& settings, std::FILE*& output);
