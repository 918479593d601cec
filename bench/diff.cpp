// A differ for the benchmark, so that it can rebuild pairs of real files that
// nobody here wrote, with patches shaped as differs of this format shape
// them: long stretches of the original taken along one alignment, as many
// short EQL and MOD pairs (a release moves addresses and constants all over a
// program), and a jump only where the alignment changes.
//
// It indexes the old file's blocks, slides a rolling hash over the new file
// to find a match, and grows the match both ways along its alignment for as
// long as more bytes agree than differ, scored as bsdiff scores its
// extensions. Bytes of the new file that no alignment covers are inserted,
// or modify the original where the next alignment lies ahead of them anyway.
// Not tuned for patch size: it only has to make a fair, valid, typical patch.
// Prints what the patch is made of, so that the benchmark can show it.
//
// Usage: diff OLD NEW PATCH
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/patch_builder.h"

namespace {

constexpr std::size_t kBlock = 32;
constexpr std::uint64_t kBase = 0x100000001B3ULL;
// An extension stops once its score falls this far below its best: past a
// changed string, an alignment that has stopped agreeing is given up.
constexpr std::int64_t kGiveUp = 32;
// Agreeing runs of up to 5 bytes between differing ones are written as
// modified data: an EQL and the MOD after it would cost 5 bytes of patch too,
// in one more operation.
constexpr std::size_t kShortestEql = 6;

std::string ReadAll(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t Hash(const unsigned char* p) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < kBlock; ++i) h = h * kBase + p[i];
  return h;
}

// What the patch holds, counted as it is written.
struct Shape {
  std::vector<std::int64_t> copies, jumps;
  std::int64_t inserts = 0, inserted = 0, modifies = 0, modified = 0, dels = 0, bkts = 0;

  static std::int64_t Median(std::vector<std::int64_t> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
  void Print() const {
    const auto ops = static_cast<std::int64_t>(copies.size() + jumps.size()) + inserts + modifies;
    std::printf(
        "operations=%lld eql=%zu eql_median=%lld mod=%lld mod_bytes=%lld ins=%lld ins_bytes=%lld "
        "del=%lld bkt=%lld jump_median=%lld\n",
        static_cast<long long>(ops), copies.size(), static_cast<long long>(Median(copies)),
        static_cast<long long>(modifies), static_cast<long long>(modified),
        static_cast<long long>(inserts), static_cast<long long>(inserted),
        static_cast<long long>(dels), static_cast<long long>(bkts),
        static_cast<long long>(Median(jumps)));
  }
};

// Writes the operations and counts them; `at` is where the original stands.
struct Writer {
  std::ofstream out;
  patch::Builder patch;
  Shape shape;
  std::int64_t at = 0;

  void Drain() {
    if (patch.bytes().size() < (1 << 20)) return;
    out << patch.bytes();
    patch = patch::Builder();
  }
  void Eql(std::int64_t n) {
    patch.Eql(n);
    shape.copies.push_back(n);
    at += n;
  }
  void Mod(std::string_view data) {
    patch.Mod().Data(data);
    ++shape.modifies;
    shape.modified += static_cast<std::int64_t>(data.size());
    at += static_cast<std::int64_t>(data.size());
  }
  void Ins(std::string_view data) {
    patch.Ins().Data(data);
    ++shape.inserts;
    shape.inserted += static_cast<std::int64_t>(data.size());
  }
  void JumpTo(std::int64_t to) {
    if (to > at) {
      patch.Del(to - at);
      ++shape.dels;
    } else if (to < at) {
      patch.Bkt(at - to);
      ++shape.bkts;
    }
    if (to != at) shape.jumps.push_back(to > at ? to - at : at - to);
    at = to;
    Drain();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: diff OLD NEW PATCH\n");
    return 1;
  }
  const std::string old_file = ReadAll(argv[1]);
  const std::string new_file = ReadAll(argv[2]);
  const std::string_view fresh(new_file);
  const auto* a = reinterpret_cast<const unsigned char*>(old_file.data());
  const auto* b = reinterpret_cast<const unsigned char*>(new_file.data());
  const auto m = static_cast<std::int64_t>(old_file.size());
  const auto n = static_cast<std::int64_t>(new_file.size());

