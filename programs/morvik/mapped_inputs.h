// Inputs read through mappings: a file that shrinks under the rebuild makes
// a read of its lost pages raise SIGBUS. That ends the rebuild as a failed
// read (status 7, one line), with the temporary output file removed.
#pragma once

#include "libmorvik.h"

// Turns mapping on for `ctx` and catches the signal for its inputs.
void MapInputs(morvik_ctx* ctx);
