// Writes a benchmark case by construction: an original file, the new file
// and the patch that rebuilds the new file from the original.
//
// Usage: generate PROFILE SIZE DIR
//   copy    SIZE bytes of new file made of long copies with rare small edits
//   insert  SIZE bytes of new file, nearly all of it inserted data
//   small   SIZE operations of 1 to 16 bytes: EQL, INS, MOD, DEL and BKT
//   jump    copies of 100 bytes from SIZE / 350 random places of a SIZE-byte
//           original
//   whole   one copy of a whole SIZE-byte original
// Writes DIR/old, DIR/new and DIR/patch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "support/patch_builder.h"

namespace {

// splitmix64: fast, and the same bytes on every run.
struct Random {
  std::uint64_t state = 20261220;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::int64_t Below(std::int64_t n) { return static_cast<std::int64_t>(Next() % n); }
  std::string Bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = Next();
      std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
  }
};

// The three files, written as the edit goes; the original is made first.
struct Case {
  std::string original;
  std::ofstream updated, patch;
  patch::Builder pending;
  std::int64_t pos = 0;  // position in the original
  std::int64_t operations = 0;

  void Drain() {
    if (pending.bytes().size() < (1 << 20)) return;
    patch << pending.bytes();
    pending = patch::Builder();
  }
  void Copy(std::int64_t n) {
    ++operations;
    pending.Eql(n);
    updated.write(original.data() + pos, n);
    pos += n;
    Drain();
  }
  void Insert(std::string_view data) {
    ++operations;
    pending.Ins().Data(data);
    updated << data;
    Drain();
  }
  void Modify(std::string_view data) {
    ++operations;
    pending.Mod().Data(data);
    updated << data;
    pos += static_cast<std::int64_t>(data.size());
    Drain();
  }
  void Skip(std::int64_t n) {
    ++operations;
    pending.Del(n);
    pos += n;
  }
  void Back(std::int64_t n) {
    ++operations;
    pending.Bkt(n);
    pos -= n;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: generate copy|insert|small|jump|whole SIZE DIR\n");
    return 1;
  }
  const std::string profile = argv[1];
  const std::int64_t size = std::strtoll(argv[2], nullptr, 10);
  const std::string dir = argv[3];
  Random rng;
  Case c;
  const std::int64_t old_size = profile == "insert"  ? (1 << 20)
                                : profile == "small" ? (64 << 20)
                                                     : size;
  c.original = rng.Bytes(static_cast<std::size_t>(old_size));
  std::ofstream(dir + "/old", std::ios::binary) << c.original;
  c.updated.open(dir + "/new", std::ios::binary);
  c.patch.open(dir + "/patch", std::ios::binary);
  const auto total = static_cast<std::int64_t>(c.original.size());

  if (profile == "copy") {
    // Copies of about 1 MiB between edits of a few bytes.
    while (c.pos < total) {
      c.Copy(std::min(total - c.pos, (1 << 19) + rng.Below(1 << 20)));
      if (c.pos + 64 >= total) continue;
      switch (rng.Below(3)) {
        case 0:
          c.Insert(rng.Bytes(1 + rng.Below(16)));
          break;
        case 1:
          c.Modify(rng.Bytes(1 + rng.Below(16)));
          break;
        case 2:
          c.Skip(1 + rng.Below(16));
          break;
      }
    }
  } else if (profile == "insert") {
    // Inserted runs of about 64 KiB, with a short copy between them.
    for (std::int64_t written = 0; written < size;) {
      const std::int64_t n = std::min(size - written, (1 << 15) + rng.Below(1 << 16));
      c.Insert(rng.Bytes(static_cast<std::size_t>(n)));
      written += n;
      if (c.pos + 64 < total && written + 16 < size) {
        c.Copy(16);
        written += 16;
      }
    }
  } else if (profile == "small") {
    for (std::int64_t op = 0; op < size; ++op) {
      const std::int64_t n = 1 + rng.Below(16);
      switch (rng.Below(5)) {
        case 0:
          if (c.pos + n <= total) c.Copy(n);
          break;
        case 1:
          c.Insert(rng.Bytes(static_cast<std::size_t>(n)));
          break;
        case 2:
          if (c.pos + n <= total) c.Modify(rng.Bytes(static_cast<std::size_t>(n)));
          break;
        case 3:
          if (c.pos + n <= total) c.Skip(n);
          break;
        case 4:
          if (c.pos >= n) c.Back(n);
          break;
      }
    }
  } else if (profile == "jump") {
    for (std::int64_t n = size / 350; n > 0; --n) {
      const std::int64_t to = rng.Below(total - 100);
      if (to > c.pos) c.Skip(to - c.pos);
      if (to < c.pos) c.Back(c.pos - to);
      c.Copy(100);
    }
  } else if (profile == "whole") {
    c.Copy(total);
  } else {
    std::fprintf(stderr, "unknown profile %s\n", profile.c_str());
    return 1;
  }
  c.patch << c.pending.bytes();
  std::printf("%lld operations\n", static_cast<long long>(c.operations));
  return c.updated.good() && c.patch.good() ? 0 : 1;
}
