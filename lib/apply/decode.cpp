// The decoder: reads the patch's operations and data bytes and carries them
// out. Built once per trace level, for pieces of the patch (which it may
// leave at any byte and take up again with the next piece) and for one
// stream in both roles (which it reads itself).
#include "apply/decode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "apply/apply.h"
#include "apply/checkpoint.h"
#include "apply/operations.h"
#include "apply/trace.h"
#include "format/number.h"
#include "format/patch_check.h"
#include "write/put.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace libmorvik {

namespace {

[[noreturn]] void CutShort(Engine& e) {
  Fail(e.ctx, Cause{MORVIK_ROLE_PATCH, 0}, MORVIK_ERR_TRUNCATED_PATCH,
       "Patch file ends inside an operation (truncated patch?).");
}

// Reads more of the one stream in both roles, for the patch; false at its
// end.
bool RefillShared(Engine& e) {
  StreamReader& s = e.stream;
  s.role = MORVIK_ROLE_PATCH;
  const bool more = s.Refill();
  s.role = MORVIK_ROLE_ORIGINAL;
  // Up to its first operation, every byte of the stream is the patch's.
  if (more && e.check.state == CheckState::kScanning) ScanHeader(e, s.buf + s.pos, s.len - s.pos);
  return more;
}

// Reads a byte of the one stream in both roles, for the patch.
int GetShared(Engine& e) {
  StreamReader& s = e.stream;
  if (s.pos == s.len && !RefillShared(e)) return -1;
  return s.buf[s.pos++];
}

// The number of an operation whose first byte is not a one-byte number.
template <bool kShared>
std::int64_t NumberSlow(Engine& e, Window& p) {
  if (p.len - p.pos >= 9) return DecodeNumber([&p] { return std::int64_t{p.buf[p.pos++]}; });
  // Near the end of the patch: a patch that ends inside the number is cut
  // short.
  bool ended = false;
  const std::int64_t n = DecodeNumber([&] {
    int c = -1;
    if constexpr (kShared)
      c = GetShared(e);
    else if (p.pos < p.len)
      c = p.buf[p.pos++];
    ended |= c < 0;
    return std::int64_t{c};
  });
  if (ended) CutShort(e);
  return n;
}

MORVIK_HOT std::int64_t Number(Engine& e, Window& p) {
  if (p.pos < p.len && p.buf[p.pos] <= 251) return p.buf[p.pos++] + 1;
  return NumberSlow<false>(e, p);
}

// The number of bytes from `p` up to the next escape byte or the end.
MORVIK_HOT std::size_t RunLength(const unsigned char* p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  unsigned escapes = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(kEsc)))));
  if (n < kWide) escapes |= 1U << n;
  if (escapes != 0) return static_cast<std::size_t>(__builtin_ctz(escapes));
  const void* esc = std::memchr(p + kWide, kEsc, n - kWide);
#else
  const void* esc = std::memchr(p, kEsc, n);
#endif
  return esc == nullptr ? n : static_cast<std::size_t>(static_cast<const unsigned char*>(esc) - p);
}

// One data byte, handled as the mode says.
template <Trace kTrace>
void DataByte(Engine& e, Original& o, Mode mode, int byte) {
  if (mode == Mode::kIns) {
    if constexpr (kTrace == Trace::kBytes) TraceInserted(e, byte);
    PutByte(e.out, byte, Made::kInserted);
    ++e.totals.inserted;
  } else if (mode == Mode::kMod) {
    // Counted with the byte put: reading the original may fail, and the
    // byte is written after that failure.
    PutByte(e.out, byte, Made::kModified);
    ++e.totals.modified;
    const int replaced = GetOriginal(o);
    if constexpr (kTrace == Trace::kBytes) TraceModified(e, replaced, byte);
  }
}

// A run of data bytes with no escape byte among them.
template <Trace kTrace>
MORVIK_HOT void DataRun(Engine& e, Original& o, Mode mode, const unsigned char* p, std::size_t n) {
  if constexpr (kTrace == Trace::kBytes) {
    for (std::size_t i = 0; i < n; ++i) DataByte<kTrace>(e, o, mode, p[i]);
  } else if (mode == Mode::kIns) {
    Put(e.out, p, n, Made::kInserted);
    e.totals.inserted += static_cast<long long>(n);
  } else if (mode == Mode::kMod) {
    Put(e.out, p, n, Made::kModified);
    e.totals.modified += static_cast<long long>(n);
    Discard(e, o, n);
  }
}

