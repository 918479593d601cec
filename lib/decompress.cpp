#include "decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "dynamic_library.h"
#include "stream_io.h"

// Only the libraries' types and constants come from their headers: their
// functions are looked up when a patch of their format is met.

namespace libmorvik {

namespace {

// Compressed bytes are read in blocks of this size.
constexpr std::size_t kInput = std::size_t{128} * 1024;

// The functions of one library, looked up once for the process.
template <class Functions>
const Functions& Library() {
  static const Functions functions;
  return functions;
}

struct Zstd {
  DynamicLibrary so{"libzstd.so.1"};
  decltype(&ZSTD_createDStream) create = nullptr;
  decltype(&ZSTD_freeDStream) free = nullptr;
  decltype(&ZSTD_decompressStream) decompress = nullptr;
  decltype(&ZSTD_isError) is_error = nullptr;
  decltype(&ZSTD_getErrorName) error_name = nullptr;
  Zstd() {
    so.Bind(create, "ZSTD_createDStream");
    so.Bind(free, "ZSTD_freeDStream");
    so.Bind(decompress, "ZSTD_decompressStream");
    so.Bind(is_error, "ZSTD_isError");
    so.Bind(error_name, "ZSTD_getErrorName");
  }
};

struct Xz {
  DynamicLibrary so{"liblzma.so.5"};
  decltype(&lzma_stream_decoder) open = nullptr;
  decltype(&lzma_code) code = nullptr;
  decltype(&lzma_end) end = nullptr;
  Xz() {
    so.Bind(open, "lzma_stream_decoder");
    so.Bind(code, "lzma_code");
    so.Bind(end, "lzma_end");
  }
};

struct Zlib {
  DynamicLibrary so{"libz.so.1"};
  decltype(&zlibVersion) version = nullptr;
  decltype(&inflateInit2_) open = nullptr;
  decltype(&inflate) run = nullptr;
  decltype(&inflateReset) reset = nullptr;
  decltype(&inflateEnd) end = nullptr;
  Zlib() {
    so.Bind(version, "zlibVersion");
    so.Bind(open, "inflateInit2_");
    so.Bind(run, "inflate");
    so.Bind(reset, "inflateReset");
    so.Bind(end, "inflateEnd");
  }
};

struct Bzip2 {
  DynamicLibrary so{"libbz2.so.1.0"};
  decltype(&BZ2_bzDecompressInit) open = nullptr;
  decltype(&BZ2_bzDecompress) decompress = nullptr;
  decltype(&BZ2_bzDecompressEnd) end = nullptr;
  Bzip2() {
    so.Bind(open, "BZ2_bzDecompressInit");
    so.Bind(decompress, "BZ2_bzDecompress");
    so.Bind(end, "BZ2_bzDecompressEnd");
  }
};

// The compressed bytes: first those read to recognise the format, then the
// stream's.
class Source {
 public:
  Source(Stream stream, const unsigned char* head, std::size_t n)
      : stream_(stream), buf_(new unsigned char[kInput]), len_(n) {
    std::memcpy(buf_.get(), head, n);
  }
  const unsigned char* data() const { return buf_.get() + pos_; }
  std::size_t size() const { return len_ - pos_; }
  void Take(std::size_t n) {
    pos_ += n;
    taken_ += n;
  }
  std::uint64_t taken() const { return taken_; }
  bool ended() const { return ended_ && pos_ == len_; }
  // Reads more once what was read is used up; false on a failure.
  bool Refill() {
    if (pos_ < len_ || ended_) return true;
    const ssize_t n = ReadSome(stream_, buf_.get(), kInput);
    if (n < 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    ended_ = n == 0;
    return true;
  }

 private:
  Stream stream_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_;
  bool ended_ = false;
  std::uint64_t taken_ = 0;
};

// The loop every format shares: `Step` decompresses what input there is
// into the output, and says what came of it.
enum class Step { kMore, kEnd, kFailed };

template <class Format>
class Reader : public Decompressor {
 public:
  Reader(Stream stream, const unsigned char* head, std::size_t n) : in_(stream, head, n) {}
  ssize_t Read(unsigned char* out, std::size_t n) override {
    std::size_t made = 0;
    while (made == 0 && !done_) {
      if (!in_.Refill()) {
        reason_ = std::strerror(errno);
        return -1;
      }
      const std::size_t before = in_.size();
      const Step step = static_cast<Format*>(this)->Decode(in_, out, n, made);
      if (step == Step::kFailed) return -1;
      done_ = step == Step::kEnd;
      // Cut short: the input ended and nothing more comes out.
      done_ |= made == 0 && in_.ended() && in_.size() == before;
    }
    return static_cast<ssize_t>(made);
  }
  std::uint64_t consumed() const override { return in_.taken(); }

