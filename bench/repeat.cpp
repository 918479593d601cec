// Writes a large pair from a small one: DIR/old and DIR/new of SIZE bytes
// each, the given original and new file repeated, each copy with a few
// stretches of its own bytes, so that no copy is another's.
//
// Usage: repeat ORIGINAL NEW SIZE DIR
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// splitmix64: the same bytes on every run.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

bool Repeat(const char* from, std::uint64_t size, const std::string& to, std::uint64_t seed) {
  std::ifstream in(from, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (whole.empty() || out == nullptr) return false;
  std::string copy;
  for (std::uint64_t written = 0, n = 0; written < size; written += copy.size(), ++n) {
    copy = whole.substr(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(whole.size(), size - written)));
    // Eight stretches of 4 KiB in each copy, of bytes of its own.
    for (std::uint64_t k = 0; k < 8; ++k) {
      const std::uint64_t at = Mix(seed + n * 8 + k) % copy.size();
      for (std::uint64_t i = at; i < std::min<std::uint64_t>(at + 4096, copy.size()); ++i)
        copy[i] = static_cast<char>(Mix(seed ^ (n << 40) ^ i));
    }
    if (std::fwrite(copy.data(), 1, copy.size(), out) != copy.size()) return false;
  }
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: repeat ORIGINAL NEW SIZE DIR\n", stderr);
    return 1;
  }
  const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
  const std::string dir = argv[4];
  if (!Repeat(argv[1], size, dir + "/old", 1) || !Repeat(argv[2], size, dir + "/new", 2)) {
    std::perror("repeat");
    return 1;
  }
  return 0;
}
