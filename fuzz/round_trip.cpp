// Fuzz bytes decoded into an edit script, written as a patch in every form
// the format allows, applied, and compared with the new file known by
// construction.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libmorvik.h"
#include "memory_file.h"
#include "support/edit.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  // Past the end this gives 0, so a script cut short still decodes: its last operation gets a
  // length of 0.
  unsigned Byte() { return at < size ? data[at++] : 0; }
  std::string Bytes(std::size_t n) {
    std::string s;
    while (n-- > 0 && !empty()) s += static_cast<char>(Byte());
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::string original = in.Bytes(in.Byte());
  const auto total = static_cast<std::int64_t>(original.size());
  patch::Edit edit(original);
  while (!in.empty()) {
    const unsigned op = in.Byte();
    // Bits 3 to 5 give 0 to 7, and the remainder folds 6 and 7 onto forms 0 and 1. An op of 0x32
    // has 6 there, so form 0, and 2 in its low bits, a Bkt.
    const auto form = static_cast<patch::Form>((op >> 3) % 6);
    const auto escapes = (op & 0x40) ? patch::Escapes::kBare : patch::Escapes::kDoubled;
    const std::int64_t n = in.Byte();
    const std::int64_t pos = edit.pos();
    // Number throws for a value the form cannot write; such an operation is left out of the
    // script.
    auto fits = [form](std::int64_t v) {
      try {
        patch::Number(v, form);
        return true;
      } catch (...) {
        return false;
      }
    };
    switch (op & 7) {
      case 0:
        // Del has no upper bound here, so pos may already lie past the original's end, where
        // nothing is left to copy.
        if (pos <= total && fits(std::min(n, total - pos)))
          edit.Eql(std::min(n, total - pos), form);
        break;
      case 1:  // also a little way back, never before the start
        // With n = 3 the move is -5 from position 10, but only -2 from position 2.
        if (fits(std::max(n - 8, -pos))) edit.Del(std::max(n - 8, -pos), form);
        break;
      case 2:
        if (fits(std::min(n, pos))) edit.Bkt(std::min(n, pos), form);
        break;
      case 3:
        edit.Ins(in.Bytes(static_cast<std::size_t>(n)), escapes);
        break;
      case 4:
        edit.Mod(in.Bytes(static_cast<std::size_t>(n)), escapes);
        break;
      default:
        break;
    }
  }
  fuzz::Source o{original};
  fuzz::Source p{edit.patch()};
  char* bytes = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&bytes, &length);
  std::FILE* of = fuzz::OpenSource(o);
  std::FILE* pf = fuzz::OpenSource(p);
  static morvik_ctx* ctx = morvik_create();
  const morvik_status status = morvik_apply(ctx, of, pf, out);
  // Closing the stream is what brings bytes and length up to date, so it comes before the
  // comparison.
  std::fclose(out);
  std::fclose(of);
  std::fclose(pf);
  if (status != MORVIK_OK || std::string(bytes, length) != edit.updated()) std::abort();
  std::free(bytes);
  return 0;
}
