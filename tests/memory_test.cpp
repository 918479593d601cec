// A context's memory: every heap allocation through the caller's allocator
// (morvik_create_with), all of it given back, a failing allocator met with
// a clean status, and the footprint the caller chooses (morvik_set_memory),
// which rebuilds the same bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "apply/context.h"
#include "libmorvik.h"
#include "support/edit.h"
#include "support/engine_sizes.h"
#include "support/process.h"
#include "support/streams.h"

using streams::Contents;
using streams::FileWith;

// The program's operator new, counted while `counting` is set: the library
// must call none of it when it has an allocator.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> news{0};
void* Counted(std::size_t n) {
  if (counting.load()) ++news;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return Counted(n); }
void* operator new[](std::size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// An allocator that counts what it gives and takes back, and gives nothing
// for its `fail_at`th allocation (0: never), nor after it unless `once`.
struct Counting {
  long calls = 0;
  long fail_at = 0;
  bool once = false;
  std::size_t live = 0;  // bytes given and not yet taken back
  std::size_t peak = 0;
  long blocks = 0;
  long bad_frees = 0;  // of null, or of what it never gave
};

constexpr std::size_t kHeader = 16;
constexpr std::uint32_t kMagic = 0x6d6f7276;

void* Alloc(void* opaque, std::size_t size) {
  auto& c = *static_cast<Counting*>(opaque);
  ++c.calls;
  if (c.fail_at != 0 && (c.once ? c.calls == c.fail_at : c.calls >= c.fail_at)) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof size);
  std::memcpy(p + sizeof size, &kMagic, sizeof kMagic);
  c.live += size;
  c.peak = std::max(c.peak, c.live);
  ++c.blocks;
  return p + kHeader;
}

void Free(void* opaque, void* address) {
  auto& c = *static_cast<Counting*>(opaque);
  if (address == nullptr) {
    ++c.bad_frees;
    return;
  }
  unsigned char* p = static_cast<unsigned char*>(address) - kHeader;
  std::size_t size = 0;
  std::uint32_t magic = 0;
  std::memcpy(&size, p, sizeof size);
  std::memcpy(&magic, p + sizeof size, sizeof magic);
  if (magic != kMagic) {
    ++c.bad_frees;
    return;
  }
  std::memset(p, 0, kHeader);
  c.live -= size;
  --c.blocks;
  std::free(p);
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 253);
  return s;
}

const std::string kOriginal = Pattern(700000);

// Goes back and forth over most of the original: a context with fewer
// blocks reads it again.
patch::Edit Edit() {
  patch::Edit e(kOriginal);
  e.Eql(300000).Ins("between").Bkt(290000).Eql(1000).Del(200000).Mod("xyz");
  e.Bkt(200000).Eql(350000);
  return e;
}

enum class From { kFile, kMemory };

struct Way {
  const char* name;
  const char* compress;  // a command, or null for the raw patch
  From from;
  bool threaded;  // the writer's thread, from the first byte
  bool ahead;     // a compressed patch file decompressed on a thread of its own
};

const Way kWays[] = {
    {"raw, from a file", nullptr, From::kFile, false, false},
    {"raw, from memory, with the writer's thread", nullptr, From::kMemory, true, false},
    {"zstd", "zstd -q -c", From::kFile, false, false},
    {"zstd, decompressed on a thread of its own", "zstd -q -c", From::kFile, false, true},
    {"xz", "xz -c", From::kMemory, false, false},
    {"gzip", "gzip -c -n", From::kFile, false, false},
    {"bzip2", "bzip2 -c", From::kMemory, false, false},
};

struct Ran {
  bool made = false;  // the context was made
  morvik_status status = MORVIK_OK;
  std::string message;
  morvik_error error{};
  std::string output;
  std::size_t size = 0;     // morvik_sizeof_ctx
  long calls_to_apply = 0;  // the allocator's calls before the apply began
};

// Counts the program's operator new while it lives, from another thread
// too (the writer's).
struct CountNew {
  CountNew() { counting = true; }
  ~CountNew() { counting = false; }
  CountNew(const CountNew&) = delete;
  CountNew& operator=(const CountNew&) = delete;
};