 protected:
  Source in_;
  bool done_ = false;
};

class ZstdReader : public Reader<ZstdReader> {
 public:
  ZstdReader(Stream s, const unsigned char* head, std::size_t n) : Reader(s, head, n) {}
  ~ZstdReader() override {
    if (stream_ != nullptr) z_.free(stream_);
  }
  bool Start() {
    stream_ = z_.create();
    reason_ = "cannot allocate memory";
    return stream_ != nullptr;
  }
  // Frames follow each other as they come.
  Step Decode(Source& in, unsigned char* out, std::size_t n, std::size_t& made) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out, n, 0};
    const std::size_t r = z_.decompress(stream_, &output, &input);
    in.Take(input.pos);
    made = output.pos;
    if (z_.is_error(r) != 0) {
      reason_ = z_.error_name(r);
      return Step::kFailed;
    }
    return r == 0 && in.ended() ? Step::kEnd : Step::kMore;
  }

 private:
  const Zstd& z_ = Library<Zstd>();
  ZSTD_DStream* stream_ = nullptr;
};

class XzReader : public Reader<XzReader> {
 public:
  XzReader(Stream s, const unsigned char* head, std::size_t n) : Reader(s, head, n) {}
  ~XzReader() override { x_.end(&stream_); }
  bool Start() {
    const lzma_ret r = x_.open(&stream_, UINT64_MAX, LZMA_CONCATENATED);
    reason_ = Text(r);
    return r == LZMA_OK;
  }
  Step Decode(Source& in, unsigned char* out, std::size_t n, std::size_t& made) {
    stream_.next_in = in.data();
    stream_.avail_in = in.size();
    stream_.next_out = out;
    stream_.avail_out = n;
    const lzma_ret r = x_.code(&stream_, in.ended() ? LZMA_FINISH : LZMA_RUN);
    in.Take(in.size() - stream_.avail_in);
    made = n - stream_.avail_out;
    if (r == LZMA_STREAM_END) return Step::kEnd;
    // A stream cut short gives LZMA_OK and nothing more at the end of the
    // input: Read ends there.
    if (r == LZMA_OK) return Step::kMore;
    reason_ = Text(r);
    return Step::kFailed;
  }

 private:
  static const char* Text(lzma_ret r) {
    switch (r) {
      case LZMA_MEM_ERROR:
        return "cannot allocate memory";
      case LZMA_FORMAT_ERROR:
        return "file format not recognized";
      case LZMA_OPTIONS_ERROR:
        return "unsupported options";
      case LZMA_DATA_ERROR:
        return "compressed data is corrupt";
      case LZMA_UNSUPPORTED_CHECK:
        return "unsupported type of integrity check";
      default:
        return "internal error";
    }
  }
  const Xz& x_ = Library<Xz>();
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class GzipReader : public Reader<GzipReader> {
 public:
  GzipReader(Stream s, const unsigned char* head, std::size_t n) : Reader(s, head, n) {}
  ~GzipReader() override {
    if (started_) z_.end(&stream_);
  }
  bool Start() {
    // 15 + 16: the largest window, in gzip's wrapping.
    started_ = z_.open(&stream_, 15 + 16, z_.version(), static_cast<int>(sizeof stream_)) == Z_OK;
    reason_ = "cannot allocate memory";
    return started_;
  }
  // Members follow each other as gzip writes them.
  Step Decode(Source& in, unsigned char* out, std::size_t n, std::size_t& made) {
    stream_.next_in = const_cast<unsigned char*>(in.data());
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, UINT32_MAX));
    const uInt given = stream_.avail_in;
    const uInt room = stream_.avail_out;
    const int r = z_.run(&stream_, Z_NO_FLUSH);
    in.Take(given - stream_.avail_in);
    made = room - stream_.avail_out;
    if (r == Z_STREAM_END) {
      if (!in.Refill()) {
        reason_ = std::strerror(errno);
        return Step::kFailed;
      }
      if (in.ended()) return Step::kEnd;
      z_.reset(&stream_);
      return Step::kMore;
    }
    if (r == Z_OK || r == Z_BUF_ERROR) return Step::kMore;
    reason_ = stream_.msg != nullptr ? stream_.msg : "compressed data is corrupt";
    return Step::kFailed;
  }

 private:
  const Zlib& z_ = Library<Zlib>();
  z_stream stream_{};
  bool started_ = false;
};

