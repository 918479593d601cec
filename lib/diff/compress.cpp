/*
 * Compresses a patch as it is written, in zstd's format or xz's, and hands the result to a sink in
 * pieces. Each constructor binds the library's functions and sets up an encoder; Write then feeds
 * it bytes and End finishes the stream. When the library does not load, the constructor returns
 * early with no encoder, so error() has to be asked before the first Write. Failures while
 * compressing are thrown as exceptions.
 */
#include "diff/compress.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "os/dynamic_library.h"

// Only the libraries' types and constants come from their headers: their
// functions are looked up when a compressed patch is asked for.

namespace libmorvik {

namespace {

constexpr std::size_t kOut = std::size_t{1} << 17;

class Zstd final : public Compressor {
 public:
  Zstd(PatchWriter::Sink out, int level, std::optional<std::uint64_t> size)
      : out_(std::move(out)), buffer_(new unsigned char[kOut]) {
    so_.Bind(create_, "ZSTD_createCCtx");
    so_.Bind(free_, "ZSTD_freeCCtx");
    so_.Bind(set_, "ZSTD_CCtx_setParameter");
    so_.Bind(pledge_, "ZSTD_CCtx_setPledgedSrcSize");
    so_.Bind(compress_, "ZSTD_compressStream2");
    so_.Bind(is_error_, "ZSTD_isError");
    so_.Bind(error_name_, "ZSTD_getErrorName");
    // Leaves cctx_ null, so the destructor does not call into a library that is absent.
    if (!so_.loaded()) return;
    cctx_ = create_();
    if (cctx_ == nullptr) throw std::bad_alloc();
    // A frame that ends in its checksum: a patch damaged on the way fails to
    // read instead of rebuilding the wrong file.
    set_(cctx_, ZSTD_c_compressionLevel, level);
    set_(cctx_, ZSTD_c_checksumFlag, 1);
    // The pledged size goes into the frame's header and must be set before the first bytes; if the
    // total written differs, zstd reports an error and Compress throws.
    if (size) pledge_(cctx_, *size);
  }
  ~Zstd() override {
    if (cctx_ != nullptr) free_(cctx_);
  }
  Zstd(const Zstd&) = delete;
  Zstd& operator=(const Zstd&) = delete;

  const char* error() const override { return so_.error(); }
  void Write(const unsigned char* data, std::size_t n) override { Compress(data, n, false); }
  void End() override { Compress(nullptr, 0, true); }

 private:
  void Compress(const unsigned char* data, std::size_t n, bool end) {
    const ZSTD_EndDirective directive = end ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{data, n, 0};
    for (;;) {
      ZSTD_outBuffer out{buffer_.get(), kOut, 0};
      const std::size_t left = compress_(cctx_, &out, &in, directive);
      if (is_error_(left) != 0) throw std::runtime_error(error_name_(left));
      if (out.pos > 0) out_(buffer_.get(), out.pos);
      // Input used up is enough in mid-stream, though zstd may still hold bytes back. At the end,
      // left tells whether more is to be flushed: 300000 pending bytes can leave as 131072, 131072
      // and 37856.
      if (end ? left == 0 : in.pos == in.size) return;
    }
  }

  DynamicLibrary so_{"libzstd.so.1"};
  decltype(&ZSTD_createCCtx) create_ = nullptr;
  decltype(&ZSTD_freeCCtx) free_ = nullptr;
  decltype(&ZSTD_CCtx_setParameter) set_ = nullptr;
  decltype(&ZSTD_CCtx_setPledgedSrcSize) pledge_ = nullptr;
  decltype(&ZSTD_compressStream2) compress_ = nullptr;
  decltype(&ZSTD_isError) is_error_ = nullptr;
  decltype(&ZSTD_getErrorName) error_name_ = nullptr;
  PatchWriter::Sink out_;
  std::unique_ptr<unsigned char[]> buffer_;
  ZSTD_CCtx_s* cctx_ = nullptr;
};

class Xz final : public Compressor {
 public:
  Xz(PatchWriter::Sink out, std::uint64_t most)
      : out_(std::move(out)), buffer_(new unsigned char[kOut]) {
    so_.Bind(preset_, "lzma_lzma_preset");
    so_.Bind(open_, "lzma_stream_encoder");
    so_.Bind(code_, "lzma_code");
    so_.Bind(end_, "lzma_end");
    if (!so_.loaded()) return;
    lzma_options_lzma options{};
    if (preset_(&options, 9) != 0) throw std::runtime_error("preset 9 unknown");
    // With pb at 0 the coder ignores how positions fall in words of 2, 4 or more bytes, which
    // suits data without fixed alignment.
    options.pb = 0;
    // The dictionary size follows most, between 4096 bytes and preset 9's own 64 MiB: 100 gives
    // 4096, 10000000 stays. Clamping comes before the cast, so a value past 32 bits is not cut
    // short.
    options.dict_size = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(most, LZMA_DICT_SIZE_MIN, options.dict_size));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Check(open_(&stream_, filters, LZMA_CHECK_CRC64));
    open_stream_ = true;
  }
  ~Xz() override {
    if (open_stream_) end_(&stream_);
  }
  Xz(const Xz&) = delete;
  Xz& operator=(const Xz&) = delete;

  const char* error() const override { return so_.error(); }
  void Write(const unsigned char* data, std::size_t n) override { Compress(data, n, LZMA_RUN); }
  void End() override { Compress(nullptr, 0, LZMA_FINISH); }

 private:
  void Compress(const unsigned char* data, std::size_t n, lzma_action action) {
    stream_.next_in = data;
    stream_.avail_in = n;
    for (;;) {
      stream_.next_out = buffer_.get();
      stream_.avail_out = kOut;
      const lzma_ret r = code_(&stream_, action);
      if (r != LZMA_OK && r != LZMA_STREAM_END) Check(r);
      if (stream_.avail_out < kOut) out_(buffer_.get(), kOut - stream_.avail_out);
      // LZMA_RUN is done when the input is used up; LZMA_FINISH has to be repeated until the
      // library says the stream has ended, as its last bytes may need more than one buffer.
      if (action == LZMA_FINISH ? r == LZMA_STREAM_END : stream_.avail_in == 0) return;
    }
  }

  // LZMA_STREAM_END would fall to the default and throw, so Compress keeps it away from here.
  static void Check(lzma_ret r) {
    switch (r) {
      case LZMA_OK:
        return;
      case LZMA_MEM_ERROR:
        throw std::runtime_error("cannot allocate memory");
      case LZMA_OPTIONS_ERROR:
        throw std::runtime_error("unsupported options");
      default:
        throw std::runtime_error("internal error");
    }
  }

  DynamicLibrary so_{"liblzma.so.5"};
  decltype(&lzma_lzma_preset) preset_ = nullptr;
  decltype(&lzma_stream_encoder) open_ = nullptr;
  decltype(&lzma_code) code_ = nullptr;
  decltype(&lzma_end) end_ = nullptr;
  PatchWriter::Sink out_;
  std::unique_ptr<unsigned char[]> buffer_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool open_stream_ = false;
};

}  // namespace

std::unique_ptr<Compressor> ZstdCompressor(PatchWriter::Sink out, int level,
                                           std::optional<std::uint64_t> size) {
  return std::make_unique<Zstd>(std::move(out), level, size);
}

std::unique_ptr<Compressor> XzCompressor(PatchWriter::Sink out, std::uint64_t most) {
  return std::make_unique<Xz>(std::move(out), most);
}

}  // namespace libmorvik
