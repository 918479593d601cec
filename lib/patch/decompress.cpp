#include "patch/decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
// For ZSTD_createDStream_advanced, which takes the context's allocator.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/failure.h"
#include "os/dynamic_library.h"
#include "os/stream.h"

// Only the libraries' types and constants come from their headers: their
// functions are looked up when a patch of their format is met.

namespace libmorvik {

void Decompressor::Reason(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(reason_, sizeof reason_, format, args);
  va_end(args);
}

namespace {

// The context's allocator as each library asks for memory, by items.
const morvik_allocator& Of(void* opaque) { return *static_cast<const morvik_allocator*>(opaque); }
void* AllocItems(void* opaque, std::size_t n, std::size_t size) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  return Of(opaque).alloc(Of(opaque).opaque, n * size);
}
void FreeItems(void* opaque, void* address) {
  if (address != nullptr) Of(opaque).free(Of(opaque).opaque, address);
}
voidpf ZAlloc(voidpf opaque, uInt n, uInt size) { return AllocItems(opaque, n, size); }
void* BzAlloc(void* opaque, int n, int size) {
  return n < 0 || size < 0
             ? nullptr
             : AllocItems(opaque, static_cast<std::size_t>(n), static_cast<std::size_t>(size));
}

// Compressed bytes are read in blocks of this size.
constexpr std::size_t kInput = std::size_t{128} * 1024;

enum class Format { kZstd, kXz, kGzip, kBzip2, kRaw };
constexpr const char* kStreamOf[] = {"a zstd stream", "an xz stream", "a gzip stream",
                                     "a bzip2 stream"};
const char* StreamOf(Format f) { return kStreamOf[static_cast<int>(f)]; }

// The functions of the library, looked up by each reader of the format:
// the system loads the library once however many times it is opened.
struct Zstd {
  DynamicLibrary so;
  decltype(&ZSTD_createDStream_advanced) create = nullptr;
  decltype(&ZSTD_freeDStream) free = nullptr;
  decltype(&ZSTD_decompressStream) decompress = nullptr;
  decltype(&ZSTD_isError) is_error = nullptr;
  decltype(&ZSTD_getErrorName) error_name = nullptr;
  decltype(&ZSTD_getErrorCode) error_code = nullptr;
  decltype(&ZSTD_DCtx_setParameter) set = nullptr;
  explicit Zstd(const os::Calls& calls) : so("libzstd.so.1", calls.loader) {
    so.Bind(create, "ZSTD_createDStream_advanced");
    so.Bind(free, "ZSTD_freeDStream");
    so.Bind(decompress, "ZSTD_decompressStream");
    so.Bind(is_error, "ZSTD_isError");
    so.Bind(error_name, "ZSTD_getErrorName");
    so.Bind(error_code, "ZSTD_getErrorCode");
    so.Bind(set, "ZSTD_DCtx_setParameter");
  }
};

struct Xz {
  DynamicLibrary so;
  decltype(&lzma_stream_decoder) open = nullptr;
  decltype(&lzma_code) code = nullptr;
  decltype(&lzma_end) end = nullptr;
  decltype(&lzma_memusage) memusage = nullptr;
  explicit Xz(const os::Calls& calls) : so("liblzma.so.5", calls.loader) {
    so.Bind(open, "lzma_stream_decoder");
    so.Bind(code, "lzma_code");
    so.Bind(end, "lzma_end");
    so.Bind(memusage, "lzma_memusage");
  }
};

struct Zlib {
  DynamicLibrary so;
  decltype(&zlibVersion) version = nullptr;
  decltype(&inflateInit2_) open = nullptr;
  decltype(&inflate) run = nullptr;
  decltype(&inflateReset) reset = nullptr;
  decltype(&inflateEnd) end = nullptr;
  explicit Zlib(const os::Calls& calls) : so("libz.so.1", calls.loader) {
    so.Bind(version, "zlibVersion");
    so.Bind(open, "inflateInit2_");
    so.Bind(run, "inflate");
    so.Bind(reset, "inflateReset");
    so.Bind(end, "inflateEnd");
  }
};

struct Bzip2 {
  DynamicLibrary so;
  decltype(&BZ2_bzDecompressInit) open = nullptr;
  decltype(&BZ2_bzDecompress) decompress = nullptr;
  decltype(&BZ2_bzDecompressEnd) end = nullptr;
  explicit Bzip2(const os::Calls& calls) : so("libbz2.so.1.0", calls.loader) {
    so.Bind(open, "BZ2_bzDecompressInit");
    so.Bind(decompress, "BZ2_bzDecompress");
    so.Bind(end, "BZ2_bzDecompressEnd");
  }
};

// The compressed bytes: first the `n` read to recognise the format, then at
// most `left` more of the stream's, which is read no further. Without a
// stream, the bytes are pushed: those `n`, then each piece given. The
// buffer of a stream's bytes is the allocator's: null where it had none.
class Source {
 public:
  Source(const os::Calls& calls, const morvik_allocator& allocator, Stream stream,
         const unsigned char* head, std::size_t n, std::uint64_t left)
      : os_(calls), allocator_(allocator), stream_(stream), data_(head), len_(n), left_(left) {
    if (!Given(stream)) return;
    buf_ = static_cast<unsigned char*>(allocator.alloc(allocator.opaque, kInput));
    if (buf_ == nullptr) return;
    std::memcpy(buf_, head, n);
    data_ = buf_;
  }
  ~Source() {
    if (buf_ != nullptr) allocator_.free(allocator_.opaque, buf_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  bool ready() const { return !Given(stream_) || buf_ != nullptr; }
  const unsigned char* data() const { return data_ + pos_; }
  std::size_t size() const { return len_ - pos_; }
  void Take(std::size_t n) {
    pos_ += n;
    taken_ += n;
  }
  std::uint64_t taken() const { return taken_; }
  bool ended() const { return ended_ && pos_ == len_; }
  void Give(const unsigned char* piece, std::size_t n) {
    data_ = piece;
    pos_ = 0;
    len_ = n;
  }
  void Finish() {
    Give(nullptr, 0);
    ended_ = true;
  }
  // Reads more once what was read is used up; false on a failure.
  bool Refill() {
    if (pos_ < len_ || ended_ || buf_ == nullptr) return true;
    const ssize_t n =
        left_ == 0 ? 0
                   : os::ReadSome(os_, stream_, buf_,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(kInput, left_)));
    if (n < 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    left_ -= len_;
    ended_ = n == 0;
    return true;
  }

 private:
  const os::Calls& os_;
  const morvik_allocator& allocator_;
  Stream stream_;
  unsigned char* buf_ = nullptr;
  const unsigned char* data_;
  std::size_t pos_ = 0;
  std::size_t len_;
  std::uint64_t left_;
  bool ended_ = false;
  std::uint64_t taken_ = 0;
};

// The loop every format shares. `Decode` decompresses what input there is
// into the output, false on a failure, and keeps `whole_`: whether the input
// taken so far ends with a whole frame (member, stream), end mark and
// checksum included. Only there may the compressed bytes end.
template <class Self>
class Reader : public Decompressor {
 public:
  Reader(const os::Calls& calls, const morvik_allocator& allocator, Stream stream,
         const unsigned char* head, std::size_t n, std::uint64_t left, std::uint64_t memory)
      : in_(calls, allocator, stream, head, n, left), memory_(memory), allocator_(allocator) {}
  bool ready() const { return in_.ready(); }
  ssize_t Read(unsigned char* out, std::size_t n) override {
    std::size_t made = 0;
    while (made == 0 && !done_) {
      if (!in_.Refill()) {
        error_ = errno;
        Reason("%s", std::strerror(error_));
        return -1;
      }
      if (in_.ended() && whole_) {
        done_ = true;
        break;
      }
      // A pushed piece used up: the next one is needed, unless the output
      // filled, and the library may hold more of a frame.
      if (in_.size() == 0 && !in_.ended() && (!full_ || whole_)) break;
      const std::size_t before = in_.size();
      const bool after_end = whole_ || after_frame_;
      const bool decoded = static_cast<Self*>(this)->Decode(in_, out, n, made);
      begun_ |= made > 0 || whole_;
      full_ = made == n;
      // Bytes after a frame's end of which nothing decompressed, in this
      // call or one before it, whatever the output of a failing call.
      const bool other = after_end && made == 0;
      if (!decoded) {
        if (other) {
          char why[kMessageSize];
          std::memcpy(why, reason_, sizeof why);
          Reason("other bytes follow the end of the compressed stream: %s", why);
        }
        return Failed();
      }
      after_frame_ = whole_ || other;
      // Nothing more can come out: the bytes stop inside a frame.
      if (made == 0 && in_.ended() && in_.size() == before && !whole_) {
        Reason("the compressed stream ends early (cut short?)");
        return Failed();
      }
    }
    return static_cast<ssize_t>(made);
  }
  void Give(const unsigned char* piece, std::size_t n) override { in_.Give(piece, n); }
  void Finish() override { in_.Finish(); }
  std::uint64_t consumed() const override { return in_.taken(); }
  // The caller named the format: no hint that the raw setting reads it.
  bool expected = false;

 protected:
  Source in_;
  bool whole_ = false;
  // Whether the stream did decompress, bytes of it or a whole frame.
  bool begun_ = false;
  // The most memory its window may take, and where all of it comes from:
  // the context's, which outlives the reader.
  const std::uint64_t memory_;
  const morvik_allocator& allocator_;

  // The stream asks for more memory than the limit, `needs` bytes where
  // the library tells: no raw patch starts so.
  bool TooLarge(std::uint64_t needs) {
    begun_ = true;
    const auto mib = [](std::uint64_t n) { return static_cast<unsigned long long>(n >> 20); };
    if (needs != 0)
      Reason(
          "%s needs %llu MiB, more than the limit of %llu MiB (--memory, "
          "morvik_limit_decompression, raises it)",
          StreamOf(Self::kFormat), mib(needs + (1 << 20) - 1), mib(memory_));
    else
      Reason(
          "%s needs more than the limit of %llu MiB (--memory, morvik_limit_decompression, "
          "raises it)",
          StreamOf(Self::kFormat), mib(memory_));
    return false;
  }

 private:
  // A patch that fails before anything of it decompressed may be a raw
  // patch that only starts like a compressed one.
  ssize_t Failed() {
    if (!begun_ && !expected) {
      char why[kMessageSize];
      std::memcpy(why, reason_, sizeof why);
      Reason(
          "it starts as %s but does not decompress: %s; --raw-patch (morvik_set_raw_patch) "
          "reads it as it is",
          StreamOf(Self::kFormat), why);
    }
    return -1;
  }
  bool done_ = false;
  bool full_ = false;  // the last output filled what was asked
  // A frame ended, and nothing after it decompressed yet: bytes after it
  // that fail are told so, however the stream was cut into calls.
  bool after_frame_ = false;
};

class ZstdReader : public Reader<ZstdReader> {
 public:
  static constexpr Format kFormat = Format::kZstd;
  ZstdReader(const os::Calls& calls, const morvik_allocator& allocator, Stream s,
             const unsigned char* head, std::size_t n, std::uint64_t left, std::uint64_t memory)
      : Reader(calls, allocator, s, head, n, left, memory), z_(calls) {}
  const DynamicLibrary& library() const { return z_.so; }
  ~ZstdReader() override {
    if (stream_ != nullptr) z_.free(stream_);
  }
  bool Start() {
    stream_ = z_.create({allocator_.alloc, allocator_.free, allocator_.opaque});
    // The largest window within the limit: a power of two, as zstd's are.
    int log = 10;  // zstd's smallest
    while (log < 31 && std::uint64_t{2} << log <= memory_) ++log;
    if (stream_ != nullptr && z_.is_error(z_.set(stream_, ZSTD_d_windowLogMax, log)) == 0)
      return true;
    Reason("cannot allocate memory");
    return false;
  }
  // Frames follow each other as they come; 0 from the library is the end of
  // one, its checksum checked where it has one. The input goes a step at a
  // time, a block alone: the library gives out nothing of a call that
  // fails, so that what came out before a failure is then the output of
  // the blocks before it, however the stream was cut.
  bool Decode(Source& in, unsigned char* out, std::size_t n, std::size_t& made) {
    ZSTD_outBuffer output{out, n, 0};
    do {
      ZSTD_inBuffer input{in.data(), std::min(in.size(), step_), 0};
      const std::size_t before = output.pos;
      const std::size_t r = z_.decompress(stream_, &output, &input);
      in.Take(input.pos);
      made = output.pos;
      if (z_.is_error(r) != 0) {
        // A frame whose checksum is wrong did decompress, though the library
        // gives out none of its last block.
        begun_ |= z_.error_code(r) == ZSTD_error_checksum_wrong;
        if (z_.error_code(r) == ZSTD_error_frameParameter_windowTooLarge) return TooLarge(0);
        Reason("%s", z_.error_name(r));
        return false;
      }
      whole_ = r == 0;
      // The library's hint counts the header of the block after the next.
      constexpr std::size_t kBlockHeader = 3;
      step_ = whole_ ? 1 : r > kBlockHeader ? r - kBlockHeader : r;
      if (input.pos == 0 && output.pos == before) break;
    } while (!whole_ && in.size() > 0 && output.pos < n);
    return true;
  }

 private:
  const Zstd z_;
  ZSTD_DStream* stream_ = nullptr;
  std::size_t step_ = 1;  // the input the library's next step takes
};

class XzReader : public Reader<XzReader> {
 public:
  static constexpr Format kFormat = Format::kXz;
  XzReader(const os::Calls& calls, const morvik_allocator& allocator, Stream s,
           const unsigned char* head, std::size_t n, std::uint64_t left, std::uint64_t memory)
      : Reader(calls, allocator, s, head, n, left, memory), x_(calls) {}
  const DynamicLibrary& library() const { return x_.so; }
  ~XzReader() override {
    if (x_.so.loaded()) x_.end(&stream_);
  }
  bool Start() {
    stream_.allocator = &items_;
    const lzma_ret r = x_.open(&stream_, memory_, LZMA_CONCATENATED);
    Reason("%s", Text(r));
    return r == LZMA_OK;
  }
  // Streams follow each other, with their padding: the library ends the
  // last only when told that the input has ended, and then only where a
  // stream did.
  bool Decode(Source& in, unsigned char* out, std::size_t n, std::size_t& made) {
    stream_.next_in = in.data();
    stream_.avail_in = in.size();
    stream_.next_out = out;
    stream_.avail_out = n;
    const lzma_ret r = x_.code(&stream_, in.ended() ? LZMA_FINISH : LZMA_RUN);
    in.Take(in.size() - stream_.avail_in);
    made = n - stream_.avail_out;
    whole_ = r == LZMA_STREAM_END;
    // A stream cut short gives LZMA_OK and nothing more at the end of the
    // input, which Read tells; LZMA_BUF_ERROR where the call before made
    // nothing either, as a pushed piece's last can.
    if (r == LZMA_STREAM_END || r == LZMA_OK || r == LZMA_BUF_ERROR) return true;
    if (r == LZMA_MEMLIMIT_ERROR) return TooLarge(x_.memusage(&stream_));
    Reason("%s", Text(r));
    return false;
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
  const Xz x_;
  lzma_allocator items_{AllocItems, FreeItems, const_cast<morvik_allocator*>(&allocator_)};
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class GzipReader : public Reader<GzipReader> {
 public:
  static constexpr Format kFormat = Format::kGzip;
  GzipReader(const os::Calls& calls, const morvik_allocator& allocator, Stream s,
             const unsigned char* head, std::size_t n, std::uint64_t left, std::uint64_t memory)
      : Reader(calls, allocator, s, head, n, left, memory), z_(calls) {}
  const DynamicLibrary& library() const { return z_.so; }
  ~GzipReader() override {
    if (started_) z_.end(&stream_);
  }
  bool Start() {
    stream_.zalloc = ZAlloc;
    stream_.zfree = FreeItems;
    stream_.opaque = const_cast<morvik_allocator*>(&allocator_);
    // 15 + 16: the largest window, in gzip's wrapping.
    started_ = z_.open(&stream_, 15 + 16, z_.version(), static_cast<int>(sizeof stream_)) == Z_OK;
    if (!started_) Reason("cannot allocate memory");
    return started_;
  }
  // Members follow each other as gzip writes them; the library ends one
  // once its CRC and length match.
  bool Decode(Source& in, unsigned char* out, std::size_t n, std::size_t& made) {
    if (whole_) z_.reset(&stream_);
    stream_.next_in = const_cast<unsigned char*>(in.data());
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, UINT32_MAX));
    const uInt given = stream_.avail_in;
    const uInt room = stream_.avail_out;
    const int r = z_.run(&stream_, Z_NO_FLUSH);
    in.Take(given - stream_.avail_in);
    made = room - stream_.avail_out;
    whole_ = r == Z_STREAM_END;
    if (r == Z_STREAM_END || r == Z_OK || r == Z_BUF_ERROR) return true;
    Reason("%s", stream_.msg != nullptr ? stream_.msg : "compressed data is corrupt");
    return false;
  }

 private:
  const Zlib z_;
  z_stream stream_{};
  bool started_ = false;
};

class Bzip2Reader : public Reader<Bzip2Reader> {
 public:
  static constexpr Format kFormat = Format::kBzip2;
  Bzip2Reader(const os::Calls& calls, const morvik_allocator& allocator, Stream s,
              const unsigned char* head, std::size_t n, std::uint64_t left, std::uint64_t memory)
      : Reader(calls, allocator, s, head, n, left, memory), b_(calls) {}
  const DynamicLibrary& library() const { return b_.so; }
  ~Bzip2Reader() override {
    if (started_) b_.end(&stream_);
  }
  bool Start() {
    stream_.bzalloc = BzAlloc;
    stream_.bzfree = FreeItems;
    stream_.opaque = const_cast<morvik_allocator*>(&allocator_);
    started_ = b_.open(&stream_, 0, 0) == BZ_OK;
    if (!started_) Reason("cannot allocate memory");
    return started_;
  }
  // Streams follow each other as bzip2 writes them, each ended by the
  // library once its CRCs match, and the next read by a decoder of its own.
  bool Decode(Source& in, unsigned char* out, std::size_t n, std::size_t& made) {
    if (whole_) {
      b_.end(&stream_);
      if (!Start()) return false;
    }
    stream_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
    stream_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in.size(), UINT32_MAX));
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(n, UINT32_MAX));
    const unsigned given = stream_.avail_in;
    const unsigned room = stream_.avail_out;
    const int r = b_.decompress(&stream_);
    in.Take(given - stream_.avail_in);
    made = room - stream_.avail_out;
    whole_ = r == BZ_STREAM_END;
    if (r == BZ_STREAM_END || r == BZ_OK) return true;
    // bzip2's own words.
    Reason("%s", r == BZ_MEM_ERROR          ? "cannot allocate memory"
                 : r == BZ_DATA_ERROR_MAGIC ? "bad magic number (file not created by bzip2)"
                                            : "data integrity (CRC) error in data");
    return false;
  }

