// Every way the library takes an original, a patch and an output, for tests
// that hold each way to what one whole apply on files gives: the same bytes,
// status, message and totals.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libmorvik.h"
#include "streams.h"

namespace ways {

enum class Original { kFile, kFd, kMemory, kCallback };
// kStepped: through morvik_step, whose buffers are the output.
enum class Patch { kFile, kFd, kMemory, kCallback, kPushed, kStepped };
enum class Output { kFile, kFd, kBuffer, kCallback };

inline constexpr Original kOriginals[] = {Original::kFile, Original::kFd, Original::kMemory,
                                          Original::kCallback};
inline constexpr Patch kPatches[] = {Patch::kFile, Patch::kFd, Patch::kMemory, Patch::kCallback,
                                     Patch::kPushed};
inline constexpr Output kOutputs[] = {Output::kFile, Output::kFd, Output::kBuffer,
                                      Output::kCallback};

struct Outcome {
  std::string bytes;
  morvik_status status = MORVIK_OK;
  std::string message;
  morvik_totals totals{};
  // Whether a buffer output stayed untouched past the bytes it took.
  bool buffer_kept_its_tail = true;
  // Whether every piece pushed after a failure, and the end, gave that
  // failure back.
  bool feeds_agree = true;
  // morvik_get_progress once the apply ended: bytes of the patch used (the
  // whole patch after a success; after a failure, where the count stands
  // depends on how the patch was cut), bytes written.
  std::uint64_t patch_read = 0;
  std::uint64_t written = 0;
};

inline bool operator==(const morvik_totals& a, const morvik_totals& b) {
  return a.written == b.written && a.copied == b.copied && a.inserted == b.inserted &&
         a.modified == b.modified && a.skipped == b.skipped && a.stepped_back == b.stepped_back;
}

inline bool operator==(const Outcome& a, const Outcome& b) {
  return a.bytes == b.bytes && a.status == b.status && a.message == b.message &&
         a.totals == b.totals && a.buffer_kept_its_tail == b.buffer_kept_its_tail &&
         a.feeds_agree == b.feeds_agree && a.written == b.written &&
         (a.status != MORVIK_OK || a.patch_read == b.patch_read);
}

inline void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "status " << o.status << " \"" << o.message << "\", " << o.bytes.size()
      << " bytes, totals " << o.totals.written << " " << o.totals.copied << " " << o.totals.inserted
      << " " << o.totals.modified << " " << o.totals.skipped << " " << o.totals.stepped_back
      << (o.buffer_kept_its_tail ? "" : ", buffer written past")
      << (o.feeds_agree ? "" : ", feeds after a failure disagree") << ", progress " << o.patch_read
      << " " << o.written;
}

inline Outcome Ended(const morvik_ctx* ctx, morvik_status status, std::string bytes) {
  Outcome r{std::move(bytes), status, morvik_message(ctx), morvik_get_totals(ctx)};
  morvik_get_progress(ctx, &r.patch_read, &r.written);
  return r;
}

// A temporary file in memory holding `bytes`, open at its start. Unlike a
// file on disk, whose filesystem refuses positions past its largest file
// (16 TiB on ext4), it takes every position that an original in memory
// takes, so that far seeks end alike.
inline std::FILE* FileWith(std::string_view bytes) {
  const int fd = memfd_create("morvik-test", 0);
  std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "w+b");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    throw std::runtime_error("cannot make a file in memory");
  std::rewind(f);
  return f;
}

inline int DescriptorWith(std::string_view bytes) {
  std::FILE* f = FileWith(bytes);
  const int fd = dup(fileno(f));
  std::fclose(f);
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("cannot make a descriptor");
  return fd;
}

// The reference: morvik_apply on temporary files.
inline Outcome Whole(morvik_ctx* ctx, std::string_view original, std::string_view patch) {
  std::FILE* o = FileWith(original);
  std::FILE* p = FileWith(patch);
  std::FILE* out = FileWith("");
  const morvik_status status = morvik_apply(ctx, o, p, out);
  Outcome r = Ended(ctx, status, streams::Contents(out));
  for (std::FILE* f : {o, p, out}) std::fclose(f);
  return r;
}

// The lengths of pieces of `size` bytes: all of `every` bytes but the last.
inline std::vector<std::size_t> Every(std::size_t size, std::size_t every) {
  std::vector<std::size_t> pieces(size / every, every);
  if (size % every != 0) pieces.push_back(size % every);
  return pieces;
}

