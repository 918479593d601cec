// The decoder of the patch's operations and data.
#pragma once

#include <cstddef>

#include "apply/engine.h"

namespace libmorvik {

// Decodes the operations and data of `piece` that start before `end`; every
// one of them ends inside the piece, which may be read kWide bytes past
// its length. With `last`, `end` is the piece's length and the patch ends
// there: an operation cut short is the patch's end.
void Decode(Engine& e, Window& piece, std::size_t end, bool last);

// Of a step: makes what the caller's buffer takes of the escape's data
// byte or the copy that waits, and stalls if some of it still waits.
void GoOn(Engine& e);

// Decodes the whole patch from one stream in both roles.
void DecodeShared(Engine& e);

// The length of the longest start of `p` that ends with a whole operation
// or data byte.
std::size_t CompletePart(const unsigned char* p, std::size_t n);

}  // namespace libmorvik
