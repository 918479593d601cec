// The patch, read from its stream, memory or callback.
#pragma once

#include "apply/engine.h"

namespace libmorvik {

// Reads the chosen patch to its end, a piece at a time (patch_source.cpp).
void ReadPatch(Engine& e);

// Whether a failure of the operations that a compressed patch decompressed
// to waits for the rest of its stream to be read, whose failure it then is.
bool WaitsForStream(morvik_status status);

}  // namespace libmorvik