 private:
  const Bzip2 b_;
  bz_stream stream_{};
  bool started_ = false;
};

// The headers that are recognised. In bzip2's, '1' stands for the block
// size, '1' to '9', and the magic number of the first block follows it, or
// that of the stream's end where the stream holds nothing.
struct Header {
  Format format;
  std::string_view magic;
};
constexpr Header kHeaders[] = {
    {Format::kZstd, "\x28\xB5\x2F\xFD"},
    {Format::kXz, std::string_view("\xFD\x37\x7A\x58\x5A\x00", 6)},
    {Format::kGzip, "\x1F\x8B\x08"},
    {Format::kBzip2, "BZh1\x31\x41\x59\x26\x53\x59"},
    {Format::kBzip2, "BZh1\x17\x72\x45\x38\x50\x90"},
};
constexpr std::size_t kHead = kHeadBytes;  // the longest

// How the first n bytes stand to a header: they hold it whole, begin it,
// or differ from it.
enum class Fit { kWhole, kBegun, kNo };
Fit Against(const Header& h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < std::min(n, h.magic.size()); ++i) {
    const bool same = h.format == Format::kBzip2 && i == 3
                          ? p[i] >= '1' && p[i] <= '9'
                          : p[i] == static_cast<unsigned char>(h.magic[i]);
    if (!same) return Fit::kNo;
  }
  return n >= h.magic.size() ? Fit::kWhole : Fit::kBegun;
}