// Cut at random points, some pieces empty.
inline std::vector<std::size_t> RandomCuts(std::size_t size, std::mt19937& random) {
  std::vector<std::size_t> cuts{0, size};
  const std::size_t count = random() % 6;
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(random() % (size + 1));
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::size_t> pieces;
  for (std::size_t i = 1; i < cuts.size(); ++i) pieces.push_back(cuts[i] - cuts[i - 1]);
  return pieces;
}

// An original read by position from memory, as a callback.
struct OriginalAt {
  std::string_view bytes;

  static std::int64_t Read(void* opaque, std::uint64_t pos, void* buf, std::size_t len) {
    const std::string_view bytes = static_cast<OriginalAt*>(opaque)->bytes;
    if (pos >= bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(len, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, n);
    return static_cast<std::int64_t>(n);
  }
};

// A patch handed on in the given pieces, each at most what is asked for.
struct PatchInPieces {
  std::string_view bytes;
  std::vector<std::size_t> pieces;
  std::size_t piece = 0;
  std::size_t used = 0;  // of the current piece
  std::size_t pos = 0;

  static std::int64_t Next(void* opaque, void* buf, std::size_t len) {
    auto& p = *static_cast<PatchInPieces*>(opaque);
    while (p.piece < p.pieces.size() && p.used == p.pieces[p.piece]) {
      ++p.piece;
      p.used = 0;
    }
    if (p.piece == p.pieces.size()) return 0;
    const std::size_t n = std::min(len, p.pieces[p.piece] - p.used);
    std::memcpy(buf, p.bytes.data() + p.pos, n);
    p.used += n;
    p.pos += n;
    return static_cast<std::int64_t>(n);
  }
};

// An output that keeps what it is given.
struct Collected {
  std::string bytes;

