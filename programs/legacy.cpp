// The classic interface of morvik.h over libmorvik.h.
#include <cstdlib>

#include "libmorvik.h"
#include "morvik.h"
#include "format/number.h"

using libmorvik::DecodeNumber;

// Passed on as the trace level; from 1 up, the totals are printed too.
int giVerbse = 0;
std::FILE* stddbg = stderr;

int GetByt(std::FILE* stream) { return std::getc(stream); }

// Each byte is widened with its sign, so the end of the stream reaches DecodeNumber as -1, apart
// from the bytes 0 to 255.
std::int64_t GetInt(std::FILE* stream) {
  return DecodeNumber([stream] { return std::int64_t{GetByt(stream)}; });
}

void PrintResults(std::FILE* to, const morvik_totals& t) {
  std::fprintf(to,
               "Rebuilt %lld bytes: %lld copied, %lld inserted, %lld modified; %lld skipped, %lld "
               "stepped back.\n",
               static_cast<long long>(t.written), static_cast<long long>(t.copied),
               static_cast<long long>(t.inserted), static_cast<long long>(t.modified),
               static_cast<long long>(t.skipped), static_cast<long long>(t.stepped_back));
}

// Returns only on success: any failure prints a message to stderr and ends the process with the
// exit status that belongs to it.
void morvik(std::FILE* original, std::FILE* patch, std::FILE* output) {
  morvik_ctx* ctx = morvik_create();
  if (ctx == nullptr) {
    std::fputs("Could not allocate the rebuild's buffers.\n", stderr);
    std::exit(morvik_exit_status(MORVIK_ERR_IO));
  }
  morvik_set_trace(ctx, giVerbse, stddbg);
  const morvik_status status = morvik_apply(ctx, original, patch, output);
  const morvik_totals totals = morvik_get_totals(ctx);
  // The totals and the message are taken from the context, so both come before it is freed, and
  // the exit after.
  if (status != MORVIK_OK) std::fprintf(stderr, "%s\n", morvik_message(ctx));
  morvik_free(ctx);
  if (status != MORVIK_OK) std::exit(morvik_exit_status(status));
  if (giVerbse >= 1) PrintResults(stddbg, totals);
}
