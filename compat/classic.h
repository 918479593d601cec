// The classic interface of the command line: three open streams, two
// globals, and a process that ends on a failure. A thin layer over
// libmorvik.h, in a small archive of its own: the library exports only the
// morvik_ calls, and the program keeps its settings in its own variables.
#pragma once

#include <cstdint>
#include <cstdio>

#include "libmorvik.h"
#include "results.h"

// Verbosity, 0 to 3: 1 adds the results line, 2 traces operations and mode
// changes, 3 traces every operation, escape and data byte.
extern int giVerbse;

// Stream for the greeting, usage, open-failure messages and trace lines.
extern std::FILE* stddbg;

// Returns the next byte of `stream` as 0 to 255, or -1 at end of input,
// exactly as getc does.
int GetByt(std::FILE* stream);

// Reads one number of the patch format from `stream` and returns it as a
// signed 64-bit value. Reads exactly 1, 2, 3, 5 or 9 bytes as the first byte
// selects, nothing more. A missing byte enters the arithmetic as -1, so a
// number whose first byte is missing reads as 0.
std::int64_t GetInt(std::FILE* stream);

// Applies `patch` to `original` and writes the rebuilt file to `output`, as
// morvik_apply does, tracing to stddbg at the level giVerbse says. At
// verbosity 1 and up, writes the results line to stddbg on a normal end.
//
// Ends the process, with the failure's one line on standard error, with
// status 5 when a BKT or DEL cannot move the original, 6 when a copy runs
// past the end of the original or the patch ends inside an operation's
// number, and 7 when reading an input or writing the output fails. The
// bytes rebuilt before such a failure are left in `output`.
void morvik(std::FILE* original, std::FILE* patch, std::FILE* output);
