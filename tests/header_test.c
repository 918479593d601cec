/* The library's header alone, as the oldest C and C++ a host may be built
   with see it: compiled as C89 and as C++98, with every warning an error. */
#include "libmorvik.h"

int main(void) {
  morvik_ctx* ctx = morvik_create();
  morvik_diff_ctx* diff = morvik_diff_create();
  const int ok = ctx != NULL && diff != NULL && morvik_version_number() == LIBMORVIK_VERSION_NUMBER;
  morvik_diff_free(diff);
  morvik_free(ctx);
  return ok ? 0 : 1;
}