class Bzip2Reader : public Reader<Bzip2Reader> {
 public:
  Bzip2Reader(Stream s, const unsigned char* head, std::size_t n) : Reader(s, head, n) {}
  ~Bzip2Reader() override {
    if (started_) b_.end(&stream_);
  }
  bool Start() {
    started_ = b_.open(&stream_, 0, 0) == BZ_OK;
    reason_ = "cannot allocate memory";
    return started_;
  }
  // Streams follow each other as bzip2 writes them.
  Step Decode(Source& in, unsigned char* out, std::size_t n, std::size_t& made) {
    stream_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
    stream_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in.size(), UINT32_MAX));
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(n, UINT32_MAX));
    const unsigned given = stream_.avail_in;
    const unsigned room = stream_.avail_out;
    const int r = b_.decompress(&stream_);
    in.Take(given - stream_.avail_in);
    made = room - stream_.avail_out;
    if (r == BZ_STREAM_END) {
      b_.end(&stream_);
      started_ = false;
      if (!in.Refill()) {
        reason_ = std::strerror(errno);
        return Step::kFailed;
      }
      if (in.ended()) return Step::kEnd;
      return Start() ? Step::kMore : Step::kFailed;
    }
    if (r == BZ_OK) return Step::kMore;
    reason_ = r == BZ_MEM_ERROR ? "cannot allocate memory" : "compressed data is corrupt";
    return Step::kFailed;
  }

 private:
  const Bzip2& b_ = Library<Bzip2>();
  bz_stream stream_{};
  bool started_ = false;
};

// The headers that are recognised; in bzip2's, '1' stands for the block
// size, '1' to '9', and the first block's magic number follows it.
enum class Format { kZstd, kXz, kGzip, kBzip2, kRaw };
constexpr std::string_view kMagic[] = {
    "\x28\xB5\x2F\xFD",
    std::string_view("\xFD\x37\x7A\x58\x5A\x00", 6),
    "\x1F\x8B\x08",
    "BZh1\x31\x41\x59\x26\x53\x59",
};
constexpr std::size_t kHead = 10;  // the longest

// How the first n bytes stand to a header: they hold it whole, begin it,
// or differ from it.
enum class Fit { kWhole, kBegun, kNo };
Fit Against(std::string_view magic, const unsigned char* p, std::size_t n, bool bzip2) {
  for (std::size_t i = 0; i < std::min(n, magic.size()); ++i) {
    const bool same =
        bzip2 && i == 3 ? p[i] >= '1' && p[i] <= '9' : p[i] == static_cast<unsigned char>(magic[i]);
    if (!same) return Fit::kNo;
  }
  return n >= magic.size() ? Fit::kWhole : Fit::kBegun;
}

// The format of a patch that starts with these bytes; kRaw with `more` set
// while more bytes could still make a header.
Format Recognise(const unsigned char* p, std::size_t n, bool& more) {
  more = false;
  for (std::size_t f = 0; f < std::size(kMagic); ++f) {
    const Fit fit = Against(kMagic[f], p, n, static_cast<Format>(f) == Format::kBzip2);
    if (fit == Fit::kWhole) return static_cast<Format>(f);
    more |= fit == Fit::kBegun;
  }
  return Format::kRaw;
}

template <class Format, class Functions>
morvik_status Open(morvik_ctx& ctx, Stream patch, const unsigned char* head, std::size_t n,
                   std::unique_ptr<Decompressor>& decompressor) {
  const Functions& library = Library<Functions>();
  if (!library.so.loaded())
    return Report(ctx, MORVIK_ERR_IO, "Could not read patch file: %s.", library.so.error().c_str());
  auto reader = std::make_unique<Format>(patch, head, n);
  if (!reader->Start())
    return Report(ctx, MORVIK_ERR_IO, "Could not read patch file: %s.", reader->reason().c_str());
  decompressor = std::move(reader);
  return MORVIK_OK;
}

}  // namespace

morvik_status OpenPatch(morvik_ctx& ctx, Stream patch, unsigned char* buffer, std::size_t& kept,
                        std::unique_ptr<Decompressor>& decompressor) {
  kept = 0;
  unsigned char head[kHead];
  std::size_t n = 0;
  const off_t at = Tell(patch);
  // Only as many bytes as tell the format: a patch that comes down a pipe
  // bit by bit is applied as its bytes come.
  bool more = true;
  Format format = Format::kRaw;
  while (more) {
    const ssize_t k = ReadSome(patch, head + n, kHead - n);
    if (k < 0)
      return Report(ctx, MORVIK_ERR_IO, "Could not read patch file: %s.", std::strerror(errno));
    n += static_cast<std::size_t>(k);
    format = Recognise(head, n, more);
    more &= k > 0;
  }
  switch (format) {
    case Format::kZstd:
      return Open<ZstdReader, Zstd>(ctx, patch, head, n, decompressor);
    case Format::kXz:
      return Open<XzReader, Xz>(ctx, patch, head, n, decompressor);
    case Format::kGzip:
      return Open<GzipReader, Zlib>(ctx, patch, head, n, decompressor);
    case Format::kBzip2:
      return Open<Bzip2Reader, Bzip2>(ctx, patch, head, n, decompressor);
    case Format::kRaw:
      break;
  }
  // A raw patch: read again from where it started, or from these bytes.
  if (at >= 0 && SeekTo(patch, at)) return MORVIK_OK;
  std::memcpy(buffer, head, n);
  kept = n;
  return MORVIK_OK;
}

}  // namespace libmorvik
