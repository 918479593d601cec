/* The library's header alone, as the oldest C and C++ a host may be built
   with see it: compiled as C89 and as C++98, with every warning an error. */
#include <stdlib.h>

#include "libmorvik.h"

static void* Alloc(void* opaque, size_t size) {
  (void)opaque;
  return malloc(size);
}

static void Free(void* opaque, void* address) {
  (void)opaque;
  free(address);
}

int main(void) {
  morvik_allocator allocator;
  morvik_ctx* ctx;
  morvik_diff_ctx* diff = morvik_diff_create();
  morvik_error error;
  int ok;
  allocator.alloc = Alloc;
  allocator.free = Free;
  allocator.opaque = NULL;
  ctx = morvik_create_with(&allocator);
  ok = ctx != NULL && diff != NULL && morvik_version_number() == LIBMORVIK_VERSION_NUMBER;
  if (ok) {
    error = morvik_get_error(ctx);
    ok = error.status == MORVIK_OK && error.role == MORVIK_ROLE_NONE;
  }
  /* The program's own statuses, 2 to 4, are no longer the header's: the
     numbers after them stay as they were. */
  ok = ok && MORVIK_ERR_USAGE == 1 && MORVIK_ERR_SEEK == 5 && MORVIK_ERR_CHECKPOINT == 14;
  morvik_diff_free(diff);
  morvik_free(ctx);
  return ok ? 0 : 1;
}
