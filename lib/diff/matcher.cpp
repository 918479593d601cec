#include "diff/matcher.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace libmorvik {

namespace {

// Each indexed block of the original is this many bytes, hashed whole; a
// match is found where it covers a whole block, that is wherever it is at
// least kWindow + stride - 1 bytes long.
constexpr std::size_t kWindow = 16;
// Blocks of one bucket tried at each place of the new file.
constexpr int kCandidates = 16;
// Candidates are compared up to this length; the one chosen is then
// followed to its end. (Repeated files in a tar would otherwise have every
// candidate followed through the whole of each.)
constexpr std::size_t kCompared = 4096;
// A match takes over from the alignment in use when it agrees on more than
// this many bytes beyond what that alignment agrees on there.
constexpr std::int64_t kBetter = 8;

std::uint64_t Load(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t Hash(const unsigned char* p) {
  const std::uint64_t h =
      (Load(p) * 0x9E3779B97F4A7C15ULL) ^ std::rotl(Load(p + 8) * 0xC2B2AE3D27D4EB4FULL, 31);
  return h ^ (h >> 29);
}

// The bytes before the first that differs, in a word of p ^ q.
int SameFirst(std::uint64_t x) {
  return (std::endian::native == std::endian::little ? std::countr_zero(x) : std::countl_zero(x)) /
         8;
}
int SameLast(std::uint64_t x) {
  return (std::endian::native == std::endian::little ? std::countl_zero(x) : std::countr_zero(x)) /
         8;
}

// How many bytes p and q agree on from their start, up to n.
std::size_t Agree(const unsigned char* p, const unsigned char* q, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (const std::uint64_t x = Load(p + i) ^ Load(q + i); x != 0) return i + SameFirst(x);
  while (i < n && p[i] == q[i]) ++i;
  return i;
}

// How many bytes the stretches that end right before p and q agree on from
// their end, up to n.
std::size_t AgreeBack(const unsigned char* p, const unsigned char* q, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (const std::uint64_t x = Load(p - i - 8) ^ Load(q - i - 8); x != 0) return i + SameLast(x);
  while (i < n && *(p - i - 1) == *(q - i - 1)) ++i;
  return i;
}

// How many of the n places hold the same byte in p and in q.
std::uint64_t CountEqual(const unsigned char* p, const unsigned char* q, std::size_t n) {
  constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  std::uint64_t equal = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = Load(p + i) ^ Load(q + i);
    equal += 8 - std::popcount((((x & kLow) + kLow) | x) & ~kLow);
  }
  for (; i < n; ++i) equal += p[i] == q[i];
  return equal;
}

struct Free {
  void operator()(std::uint32_t* p) const { std::free(p); }
};

// Zeroed by the system as each page is first used: the entries of a
// sparse original's holes cost nothing.
std::unique_ptr<std::uint32_t[], Free> Zeroed(std::size_t n) {
  auto* p = static_cast<std::uint32_t*>(std::calloc(n, sizeof(std::uint32_t)));
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<std::uint32_t[], Free>(p);
}

struct Match {
  std::int64_t pos = 0;
  std::int64_t len = 0;
};

// Chains of the original's blocks by their hash: a block number + 1 in
// each bucket's head and in each block's link to the one before it.
class Index {
 public:
  Index(Bytes a, const std::vector<Extent>& extents) : a_(a) {
    // Block numbers stay within 32 bits, however long the original.
    while (a.size() / stride_ >= 0xFFFFFFFFU) stride_ *= 2;
    const std::size_t blocks = a.size() / stride_ + 1;
    while ((std::size_t{1} << bits_) < blocks / 2) ++bits_;
    heads_ = Zeroed(std::size_t{1} << bits_);
    links_ = Zeroed(blocks);
    if (extents.empty()) {
      Add(0, a.size());
    } else {
      for (const Extent& e : extents) Add(e.begin, std::min<std::uint64_t>(e.end, a.size()));
    }
  }

