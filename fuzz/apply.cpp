// Any bytes as an original and a patch: the engine must end normally or with
// one of its failure statuses, never crash, and never write more than the
// patch could ask for.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "libmorvik.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // First byte: the trace level, how the original is held (bit 2) and whether files are mapped
  // (bit 3, which also holds the patch in a file). Next two: the original's
  // length, out of what follows. (One stream in both roles is left out: a patch that steps back
  // over itself there runs for ever, as it says.)
  const int flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t split = (data[1] | data[2] << 8) % (rest.size() + 1);
  fuzz::Source original{rest.substr(0, split)};
  fuzz::Source patch{rest.substr(split)};

  static std::FILE* sink = std::fopen("/dev/null", "wb");
  std::size_t written = 0;
  // With bit 2 the original is a real file in memory, which the engine
  // reads in cached blocks, or maps with bit 3; without it, from a stream
  // with no file behind it.
  const bool mapped = (flags & 8) != 0;
  std::FILE* o =
      (flags & 4) != 0 ? fuzz::OpenMemoryFile(original.bytes) : fuzz::OpenSource(original);
  std::FILE* p = mapped ? fuzz::OpenMemoryFile(patch.bytes) : fuzz::OpenSource(patch);
  std::FILE* out = fuzz::OpenCounter(written);
  static morvik_ctx* ctx = morvik_create();
  morvik_set_trace(ctx, flags & 3, sink);
  morvik_set_mapping(ctx, mapped ? 1 : 0);
  const morvik_status status = morvik_apply(ctx, o, p, out);
  std::fflush(out);
  std::fclose(out);
  std::fclose(o);
  std::fclose(p);
  // A patch that starts as zstd's, xz's, gzip's or bzip2's header does is
  // read as a compressed stream (one that ends inside it as one cut short),
  // and fails as the stream does.
  constexpr char kHeads[] = {'\x28', '\xFD', '\x1F', 'B'};
  const bool compressed = !patch.bytes.empty() && std::find(std::begin(kHeads), std::end(kHeads),
                                                            patch.bytes[0]) != std::end(kHeads);
  const bool read_failed =
      std::string_view(morvik_message(ctx)).rfind("Could not read patch file: ", 0) == 0;
  // A patch that starts with its check fails as the check says, where the
  // original or the rebuild is not the one it gives.
  const bool checked = morvik_get_patch_check(ctx, nullptr, nullptr) != 0;
  if (status != MORVIK_OK && status != MORVIK_ERR_SEEK && status != MORVIK_ERR_SHORT_ORIGINAL &&
      status != MORVIK_ERR_TRUNCATED_PATCH &&
      !(status == MORVIK_ERR_IO && compressed && read_failed) &&
      !(status == MORVIK_ERR_DIGEST && checked))
    std::abort();
  // A failure always says why; a success says nothing.
  if ((status == MORVIK_OK) != (morvik_message(ctx)[0] == '\0')) std::abort();
  // Each copy takes three patch bytes or more and copies at most the whole
  // original; every other output byte is a data byte of the patch.
  if (written > patch.bytes.size() * (1 + original.bytes.size())) std::abort();
  return 0;
}
