#include "morvik.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int giVerbse = 0;
std::FILE* stddbg = stderr;

namespace {

constexpr int kBkt = 0xA2;
constexpr int kEql = 0xA3;
constexpr int kDel = 0xA4;
constexpr int kIns = 0xA5;
constexpr int kMod = 0xA6;
constexpr int kEsc = 0xA7;

// Each stream gets one buffer of the engine's own, so copies and data runs
// move as blocks. The tests build the engine a second time with tiny buffers
// to cross every boundary often.
#ifndef MORVIK_BUFFER_SIZE
#define MORVIK_BUFFER_SIZE (std::size_t{256} * 1024)
#endif
constexpr std::size_t kBufferSize = MORVIK_BUFFER_SIZE;

// Short copies, writes and escape scans move 16 bytes at once; each buffer
// has room for that past its end, and only the bytes asked for count.
constexpr std::size_t kShort = 16;

// For the steps of the main loop, which must not cost a call each.
#define MORVIK_HOT [[gnu::always_inline]] inline

alignas(64) unsigned char gOriginalBuffer[kBufferSize + kShort];
alignas(64) unsigned char gPatchBuffer[kBufferSize + kShort];
alignas(64) unsigned char gOutputBuffer[kBufferSize + kShort];

// A read after a seek away from the buffer starts small, since a patch that
// jumps about may need only a few bytes there; each read after it doubles,
// up to the whole buffer.
constexpr std::size_t kFirstRead = std::min(std::size_t{4} * 1024, kBufferSize);

// Bytes [pos, len) of `buf` are read from `file` but not yet used: the
// logical position of the stream is the file's position less len - pos.
struct Input {
  std::FILE* file;
  unsigned char* buf;
  std::size_t pos = 0;
  std::size_t len = 0;
  std::size_t next_read = kBufferSize;
  // An original that is a regular file of its own is read with pread once
  // patching jumps about in it: a jump then costs one system call. `base` is
  // the file offset of buf[0]; the stream is put back in place at the end.
  int fd = -1;
  off_t base = 0;
  off_t size = 0;  // of the file, when taken up for pread
};

// Bytes [0, len) of `buf` are rebuilt but not yet handed to `file`.
struct Output {
  std::FILE* file;
  unsigned char* buf;
  std::size_t len = 0;
};

struct Totals {
  long long copied = 0;
  long long inserted = 0;
  long long modified = 0;
  unsigned long long skipped = 0;  // signed sums, kept unsigned to wrap
  unsigned long long back = 0;
};

struct Engine {
  Input& original;
  Input& patch;
  Output out;
  int seekable = -1;   // unknown until the first BKT or DEL
  int in_kernel = -1;  // copies through the kernel: unknown until the first long copy
  Totals totals;
};

void Flush(Output& out) {
  if (out.len != 0 && std::fwrite(out.buf, 1, out.len, out.file) != out.len) WriteFailed();
  out.len = 0;
}

// Writes the message and ends the process.
[[noreturn]] void FailWith(std::FILE* to, int status, const char* format, va_list args) {
  std::vfprintf(to, format, args);
  std::exit(status);
}

// Ends the process for a failure of the patch or the original, leaving the
// bytes rebuilt so far in the output stream.
[[noreturn]] __attribute__((format(printf, 3, 4))) void Abort(Engine& e, int status,
                                                              const char* format, ...) {
  std::fwrite(e.out.buf, 1, e.out.len, e.out.file);
  va_list args;
  va_start(args, format);
  FailWith(stderr, status, format, args);
}

// Large blocks go straight from the input buffer to the stream: copying
// them into the output buffer first would only cost time.
constexpr std::size_t kDirect = kBufferSize / 4;

// Copies this long or longer are left to the kernel where it can: from
// there a system call costs less than moving the bytes through the buffers.
constexpr std::int64_t kInKernel = std::int64_t{64} * 1024;

MORVIK_HOT void Put(Output& out, const unsigned char* p, std::size_t n) {
  if (n <= kShort && n <= kBufferSize - out.len) {
    std::memcpy(out.buf + out.len, p, kShort);
    out.len += n;
    return;
  }
  if (n < kDirect && n <= kBufferSize - out.len) {
    std::memcpy(out.buf + out.len, p, n);
    out.len += n;
    return;
  }
  Flush(out);
  if (n < kDirect) {
    std::memcpy(out.buf, p, n);
    out.len = n;
  } else if (std::fwrite(p, 1, n, out.file) != n) {
    WriteFailed();
  }
}

MORVIK_HOT void PutByte(Output& out, int byte) {
  if (out.len == kBufferSize) Flush(out);
  out.buf[out.len++] = static_cast<unsigned char>(byte);
}

// Refills an empty buffer; false at end of input.
bool Fill(Engine& e, Input& in, const char* role) {
  in.pos = 0;
  if (in.fd >= 0) {
    in.base += static_cast<off_t>(in.len);
    // Near the largest offset a read would run past it, which the system
    // refuses; there is nothing to read there anyway.
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - in.base);
    const ssize_t n = pread(in.fd, in.buf, std::min<std::uint64_t>(in.next_read, room), in.base);
    if (n < 0) Abort(e, 7, "Could not read %s file: %s.\n", role, std::strerror(errno));
    in.len = static_cast<std::size_t>(n);
  } else {
    in.len = std::fread(in.buf, 1, in.next_read, in.file);
    if (in.len == 0 && std::ferror(in.file))
      Abort(e, 7, "Could not read %s file: %s.\n", role, std::strerror(errno));
  }
  in.next_read = std::min(2 * in.next_read, kBufferSize);
  return in.len != 0;
}

