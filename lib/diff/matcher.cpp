#include "diff/matcher.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "os/thread.h"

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

// The most threads a diff takes, however many it is asked for.
constexpr unsigned kMostThreads = 256;

// How far ahead of the places of the new file looked up their buckets are
// asked for.
constexpr std::int64_t kAhead = 16;
// Block numbers + 1 stay below this, so that an entry has a bit of tag at
// least.
constexpr std::size_t kMostBlocks = (std::size_t{1} << 31) - 1;

struct Free {
  void operator()(std::uint32_t* p) const { std::free(p); }
};

// The bytes of the system's huge pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Zeroed by the system as each page is first used: the entries of a
// sparse original's holes cost nothing. An index used `whole` asks for
// huge pages, which are zeroed with a fault each instead of 512, and
// which the lookups, spread over all of it, find in the TLB more often.
std::unique_ptr<std::uint32_t[], Free> Zeroed(std::size_t n, bool whole) {
  auto* p = static_cast<std::uint32_t*>(std::calloc(n, sizeof(std::uint32_t)));
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t size = n * sizeof(std::uint32_t);
  const std::size_t skip =
      (kHugePage - reinterpret_cast<std::uintptr_t>(p) % kHugePage) % kHugePage;
  if (whole && skip + kHugePage <= size)
    os::System().madvise(reinterpret_cast<unsigned char*>(p) + skip,
                         (size - skip) / kHugePage * kHugePage, MADV_HUGEPAGE);
  return std::unique_ptr<std::uint32_t[], Free>(p);
}

struct Match {
  std::int64_t pos = 0;
  std::int64_t len = 0;
};

// Runs work(0) to work(n - 1), each but the first on a thread of its own
// and the first on the caller's, which also runs any part whose thread
// cannot start. The work throws nothing.
template <class Work>
void OnThreads(unsigned n, const Work& work) {
  struct Part {
    const Work* work;
    unsigned index;
    os::Thread thread{};
    bool started = false;
  };
  std::vector<Part> parts;
  parts.reserve(n);
  for (unsigned i = 0; i < n; ++i) parts.push_back({&work, i});
  for (std::size_t i = 1; i < parts.size(); ++i)
    parts[i].started = os::StartThread(
        os::System(), parts[i].thread,
        [](void* p) -> void* {
          const Part& part = *static_cast<const Part*>(p);
          (*part.work)(part.index);
          return nullptr;
        },
        &parts[i]);
  work(0);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].started) {
      os::Join(parts[i].thread);
    } else {
      work(parts[i].index);
    }
  }
}

// The original's blocks by their hash, each bucket's side by side, the last
// block first: a lookup reads its bucket's start and then one stretch of
// entries, not a chain of them. An entry holds a block number + 1 in its
// low bits and, in the bits that the number leaves free, a tag, more bits
// of the block's hash, so that most blocks of a bucket that differ from
// what is looked up are passed over without reading them.
class Index {
 public:
  Index(Bytes a, const std::vector<Extent>& extents, std::uint64_t memory, unsigned threads)
      : a_(a) {
    // Block numbers stay within 31 bits, however long the original, and
    // the index within its bound, however sparse that makes it.
    while (a.size() / stride_ >= kMostBlocks ||
           (memory != 0 && Size(a.size(), stride_) > memory && stride_ <= a.size()))
      stride_ *= 2;
    const std::size_t blocks = a.size() / stride_ + 1;
    bits_ = Bits(blocks);
    width_ = static_cast<int>(std::bit_width(blocks));
    tags_ = ~std::uint32_t{0} >> std::min(width_, 31);
    starts_ = Zeroed(std::size_t{1} << bits_, extents.empty());
    entries_ = Zeroed(blocks, extents.empty());
    // Each bucket's blocks counted, its entries placed after those of the
    // buckets before it, and written from its end back, the blocks taken
    // in order: each thread takes the buckets of its share of the hashes
    // and hashes every block, so that every bucket holds what one thread
    // alone would give it. A sparse original's buckets are filled on one
    // thread, from its data alone, so that its holes cost nothing.
    const unsigned parts =
        extents.empty() ? std::max(1U, std::min<unsigned>(threads, 1U << bits_)) : 1;
    std::vector<std::uint32_t> counted(parts);
    OnThreads(parts, [&](unsigned part) {
      std::uint32_t* const first = starts_.get() + First(part, parts);
      std::uint32_t* const last = starts_.get() + First(part + 1, parts);
      // The counts of the part's buckets written once before they are
      // read: a page of zeros read first and written then is replaced
      // under every thread, which stops them all.
      if (parts > 1) std::fill(first, last, 0U);
      EachBlock(
          extents, part, parts, [](std::size_t) {},
          [&](std::size_t, std::size_t bucket, std::uint64_t) { ++starts_[bucket]; });
      std::uint32_t sum = 0;
      for (const std::uint32_t* count = first; count != last; ++count) sum += *count;
      counted[part] = sum;
    });
    std::vector<std::uint32_t> before(parts);
    for (unsigned part = 0; part < parts; ++part) {
      before[part] = total_;
      total_ += counted[part];
    }
    OnThreads(parts, [&](unsigned part) {
      std::uint32_t end = before[part];
      for (std::size_t bucket = First(part, parts); bucket < First(part + 1, parts); ++bucket) {
        end += starts_[bucket];
        starts_[bucket] = end;
      }
      // Where a block's entry goes is asked for once its bucket's start
      // has come.
      EachBlock(
          extents, part, parts,
          [&](std::size_t bucket) {
            __builtin_prefetch(entries_.get() + std::max(starts_[bucket], 1U) - 1, 1);
          },
          [&](std::size_t k, std::size_t bucket, std::uint64_t hash) {
            entries_[--starts_[bucket]] = static_cast<std::uint32_t>(k + 1) | Tag(hash) << width_;
          });
    });
  }