// The format of a patch that starts with these n bytes, kRaw where they
// hold no header whole; `begun` is the format whose header they begin (kRaw
// for none), which more bytes could complete.
Format Recognise(const unsigned char* p, std::size_t n, Format& begun) {
  begun = Format::kRaw;
  for (const Header& h : kHeaders) {
    const Fit fit = Against(h, p, n);
    if (fit == Fit::kWhole) return h.format;
    if (fit == Fit::kBegun && n > 0) begun = h.format;
  }
  return Format::kRaw;
}

template <class Reader>
morvik_status Open(morvik_ctx& ctx, Stream patch, const unsigned char* head, std::size_t n,
                   DecompressorPtr& decompressor) {
  const std::uint64_t left = ctx.patch_length == 0 ? UINT64_MAX : ctx.patch_length - n;
  const std::uint64_t memory =
      ctx.decompression_limit == 0 ? MORVIK_DECOMPRESSION_DEFAULT : ctx.decompression_limit;
  std::unique_ptr<Reader, Dropper<Reader>> reader(
      Make<Reader>(ctx.allocator, *ctx.os, ctx.allocator, patch, head, n, left, memory),
      {&ctx.allocator});
  if (reader == nullptr || !reader->ready())
    return Report(ctx, Cause{MORVIK_ROLE_PATCH, 0}, MORVIK_ERR_IO,
                  "Could not read patch file: cannot allocate memory.");
  reader->expected = ctx.patch_format != MORVIK_PATCH_AUTO;
  if (!reader->library().loaded())
    return Report(ctx, Cause{MORVIK_ROLE_PATCH, 0}, MORVIK_ERR_IO, "Could not read patch file: %s.",
                  reader->library().error());
  if (!reader->Start())
    return Report(ctx, Cause{MORVIK_ROLE_PATCH, 0}, MORVIK_ERR_IO, "Could not read patch file: %s.",
                  reader->reason());
  decompressor = DecompressorPtr(reader.release(), {&ctx.allocator});
  return MORVIK_OK;
}

