// What the rebuild did, as the decoder counts it, and what the writer
// notes of it at the start of each block, so that an apply that the
// output ends counts the bytes the output took.
#pragma once

namespace libmorvik {

struct Totals {
  long long copied = 0;
  long long inserted = 0;
  long long modified = 0;
  unsigned long long skipped = 0;  // signed sums, kept unsigned to wrap
  unsigned long long back = 0;
};

// What made a rebuilt byte.
enum class Made { kCopied, kInserted, kModified };

// The totals before the first byte of a block handed to the sink, and what
// made that byte. A block holds whole operations but for its first, which
// may be the rest of one begun before, or one that goes on after the
// block; so a sink that takes part of the block (a run handed straight, or
// cut at the output's end) took bytes of that one operation alone.
struct BlockStart {
  Totals before;
  Made first = Made::kCopied;
};

}  // namespace libmorvik