// Makes a context with `counting`, applies `patch` the way `w` says, and
// frees it; the library's calls count the program's operator new.
Ran Apply(const Way& w, const std::string& patch, Counting& c) {
  Ran r;
  const morvik_allocator allocator{Alloc, Free, &c};
  morvik_ctx* ctx = nullptr;
  {
    const CountNew count;
    ctx = morvik_create_with(&allocator);
  }
  if (ctx == nullptr) return r;
  r.made = true;
  std::FILE* o = FileWith(kOriginal);
  std::FILE* p = FileWith(patch);
  std::FILE* out = FileWith("");
  morvik_set_writer_thread(ctx, w.threaded ? 1 : 0, 0);
  morvik_set_decompress_thread(ctx, w.ahead ? 1 : 0, 0);
  morvik_original_file(ctx, o);
  if (w.from == From::kFile)
    morvik_patch_file(ctx, p);
  else
    morvik_patch_memory(ctx, patch.data(), patch.size());
  morvik_output_file(ctx, out);
  morvik_limit_output(ctx, 1 << 21);
  r.size = morvik_sizeof_ctx(ctx);
  r.calls_to_apply = c.calls;
  {
    const CountNew count;
    r.status = morvik_run(ctx);
  }
  r.message = morvik_message(ctx);
  r.error = morvik_get_error(ctx);
  {
    const CountNew count;
    morvik_free(ctx);
  }
  r.output = Contents(out);
  std::fclose(o);
  std::fclose(p);
  std::fclose(out);
  return r;
}

std::string PatchOf(const Way& w) {
  const std::string raw = Edit().patch();
  return w.compress == nullptr ? raw : process::Shell(w.compress, raw).out;
}

TEST(Memory, EveryAllocationGoesThroughTheAllocatorAndComesBack) {
  const std::string updated = Edit().updated();
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.name);
    const std::string patch = PatchOf(w);
    Counting c;
    news = 0;
    const Ran r = Apply(w, patch, c);
    ASSERT_TRUE(r.made);
    EXPECT_EQ(r.status, MORVIK_OK) << r.message;
    EXPECT_EQ(r.output, updated);
    EXPECT_EQ(c.live, 0U);
    EXPECT_EQ(c.blocks, 0);
    EXPECT_EQ(c.bad_frees, 0);
    // The context's memory, all of it, came from the allocator; and so did
    // the decompressor's: beside the reader of a compressed patch and its
    // input buffer, the decompressing library's own state at least.
    EXPECT_GE(c.peak, r.size);
    if (w.compress != nullptr) {
      EXPECT_GT(c.calls - r.calls_to_apply, 2);
    }
    EXPECT_EQ(news.load(), 0) << "operator new called by the library";
  }
}

// Whichever allocation fails, alone or with all after it, the call that
// needed it says so, or the apply goes on without it; nothing crashes, and
// everything comes back.
TEST(Memory, AFailingAllocatorGivesACleanStatus) {
  const std::string updated = Edit().updated();
  for (const Way& w : kWays) {
    // The tiny build's decompressing thread hands on 64 buffers of a few
    // bytes each, which makes a run of each of their failures take seconds;
    // the full build fails each of the same allocations.
    if (w.ahead && engine_sizes::kBuffer < 1024) continue;
    SCOPED_TRACE(w.name);
    const std::string patch = PatchOf(w);
    Counting all;
    Apply(w, patch, all);
    ASSERT_GT(all.calls, 2);
    for (long k = 1; k <= 2 * all.calls; ++k) {
      Counting c;
      c.fail_at = (k + 1) / 2;
      c.once = k % 2 == 0;
      SCOPED_TRACE("allocation " + std::to_string(c.fail_at) + (c.once ? " fails" : " on fail"));
      const Ran r = Apply(w, patch, c);
      EXPECT_EQ(c.live, 0U);
      EXPECT_EQ(c.bad_frees, 0);
      if (!r.made) continue;
      if (r.status == MORVIK_OK) {
        // Only the threads' buffers can be done without: the writer's ring,
        // and the decompressing thread's, whose patch is then decompressed
        // in the apply's own thread.
        EXPECT_TRUE(w.threaded || w.ahead);
        EXPECT_EQ(r.output, updated);
        continue;
      }
      EXPECT_EQ(r.status, MORVIK_ERR_IO) << r.message;
      EXPECT_EQ(r.error.role, MORVIK_ROLE_PATCH) << r.message;
      EXPECT_NE(r.message.find("Could not read patch file: "), std::string::npos) << r.message;
      EXPECT_TRUE(r.output.empty());
    }
  }
}

