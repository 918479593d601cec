#include "diff/compress.h"

#include <zstd.h>

#include <stdexcept>
#include <utility>

#include "os/dynamic_library.h"

// Only the library's types and constants come from its header: its
// functions are looked up when a compressed patch is asked for.

namespace libmorvik {

namespace {

constexpr std::size_t kOut = std::size_t{1} << 17;

}  // namespace

struct ZstdSink::Library {
  DynamicLibrary so{"libzstd.so.1"};
  decltype(&ZSTD_createCCtx) create = nullptr;
  decltype(&ZSTD_freeCCtx) free = nullptr;
  decltype(&ZSTD_CCtx_setParameter) set = nullptr;
  decltype(&ZSTD_compressStream2) compress = nullptr;
  decltype(&ZSTD_isError) is_error = nullptr;
  decltype(&ZSTD_getErrorName) error_name = nullptr;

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
  zstd_->set(cctx_, ZSTD_c_compressionLevel, level);
  zstd_->set(cctx_, ZSTD_c_checksumFlag, 1);
}

ZstdSink::~ZstdSink() {
  if (cctx_ != nullptr) zstd_->free(cctx_);
}

const char* ZstdSink::error() const { return zstd_->so.error(); }

void ZstdSink::Write(const unsigned char* data, std::size_t n) { Compress(data, n, false); }

void ZstdSink::End() { Compress(nullptr, 0, true); }

void ZstdSink::Compress(const unsigned char* data, std::size_t n, bool end) {
  const ZSTD_EndDirective directive = end ? ZSTD_e_end : ZSTD_e_continue;
  ZSTD_inBuffer in{data, n, 0};
  for (;;) {
    ZSTD_outBuffer out{buffer_.get(), kOut, 0};
    const std::size_t left = zstd_->compress(cctx_, &out, &in, directive);
    if (zstd_->is_error(left) != 0) throw std::runtime_error(zstd_->error_name(left));
    if (out.pos > 0) out_(buffer_.get(), out.pos);
    if (end ? left == 0 : in.pos == in.size) return;
  }
}

}  // namespace libmorvik
