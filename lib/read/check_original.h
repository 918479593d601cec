// The original's digest, checked before an apply when it is expected.
#pragma once

#include "apply/context.h"
#include "libmorvik.h"

namespace libmorvik {

// Checks the original's digest, when one is expected (check_original.cpp).
morvik_status CheckOriginal(morvik_ctx& ctx, const OriginalChoice& original);

}  // namespace libmorvik