// The bytes from `p` up to the first escape byte among the next 2 * kWide,
// or 2 * kWide where there is none.
MORVIK_HOT std::size_t ShortRunLength(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  auto escapes = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), esc)));
  if (escapes != 0) return static_cast<std::size_t>(__builtin_ctz(escapes));
  escapes = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kWide)), esc)));
  return escapes == 0 ? 2 * kWide : kWide + static_cast<std::size_t>(__builtin_ctz(escapes));
#else
  const void* esc = std::memchr(p, kEsc, 2 * kWide);
  return esc == nullptr ? 2 * kWide
                        : static_cast<std::size_t>(static_cast<const unsigned char*>(esc) - p);
#endif
}

// The bytes from `p` up to the first escape byte among the next 4 * kWide,
// or 4 * kWide where there is none: one test for the four vectors.
MORVIK_HOT std::size_t LongRunLength(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  auto escapes = [p, esc](std::size_t i) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * kWide)), esc);
  };
  const __m128i any =
      _mm_or_si128(_mm_or_si128(escapes(0), escapes(1)), _mm_or_si128(escapes(2), escapes(3)));
  if (_mm_movemask_epi8(any) == 0) return 4 * kWide;
  const std::size_t k = ShortRunLength(p);
  return k < 2 * kWide ? k : 2 * kWide + ShortRunLength(p + 2 * kWide);
#else
  const void* esc = std::memchr(p, kEsc, 4 * kWide);
  return esc == nullptr ? 4 * kWide
                        : static_cast<std::size_t>(static_cast<const unsigned char*>(esc) - p);
#endif
}

// How far ahead of a long data run its patch bytes are asked for: the
// cache's own prefetching stops at each page of the mapping, and the
// loads of a long run waited on memory (a generated patch with 256 MiB of
// inserted data: 77-81 ms without, 73-75 ms with this, 74-77 ms with 8
// KiB, 82 ms with 512 bytes).
constexpr std::size_t kAhead = 2048;

// Moves n bytes, 2 * kWide of them at least, 4 * kWide where n is more
// than 2 * kWide: the bytes past n are overwritten by the next ones.
MORVIK_HOT void CopyPadded(unsigned char* to, const unsigned char* from, std::size_t n) {
  std::memcpy(to, from, 2 * kWide);
  if (n > 2 * kWide) {
    if (n <= 4 * kWide)
      std::memcpy(to + 2 * kWide, from + 2 * kWide, 2 * kWide);
    else
      std::memcpy(to + 2 * kWide, from + 2 * kWide, n - 2 * kWide);
  }
}

// The longest head of a pair: the escape, EQL, a three-byte number, the
// escape and MOD or INS.
constexpr std::size_t kPairHead = 7;

struct PairHead {
  std::size_t copy;    // the number of EQL
  std::size_t length;  // of the head
  bool modify;         // MOD, else INS
};

// Whether the bytes at `q` start a pair whose number has at most three
// bytes. Nearly all numbers of real pairs take one byte: that case is tried
// first, with one mask for the four bytes about the number.
MORVIK_HOT bool ReadPairHead(const unsigned char* q, PairHead& head) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, q, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
  // The first byte lowest.
  constexpr std::uint64_t kEql = kEsc | static_cast<unsigned>(Mode::kEql) << 8;
  constexpr std::uint64_t kInsAfter = (kEsc | static_cast<std::uint64_t>(Mode::kIns) << 8) << 24;
  constexpr std::uint64_t kModAfter = std::uint64_t{1} << 32;  // MOD is INS + 1
  const auto b0 = static_cast<unsigned>(bytes >> 16 & 0xFF);
  const std::uint64_t short_form = (bytes & 0xFFFF00FFFF) - (kInsAfter | kEql);
  if (b0 <= 251 && (short_form & ~kModAfter) == 0) {
    head = {b0 + std::size_t{1}, 5, short_form != 0};
    return true;
  }
  if ((bytes & 0xFFFF) != kEql || b0 - 252 > 1) return false;
  // Two or three bytes of number: 253 + b1, or b1 b2.
  const std::size_t n = b0 == 252 ? 253 + (bytes >> 24 & 0xFF)
                                  : __builtin_bswap16(static_cast<std::uint16_t>(bytes >> 24));
  const unsigned next = b0 == 252 ? 32 : 40;
  // The escape, then INS or MOD.
  const std::uint64_t code = (bytes >> next & 0xFFFF) - (kInsAfter >> 24);
  head = {n, next / 8 + 2, code != 0};
  return (code & ~std::uint64_t{0x100}) == 0;
}