MORVIK_HOT int Get(Engine& e, Input& in, const char* role) {
  if (in.pos == in.len && !Fill(e, in, role)) return -1;
  return in.buf[in.pos++];
}

template <class Next>
std::int64_t Decode(Next next) {
  const std::int64_t b0 = next();
  if (b0 <= 251) return b0 + 1;
  if (b0 == 252) return 253 + next();
  const int count = b0 == 253 ? 2 : b0 == 254 ? 4 : 8;
  // Unsigned, so that large values and missing bytes wrap instead of
  // overflowing; the result is the two's complement reading.
  std::uint64_t v = 0;
  for (int i = 0; i < count; ++i) v = v * 256 + static_cast<std::uint64_t>(next());
  return static_cast<std::int64_t>(v);
}

// Reads the number of an operation; a patch that ends inside it is cut short.
std::int64_t NumberSlow(Engine& e) {
  Input& p = e.patch;
  if (p.len - p.pos >= 9) return Decode([&p] { return std::int64_t{p.buf[p.pos++]}; });
  bool ended = false;
  const std::int64_t n = Decode([&] {
    const int c = Get(e, p, "patch");
    ended |= c < 0;
    return std::int64_t{c};
  });
  if (ended) Abort(e, 6, "Patch file ends inside an operation (truncated patch?).\n");
  return n;
}

MORVIK_HOT std::int64_t Number(Engine& e) {
  Input& p = e.patch;
  if (p.pos < p.len && p.buf[p.pos] <= 251) return p.buf[p.pos++] + 1;
  return NumberSlow(e);
}

// The number of bytes from `p` up to the next escape byte or the end.
MORVIK_HOT std::size_t RunLength(const unsigned char* p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  unsigned escapes = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(kEsc)))));
  if (n < kShort) escapes |= 1U << n;
  if (escapes != 0) return static_cast<std::size_t>(__builtin_ctz(escapes));
  const void* esc = std::memchr(p + kShort, kEsc, n - kShort);
#else
  const void* esc = std::memchr(p, kEsc, n);
#endif
  return esc == nullptr ? n : static_cast<std::size_t>(static_cast<const unsigned char*>(esc) - p);
}

// --- Trace -----------------------------------------------------------------

// Positions are the files' own, 0-based, or -1 where the stream cannot tell.
long long OriginalPosition(const Engine& e) {
  if (e.original.fd >= 0) return e.original.base + static_cast<off_t>(e.original.pos);
  const off_t at = ftello(e.original.file);
  return at < 0 ? -1 : at - static_cast<off_t>(e.original.len - e.original.pos);
}

long long OutputPosition(Engine& e) {
  Flush(e.out);  // also keeps rebuilt bytes ahead of a trace line after them
  const off_t at = ftello(e.out.file);
  return at < 0 ? -1 : at;
}

// Every trace line starts with the two positions, each shown as the high and
// the low 32 bits of one 64-bit value. They are taken unsigned, so that one
// past the largest wraps instead of overflowing.
void TracePositions(unsigned long long o, unsigned long long w) {
  std::fprintf(stddbg, "%8llx-%8llx %8llx-%8llx ", o >> 32, o & 0xffffffffULL, w >> 32,
               w & 0xffffffffULL);
}

// A line written before its action shows the next byte of each stream.
void TraceBefore(Engine& e) {
  const auto o = static_cast<unsigned long long>(OriginalPosition(e));
  TracePositions(o + 1, static_cast<unsigned long long>(OutputPosition(e)) + 1);
}

