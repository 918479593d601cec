// A progress line for long rebuilds at "-v" on a terminal.
//
// The line shows the share of the patch consumed (or, where the patch's
// check gives the new file's size, of the new file written), the bytes
// written, the rate and, once the share moves, the time left, from the
// rebuild's own counters. A timer draws it from its signal handler, ten times a second
// once the first second has passed, so the rebuild itself pays nothing for
// it.
#pragma once

#include <cstdio>

#include "libmorvik.h"

// Starts the line for the rebuild that `ctx` runs, on the message stream
// `messages`, when `verbosity` is exactly 1 and that stream is a terminal;
// otherwise does nothing. It is drawn once the share can be told: from a
// patch that is a regular file, or from the patch's check. The line stops by
// itself when the process ends.
void StartProgress(const morvik_ctx* ctx, std::FILE* patch, int verbosity, std::FILE* messages);

// Stops the timer and erases the line if one was drawn.
void StopProgress();
