// A progress line for long rebuilds at "-v" on a terminal.
//
// The line shows the share of the patch consumed, the bytes written, the
// rate and, once the share moves, the time left, from the rebuild's own
// counters. A timer draws it from its signal handler, ten times a second
// once the first second has passed, so the rebuild itself pays nothing for
// it.
#pragma once

#include <cstdio>

#include "libmorvik.h"

// Starts the line for the rebuild that `ctx` runs, on the message stream
// `messages`, when `verbosity` is exactly 1, that stream is a terminal and
// the patch is a regular file; otherwise does nothing. The line stops by
// itself when the process ends.
void StartProgress(const morvik_ctx* ctx, std::FILE* patch, int verbosity, std::FILE* messages);

// Stops the timer and erases the line if one was drawn.
void StopProgress();
