// Any bytes as an original and a patch, the patch cut at points that the
// input chooses and pushed piece by piece (or handed on by a callback in
// those pieces, or stepped through output buffers of sizes it chooses), the
// original and the output of a kind the input chooses, the patch read as it
// is or as its first bytes tell: the bytes, status, message and totals must
// be those of one whole apply. Of a compressed stream that fails, the status
// and message: the bytes before its failure depend on the cuts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "libmorvik.h"
#include "support/ways.h"

namespace {

// Its output capped, as a patch decompressed may ask for much.
morvik_ctx* CappedContext() {
  morvik_ctx* ctx = morvik_create();
  morvik_limit_output(ctx, std::uint64_t{1} << 24);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Byte 0: the original's kind (bits 0-1), the output's (bits 2-3), a patch
  // callback instead of pushed pieces (bit 4), inputs mapped (bit 5), a
  // buffer larger than needed (bit 6), stepped instead of pushed (bit 7),
  // into output buffers of 0 to 31 bytes that the cuts' bytes give in turn.
  // Bytes 1 and 2: the original's length, out of what follows the cuts.
  // Byte 3: how many cuts, up to 15 (bits 0-3), and the format told by the
  // patch's first bytes rather than raw (bit 4); then two bytes for each
  // cut, its place in the patch.
  if (size < 4) return 0;
  const int flags = data[0];
  const std::size_t cuts = data[3] % 16;
  if (size < 4 + 2 * cuts) return 0;
  const std::uint8_t* cut = data + 4;
  std::string_view rest(reinterpret_cast<const char*>(cut + 2 * cuts), size - 4 - 2 * cuts);
  const std::size_t split = (data[1] | data[2] << 8) % (rest.size() + 1);
  const std::string_view original = rest.substr(0, split);
  const std::string_view patch = rest.substr(split);

  static morvik_ctx* whole_ctx = CappedContext();
  static morvik_ctx* ctx = CappedContext();
  const int told = (data[3] & 16) != 0;
  morvik_set_raw_patch(whole_ctx, told ^ 1);
  morvik_set_raw_patch(ctx, told ^ 1);

  const ways::Outcome whole = ways::Whole(whole_ctx, original, patch);

  std::vector<std::size_t> at{0, patch.size()};
  for (std::size_t i = 0; i < cuts; ++i)
    at.push_back((cut[2 * i] | cut[2 * i + 1] << 8) % (patch.size() + 1));
  std::sort(at.begin(), at.end());
  ways::Way way;
  for (std::size_t i = 1; i < at.size(); ++i) way.pieces.push_back(at[i] - at[i - 1]);
  way.original = ways::kOriginals[flags & 3];
  way.output = ways::kOutputs[flags >> 2 & 3];
  way.patch = (flags & 16) != 0    ? ways::Patch::kCallback
              : (flags & 128) != 0 ? ways::Patch::kStepped
                                   : ways::Patch::kPushed;
  // Some room now and then, so that every apply ends.
  way.rooms = {1};
  for (std::size_t i = 0; i < 2 * cuts; ++i) way.rooms.push_back(cut[i] % 32);
  way.mapped = (flags & 32) != 0;
  way.capacity = whole.bytes.size() + ((flags & 64) != 0 ? 5 : 0);
  const ways::Outcome got = ways::Apply(ctx, original, patch, way);
  const bool same =
      told != 0 && whole.status == MORVIK_ERR_IO
          ? got.status == whole.status && got.message == whole.message && got.feeds_agree
          : got == whole;
  if (!same) std::abort();
  return 0;
}
