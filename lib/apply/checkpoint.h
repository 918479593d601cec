// Checkpoints of an apply fed piece by piece, and resuming from one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apply/engine.h"

namespace libmorvik {

// Takes the first bytes of a resumed patch, up to the place the checkpoint
// was made at, and fails when they are not the patch's.
void CheckResumedPatch(Engine& e, const unsigned char*& piece, std::size_t& n);
// Ends a resumed patch that ended before that place.
[[noreturn]] void CheckResumedEnd(Engine& e);
// Writes the state between two pieces, the output flushed; MORVIK_OK, or
// the reason none can be made (the apply goes on).
morvik_status MakeCheckpoint(Engine& e, unsigned char* out);
// Fails unless `in` is a whole checkpoint of this layout.
void CheckCheckpoint(morvik_ctx& ctx, const unsigned char* in);
// Takes up the state of `in` in an apply just begun, and says where the
// patch is to be fed from.
void RestoreCheckpoint(Engine& e, const unsigned char* in, std::uint64_t& patch_from);

}  // namespace libmorvik
