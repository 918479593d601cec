// Opening and closing the rebuilt file.
//
// The output goes straight to the named file (created or emptied) or to
// standard output, except where emptying it first would destroy data still to
// be read: when the output is a regular file that is also the original or the
// patch. Then the bytes go to a temporary file beside it, named
// "<target>.morvik-tmp.XXXXXX", which takes the target's place only once the
// whole rebuild has succeeded and is on disk. On every other ending (a
// failure status, SIGINT, SIGTERM, SIGHUP, SIGPIPE) the temporary file is
// removed and the target stays exactly as it was.
#pragma once

#include <cstdio>

// Opens the output `name` ("-" is standard output) for the rebuild of
// `original` with `patch`; ends the process with status 4 when it cannot.
std::FILE* OpenOutput(const char* name, std::FILE* original, std::FILE* patch);

// Flushes and closes the output and, for a temporary file, gives it the
// target's permission bits, syncs it and renames it onto the target; ends
// the process with status 7 when any of that fails.
void CloseOutput(std::FILE* output);
