// A progress line for long rebuilds at "-v" on a terminal.
//
// The line shows the share of the patch read, the bytes written and the
// rate, from the two files' own positions. A timer draws it from its signal
// handler, ten times a second once the first second has passed, so the
// rebuild itself pays nothing for it.
#pragma once

#include <cstdio>

// Starts the line when the verbosity is exactly 1, the message stream is a
// terminal and the patch is a regular file; otherwise does nothing. The line
// stops by itself when the process ends.
void StartProgress(std::FILE* patch, std::FILE* output);

// Stops the timer and erases the line if one was drawn.
void StopProgress();
