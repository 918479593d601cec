// The patch, read from its stream, memory or callback.
#pragma once

#include "apply/engine.h"

namespace libmorvik {

// Reads the chosen patch to its end, a piece at a time (patch_source.cpp).
void ReadPatch(Engine& e);

}  // namespace libmorvik