void TraceOperation(Engine& e, const char* mnemonic, std::int64_t n) {
  TraceBefore(e);
  const auto v = static_cast<unsigned long long>(n);
  std::fprintf(stddbg, "%s %8llx-%8llx\n", mnemonic, v >> 32, v & 0xffffffffULL);
}

void TraceText(Engine& e, const char* text) {
  TraceBefore(e);
  std::fputs(text, stddbg);
}

void TraceInserted(Engine& e, int byte) {
  TraceBefore(e);
  std::fprintf(stddbg, "INS     %3o\n", static_cast<unsigned>(byte));
}

// Written after its action: shows the byte just read and just written.
void TraceModified(Engine& e, int replaced, int written) {
  const auto o = static_cast<unsigned long long>(OriginalPosition(e));
  TracePositions(o, static_cast<unsigned long long>(OutputPosition(e)));
  if (replaced < 0)
    std::fprintf(stddbg, "MOD EOF %3o\n", static_cast<unsigned>(written));
  else
    std::fprintf(stddbg, "MOD %3o %3o\n", static_cast<unsigned>(replaced),
                 static_cast<unsigned>(written));
}

// --- Operations ------------------------------------------------------------

// Switches a regular file's reads to pread, from where the stream stands.
void TakeUpPread(Input& in) {
  struct stat st {};
  const int fd = fileno(in.file);
  const off_t at = ftello(in.file);
  if (fd < 0 || at < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  in.fd = fd;
  in.base = at - static_cast<off_t>(in.len);
  in.size = st.st_size;
}

// Moves the original n bytes back or forward.
void SeekSlow(Engine& e, std::int64_t n, bool back) {
  Input& in = e.original;
  if (e.seekable < 0) e.seekable = ftello(in.file) >= 0;
  std::int64_t delta = n;
  std::int64_t target = 0;  // relative to the start of the buffer
  const bool fits = !(back && __builtin_sub_overflow(std::int64_t{0}, n, &delta)) &&
                    !__builtin_add_overflow(static_cast<std::int64_t>(in.pos), delta, &target);
  if (e.seekable && fits) {
    if (target >= 0 && target <= static_cast<std::int64_t>(in.len)) {
      in.pos = static_cast<std::size_t>(target);
      return;
    }
    std::int64_t offset = 0;
    if (in.fd < 0 && &e.original != &e.patch) TakeUpPread(in);
    bool moved = false;
    if (in.fd >= 0) {  // to the file offset of the target
      // Past the end, the system still decides whether the place exists,
      // as it does for the stream.
      moved = !__builtin_add_overflow(static_cast<std::int64_t>(in.base), target, &offset) &&
              offset >= 0 && (offset <= in.size || lseek(in.fd, offset, SEEK_SET) >= 0);
      if (moved) in.base = offset;
    } else {  // relative to the stream's position
      moved = !__builtin_sub_overflow(target, static_cast<std::int64_t>(in.len), &offset) &&
              fseeko(in.file, offset, SEEK_CUR) == 0;
    }
    if (moved) {
      in.pos = in.len = 0;
      in.next_read = kFirstRead;
      return;
    }
  }
  Abort(e, 5, "Could not position on original file (seek back %lld).\n", static_cast<long long>(n));
}

// Most moves are short and land inside the buffer.
MORVIK_HOT void Seek(Engine& e, Input& in, std::int64_t n, bool back) {
  constexpr auto kNear = static_cast<std::int64_t>(kBufferSize);
  if (e.seekable > 0 && n >= -kNear && n <= kNear) {
    const std::int64_t target = static_cast<std::int64_t>(in.pos) + (back ? -n : n);
    if (target >= 0 && target <= static_cast<std::int64_t>(in.len)) {
      in.pos = static_cast<std::size_t>(target);
      return;
    }
  }
  SeekSlow(e, n, back);
}

// Copies up to n bytes from the original's position to the output inside
// the kernel, as cat does, when both are regular files; returns the bytes
// copied. The streams are flushed and positioned around it, so that they
// go on where the copy ended.
std::int64_t CopyInKernel(Engine& e, std::int64_t n) {
  Input& in = e.original;
  const int from = fileno(in.file);
  const int to = fileno(e.out.file);
  if (e.in_kernel < 0) {
    struct stat a {};
    struct stat b {};
    e.in_kernel = from >= 0 && to >= 0 && fstat(from, &a) == 0 && fstat(to, &b) == 0 &&
                  S_ISREG(a.st_mode) && S_ISREG(b.st_mode);
  }
  if (e.in_kernel == 0) return 0;
  Flush(e.out);
  if (std::fflush(e.out.file) != 0) WriteFailed();
  off_t at = in.fd >= 0 ? in.base : ftello(in.file);
  // Where the two offsets differ within a page the kernel cannot move whole
  // pages and copies slower than the buffers do (measured on ext4).
  constexpr off_t kPage = 4096;
  if (at < 0 || (at - ftello(e.out.file)) % kPage != 0) return 0;
  std::int64_t copied = 0;
  while (at >= 0 && copied < n) {
    const ssize_t k =
        copy_file_range(from, &at, to, nullptr,
                        static_cast<std::size_t>(std::min<std::int64_t>(n - copied, 1 << 30)), 0);
    if (k <= 0) {
      // Not supported here, or the original ended: the copy goes on the
      // ordinary way, which also reports what went wrong.
      if (k < 0) e.in_kernel = 0;
      break;
    }
    copied += k;
  }
  if (copied > 0) {
    const off_t out_at = lseek(to, 0, SEEK_CUR);
    if (in.fd >= 0)
      in.base = at;
    else if (fseeko(in.file, copied, SEEK_CUR) != 0)
      WriteFailed();
    if (out_at < 0 || fseeko(e.out.file, out_at, SEEK_SET) != 0) WriteFailed();
    e.totals.copied += copied;
  }
  return copied;
}

void CopySlow(Engine& e, std::int64_t n) {
  Input& in = e.original;
  std::int64_t left = n;
  const auto held = static_cast<std::int64_t>(in.len - in.pos);
  if (left >= held + kInKernel) {
    Put(e.out, in.buf + in.pos, in.len - in.pos);
    in.base += static_cast<off_t>(in.len);
    in.pos = in.len = 0;
    e.totals.copied += held;
    left -= held + CopyInKernel(e, left - held);
  }
  while (left > 0) {
    if (in.pos == in.len && !Fill(e, in, "original"))
      Abort(e, 6,
            "Original file ended during a copy of %lld bytes (wrong original "
            "file?).\n",
            static_cast<long long>(n));
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(in.len - in.pos)));
    Put(e.out, in.buf + in.pos, k);
    in.pos += k;
    left -= static_cast<std::int64_t>(k);
    e.totals.copied += static_cast<long long>(k);
  }
}

