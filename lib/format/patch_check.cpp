// The check that a patch may carry: a line of data bytes before its first
// operation, which every applier drops, giving the sizes of the original and
// of the new file and the new file's XXH3-128.
// The C library's headers that xxhash.h includes, taken first as C++ ones:
// taken first inside its extern "C", an inline function of the C++ runtime
// would get C linkage and a name outside the library's own.
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "apply/engine.h"
#include "digest/xxh3_wide.h"
#include "format/patch_check.h"
#include "write/put.h"

namespace libmorvik {

static_assert(sizeof(XXH3_state_t) <= 576 && alignof(XXH3_state_t) <= 64);

void Xxh3::Reset() {
  XXH3_128bits_reset(reinterpret_cast<XXH3_state_t*>(State()));
#if defined(MORVIK_XXH3_WIDE)
  wide_ = __builtin_cpu_supports("avx2") != 0;
#endif
}

void Xxh3::Update(const unsigned char* bytes, std::size_t n) {
#if defined(MORVIK_XXH3_WIDE)
  if (wide_) {
    Xxh3UpdateWide(State(), bytes, n);
    return;
  }
#endif
  XXH3_128bits_update(reinterpret_cast<XXH3_state_t*>(State()), bytes, n);
}

Digest128 Xxh3::Final() const {
  XXH128_canonical_t canonical{};
  XXH128_canonicalFromHash(&canonical,
                           XXH3_128bits_digest(reinterpret_cast<const XXH3_state_t*>(State())));
  Digest128 digest{};
  std::memcpy(digest.data(), canonical.digest, digest.size());
  return digest;
}

std::array<char, 33> Hex(const Digest128& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 33> hex{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return hex;
}

namespace {

// The first word of the line, which every version keeps.
constexpr std::string_view kCheckWord = "morvik-patch ";

enum class Head { kMaybe, kWhole, kNot };

// Whether the n bytes at p start with a whole header (then read into
// `check`), may still be the start of one, or are none: exactly
// "morvik-patch 1 ", two sizes in decimal (no sign, no leading zero, at most
// 2^64 - 1), each followed by a space, 32 lower-case hexadecimal digits and
// a line feed.
Head Classify(const unsigned char* p, std::size_t n, PatchCheck& check) {
  constexpr std::string_view kStart = "morvik-patch 1 ";
  std::size_t i = 0;
  for (const char c : kStart) {
    if (i == n) return Head::kMaybe;
    if (p[i++] != static_cast<unsigned char>(c)) return Head::kNot;
  }
  for (std::uint64_t* size : {&check.original, &check.rebuilt}) {
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (;; ++i, ++digits) {
      if (i == n) return Head::kMaybe;
      const unsigned c = p[i];
      if (c == ' ' && digits > 0) break;
      if (c - '0' > 9 || (digits == 1 && v == 0) || __builtin_mul_overflow(v, 10U, &v) ||
          __builtin_add_overflow(v, c - '0', &v))
        return Head::kNot;
    }
    *size = v;
    ++i;
  }
  for (std::size_t k = 0; k < 2 * check.digest.size(); ++k, ++i) {
    if (i == n) return Head::kMaybe;
    const unsigned c = p[i];
    const unsigned nibble = c - '0' <= 9 ? c - '0' : c - 'a' <= 5 ? c - 'a' + 10 : 16;
    if (nibble == 16) return Head::kNot;
    unsigned char& byte = check.digest[k / 2];
    byte = static_cast<unsigned char>(k % 2 == 0 ? nibble << 4 : byte | nibble);
  }
  if (i == n) return Head::kMaybe;
  return p[i] == '\n' ? Head::kWhole : Head::kNot;
}

}  // namespace

void ScanHeader(Engine& e, const unsigned char* p, std::size_t n) {
  PatchCheck& c = e.check;
  const std::size_t k = std::min(n, kHeaderMax - c.len);
  std::memcpy(c.head + c.len, p, k);
  c.len += k;
  switch (Classify(c.head, c.len, c)) {
    case Head::kMaybe:
      return;
    case Head::kNot:
      c.state = CheckState::kAbsent;
      return;
    case Head::kWhole:
      break;
  }
  c.state = CheckState::kFound;
  c.hash.Reset();
  TakeHeader(e);
  if (e.original_size != kUnknownSize && e.original_size != c.original)
    Fail(e.ctx, MORVIK_ERR_DIGEST,
         "Original file is %llu bytes; the patch was made for one of %llu bytes.",
         static_cast<unsigned long long>(e.original_size),
         static_cast<unsigned long long>(c.original));
}

void EndScan(Engine& e) {
  PatchCheck& c = e.check;
  if (c.state != CheckState::kScanning) return;
  c.state = CheckState::kAbsent;
  // Past the line's first word, a patch that ends where it could still be
  // the line is a check cut short, not data.
  if (c.len >= kCheckWord.size())
    Fail(e.ctx, Cause{MORVIK_ROLE_PATCH, 0}, MORVIK_ERR_TRUNCATED_PATCH,
         "Patch file ends inside its check (truncated patch?).");
}

void TakeHeader(Engine& e) {
  const PatchCheck& c = e.check;
  morvik_ctx& ctx = e.ctx;
  ctx.checked_original.store(c.original, std::memory_order_relaxed);
  ctx.checked_rebuilt.store(c.rebuilt, std::memory_order_relaxed);
  ctx.checked.store(true, std::memory_order_release);
  Writer& out = e.out;
  out.hash.xxh3 = &e.check.hash;
  if (c.rebuilt < out.limit) {
    out.limit = c.rebuilt;
    out.checked = true;
    // The size that the check gives is allocated with the first write.
    if (out.ahead.fd < 0 && out.ahead.next != UINT64_MAX) out.ahead.next = out.handed;
  }
  if (out.handed > out.limit) PassedLimit(e.out);
}

morvik_status CheckRebuilt(Engine& e) {
  const PatchCheck& c = e.check;
  if (c.state != CheckState::kFound) return MORVIK_OK;
  const Digest128 rebuilt = c.hash.Final();
  if (e.out.handed == c.rebuilt && rebuilt == c.digest) return MORVIK_OK;
  return Report(e.ctx, MORVIK_ERR_DIGEST,
                "Rebuilt file does not match the patch's check (%llu bytes, XXH3-128 %s; the patch "
                "says %llu bytes, %s).",
                static_cast<unsigned long long>(e.out.handed), Hex(rebuilt).data(),
                static_cast<unsigned long long>(c.rebuilt), Hex(c.digest).data());
}

}  // namespace libmorvik