  // The longest match for the new file's bytes from `at` on that starts at a
  // block, nearest the original's `near` among equals; len 0 for none.
  Match Find(Bytes b, std::size_t at, std::int64_t near) const {
    Match best;
    if (at + kWindow > b.size()) return best;
    const unsigned char* p = b.data() + at;
    std::uint32_t k = heads_[Bucket(p)];
    for (int tries = 0; k != 0 && tries < kCandidates; ++tries, k = links_[k - 1]) {
      const std::size_t j = std::size_t{k - 1} * stride_;
      const auto len = static_cast<std::int64_t>(
          Agree(a_.data() + j, p, std::min({a_.size() - j, b.size() - at, kCompared})));
      const auto pos = static_cast<std::int64_t>(j);
      if (len < static_cast<std::int64_t>(kWindow)) continue;
      if (len > best.len || (len == best.len && std::abs(pos - near) < std::abs(best.pos - near)))
        best = {pos, len};
    }
    if (best.len == static_cast<std::int64_t>(kCompared)) {
      const auto j = static_cast<std::size_t>(best.pos) + kCompared;
      best.len += static_cast<std::int64_t>(
          Agree(a_.data() + j, p + kCompared, std::min(a_.size() - j, b.size() - at - kCompared)));
    }
    return best;
  }

 private:
  std::size_t Bucket(const unsigned char* p) const {
    return bits_ == 0 ? 0 : static_cast<std::size_t>(Hash(p) >> (64 - bits_));
  }

  // Indexes the blocks that lie in [begin, end). A block that repeats the
  // one before it (zeros, a fill pattern) is left out: the first of the run
  // serves, and a match from it runs on through the rest.
  void Add(std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t j = (begin + stride_ - 1) / stride_ * stride_; j + kWindow <= end;
         j += stride_) {
      const unsigned char* p = a_.data() + j;
      if (j >= begin + stride_ && std::memcmp(p, p - stride_, kWindow) == 0) continue;
      const std::size_t bucket = Bucket(p);
      links_[j / stride_] = heads_[bucket];
      heads_[bucket] = static_cast<std::uint32_t>(j / stride_ + 1);
    }
  }

  Bytes a_;
  std::size_t stride_ = 8;
  int bits_ = 0;
  std::unique_ptr<std::uint32_t[], Free> heads_;
  std::unique_ptr<std::uint32_t[], Free> links_;
};

// Writes the patch's operations, keeping the original's position.
struct Emitter {
  Bytes a;
  Bytes b;
  PatchWriter& patch;
  std::int64_t shortest_copy;
  std::int64_t at = 0;

  const unsigned char* New(std::int64_t i) const { return b.data() + i; }
  const unsigned char* Old(std::int64_t i) const { return a.data() + i; }

  // The new file's bytes [from, from + n) along the original's from `at`:
  // agreeing runs copied, the bytes between them modified.
  void Aligned(std::int64_t from, std::int64_t n) {
    const std::int64_t pos = at;
    for (std::int64_t i = 0; i < n;) {
      const auto same = static_cast<std::int64_t>(
          Agree(Old(pos + i), New(from + i), static_cast<std::size_t>(n - i)));
      if (same >= shortest_copy) {
        patch.Copy(static_cast<std::uint64_t>(same));
        i += same;
        continue;
      }
      std::int64_t j = i + same;
      while (j < n) {
        if (*Old(pos + j) != *New(from + j)) {
          ++j;
          continue;
        }
        const auto run = static_cast<std::int64_t>(
            Agree(Old(pos + j), New(from + j), static_cast<std::size_t>(n - j)));
        if (run >= shortest_copy) break;
        j += run;
      }
      patch.Modify(New(from + i), static_cast<std::size_t>(j - i));
      i = j;
    }
    at += n;
  }

  // The new file's bytes [from, from + n), which no alignment covers, and
  // the jump to `next` in the original (none when negative). Where the
  // next alignment lies ahead, the bytes replace the original's on the way.
  void Gap(std::int64_t from, std::int64_t n, std::int64_t next) {
    const std::int64_t replaced = next > at ? std::min(n, next - at) : 0;
    patch.Modify(New(from), static_cast<std::size_t>(replaced));
    at += replaced;
    patch.Insert(New(from + replaced), static_cast<std::size_t>(n - replaced));
    if (next < 0) return;
    patch.Move(next - at);
    at = next;
  }
};

// How many of the new file's bytes [from, to) agree with the original's
// `offset` bytes on.
std::int64_t Score(Bytes a, Bytes b, std::int64_t from, std::int64_t to, std::int64_t offset) {
  const std::int64_t lo = std::max(from, -offset);
  const std::int64_t hi = std::min(to, static_cast<std::int64_t>(a.size()) - offset);
  if (lo >= hi) return 0;
  return static_cast<std::int64_t>(
      CountEqual(a.data() + lo + offset, b.data() + lo, static_cast<std::size_t>(hi - lo)));
}

