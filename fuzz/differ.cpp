// The real differ on fuzz bytes: an original and a new file cut from them
// (the new one also built from stretches of the original, so that matches
// and near matches abound), diffed through the library's calls and with a
// shortest copy of 1 to 5, each patch applied back and compared.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diff/matcher.h"
#include "diff/patch_writer.h"
#include "libmorvik.h"
#include "memory_file.h"

using libmorvik::PatchWriter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut = std::min<std::size_t>(size - 1, data[0] * 8 + data[1]);
  const std::string original(reinterpret_cast<const char*>(data), cut);
  // The rest, two bytes at a time: an odd first byte takes a stretch of the
  // original (where and how long from the two bytes), with one byte flipped
  // when the second is odd; an even one is itself new data.
  std::string updated;
  for (std::size_t i = cut; i + 1 < size; i += 2) {
    const std::uint8_t a = data[i];
    const std::uint8_t b = data[i + 1];
    if ((a & 1) == 0 || original.empty()) {
      updated += static_cast<char>(a);
      updated += static_cast<char>(b);
      continue;
    }
    const std::size_t from = (a * 131U + b) % original.size();
    std::string stretch = original.substr(from, 8U + b % 64U);
    if ((b & 1) != 0 && stretch.size() > 4) stretch[3] = static_cast<char>(stretch[3] ^ 0x10);
    updated += stretch;
  }
  const libmorvik::Bytes a{reinterpret_cast<const unsigned char*>(original.data()),
                           original.size()};
  const libmorvik::Bytes b{reinterpret_cast<const unsigned char*>(updated.data()), updated.size()};
  // The patch the library's differ writes, whose shortest copy it chooses,
  // and one written with a shortest copy that the input chooses.
  std::string chosen;
  static morvik_diff_ctx* differ = morvik_diff_create();
  morvik_diff_output_callback(
      differ,
      [](void* to, const void* p, std::size_t n) {
        static_cast<std::string*>(to)->append(static_cast<const char*>(p), n);
        return 0;
      },
      &chosen);
  if (morvik_diff_memory(differ, original.data(), original.size(), updated.data(),
                         updated.size()) != MORVIK_OK)
    std::abort();
  std::string written;
  PatchWriter writer([&written](const unsigned char* p, std::size_t n) {
    written.append(reinterpret_cast<const char*>(p), n);
  });
  libmorvik::Write(a, b, libmorvik::Align(a, b), 0, writer, 1 + size % 5);
  writer.Finish();
  // A data byte before the first operation would be dropped.
  if (!written.empty() && static_cast<unsigned char>(written[0]) != 0xA7) std::abort();
  static morvik_ctx* ctx = morvik_create();
  for (const std::string& patch : {chosen, written}) {
    fuzz::Source o{original};
    fuzz::Source p{patch};
    char* bytes = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&bytes, &length);
    std::FILE* of = fuzz::OpenSource(o);
    std::FILE* pf = fuzz::OpenSource(p);
    const morvik_status status = morvik_apply(ctx, of, pf, out);
    std::fclose(out);
    std::fclose(of);
    std::fclose(pf);
    if (status != MORVIK_OK || std::string(bytes, length) != updated) std::abort();
    std::free(bytes);
  }
  return 0;
}
