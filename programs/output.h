// Opening and closing the rebuilt file.
//
// The output goes straight to the named file (created or emptied) or to
// standard output, except where emptying it first would destroy data still to
// be read (when the output is a regular file that is also the original or the
// patch), or where the file must appear only whole and checked (a rebuild
// whose digest is checked, to a regular file or a new name). Then the bytes
// go to a temporary file beside it, named
// "<target>.morvik-tmp.XXXXXX", which takes the target's place only once the
// whole rebuild has succeeded and is on disk. On every other ending (a
// failure status, SIGINT, SIGTERM, SIGHUP, SIGPIPE) the temporary file is
// removed and the target stays exactly as it was.
#pragma once

#include <cstdio>

// Opens the output `name` ("-" is standard output) for the rebuild of
// `original` with `patch`, through a temporary file when it is one of them or
// when `whole` asks for it; ends the process with status 4 when it cannot.
std::FILE* OpenOutput(const char* name, std::FILE* original, std::FILE* patch, bool whole);

// Flushes and closes the output; a temporary file gets the target's
// permission bits (0666 less the umask for a new name) and is synced to
// disk. Ends the process with status 7 when any of that fails.
void CloseOutput(std::FILE* output);

// Renames the temporary file, if there is one, onto the target and syncs
// its folder; ends the process with status 7 when the rename fails.
void CommitOutput();

// Removes the temporary file, if there is one; safe in a signal handler.
void RemoveTemporary();
