// Compresses the patch on its way out, through libzstd.so.1 or
// liblzma.so.5, which are loaded only when a compressed patch is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "diff/patch_writer.h"

namespace libmorvik {

class Compressor {
 public:
  Compressor() = default;
  virtual ~Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Why the library cannot be used; empty when it can.
  virtual const char* error() const = 0;
  // Throws std::runtime_error with the library's reason when compressing
  // fails.
  virtual void Write(const unsigned char* data, std::size_t n) = 0;
  // Ends the stream.
  virtual void End() = 0;
};

// One zstd frame at `level`, with its checksum; with `size`, of exactly
// that many bytes, which the frame's header then carries and which sizes
// the compressor's tables.
std::unique_ptr<Compressor> ZstdCompressor(PatchWriter::Sink out, int level,
                                           std::optional<std::uint64_t> size = {});

// One xz stream with its CRC64, at LZMA2's strongest setting for patches:
// preset 9 with no position bits (pb=0), since the data bytes a patch
// carries are not aligned to any width. The dictionary is no larger than
// `most`, the most bytes the stream can take, which spares memory on
// small patches and changes nothing else. Throws std::runtime_error when
// the encoder cannot be set up.
std::unique_ptr<Compressor> XzCompressor(PatchWriter::Sink out, std::uint64_t most);

}  // namespace libmorvik
