// The classic interface over libmorvik.h.
#include "classic.h"

#include <cstdlib>

#include "format/number.h"
#include "libmorvik.h"
#include "results.h"

using libmorvik::DecodeNumber;

int giVerbse = 0;
std::FILE* stddbg = stderr;

int GetByt(std::FILE* stream) { return std::getc(stream); }

std::int64_t GetInt(std::FILE* stream) {
  // Widening the int keeps its sign, so end of input reaches the decoder as -1, distinct from the
  // byte 255.
  return DecodeNumber([stream] { return std::int64_t{GetByt(stream)}; });
}

void morvik(std::FILE* original, std::FILE* patch, std::FILE* output) {
  morvik_ctx* ctx = morvik_create();
  // With no context there is no morvik_message to ask for, so the text is fixed here.
  if (ctx == nullptr) {
    std::fputs("Could not allocate the rebuild's buffers.\n", stderr);
    std::exit(morvik_exit_status(MORVIK_ERR_IO));
  }
  morvik_set_trace(ctx, giVerbse, stddbg);
  const morvik_status status = morvik_apply(ctx, original, patch, output);
  // Totals and message are both taken before morvik_free ends the context they come from.
  const morvik_totals totals = morvik_get_totals(ctx);
  if (status != MORVIK_OK) std::fprintf(stderr, "%s\n", morvik_message(ctx));
  morvik_free(ctx);
  // Exits only after the free, since std::exit never returns here.
  if (status != MORVIK_OK) std::exit(morvik_exit_status(status));
  if (giVerbse >= 1) PrintResults(stddbg, totals);
}
