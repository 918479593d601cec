// A patch pushed in pieces: its first bytes tell whether it is compressed,
// as they do for a patch read to its end, and a compressed one is
// decompressed a chunk at a time, each chunk handed to the decoder before
// the next is made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/failure.h"
#include "libmorvik.h"
#include "patch/decompress.h"

namespace libmorvik {

struct Engine;

// What a pushed patch keeps from one feed to the next.
struct Pushed {
  // The first bytes, held until they tell the format.
  unsigned char head[kHeadBytes] = {};
  std::size_t head_len = 0;
  // Whether the format is known; a compressed patch is then read through
  // the engine's decompressor.
  bool told = false;
  // The bytes fed, which the patch's length bounds.
  std::uint64_t fed = 0;
  // The chunk decompressed into the patch's buffer, and how much of it the
  // decoder has taken.
  std::size_t chunk_len = 0;
  std::size_t chunk_taken = 0;
  // A failure of the operations, which waits for the rest of the stream,
  // and its message, which the calls until then may replace.
  morvik_status waiting = MORVIK_OK;
  char message[kMessageSize] = "";
  morvik_error error{};
};

// Starts the patch of an apply.
void BeginPushed(Engine& e);
// Takes the next piece of the patch: returns the bytes taken, all of them
// but where a step's buffer filled first (the rest comes again in the next
// step).
std::size_t FeedPushed(Engine& e, const unsigned char* piece, std::size_t n);
// The patch has ended: a compressed one is decompressed to the end of its
// stream, which must be whole, and a failure that waited for it is thrown;
// a step whose buffer fills first goes on with it in the next.
void EndPushed(Engine& e);

}  // namespace libmorvik