  std::unordered_map<std::uint64_t, std::int64_t> blocks;
  for (std::int64_t j = 0; j + static_cast<std::int64_t>(kBlock) <= m; j += kBlock)
    blocks.emplace(Hash(a + j), j);

  Writer w;
  w.out.open(argv[3], std::ios::binary);
  std::int64_t literal = 0;  // the new file is written up to here

  // The new file's bytes [from, to) against the original `shift` bytes on.
  auto same = [&](std::int64_t i, std::int64_t shift) { return b[i] == a[i + shift]; };
  auto write_aligned = [&](std::int64_t from, std::int64_t to, std::int64_t shift) {
    for (std::int64_t i = from; i < to;) {
      std::int64_t run = i;
      while (run < to && same(run, shift)) ++run;
      if (run > i) {
        w.Eql(run - i);
        i = run;
        continue;
      }
      // Differing bytes, with the short agreeing runs among them.
      std::int64_t end = i;
      while (end < to) {
        while (end < to && !same(end, shift)) ++end;
        std::int64_t agree = end;
        while (agree < to && same(agree, shift)) ++agree;
        if (agree == to || agree - end >= static_cast<std::int64_t>(kShortestEql)) break;
        end = agree;
      }
      w.Mod(fresh.substr(i, end - i));
      i = end;
    }
  };

  std::uint64_t top = 1;  // kBase^(kBlock-1), to roll the oldest byte out
  for (std::size_t k = 1; k < kBlock; ++k) top *= kBase;
  const auto block = static_cast<std::int64_t>(kBlock);
  std::int64_t i = 0;
  std::uint64_t h = n >= block ? Hash(b) : 0;
  while (i + block <= n) {
    // The alignment in use is tried first, so that a repeated block (zeros,
    // a tar header) does not send the original far away.
    std::int64_t j = -1;
    const std::int64_t ahead = w.at + (i - literal);
    if (ahead + block <= m && std::memcmp(a + ahead, b + i, kBlock) == 0) {
      j = ahead;
    } else if (const auto hit = blocks.find(h);
               hit != blocks.end() && std::memcmp(a + hit->second, b + i, kBlock) == 0) {
      j = hit->second;
    }
    if (j < 0) {
      if (i + block < n) h = (h - b[i] * top) * kBase + b[i + block];
      ++i;
      continue;
    }
    const std::int64_t shift = j - i;
    // Grown backwards and forwards while the score (agreeing bytes less
    // differing ones) stays near its best; cut where it was best.
    std::int64_t start = i;
    for (std::int64_t k = i, score = 0, best = 0; k > literal && k + shift > 0; --k) {
      score += same(k - 1, shift) ? 1 : -1;
      if (score > best) {
        best = score;
        start = k - 1;
      }
      if (score < best - kGiveUp) break;
    }
    std::int64_t end = i + block;
    for (std::int64_t k = end, score = 0, best = 0; k < n && k + shift < m; ++k) {
      score += same(k, shift) ? 1 : -1;
      if (score > best) {
        best = score;
        end = k + 1;
      }
      if (score < best - kGiveUp) break;
    }
    // The bytes since the last match replace the original's where the new
    // alignment lies ahead of them, and are inserted where it does not.
    const std::int64_t gap = start - literal;
    const std::int64_t move = start + shift - w.at;
    const std::int64_t replaced = move > 0 ? std::min(gap, move) : 0;
    if (replaced > 0) w.Mod(fresh.substr(literal, replaced));
    if (gap > replaced) w.Ins(fresh.substr(literal + replaced, gap - replaced));
    w.JumpTo(start + shift);
    write_aligned(start, end, shift);
    i = literal = end;
    if (i + block <= n) h = Hash(b + i);
  }
  if (n > literal) w.Ins(fresh.substr(literal));
  w.out << w.patch.bytes();
  w.shape.Print();
  return w.out.good() ? 0 : 1;
}
