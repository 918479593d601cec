// A compressed patch decompressed on a thread of its own, a few buffers
// ahead of the decoder, so that the two run side by side.
#pragma once

#include "libmorvik.h"
#include "os/calls.h"
#include "patch/decompress.h"

namespace libmorvik {

// `inner`, read on a thread of its own from now on: its bytes, counts,
// ends and reasons come out as they would have, in the same pieces (Next
// lends each where the thread wrote it). The
// thread ends at the stream's end or failure, or when the reader is freed.
// Its buffers are the allocator's. Where the system cannot start a thread,
// or the allocator has no memory for them, `inner` itself.
DecompressorPtr DecompressAhead(const os::Calls& os, const morvik_allocator& allocator,
                                DecompressorPtr inner);

}  // namespace libmorvik