  // Asks the memory for what a lookup of `hash` loads first, the bucket's
  // start: the places of the new file that no match covers wait on it
  // otherwise.
  void Prefetch(std::uint64_t hash) const { __builtin_prefetch(&starts_[Bucket(hash)]); }

  // Asks for what the lookup loads next, the bucket's entries, once its
  // start has come.
  void PrefetchEntries(std::uint64_t hash) const {
    __builtin_prefetch(entries_.get() + starts_[Bucket(hash)]);
  }

  // Asks for the original's bytes that the lookup reads first, those of the
  // first block of the bucket whose tag agrees, once the entries have come.
  void PrefetchBlock(std::uint64_t hash) const {
    const std::size_t bucket = Bucket(hash);
    const std::uint32_t tag = Tag(hash);
    for (std::uint32_t i = starts_[bucket], last = End(bucket, starts_[bucket]); i < last; ++i) {
      if (entries_[i] >> width_ != tag) continue;
      __builtin_prefetch(a_.data() + std::size_t{(entries_[i] & Numbers()) - 1} * stride_);
      return;
    }
  }

  // The longest match for the new file's bytes from `at` on, whose first
  // kWindow bytes have `hash`, that starts at a block, nearest the
  // original's `near` among equals; len 0 for none.
  Match Find(Bytes b, std::size_t at, std::uint64_t hash, std::int64_t near) const {
    Match best;
    if (at + kWindow > b.size()) return best;
    const unsigned char* p = b.data() + at;
    const std::size_t bucket = Bucket(hash);
    const std::uint32_t tag = Tag(hash);
    const std::uint32_t first = starts_[bucket];
    const std::uint32_t last = End(bucket, first);
    for (std::uint32_t i = first; i < last; ++i) {
      if (entries_[i] >> width_ != tag) continue;
      const std::size_t j = std::size_t{(entries_[i] & Numbers()) - 1} * stride_;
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
  // Buckets for about two blocks each.
  static int Bits(std::size_t blocks) {
    int bits = 0;
    while ((std::size_t{1} << bits) < blocks / 2) ++bits;
    return bits;
  }

  // The bytes of the index of `size` bytes at `stride`.
  static std::uint64_t Size(std::size_t size, std::size_t stride) {
    const std::size_t blocks = size / stride + 1;
    return ((std::uint64_t{1} << Bits(blocks)) + blocks) * sizeof(std::uint32_t);
  }

  std::size_t Bucket(std::uint64_t hash) const {
    return bits_ == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits_));
  }

  std::uint32_t Tag(std::uint64_t hash) const { return static_cast<std::uint32_t>(hash) & tags_; }

  // The bits of an entry that hold its block number + 1.
  std::uint32_t Numbers() const { return (std::uint32_t{1} << width_) - 1; }

  // The end of the entries tried of `bucket`, which start at `first`.
  std::uint32_t End(std::size_t bucket, std::uint32_t first) const {
    return std::min<std::uint32_t>(
        bucket + 1 < std::size_t{1} << bits_ ? starts_[bucket + 1] : total_, first + kCandidates);
  }