  static int Write(void* opaque, const void* buf, std::size_t len) {
    static_cast<Collected*>(opaque)->bytes.append(static_cast<const char*>(buf), len);
    return 0;
  }
};

inline std::string ContentsOf(int fd) {
  std::string bytes;
  char block[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
    bytes.append(block, static_cast<std::size_t>(n));
  return bytes;
}

// One way through the library.
struct Way {
  Original original = Original::kFile;
  Patch patch = Patch::kPushed;
  Output output = Output::kFile;
  std::vector<std::size_t> pieces;  // of a pushed or callback patch
  bool mapped = false;              // mapping on for inputs that are files
  bool threaded = false;            // a stream or descriptor written from the writer's thread
  std::size_t capacity = 0;         // of a buffer output
  // Of a stepped patch: the sizes of the output buffers, taken in turn
  // (the chosen output is then not used).
  std::vector<std::size_t> rooms{1};
};

// Pushes `pieces` of `patch` one by one, as morvik_begin, morvik_feed and
// morvik_end take them; `agree` says whether the pieces after a failure and
// the end gave that failure back.
inline morvik_status Push(morvik_ctx* ctx, std::string_view patch,
                          const std::vector<std::size_t>& pieces, bool& agree) {
  morvik_status failure = morvik_begin(ctx);
  agree = true;
  std::size_t pos = 0;
  for (std::size_t n : pieces) {
    const morvik_status status = morvik_feed(ctx, patch.data() + pos, n);
    pos += n;
    if (failure != MORVIK_OK && status != failure) agree = false;
    if (failure == MORVIK_OK) failure = status;
  }
  const morvik_status status = morvik_end(ctx);
  if (failure != MORVIK_OK && status != failure) agree = false;
  return status;
}

inline constexpr char kUntouched = '\x5A';
inline constexpr std::size_t kTail = 8;

// Steps `pieces` of `patch` through morvik_step, into output buffers of
// the sizes `rooms` in turn, appending what each step put to `bytes`.
// `agree` says whether every step that returned MORVIK_OK took its whole
// input, every one that waited with room put a byte, and the steps after a
// failure and the end gave that failure back; `kept` whether no step wrote
// past its buffer (past the bytes it put, it may).
inline morvik_status Step(morvik_ctx* ctx, std::string_view patch,
                          const std::vector<std::size_t>& pieces,
                          const std::vector<std::size_t>& rooms, std::string& bytes, bool& agree,
                          bool& kept) {
  agree = kept = true;
  std::vector<std::size_t> cut = pieces;
  if (cut.empty()) cut.push_back(0);
  std::size_t at = 0;
  std::size_t turn = 0;
  std::string room;
  for (std::size_t i = 0; i < cut.size(); at += cut[i++]) {
    morvik_in_buffer in{patch.data() + at, cut[i], 0};
    const int end = i + 1 == cut.size() ? 1 : 0;
    for (;;) {
      const std::size_t size = rooms[turn++ % rooms.size()];
      room.assign(size + kTail, kUntouched);
      morvik_out_buffer out{room.data(), size, 0};
      const morvik_status status = morvik_step(ctx, &in, &out, end);
      bytes.append(room, 0, out.pos);
      if (out.pos > size || room.find_first_not_of(kUntouched, size) != std::string::npos)
        kept = false;
      if (status == MORVIK_OUTPUT_WAITING) {
        if (out.pos != 0 || size == 0) continue;
        agree = false;
        return status;
      }
      if (status != MORVIK_OK) {
        morvik_in_buffer again{patch.data(), patch.size(), 0};
        out.pos = 0;
        if (morvik_step(ctx, &again, &out, 1) != status || out.pos != 0 || again.pos != 0)
          agree = false;
        if (morvik_end(ctx) != status) agree = false;
        return status;
      }
      if (in.pos != in.size) agree = false;
      break;
    }
  }
  return MORVIK_OK;
}

inline Outcome Apply(morvik_ctx* ctx, std::string_view original, std::string_view patch,
                     const Way& way) {
  morvik_set_mapping(ctx, way.mapped ? 1 : 0);
  morvik_set_writer_thread(ctx, way.threaded ? 1 : 0, 0);
  std::FILE* original_file = nullptr;
  int original_fd = -1;
  OriginalAt at{original};
  switch (way.original) {
    case Original::kFile:
      original_file = FileWith(original);
      morvik_original_file(ctx, original_file);
      break;
    case Original::kFd:
      original_fd = DescriptorWith(original);
      morvik_original_fd(ctx, original_fd);
      break;
    case Original::kMemory:
      morvik_original_memory(ctx, original.data(), original.size());
      break;
    case Original::kCallback:
      morvik_original_callback(ctx, OriginalAt::Read, &at);
      break;
  }
  std::FILE* output_file = nullptr;
  int output_fd = -1;
  std::string buffer(way.capacity + kTail, kUntouched);
  Collected collected;
  switch (way.output) {
    case Output::kFile:
      output_file = FileWith("");
      morvik_output_file(ctx, output_file);
      break;
    case Output::kFd:
      output_fd = DescriptorWith("");
      morvik_output_fd(ctx, output_fd);
      break;
    case Output::kBuffer:
      morvik_output_buffer(ctx, buffer.data(), way.capacity);
      break;
    case Output::kCallback:
      morvik_output_callback(ctx, Collected::Write, &collected);
      break;
  }
  std::FILE* patch_file = nullptr;
  int patch_fd = -1;
  PatchInPieces in_pieces{patch, way.pieces};
  morvik_status status = MORVIK_OK;
  bool feeds_agree = true;
  bool kept_its_tail = true;
  switch (way.patch) {
    case Patch::kFile:
      patch_file = FileWith(patch);
      morvik_patch_file(ctx, patch_file);
      status = morvik_run(ctx);
      break;
    case Patch::kFd:
      patch_fd = DescriptorWith(patch);
      morvik_patch_fd(ctx, patch_fd);
      status = morvik_run(ctx);
      break;
    case Patch::kMemory:
      morvik_patch_memory(ctx, patch.data(), patch.size());
      status = morvik_run(ctx);
      break;
    case Patch::kCallback:
      morvik_patch_callback(ctx, PatchInPieces::Next, &in_pieces);
      status = morvik_run(ctx);
      break;
    case Patch::kPushed:
      status = Push(ctx, patch, way.pieces, feeds_agree);
      break;
    case Patch::kStepped:
      status = Step(ctx, patch, way.pieces, way.rooms, collected.bytes, feeds_agree, kept_its_tail);
      break;
  }
  Outcome r = Ended(ctx, status, "");
  r.feeds_agree = feeds_agree;
  r.buffer_kept_its_tail = kept_its_tail;
  switch (way.patch == Patch::kStepped ? Output::kCallback : way.output) {
    case Output::kFile:
      r.bytes = streams::Contents(output_file);
      break;
    case Output::kFd:
      r.bytes = ContentsOf(output_fd);
      break;
    case Output::kBuffer: {
      const auto taken = std::min(buffer.size(), static_cast<std::size_t>(r.totals.written));
      r.bytes = buffer.substr(0, taken);
      r.buffer_kept_its_tail = buffer.find_first_not_of(kUntouched, taken) == std::string::npos;
      break;
    }
    case Output::kCallback:
      r.bytes = collected.bytes;
      break;
  }
  for (std::FILE* f : {original_file, output_file, patch_file})
    if (f != nullptr) std::fclose(f);
  for (int fd : {original_fd, output_fd, patch_fd})
    if (fd >= 0) close(fd);
  return r;
}

}  // namespace ways