TEST(Memory, ACallerChoosesASmallerFootprintDownToAFloor) {
  morvik_ctx* ctx = morvik_create();
  const std::size_t full = morvik_sizeof_ctx(ctx);
  ASSERT_EQ(morvik_set_memory(ctx, 1), MORVIK_OK);
  const std::size_t floor = morvik_sizeof_ctx(ctx);
  EXPECT_LT(floor, full);
  const std::size_t block = (full - floor) / (engine_sizes::kBlocks - 1);
  EXPECT_EQ(full - floor, block * (engine_sizes::kBlocks - 1));
  // As many blocks as fit, between the floor and all of them.
  for (const std::size_t bytes : {floor, floor + block - 1, floor + 3 * block + 5, full - 1, full,
                                  full + 10 * block, std::size_t{0}}) {
    SCOPED_TRACE(bytes);
    ASSERT_EQ(morvik_set_memory(ctx, bytes), MORVIK_OK);
    const std::size_t held = morvik_sizeof_ctx(ctx);
    if (bytes == 0 || bytes >= full) {
      EXPECT_EQ(held, full);
    } else {
      EXPECT_LE(held, bytes);
      EXPECT_GT(held + block, bytes);
    }
  }
  morvik_free(ctx);
}

// Fewer blocks read the original again where the patch goes back over it:
// the same bytes, from a file and from a callback.
TEST(Memory, EveryFootprintRebuildsTheSameBytes) {
  const patch::Edit e = Edit();
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{2} << 20, std::size_t{0}}) {
    for (const bool callback : {false, true}) {
      SCOPED_TRACE(std::to_string(bytes) + (callback ? " from a callback" : " from a file"));
      std::FILE* o = FileWith(kOriginal);
      std::vector<unsigned char> out(e.updated().size() + 1);
      morvik_ctx* ctx = morvik_create();
      ASSERT_EQ(morvik_set_memory(ctx, bytes), MORVIK_OK);
      if (callback)
        morvik_original_callback(
            ctx,
            [](void*, std::uint64_t at, void* buf, std::size_t n) -> std::int64_t {
              if (at >= kOriginal.size()) return 0;
              const std::size_t k = std::min<std::size_t>(n, kOriginal.size() - at);
              std::memcpy(buf, kOriginal.data() + at, k);
              return static_cast<std::int64_t>(k);
            },
            nullptr);
      else
        morvik_original_file(ctx, o);
      morvik_patch_memory(ctx, e.patch().data(), e.patch().size());
      morvik_output_buffer(ctx, out.data(), out.size());
      EXPECT_EQ(morvik_run(ctx), MORVIK_OK) << morvik_message(ctx);
      EXPECT_EQ(std::string(out.begin(), out.begin() + morvik_get_totals(ctx).written),
                e.updated());
      morvik_free(ctx);
      std::fclose(o);
    }
  }
}

// The footprint cannot change under an apply, nor when the allocator has
// no memory for it: the context stays as it was, and still applies.
TEST(Memory, AFootprintThatCannotBeHadLeavesTheContextAsItWas) {
  Counting c;
  const morvik_allocator allocator{Alloc, Free, &c};
  morvik_ctx* ctx = morvik_create_with(&allocator);
  ASSERT_NE(ctx, nullptr);
  const std::size_t full = morvik_sizeof_ctx(ctx);
  const patch::Edit e = Edit();
  std::vector<unsigned char> out(e.updated().size());
  morvik_original_memory(ctx, kOriginal.data(), kOriginal.size());
  morvik_output_buffer(ctx, out.data(), out.size());
  ASSERT_EQ(morvik_begin(ctx), MORVIK_OK);
  EXPECT_EQ(morvik_set_memory(ctx, 1), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_sizeof_ctx(ctx), full);
  ASSERT_EQ(morvik_feed(ctx, e.patch().data(), e.patch().size()), MORVIK_OK);
  ASSERT_EQ(morvik_end(ctx), MORVIK_OK);

  c.fail_at = c.calls + 1;
  EXPECT_EQ(morvik_set_memory(ctx, 1), MORVIK_ERR_IO);
  EXPECT_STREQ(morvik_message(ctx), "Out of memory.");
  EXPECT_EQ(morvik_sizeof_ctx(ctx), full);
  c.fail_at = 0;
  std::FILE* o = FileWith(kOriginal);
  morvik_original_file(ctx, o);
  morvik_patch_memory(ctx, e.patch().data(), e.patch().size());
  EXPECT_EQ(morvik_run(ctx), MORVIK_OK) << morvik_message(ctx);
  EXPECT_EQ(std::string(out.begin(), out.end()), e.updated());
  morvik_free(ctx);
  std::fclose(o);
  EXPECT_EQ(c.live, 0U);
}