// How far an alignment of `n` bytes at most grows: the length at which its
// score (agreeing bytes less differing ones) was best, with `agree(i, k)`
// the bytes that agree from the i-th on, up to k. Each stretch of the new
// file is grown over once forwards and once backwards, so this takes time
// in proportion to the new file.
template <class AgreeFrom>
std::int64_t Grow(std::int64_t n, AgreeFrom agree) {
  std::int64_t length = 0;
  std::int64_t best = 0;
  for (std::int64_t i = 0, same = 0; i < n;) {
    if (const std::int64_t run = agree(i, n - i); run > 0) {
      same += run;
      i += run;
      if (2 * same - i > best) {
        best = 2 * same - i;
        length = i;
      }
      continue;
    }
    ++i;
  }
  return length;
}

}  // namespace

Alignment Align(Bytes a, Bytes b, const DiffSettings& settings) {
  const Index index(a, settings.extents);
  const auto m = static_cast<std::int64_t>(a.size());
  const auto n = static_cast<std::int64_t>(b.size());
  Alignment steps;
  constexpr std::int64_t kReportEvery = std::int64_t{16} << 20;
  std::int64_t report_at = kReportEvery;
  std::int64_t scan = 0;
  std::int64_t len = 0;
  std::int64_t pos = 0;
  std::int64_t last_scan = 0;
  std::int64_t last_pos = 0;
  std::int64_t last_offset = 0;
  while (scan < n) {
    // Looks for a match that beats the alignment in use.
    std::int64_t old_score = 0;
    std::int64_t scored = scan += len;
    for (; scan < n; ++scan) {
      if (scan >= report_at && settings.progress) {
        settings.progress(static_cast<std::uint64_t>(scan));
        report_at = scan + kReportEvery;
      }
      const Match found = index.Find(b, static_cast<std::size_t>(scan), scan + last_offset);
      pos = found.pos;
      len = found.len;
      scored = std::max(scored, scan);  // bytes behind the scan count no more
      if (scored < scan + len) {
        old_score += Score(a, b, scored, scan + len, last_offset);
        scored = scan + len;
      }
      if (len != 0 && (len == old_score || len > old_score + kBetter)) break;
      // The score covers [scan, scored): the byte at scan leaves it.
      if (scan < scored && scan + last_offset >= 0 && scan + last_offset < m &&
          a[static_cast<std::size_t>(scan + last_offset)] == b[static_cast<std::size_t>(scan)])
        --old_score;
    }
    if (len == old_score && scan != n) continue;
    // The last alignment grown forwards, the new one backwards, and where
    // they overlap, the place that serves both best.
    std::int64_t forward = Grow(std::min(scan - last_scan, m - last_pos), [&](auto i, auto k) {
      return static_cast<std::int64_t>(
          Agree(a.data() + last_pos + i, b.data() + last_scan + i, static_cast<std::size_t>(k)));
    });
    std::int64_t backward = 0;
    if (scan < n)
      backward = Grow(std::min(scan - last_scan, pos), [&](auto i, auto k) {
        return static_cast<std::int64_t>(
            AgreeBack(a.data() + pos - i, b.data() + scan - i, static_cast<std::size_t>(k)));
      });
    if (last_scan + forward > scan - backward) {
      const std::int64_t overlap = last_scan + forward - (scan - backward);
      std::int64_t score = 0;
      std::int64_t best = 0;
      std::int64_t keep = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        const std::int64_t f = last_scan + forward - overlap + i;
        const std::int64_t g = scan - backward + i;
        score += b[static_cast<std::size_t>(f)] ==
                 a[static_cast<std::size_t>(last_pos + forward - overlap + i)];
        score -= b[static_cast<std::size_t>(g)] == a[static_cast<std::size_t>(pos - backward + i)];
        if (score > best) {
          best = score;
          keep = i + 1;
        }
      }
      forward += keep - overlap;
      backward -= keep;
    }
    steps.push_back({last_scan, forward, scan - backward - (last_scan + forward),
                     scan < n ? pos - backward : -1});
    last_scan = scan - backward;
    last_pos = pos - backward;
    last_offset = pos - scan;
  }
  return steps;
}

void Write(Bytes a, Bytes b, std::span<const Step> steps, std::int64_t at, PatchWriter& patch,
           std::size_t shortest_copy) {
  Emitter out{a, b, patch, static_cast<std::int64_t>(shortest_copy), at};
  for (const Step& step : steps) {
    out.Aligned(step.from, step.aligned);
    out.Gap(step.from + step.aligned, step.gap, step.next);
  }
}

void Diff(Bytes a, Bytes b, PatchWriter& patch, const DiffSettings& settings) {
  Write(a, b, Align(a, b, settings), 0, patch, kShortestCopy);
  patch.Finish();
}

}  // namespace libmorvik