// What most operations of a patch are, taken in a straight line with the
// positions in registers: copies, moves and mode changes with a one-byte
// number, data runs up to the next escape and escaped data bytes, that
// every window and buffer has room for, with the padded moves. A copy followed by
// MOD or INS and its data, the pair that real patches are made of, goes on
// without a turn through the switch. At anything else it returns, at an
// operation's start or in a data run, with everything before taken.
MORVIK_HOT void DecodeCommon(Engine& e, Original& o, Window& p, std::size_t end, Mode& mode) {
  // The most a step reads: a pair's head and a scan.
  constexpr std::size_t kReach = kPairHead + 2 * kWide;
  if (end - p.pos < kReach || o.len < 2 * kWide) return;
  // Copies of the positions, so that the stores of bytes cannot make the
  // compiler read them again.
  const unsigned char* const patch = p.buf;
  const std::size_t last = end - kReach;  // a step's latest start
  std::size_t at = p.pos;
  const unsigned char* const from = o.buf;
  std::size_t read = o.pos;
  const std::size_t have = o.len;
  // Room for a copy and for data shorter than a scan, so that the padded
  // moves stay inside the window and the buffer.
  const std::size_t read_limit = have - 2 * kWide;
  const bool movable = o.movable > 0;
  unsigned char* const to = e.out.buf;
  std::size_t put = e.out.len;
  Totals& totals = e.totals;
  Mode m = mode;
  // A copy that the room asked for holds, and the data of a pair after it,
  // which that room holds too.
  auto copy = [&](std::size_t n) {
    CopyPadded(to + put, from + read, n);
    read += n;
    put += n;
    totals.copied += static_cast<long long>(n);
  };
  auto data = [&](bool modify) {
    // Data of 2 * kWide bytes or more goes on in the next step.
    const std::size_t k = ShortRunLength(patch + at);
    if (modify) {
      read += k;
      totals.modified += static_cast<long long>(k);
    } else {
      totals.inserted += static_cast<long long>(k);
    }
    std::memcpy(to + put, patch + at, 2 * kWide);
    put += k;
    at += k;
    m = modify ? Mode::kMod : Mode::kIns;
  };
  // Counts k data bytes of MOD or INS, unless the window or the buffer
  // lacks room for them and their padded move.
  auto counted = [&](std::size_t k) {
    if (m == Mode::kMod) {
      if (k > have - read || put + 2 * kWide > kBufferSize) return false;
      read += k;
      totals.modified += static_cast<long long>(k);
    } else {
      if (put + 2 * kWide > kBufferSize) return false;
      totals.inserted += static_cast<long long>(k);
    }
    return true;
  };
  while (at <= last) {
    if (patch[at] != kEsc) {
      const std::size_t k = ShortRunLength(patch + at);
      if (m != Mode::kMod && m != Mode::kIns) {
        at += k;
        continue;
      }
      if (!counted(k)) break;
      std::memcpy(to + put, patch + at, 2 * kWide);
      put += k;
      at += k;
      if (k < 2 * kWide) continue;
      // A long run goes on 4 * kWide bytes at a time, with the escaped data
      // bytes in it, while the window, the buffer and, for MOD, the original
      // hold as many more and an escaped pair.
      const std::size_t patch_room = end - at;
      std::size_t room = kBufferSize - put;
      if (m == Mode::kMod) room = std::min(room, have - read);
      std::size_t taken = 0;
      std::size_t made = 0;
      while (patch_room - taken >= 4 * kWide + 2 && room - made >= 4 * kWide + 2) {
        __builtin_prefetch(patch + at + taken + kAhead);
        const std::size_t j = LongRunLength(patch + at + taken);
        std::memcpy(to + put + made, patch + at + taken, 4 * kWide);
        taken += j;
        made += j;
        if (j == 4 * kWide) continue;
        const unsigned code = patch[at + taken + 1];
        if (code != kEsc && IsCode(code)) break;
        // The move above holds the escape, and the code but for an escape
        // in the last byte.
        to[put + made + 1] = static_cast<unsigned char>(code);
        taken += 2;
        made += code == kEsc ? 1 : 2;
      }
      at += taken;
      put += made;
      if (m == Mode::kMod) {
        read += made;
        totals.modified += static_cast<long long>(made);
      } else {
        totals.inserted += static_cast<long long>(made);
      }
      continue;
    }
    const unsigned code = patch[at + 1];
    const std::size_t n = patch[at + 2] + std::size_t{1};
    if (code == static_cast<unsigned>(Mode::kEql)) {
      if (n > 252 || read + n > read_limit || put + n + 2 * kWide > kBufferSize) break;
      copy(n);
      at += 3;
      m = Mode::kEql;
      const unsigned next = patch[at + 1];
      if (patch[at] != kEsc || next - static_cast<unsigned>(Mode::kIns) > 1) continue;
      // A pair: MOD or INS and its data. Where one is, more follow: those
      // go without a turn through the steps.
      at += 2;
      data(next == static_cast<unsigned>(Mode::kMod));
      PairHead head{};
      while (at <= last && ReadPairHead(patch + at, head)) {
        if (read + head.copy > read_limit || put + head.copy + 2 * kWide > kBufferSize) goto out;
        copy(head.copy);
        at += head.length;
        data(head.modify);
      }
    } else if (code - static_cast<unsigned>(Mode::kIns) <= 1) {
      m = static_cast<Mode>(code);
      at += 2;
    } else if (code == static_cast<unsigned>(Mode::kDel)) {
      if (n > 252 || !movable || n > have - read) break;
      read += n;
      totals.skipped += n;
      at += 3;
      m = Mode::kDel;
    } else if (code == static_cast<unsigned>(Mode::kBkt)) {
      if (n > 252 || !movable || n > read) break;
      read -= n;
      totals.back += n;
      at += 3;
      m = Mode::kBkt;
    } else {
      // An escaped 0xA7, or an escape and a byte that is no code: data.
      const std::size_t k = code == kEsc ? 1 : 2;
      if (m == Mode::kMod || m == Mode::kIns) {
        if (!counted(k)) break;
        to[put] = kEsc;
        to[put + 1] = static_cast<unsigned char>(code);
        put += k;
      }
      at += 2;
    }
  }
out:
  p.pos = at;
  o.pos = read;
  e.out.len = put;
  mode = m;
}