// What morvik_sizeof_ctx says is what the allocator holds, less the room
// that aligns the buffers, whatever footprint is chosen: the buffers of the
// last footprint are given back.
TEST(Memory, TheAllocatorHoldsWhatTheContextSays) {
  Counting c;
  const morvik_allocator allocator{Alloc, Free, &c};
  morvik_ctx* ctx = morvik_create_with(&allocator);
  ASSERT_NE(ctx, nullptr);
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{3} << 20, std::size_t{0}}) {
    SCOPED_TRACE(bytes);
    ASSERT_EQ(morvik_set_memory(ctx, bytes), MORVIK_OK);
    EXPECT_GE(c.live, morvik_sizeof_ctx(ctx));
    EXPECT_LT(c.live, morvik_sizeof_ctx(ctx) + 64);
  }
  morvik_free(ctx);
  EXPECT_EQ(c.live, 0U);
}

// Memory handed out `shift` bytes past a 64-byte boundary, from an arena
// that is never given back, each allocation's size noted.
struct Arena {
  std::size_t shift = 0;
  std::vector<unsigned char> bytes = std::vector<unsigned char>(std::size_t{16} << 20);
  std::size_t used = 0;
  std::vector<std::pair<const unsigned char*, std::size_t>> given;
};

void* ArenaAlloc(void* opaque, std::size_t size) {
  auto& a = *static_cast<Arena*>(opaque);
  const auto base = reinterpret_cast<std::uintptr_t>(a.bytes.data());
  std::size_t at = (base + a.used + 63) / 64 * 64 - base + a.shift;
  if (at + size > a.bytes.size()) return nullptr;
  a.used = at + size;
  a.given.emplace_back(a.bytes.data() + at, size);
  return a.bytes.data() + at;
}

void ArenaFree(void*, void*) {}

// Whatever the alignment of the allocator's memory, the buffers start on a
// cache line and end inside what the allocator gave.
TEST(Memory, TheBuffersLieAlignedInsideTheirAllocation) {
  for (const std::size_t shift : {0, 16, 32, 48}) {
    SCOPED_TRACE(shift);
    Arena arena;
    arena.shift = shift;
    const morvik_allocator allocator{ArenaAlloc, ArenaFree, &arena};
    morvik_ctx* ctx = morvik_create_with(&allocator);
    ASSERT_NE(ctx, nullptr);
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{0}}) {
      ASSERT_EQ(morvik_set_memory(ctx, bytes), MORVIK_OK);
      const unsigned char* begin = ctx->buffers;
      const unsigned char* end =
          begin + 3 * libmorvik::kSlot + ctx->block_count * libmorvik::kBlockSlot;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(begin) % 64, 0U);
      const auto holds = [&](const std::pair<const unsigned char*, std::size_t>& g) {
        return begin >= g.first && end <= g.first + g.second;
      };
      EXPECT_TRUE(std::any_of(arena.given.begin(), arena.given.end(), holds));
    }
    morvik_free(ctx);
  }
}

TEST(Memory, NoAllocatorMakesNoContext) {
  Counting c;
  const morvik_allocator no_alloc{nullptr, Free, &c};
  const morvik_allocator no_free{Alloc, nullptr, &c};
  EXPECT_EQ(morvik_create_with(nullptr), nullptr);
  EXPECT_EQ(morvik_create_with(&no_alloc), nullptr);
  EXPECT_EQ(morvik_create_with(&no_free), nullptr);
  EXPECT_EQ(c.calls, 0);
}

}  // namespace