MORVIK_HOT void Copy(Engine& e, Input& in, std::int64_t n) {
  if (n > 0 && n <= static_cast<std::int64_t>(in.len - in.pos)) {
    const auto k = static_cast<std::size_t>(n);
    Put(e.out, in.buf + in.pos, k);
    in.pos += k;
    e.totals.copied += n;
    return;
  }
  CopySlow(e, n);
}

// Reads and drops up to n bytes of the original, as modify mode replaces
// them; at its end the position stays where it is.
MORVIK_HOT void Discard(Engine& e, Input& in, std::size_t n) {
  if (n <= in.len - in.pos) {
    in.pos += n;
    return;
  }
  while (n > 0 && (in.pos < in.len || Fill(e, in, "original"))) {
    const std::size_t k = std::min(n, in.len - in.pos);
    in.pos += k;
    n -= k;
  }
}

// One data byte, handled as the mode says.
void DataByte(Engine& e, int mode, int byte) {
  if (mode == kIns) {
    if (giVerbse >= 3) TraceInserted(e, byte);
    PutByte(e.out, byte);
    ++e.totals.inserted;
  } else if (mode == kMod) {
    PutByte(e.out, byte);
    const int replaced = Get(e, e.original, "original");
    if (giVerbse >= 3) TraceModified(e, replaced, byte);
    ++e.totals.modified;
  }
}

// The loop below is built once per trace level, so that levels 0 and 1 pay
// nothing for tracing (0 traces nothing, 2 operations and mode changes, 3
// operations, escapes and every data byte), and once for two streams and
// once for one stream in both roles.

// A run of data bytes with no escape byte among them.
template <int kLevel>
MORVIK_HOT void DataRun(Engine& e, Input& original, int mode, const unsigned char* p,
                        std::size_t n) {
  if (kLevel >= 3) {
    for (std::size_t i = 0; i < n; ++i) DataByte(e, mode, p[i]);
  } else if (mode == kIns) {
    Put(e.out, p, n);
    e.totals.inserted += static_cast<long long>(n);
  } else if (mode == kMod) {
    Put(e.out, p, n);
    Discard(e, original, n);
    e.totals.modified += static_cast<long long>(n);
  }
}

