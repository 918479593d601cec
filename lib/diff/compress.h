// Compresses the patch with zstd on its way out, through libzstd.so.1,
// which is loaded only when a compressed patch is asked for.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "diff/patch_writer.h"

struct ZSTD_CCtx_s;

namespace libmorvik {

class ZstdSink {
 public:
  // Compresses at `level` into `out`; `error()` is set when libzstd cannot
  // be used.
  ZstdSink(PatchWriter::Sink out, int level);
  ~ZstdSink();
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;

  const char* error() const;
  // Throws std::runtime_error with libzstd's reason when compressing fails.
  void Write(const unsigned char* data, std::size_t n);
  // Ends the frame.
  void End();

 private:
  struct Library;
  // Compresses the n bytes and, with `end`, ends the frame.
  void Compress(const unsigned char* data, std::size_t n, bool end);

  PatchWriter::Sink out_;
  std::unique_ptr<Library> zstd_;
  ZSTD_CCtx_s* cctx_ = nullptr;
  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace libmorvik
