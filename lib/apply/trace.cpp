// The trace: one line for each operation, mode change, escape or data
// byte, as the level asks, with the positions of the original and the
// output.
#include "apply/trace.h"

#include <cstdio>

#include "write/put.h"

namespace libmorvik {

namespace {

// Every trace line starts with the two positions, each shown as the high and
// the low 32 bits of one 64-bit value. They are taken unsigned, so that one
// past the largest wraps instead of overflowing.
void TracePositions(const Engine& e, unsigned long long o, unsigned long long w) {
  std::fprintf(e.trace, "%8llx-%8llx %8llx-%8llx ", o >> 32, o & 0xffffffffULL, w >> 32,
               w & 0xffffffffULL);
}

// A line written before its action shows the next byte of each stream. The
// rebuilt bytes go ahead of every line, as they come before it, also where
// the trace shares the output's stream, and the stream's position then
// counts them.
void TraceBefore(Engine& e) {
  Flush(e.out);
  const auto o = static_cast<unsigned long long>(e.original->Position());
  TracePositions(e, o + 1, static_cast<unsigned long long>(OutputPosition(e.out)) + 1);
}

}  // namespace

void TraceOperation(Engine& e, const char* mnemonic, std::int64_t n) {
  TraceBefore(e);
  const auto v = static_cast<unsigned long long>(n);
  std::fprintf(e.trace, "%s %8llx-%8llx\n", mnemonic, v >> 32, v & 0xffffffffULL);
}

void TraceText(Engine& e, const char* text) {
  TraceBefore(e);
  std::fputs(text, e.trace);
}

void TraceInserted(Engine& e, int byte) {
  TraceBefore(e);
  std::fprintf(e.trace, "INS     %3o\n", static_cast<unsigned>(byte));
}

// Written after its action: shows the byte just read and just written.
void TraceModified(Engine& e, int replaced, int written) {
  Flush(e.out);
  const auto o = static_cast<unsigned long long>(e.original->Position());
  TracePositions(e, o, static_cast<unsigned long long>(OutputPosition(e.out)));
  if (replaced < 0)
    std::fprintf(e.trace, "MOD EOF %3o\n", static_cast<unsigned>(written));
  else
    std::fprintf(e.trace, "MOD %3o %3o\n", static_cast<unsigned>(replaced),
                 static_cast<unsigned>(written));
}

}  // namespace libmorvik