// The format the context expects, kRaw where the first bytes tell.
Format Expected(const morvik_ctx& ctx) {
  switch (ctx.patch_format) {
    case MORVIK_PATCH_ZSTD:
      return Format::kZstd;
    case MORVIK_PATCH_XZ:
      return Format::kXz;
    case MORVIK_PATCH_GZIP:
      return Format::kGzip;
    case MORVIK_PATCH_BZIP2:
      return Format::kBzip2;
    case MORVIK_PATCH_AUTO:
    case MORVIK_PATCH_RAW:
      break;
  }
  return Format::kRaw;
}

// The reader of a patch whose first bytes, the `n` at `head`, are all that
// tell its format (more bytes could not), none for a raw one.
morvik_status OpenFormat(morvik_ctx& ctx, Stream patch, const unsigned char* head, std::size_t n,
                         DecompressorPtr& decompressor) {
  Format begun = Format::kRaw;
  const Format format = Recognise(head, n, begun);
  const Format expected = Expected(ctx);
  if (expected != Format::kRaw && format != expected)
    return Report(ctx, Cause{MORVIK_ROLE_PATCH, 0}, MORVIK_ERR_IO, "Patch file is not %s.",
                  StreamOf(expected));
  // Bytes that end inside a header are a stream cut short, or a raw patch
  // of data bytes alone that the caller must name as one.
  if (format == Format::kRaw && begun != Format::kRaw)
    return Report(ctx, Cause{MORVIK_ROLE_PATCH, 0}, MORVIK_ERR_IO,
                  "Could not read patch file: it ends inside the header of %s (cut short?); "
                  "--raw-patch (morvik_set_raw_patch) reads it as it is.",
                  StreamOf(begun));
  switch (format) {
    case Format::kZstd:
      return Open<ZstdReader>(ctx, patch, head, n, decompressor);
    case Format::kXz:
      return Open<XzReader>(ctx, patch, head, n, decompressor);
    case Format::kGzip:
      return Open<GzipReader>(ctx, patch, head, n, decompressor);
    case Format::kBzip2:
      return Open<Bzip2Reader>(ctx, patch, head, n, decompressor);
    case Format::kRaw:
      break;
  }
  return MORVIK_OK;
}

}  // namespace