  // Calls take(k, bucket, hash) for each block k of the original's data
  // whose bucket is of `part` of `parts`, in order. A block that repeats
  // the one before it (zeros, a fill pattern) is left out: the first of the
  // run serves, and a match from it runs on through the rest. The buckets
  // are taken in no order: each one's start is asked for kHeld blocks
  // before it is taken, and soon(bucket) is called half way.
  template <class Soon, class Take>
  void EachBlock(const std::vector<Extent>& extents, unsigned part, unsigned parts,
                 const Soon& soon, const Take& take) const {
    constexpr std::size_t kHeld = 64;
    std::size_t held[kHeld];
    std::size_t buckets[kHeld];
    std::uint64_t hashes[kHeld];
    std::size_t count = 0;
    const auto blocks = [&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t k = (begin + stride_ - 1) / stride_, j = k * stride_; j + kWindow <= end;
           ++k, j += stride_) {
        const unsigned char* p = a_.data() + j;
        if (j >= begin + stride_ && std::memcmp(p, p - stride_, kWindow) == 0) continue;
        const std::uint64_t hash = Hash(p);
        const std::size_t bucket = Bucket(hash);
        if (Owner(bucket, parts) != part) continue;
        __builtin_prefetch(&starts_[bucket], 1);
        const std::size_t slot = count % kHeld;
        if (count >= kHeld) take(held[slot], buckets[slot], hashes[slot]);
        if (count >= kHeld / 2) soon(buckets[(count - kHeld / 2) % kHeld]);
        held[slot] = static_cast<std::size_t>(k);
        buckets[slot] = bucket;
        hashes[slot] = hash;
        ++count;
      }
    };
    if (extents.empty()) {
      blocks(0, a_.size());
    } else {
      for (const Extent& e : extents) blocks(e.begin, std::min<std::uint64_t>(e.end, a_.size()));
    }
    for (std::size_t i = count > kHeld ? count - kHeld : 0; i < count; ++i)
      take(held[i % kHeld], buckets[i % kHeld], hashes[i % kHeld]);
  }

  // The first bucket of `part` of `parts`, and the part that a bucket is of.
  std::size_t First(unsigned part, unsigned parts) const {
    return static_cast<std::size_t>(((std::uint64_t{part} << bits_) + parts - 1) / parts);
  }
  unsigned Owner(std::size_t bucket, unsigned parts) const {
    return static_cast<unsigned>((bucket * std::uint64_t{parts}) >> bits_);
  }

  Bytes a_;
  std::size_t stride_ = 8;
  int bits_ = 0;
  // Entries hold a block number + 1 in their low width_ bits and a tag of
  // the bits of tags_ above them.
  int width_ = 0;
  std::uint32_t tags_ = 0;
  // Each bucket's first entry; the entries of the last end at total_.
  std::unique_ptr<std::uint32_t[], Free> starts_;
  std::unique_ptr<std::uint32_t[], Free> entries_;
  std::uint32_t total_ = 0;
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

// A stretch of the new file, [from, from + length), aligned with the
// original's bytes from `pos`.
struct Stretch {
  std::int64_t from;
  std::int64_t pos;
  std::int64_t length;
};

