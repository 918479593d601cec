// XXH3-128's update on 256-bit vectors: this file alone is compiled for
// AVX2, and the library calls it only on a processor that has it. It
// includes no C++ header, so that no inline function of the C++ library is
// compiled here for AVX2 and taken by the linker for the whole library.
#include "digest/xxh3_wide.h"

#if defined(__AVX2__)
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

namespace libmorvik {

void Xxh3UpdateWide(void* state, const unsigned char* bytes, size_t n) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state), bytes, n);
}

}  // namespace libmorvik
#endif
