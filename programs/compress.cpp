/*
 * Packs the bytes it is given into one zstd frame and hands the compressed pieces to another sink.
 * The library is loaded at run time; if that fails no context is made, error() tells why, and
 * neither Write nor End may be called. Both go through Compress, which reuses a single output
 * buffer, and End has to come last, once.
 */
#include "compress.h"

#include <stdexcept>
#include <utility>

#include "os/dynamic_library.h"

using libmorvik::DynamicLibrary;

namespace {

// The few parts of zstd.h that are used, as libzstd.so.1 defines them.
struct InBuffer {
  const void* src;
  std::size_t size;
  std::size_t pos;
};
struct OutBuffer {
  void* dst;
  std::size_t size;
  std::size_t pos;
};
constexpr int kCompressionLevel = 100;  // ZSTD_c_compressionLevel
constexpr int kChecksumFlag = 201;      // ZSTD_c_checksumFlag
constexpr int kContinue = 0;            // ZSTD_e_continue
constexpr int kEnd = 2;                 // ZSTD_e_end
constexpr std::size_t kOut = std::size_t{1} << 17;

}  // namespace

// The library is declared first, so it is loaded before the constructor body binds the functions
// from it.
struct ZstdSink::Library {
  DynamicLibrary so{"libzstd.so.1"};
  void* (*create)() = nullptr;
  std::size_t (*free)(void*) = nullptr;
  std::size_t (*set)(void*, int, int) = nullptr;
  std::size_t (*compress)(void*, OutBuffer*, InBuffer*, int) = nullptr;
  unsigned (*is_error)(std::size_t) = nullptr;
  const char* (*error_name)(std::size_t) = nullptr;

  Library() {
    so.Bind(create, "ZSTD_createCCtx");
    so.Bind(free, "ZSTD_freeCCtx");
    so.Bind(set, "ZSTD_CCtx_setParameter");
    so.Bind(compress, "ZSTD_compressStream2");
    so.Bind(is_error, "ZSTD_isError");
    so.Bind(error_name, "ZSTD_getErrorName");
  }
};

ZstdSink::ZstdSink(PatchWriter::Sink out, int level)
    : out_(std::move(out)), zstd_(std::make_unique<Library>()), buffer_(new unsigned char[kOut]) {
  if (!zstd_->so.loaded()) return;
  cctx_ = zstd_->create();
  if (cctx_ == nullptr) throw std::bad_alloc();
  // A frame that ends in its checksum: a patch damaged on the way fails to
  // read instead of rebuilding the wrong file.
  zstd_->set(cctx_, kCompressionLevel, level);
  zstd_->set(cctx_, kChecksumFlag, 1);
}

ZstdSink::~ZstdSink() {
  // Runs before the members are destroyed, so the library is still there for this call; the
  // context is null when it did not load.
  if (cctx_ != nullptr) zstd_->free(cctx_);
}

const std::string& ZstdSink::error() const { return zstd_->so.error(); }

void ZstdSink::Write(const unsigned char* data, std::size_t n) { Compress(data, n, kContinue); }

void ZstdSink::End() { Compress(nullptr, 0, kEnd); }

void ZstdSink::Compress(const unsigned char* data, std::size_t n, int directive) {
  InBuffer in{data, n, 0};
  for (;;) {
    OutBuffer out{buffer_.get(), kOut, 0};
    const std::size_t left = zstd_->compress(cctx_, &out, &in, directive);
    if (zstd_->is_error(left) != 0) throw std::runtime_error(zstd_->error_name(left));
    // The next round overwrites the buffer, so the sink must be done with these bytes when it
    // returns.
    if (out.pos > 0) out_(buffer_.get(), out.pos);
    // While data is fed, it is enough that zstd took all the input, even if it still holds output
    // back. At the end, `left` counts bytes still to flush: with 200000 waiting, the first round
    // yields at most 131072, so another follows.
    if (directive == kEnd ? left == 0 : in.pos == in.size) return;
  }
}