// The alignments of the new file's bytes from `begin` to the end of `b`,
// found from a fresh start at `begin`: along the original's same place, or
// its end where it is shorter.
void Search(const Index& index, Bytes a, Bytes b, std::int64_t begin, std::vector<Stretch>& found) {
  const auto m = static_cast<std::int64_t>(a.size());
  const auto n = static_cast<std::int64_t>(b.size());
  std::int64_t scan = begin;
  std::int64_t len = 0;
  std::int64_t pos = 0;
  std::int64_t last_scan = begin;
  std::int64_t last_pos = std::min(begin, m);
  std::int64_t last_offset = last_pos - begin;
  // The hashes of the places from the scan's to kAhead past it, each
  // taken once: a place is hashed, and its bucket asked for, kAhead places
  // before it is looked up.
  constexpr std::int64_t kHashed = 2 * kAhead;
  std::uint64_t hashes[kHashed] = {};
  const auto looked = [&](std::int64_t at) {
    return static_cast<std::size_t>(at) + kWindow <= b.size();
  };
  const auto ahead = [&](std::int64_t at) {
    if (!looked(at)) return;
    hashes[at % kHashed] = Hash(b.data() + at);
    index.Prefetch(hashes[at % kHashed]);
  };
  while (scan < n) {
    // Looks for a match that beats the alignment in use.
    std::int64_t old_score = 0;
    std::int64_t scored = scan += len;
    for (std::int64_t i = 0; i < kAhead; ++i) ahead(scan + i);
    for (; scan < n; ++scan) {
      ahead(scan + kAhead);
      if (looked(scan + kAhead / 2)) index.PrefetchEntries(hashes[(scan + kAhead / 2) % kHashed]);
      if (looked(scan + kAhead / 4)) index.PrefetchBlock(hashes[(scan + kAhead / 4) % kHashed]);
      const Match match =
          index.Find(b, static_cast<std::size_t>(scan), hashes[scan % kHashed], scan + last_offset);
      pos = match.pos;
      len = match.len;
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
    // An alignment of no bytes is none: the gaps around it are one.
    if (forward > 0) found.push_back({last_scan, last_pos, forward});
    last_scan = scan - backward;
    last_pos = pos - backward;
    last_offset = pos - scan;
  }
}

// The slices of the new file searched on several threads and written in
// their order on the caller's. Threads run at most a window of slices
// ahead of the writing, which bounds the alignments held.
class Slices {
 public:
  Slices(const Index& index, Bytes a, Bytes b, std::size_t slice, unsigned threads)
      : index_(index),
        a_(a),
        b_(b),
        slice_(std::max<std::size_t>(slice, 1)),
        count_((b.size() + slice_ - 1) / slice_),
        window_(std::max<std::size_t>(std::min<std::size_t>(2 * std::size_t{threads}, count_), 1)),
        slots_(window_) {}

  Slices(const Slices&) = delete;
  Slices& operator=(const Slices&) = delete;

  // Ends the helpers, also where the writing failed.
  ~Slices() {
    lock_.Take();
    stop_ = true;
    changed_.WakeAll();
    lock_.Give();
    for (const os::Thread thread : helpers_) os::Join(thread);
  }

  // Hands each slice's alignments to `take` in order, searching on
  // `threads` threads, the caller's among them.
  template <class Take>
  void Run(unsigned threads, Take take) {
    const auto helpers = static_cast<unsigned>(std::min<std::size_t>(threads, window_) - 1);
    helpers_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
      os::Thread thread{};
      if (!os::StartThread(os::System(), thread, Help, this)) break;
      helpers_.push_back(thread);
    }
    for (std::size_t k = 0; k < count_; ++k) {
      Slot& slot = slots_[k % window_];
      lock_.Take();
      while (!slot.done) {
        if (next_ < count_ && next_ < written_ + window_) {
          const std::size_t taken = next_++;
          lock_.Give();
          SearchSlice(taken);
          lock_.Take();
        } else {
          changed_.Wait(lock_);
        }
      }
      lock_.Give();
      if (slot.out_of_memory) throw std::bad_alloc();
      take(slot.found, std::min(b_.size(), (k + 1) * slice_));
      slot.found.clear();
      lock_.Take();
      slot.done = false;
      ++written_;
      changed_.WakeAll();
      lock_.Give();
    }
  }

 private:
  struct Slot {
    std::vector<Stretch> found;
    // A search runs out of memory, which is all it may throw.
    bool out_of_memory = false;
    bool done = false;
  };

  static void* Help(void* self) {
    auto& slices = *static_cast<Slices*>(self);
    slices.lock_.Take();
    for (;;) {
      while (!slices.stop_ && slices.next_ < slices.count_ &&
             slices.next_ >= slices.written_ + slices.window_)
        slices.changed_.Wait(slices.lock_);
      if (slices.stop_ || slices.next_ >= slices.count_) break;
      const std::size_t taken = slices.next_++;
      slices.lock_.Give();
      slices.SearchSlice(taken);
      slices.lock_.Take();
    }
    slices.lock_.Give();
    return nullptr;
  }

  // Searches slice k into its slot, with the lock not held.
  void SearchSlice(std::size_t k) {
    Slot& slot = slots_[k % window_];
    try {
      const std::size_t end = std::min(b_.size(), (k + 1) * slice_);
      Search(index_, a_, b_.first(end), static_cast<std::int64_t>(k * slice_), slot.found);
    } catch (const std::bad_alloc&) {
      slot.out_of_memory = true;
    }
    lock_.Take();
    slot.done = true;
    changed_.WakeAll();
    lock_.Give();
  }

  const Index& index_;
  Bytes a_;
  Bytes b_;
  std::size_t slice_;
  std::size_t count_;
  std::size_t window_;
  std::vector<Slot> slots_;
  std::vector<os::Thread> helpers_;
  os::Lock lock_;
  os::Signal changed_;
  std::size_t next_ = 0;     // the first slice not taken
  std::size_t written_ = 0;  // the slices handed on
  bool stop_ = false;
};

}  // namespace

Alignment Align(Bytes a, Bytes b, const DiffSettings& settings) {
  const unsigned threads = std::clamp(settings.threads, 1U, kMostThreads);
  const Index index(a, settings.extents, settings.memory, threads);
  constexpr std::uint64_t kReportEvery = std::uint64_t{16} << 20;
  std::uint64_t report_at = kReportEvery;
  Alignment steps;
  // Each step is a stretch and the gap after it; the first has no stretch.
  Stretch last{0, 0, 0};
  Slices slices(index, a, b, settings.slice, threads);
  slices.Run(threads, [&](const std::vector<Stretch>& found, std::uint64_t end) {
    for (const Stretch& s : found) {
      steps.push_back({last.from, last.length, s.from - (last.from + last.length), s.pos});
      last = s;
    }
    if (end >= report_at && settings.progress) {
      settings.progress(end);
      report_at = end + kReportEvery;
    }
  });
  steps.push_back({last.from, last.length,
                   static_cast<std::int64_t>(b.size()) - (last.from + last.length), -1});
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