bool StartsCompressed(const unsigned char* head, std::size_t n) {
  Format begun = Format::kRaw;
  return Recognise(head, std::min(n, kHead), begun) != Format::kRaw || begun != Format::kRaw;
}

bool Decompresses(const morvik_ctx& ctx, const unsigned char* head, std::size_t n) {
  return ctx.patch_format == MORVIK_PATCH_AUTO ? StartsCompressed(head, n)
                                               : ctx.patch_format != MORVIK_PATCH_RAW;
}

morvik_status OpenPatch(morvik_ctx& ctx, Stream patch, unsigned char* buffer, std::size_t& kept,
                        DecompressorPtr& decompressor) {
  kept = 0;
  unsigned char head[kHead];
  std::size_t n = 0;
  const off_t at = os::Tell(*ctx.os, patch);
  // Only as many bytes as tell the format: a patch that comes down a pipe
  // bit by bit is applied as its bytes come.
  Format format = Format::kRaw;
  Format begun = Format::kRaw;
  // No byte past the patch's length either.
  const std::size_t most =
      ctx.patch_length == 0
          ? kHead
          : static_cast<std::size_t>(std::min<std::uint64_t>(kHead, ctx.patch_length));
  for (bool more = true; more;) {
    const ssize_t k = n == most ? 0 : os::ReadSome(*ctx.os, patch, head + n, most - n);
    if (k < 0)
      return Report(ctx, SystemError(MORVIK_ROLE_PATCH), MORVIK_ERR_IO,
                    "Could not read patch file: %s.", std::strerror(errno));
    n += static_cast<std::size_t>(k);
    format = Recognise(head, n, begun);
    more = format == Format::kRaw && begun != Format::kRaw && k > 0;
  }
  if (const morvik_status opened = OpenFormat(ctx, patch, head, n, decompressor);
      opened != MORVIK_OK || decompressor != nullptr)
    return opened;
  // A raw patch: read again from where it started, or from these bytes.
  if (at >= 0 && os::SeekTo(*ctx.os, patch, at)) return MORVIK_OK;
  std::memcpy(buffer, head, n);
  kept = n;
  return MORVIK_OK;
}

morvik_status OpenPushed(morvik_ctx& ctx, const unsigned char* head, std::size_t n, bool ended,
                         bool& more, DecompressorPtr& decompressor) {
  Format begun = Format::kRaw;
  const Format format = Recognise(head, n, begun);
  more = !ended && n < kHead && (n == 0 || (format == Format::kRaw && begun != Format::kRaw));
  if (more) return MORVIK_OK;
  return OpenFormat(ctx, {nullptr, -1}, head, n, decompressor);
}

}  // namespace libmorvik
