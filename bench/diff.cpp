// A plain greedy differ, so that the benchmark can rebuild pairs of real
// files that nobody here wrote. It indexes the old file's 32-byte blocks,
// slides a rolling hash over the new file, and writes each match it finds
// (extended both ways) as a copy and the bytes between matches as inserted
// data. Not tuned for patch size: it only has to make a fair, valid patch.
//
// Usage: diff OLD NEW PATCH
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/patch_builder.h"

namespace {

constexpr std::size_t kBlock = 32;
constexpr std::uint64_t kBase = 0x100000001B3ULL;

std::string ReadAll(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t Hash(const unsigned char* p) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < kBlock; ++i) h = h * kBase + p[i];
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: diff OLD NEW PATCH\n");
    return 1;
  }
  const std::string old_file = ReadAll(argv[1]);
  const std::string new_file = ReadAll(argv[2]);
  const auto* a = reinterpret_cast<const unsigned char*>(old_file.data());
  const auto* b = reinterpret_cast<const unsigned char*>(new_file.data());
  const std::size_t m = old_file.size();
  const std::size_t n = new_file.size();

  std::unordered_map<std::uint64_t, std::size_t> blocks;
  for (std::size_t j = 0; j + kBlock <= m; j += kBlock) blocks.emplace(Hash(a + j), j);

  std::ofstream out(argv[3], std::ios::binary);
  patch::Builder patch;
  std::int64_t at = 0;  // where the original stands
  std::size_t literal = 0;
  auto flush = [&] {
    out << patch.bytes();
    patch = patch::Builder();
  };
  auto insert = [&](std::size_t end) {
    if (end > literal) patch.Ins().Data(std::string_view(new_file).substr(literal, end - literal));
  };

  std::uint64_t top = 1;  // kBase^(kBlock-1), to roll the oldest byte out
  for (std::size_t i = 1; i < kBlock; ++i) top *= kBase;
  std::size_t i = 0;
  std::uint64_t h = n >= kBlock ? Hash(b) : 0;
  while (i + kBlock <= n) {
    const auto hit = blocks.find(h);
    if (hit != blocks.end() && std::memcmp(a + hit->second, b + i, kBlock) == 0) {
      std::size_t j = hit->second;
      std::size_t start = i;
      while (start > literal && j > 0 && b[start - 1] == a[j - 1]) --start, --j;
      std::size_t len = i + kBlock - start;
      while (start + len < n && j + len < m && b[start + len] == a[j + len]) ++len;
      insert(start);
      const std::int64_t move = static_cast<std::int64_t>(j) - at;
      if (move > 0) patch.Del(move);
      if (move < 0) patch.Bkt(-move);
      patch.Eql(static_cast<std::int64_t>(len));
      at = static_cast<std::int64_t>(j + len);
      i = literal = start + len;
      if (patch.bytes().size() > (1 << 20)) flush();
      if (i + kBlock <= n) h = Hash(b + i);
      continue;
    }
    if (i + kBlock < n) h = (h - b[i] * top) * kBase + b[i + kBlock];
    ++i;
  }
  insert(n);
  flush();
  return out.good() ? 0 : 1;
}