template <bool kShared>
MORVIK_HOT std::int64_t OperationNumber(Engine& e, Window& p) {
  if constexpr (kShared) {
    if (p.pos < p.len && p.buf[p.pos] <= 251) return p.buf[p.pos++] + 1;
    return NumberSlow<true>(e, p);
  } else {
    return Number(e, p);
  }
}

// Whether data bytes make output in `mode`.
constexpr bool Makes(Mode mode) { return mode == Mode::kIns || mode == Mode::kMod; }

// Whether the escape followed by `code` (-1 for none, at the patch's end,
// which is no code either) makes data bytes in `mode`: not for an
// operation.
constexpr bool MakesData(int code, Mode mode) {
  return Makes(mode) && (code == kEsc || !IsCode(static_cast<unsigned>(code)));
}

// Of a step: a copy that the caller's buffer holds part of makes that part,
// and the rest waits for the next step.
void CopyWithin(Engine& e, Original& o, std::int64_t n) {
  const std::size_t room = Room(e.out);
  if (n <= 0 || static_cast<std::uint64_t>(n) <= room) return Copy(e, o, n);
  Copy(e, o, static_cast<std::int64_t>(room), n);
  e.copy_left = n - static_cast<std::int64_t>(room);
  e.copy_whole = n;
  e.stalled = true;
}