template <int kLevel>
MORVIK_HOT void Escape(Engine& e, Input& original, int code, int& mode) {
  switch (code) {
    case kBkt: {
      mode = kBkt;
      const std::int64_t n = Number(e);
      if (kLevel >= 2) TraceOperation(e, "BKT", n);
      Seek(e, original, n, true);
      e.totals.back += static_cast<unsigned long long>(n);
      break;
    }
    case kEql: {
      mode = kEql;
      const std::int64_t n = Number(e);
      if (kLevel >= 2) TraceOperation(e, "EQL", n);
      Copy(e, original, n);
      break;
    }
    case kDel: {
      mode = kDel;
      const std::int64_t n = Number(e);
      if (kLevel >= 2) TraceOperation(e, "DEL", n);
      Seek(e, original, n, false);
      e.totals.skipped += static_cast<unsigned long long>(n);
      break;
    }
    case kIns:
      mode = kIns;
      if (kLevel == 2) TraceText(e, "INS ...    \n");
      break;
    case kMod:
      mode = kMod;
      if (kLevel == 2) TraceText(e, "MOD ...    \n");
      break;
    case kEsc:
      if (kLevel >= 3) TraceText(e, "ESC ESC\n");
      DataByte(e, mode, kEsc);
      break;
    default:
      // 0xA7 then a byte that is no code: both are data. A patch that ends
      // right after the escape leaves the 0xA7 alone.
      if (kLevel >= 3) TraceText(e, "ESC XXX\n");
      DataByte(e, mode, kEsc);
      if (code >= 0) DataByte(e, mode, code);
      break;
  }
}

template <int kLevel, bool kShared>
void Apply(Engine& e, Input& o, Input& p) {
  int mode = kEsc;
  for (;;) {
    if (p.pos == p.len && !Fill(e, p, "patch")) break;
    if (p.buf[p.pos] != kEsc) {
      // Modify mode on a shared stream alternates patch and original bytes,
      // so it goes byte by byte; every other run of data bytes, up to the
      // next escape, goes as a block.
      const unsigned char* run = p.buf + p.pos;
      if (kShared && mode == kMod) {
        ++p.pos;
        DataByte(e, mode, *run);
        continue;
      }
      const std::size_t n = RunLength(run, p.len - p.pos);
      p.pos += n;
      DataRun<kLevel>(e, o, mode, run, n);
      if (p.pos == p.len) continue;
    }
    int code;
    if (p.len - p.pos >= 3) {  // the code and a first number byte
      code = p.buf[p.pos + 1];
      p.pos += 2;
    } else {
      ++p.pos;
      code = Get(e, p, "patch");
    }
    Escape<kLevel>(e, o, code, mode);
  }
}

template <bool kShared>
void ApplyAtLevel(Engine& e) {
  if (giVerbse >= 3)
    Apply<3, kShared>(e, e.original, e.patch);
  else if (giVerbse == 2)
    Apply<2, kShared>(e, e.original, e.patch);
  else
    Apply<0, kShared>(e, e.original, e.patch);
}

}  // namespace

[[noreturn]] void Fail(std::FILE* to, int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FailWith(to, status, format, args);
}

[[noreturn]] void WriteFailed() {
  Fail(stderr, 7, "Could not write output file: %s.\n", std::strerror(errno));
}

int GetByt(std::FILE* stream) { return std::getc(stream); }

std::int64_t GetInt(std::FILE* stream) {
  return Decode([stream] { return std::int64_t{GetByt(stream)}; });
}

void morvik(std::FILE* original, std::FILE* patch, std::FILE* output) {
  Input in{original, gOriginalBuffer};
  Input separate{patch, gPatchBuffer};
  const bool shared = patch == original;
  Engine e{in, shared ? in : separate, Output{output, gOutputBuffer}, -1, -1, Totals{}};
  if (shared)
    ApplyAtLevel<true>(e);
  else
    ApplyAtLevel<false>(e);
  Flush(e.out);
  // The original stream stands where the patch left it, not where the
  // buffer read up to (a pipe cannot go back: its read-ahead is lost).
  if (in.fd >= 0)
    fseeko(original, in.base + static_cast<off_t>(in.pos), SEEK_SET);
  else if (in.len > in.pos)
    fseeko(original, -static_cast<off_t>(in.len - in.pos), SEEK_CUR);
  if (giVerbse >= 1) {
    const Totals& t = e.totals;
    std::fprintf(stddbg,
                 "Rebuilt %lld bytes: %lld copied, %lld inserted, %lld "
                 "modified; %lld skipped, %lld stepped back.\n",
                 t.copied + t.inserted + t.modified, t.copied, t.inserted, t.modified,
                 static_cast<long long>(t.skipped), static_cast<long long>(t.back));
  }
}
