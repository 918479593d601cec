// Whether a patch is compressed, for a caller that feeds it as it is.
#include "libmorvik.h"
#include "patch/decompress.h"

int morvik_patch_is_compressed(const void* head, size_t size) noexcept {
  return head != nullptr &&
                 libmorvik::StartsCompressed(static_cast<const unsigned char*>(head), size)
             ? 1
             : 0;
}