// With `step`, of an apply that morvik_step runs (see DecodePiece).
template <Trace kTrace, bool kShared>
MORVIK_HOT void Escape(Engine& e, Original& o, Window& p, int code, Mode& mode, bool step = false) {
  constexpr bool kOperations = kTrace != Trace::kNone;
  constexpr bool kBytes = kTrace == Trace::kBytes;
  switch (code) {
    case static_cast<int>(Mode::kBkt): {
      mode = Mode::kBkt;
      const std::int64_t n = OperationNumber<kShared>(e, p);
      if constexpr (kOperations) TraceOperation(e, "BKT", n);
      Seek(e, o, n, true);
      e.totals.back += static_cast<unsigned long long>(n);
      break;
    }
    case static_cast<int>(Mode::kEql): {
      mode = Mode::kEql;
      const std::int64_t n = OperationNumber<kShared>(e, p);
      if constexpr (kOperations) TraceOperation(e, "EQL", n);
      if (step)
        CopyWithin(e, o, n);
      else
        Copy(e, o, n);
      break;
    }
    case static_cast<int>(Mode::kDel): {
      mode = Mode::kDel;
      const std::int64_t n = OperationNumber<kShared>(e, p);
      if constexpr (kOperations) TraceOperation(e, "DEL", n);
      Seek(e, o, n, false);
      e.totals.skipped += static_cast<unsigned long long>(n);
      break;
    }
    case static_cast<int>(Mode::kIns):
      mode = Mode::kIns;
      if constexpr (kTrace == Trace::kOperations) TraceText(e, "INS ...    \n");
      break;
    case static_cast<int>(Mode::kMod):
      mode = Mode::kMod;
      if constexpr (kTrace == Trace::kOperations) TraceText(e, "MOD ...    \n");
      break;
    case kEsc:
      if constexpr (kBytes) TraceText(e, "ESC ESC\n");
      DataByte<kTrace>(e, o, mode, kEsc);
      break;
    default:
      // 0xA7 then a byte that is no code: both are data. A patch that ends
      // right after the escape leaves the 0xA7 alone.
      if constexpr (kBytes) TraceText(e, "ESC XXX\n");
      DataByte<kTrace>(e, o, mode, kEsc);
      if (code < 0) break;
      if (step && Makes(mode) && Room(e.out) == 0) {
        e.byte_left = code;
        e.stalled = true;
        break;
      }
      DataByte<kTrace>(e, o, mode, code);
      break;
  }
}

// Of an apply that morvik_step runs, the output goes to the caller's buffer
// of a step, and the decoding stops where that is full: inside a data run,
// before an escaped data byte, or inside a copy, whose rest waits. The
// common path needs no check of its own: the writer's block ends where the
// caller's buffer does. Steps and the other applies share this code, so
// that neither finds the branch predictors trained on a copy of its own
// (a step after a whole apply took 45 us longer for a 2 MB output).
template <Trace kTrace>
void DecodePiece(Engine& e, Window& p, std::size_t end, bool last) {
  Original& o = *e.original;
  const bool step = e.stepping;
  // The mode goes on in the next piece; a failure ends the apply.
  Mode mode = e.mode;
  while (p.pos < end) {
    if constexpr (kTrace == Trace::kNone) {
      DecodeCommon(e, o, p, end, mode);
      if (p.pos >= end) break;
    }
    if (p.buf[p.pos] != kEsc) {
      // A run of data bytes, up to the next escape, goes as a block; one cut
      // at `end` goes on in the next piece.
      e.op = p.pos;
      const unsigned char* run = p.buf + p.pos;
      std::size_t n = RunLength(run, end - p.pos);
      if (step && Makes(mode) && n > Room(e.out)) {
        n = Room(e.out);
        e.stalled = true;
      }
      p.pos += n;
      DataRun<kTrace>(e, o, mode, run, n);
      if (step && e.stalled) break;
      if (p.pos == end) break;
    }
    e.op = p.pos;
    int code = -1;
    // An operation begun before `end` ends in the piece, but for the last
    // one of the patch, whose code may be missing.
    if (!last || p.len - p.pos >= 2) code = p.buf[p.pos + 1];
    if (step && Room(e.out) == 0 && MakesData(code, mode)) {
      e.stalled = true;
      break;
    }
    p.pos += code < 0 ? 1 : 2;
    Escape<kTrace, false>(e, o, p, code, mode, step);
    if (step && e.stalled) break;
  }
  e.mode = mode;
}

