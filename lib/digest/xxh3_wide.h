// XXH3-128's update compiled for wider vectors than the build's baseline,
// where the build has them (MORVIK_XXH3_WIDE): on the state that Xxh3
// keeps, whose layout no vector width changes.
#pragma once

#include <stddef.h>

namespace libmorvik {

void Xxh3UpdateWide(void* state, const unsigned char* bytes, size_t n);

}  // namespace libmorvik
