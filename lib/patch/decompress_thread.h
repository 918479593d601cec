// A compressed patch decompressed on a thread of its own, a few buffers
// ahead of the decoder, so that the two run side by side.
#pragma once

#include <memory>

#include "os/calls.h"
#include "patch/decompress.h"

namespace libmorvik {

// `inner`, read on a thread of its own from now on: its bytes, counts,
// ends and reasons come out as they would have, in the same pieces. The
// thread ends at the stream's end or failure, or when the reader is freed.
// Where the system cannot start a thread, `inner` itself.
std::unique_ptr<Decompressor> DecompressAhead(const os::Calls& os,
                                              std::unique_ptr<Decompressor> inner);

}  // namespace libmorvik