// Where the one stream in both roles holds the code of an operation and the
// first byte of its number.
MORVIK_HOT bool HoldsCodeAndNumberByte(const Window& p) { return p.len - p.pos >= 3; }

template <Trace kTrace>
void DecodeStream(Engine& e) {
  StreamReader& p = e.stream;
  Original& o = p;
  Mode mode = Mode::kDrop;
  for (;;) {
    e.op = p.Consumed();
    if (p.pos == p.len && !RefillShared(e)) break;
    if (p.buf[p.pos] != kEsc) {
      // Modify mode alternates patch and original bytes, and a byte's trace
      // line shows the stream where that byte left it: those go byte by
      // byte. Every other run of data bytes goes as a block.
      const unsigned char* run = p.buf + p.pos;
      if (mode == Mode::kMod || kTrace == Trace::kBytes) {
        ++p.pos;
        DataByte<kTrace>(e, o, mode, *run);
        continue;
      }
      const std::size_t n = RunLength(run, p.len - p.pos);
      p.pos += n;
      DataRun<kTrace>(e, o, mode, run, n);
      if (p.pos == p.len) continue;
      e.op = p.Consumed();
    }
    int code;
    if (HoldsCodeAndNumberByte(p)) {
      code = p.buf[p.pos + 1];
      p.pos += 2;
    } else {
      ++p.pos;
      code = GetShared(e);
    }
    Escape<kTrace, true>(e, o, p, code, mode);
  }
}

}  // namespace

std::size_t CompletePart(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (p[i] != kEsc) {
      ++i;
      continue;
    }
    if (n - i < 2) break;
    std::size_t length = 2;
    const int code = p[i + 1];
    if (code == static_cast<int>(Mode::kBkt) || code == static_cast<int>(Mode::kEql) ||
        code == static_cast<int>(Mode::kDel)) {
      if (n - i < 3) break;
      length += NumberLength(p[i + 2]);
    }
    if (n - i < length) break;
    i += length;
  }
  return i;
}

// A failure of the decoder is the operation's or the data's that `e.op`
// holds the start of, in the piece or in the one stream.
void Decode(Engine& e, Window& piece, std::size_t end, bool last) {
  try {
    switch (e.level) {
      case Trace::kNone:
        return DecodePiece<Trace::kNone>(e, piece, end, last);
      case Trace::kOperations:
        return DecodePiece<Trace::kOperations>(e, piece, end, last);
      case Trace::kBytes:
        return DecodePiece<Trace::kBytes>(e, piece, end, last);
    }
  } catch (const Failure&) {
    e.failed_op = e.decoding_at + e.op;
    throw;
  }
}

void GoOn(Engine& e) {
  if (e.byte_left >= 0 && Room(e.out) != 0) {
    const int byte = std::exchange(e.byte_left, -1);
    switch (e.level) {
      case Trace::kNone:
        DataByte<Trace::kNone>(e, *e.original, e.mode, byte);
        break;
      case Trace::kOperations:
        DataByte<Trace::kOperations>(e, *e.original, e.mode, byte);
        break;
      case Trace::kBytes:
        DataByte<Trace::kBytes>(e, *e.original, e.mode, byte);
        break;
    }
  }
  const auto k = static_cast<std::int64_t>(
      std::min(static_cast<std::uint64_t>(e.copy_left), std::uint64_t{Room(e.out)}));
  if (k != 0) Copy(e, *e.original, k, e.copy_whole);
  e.copy_left -= k;
  e.stalled = e.copy_left != 0 || e.byte_left >= 0;
}

void DecodeShared(Engine& e) {
  try {
    switch (e.level) {
      case Trace::kNone:
        return DecodeStream<Trace::kNone>(e);
      case Trace::kOperations:
        return DecodeStream<Trace::kOperations>(e);
      case Trace::kBytes:
        return DecodeStream<Trace::kBytes>(e);
    }
  } catch (const Failure&) {
    e.failed_op = e.op;
    throw;
  }
}

}  // namespace libmorvik
