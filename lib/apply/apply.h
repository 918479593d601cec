// An apply from its beginning to its end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apply/engine.h"

namespace libmorvik {

// Starts an apply with the context's choices of original and output; with
// `shared`, the original's stream is the patch too; with `step`, the output
// is the caller's buffer of each step.
morvik_status Begin(morvik_ctx& ctx, bool shared, bool step);
// Takes the next piece of a pushed patch.
morvik_status Feed(morvik_ctx& ctx, const unsigned char* piece, std::size_t n);
// The caller's buffers of a step, and what it took and put.
struct StepBuffers {
  const unsigned char* in;
  std::size_t size;
  unsigned char* out;
  std::size_t room;
  std::size_t taken = 0;
  std::size_t put = 0;
};
// Takes what it can of the next bytes of a stepped patch, the last ones
// with `end`, and puts what they rebuild into the caller's buffer.
morvik_status Step(morvik_ctx& ctx, StepBuffers& b, bool end);
// Ends a pushed patch, finishes the rebuild and returns its status.
morvik_status End(morvik_ctx& ctx);
// A checkpoint of the apply begun, between two pieces.
morvik_status Checkpoint(morvik_ctx& ctx, unsigned char* out);
// Begins an apply from a checkpoint.
morvik_status Resume(morvik_ctx& ctx, const unsigned char* in, std::uint64_t& patch_from);
// Applies the chosen patch, read to its end.
morvik_status Run(morvik_ctx& ctx);
// Takes a piece of the patch within an apply: decodes what it can and
// keeps the rest in the carry. Returns the bytes taken, which are all of
// them but where a step's buffer is full or the patch limit cuts the piece.
std::size_t TakePiece(Engine& e, const unsigned char* piece, std::size_t n);

}  // namespace libmorvik
