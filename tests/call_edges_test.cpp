// The edges of the calls that choose an original, an output and a patch:
// outputs that fail or fill up, read callbacks that end or fail, cancel at
// every kind of point, limits at exactly their size and one byte past, a
// patch inside a larger input, the context's size, and calls out of order.
// After each failure the context is ready for the next apply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libmorvik.h"
#include "support/engine_sizes.h"
#include "support/example.h"
#include "support/patch_builder.h"
#include "support/ways.h"

using patch::Builder;
using ways::Collected;
using ways::OriginalAt;
using ways::Outcome;
using ways::Way;
using namespace std::string_literals;

namespace {

constexpr auto kBuffer = static_cast<std::size_t>(engine_sizes::kBuffer);

// Longer than the buffers of either build, so that its copies cross them.
const std::string& LongOriginal() {
  static const std::string bytes = [] {
    std::mt19937 random(3);
    std::string b(kBuffer * 2 + 1000, '\0');
    for (char& c : b) c = static_cast<char>(random());
    return b;
  }();
  return bytes;
}

// A long rebuild: copies over buffer boundaries, an insert and a modify.
const std::string& LongPatch() {
  static const std::string bytes = Builder()
                                       .Eql(static_cast<std::int64_t>(kBuffer + 10))
                                       .Ins()
                                       .Data("inserted")
                                       .Bkt(static_cast<std::int64_t>(kBuffer / 2))
                                       .Eql(static_cast<std::int64_t>(kBuffer))
                                       .Mod()
                                       .Data("modified")
                                       .bytes();
  return bytes;
}

class CallEdges : public testing::Test {
 protected:
  void SetUp() override {
    ctx_ = morvik_create();
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { morvik_free(ctx_); }

  // The example through the same context, whatever the call before it left.
  void ExpectReusable() {
    morvik_original_memory(ctx_, example::kOriginal.data(), example::kOriginal.size());
    morvik_patch_memory(ctx_, example::kPatch.data(), example::kPatch.size());
    Collected out;
    morvik_output_callback(ctx_, Collected::Write, &out);
    EXPECT_EQ(morvik_run(ctx_), MORVIK_OK);
    EXPECT_STREQ(morvik_message(ctx_), "");
    EXPECT_EQ(out.bytes, example::kNew);
    EXPECT_EQ(morvik_get_totals(ctx_).written, 9);
  }

  Outcome Whole(const std::string& original, const std::string& patch) {
    morvik_ctx* other = morvik_create();
    Outcome r = ways::Whole(other, original, patch);
    morvik_free(other);
    return r;
  }

  morvik_ctx* ctx_ = nullptr;
};

// An output callback that takes bytes one at a time, and fails with ENOSPC,
// taking none of them, on the call that holds byte `fail_at` (counted from
// 0), as a full disk would; once only, so that it would take any bytes
// handed to it after the failure.
struct ByteByByte {
  std::string bytes;
  std::size_t fail_at = SIZE_MAX;
  bool failed = false;
  std::size_t after_failure = 0;  // bytes taken after it failed

  static int Write(void* opaque, const void* buf, std::size_t len) {
    auto& self = *static_cast<ByteByByte*>(opaque);
    if (self.failed) self.after_failure += len;
    if (!self.failed && self.fail_at - self.bytes.size() < len) {
      self.failed = true;
      errno = ENOSPC;
      return -1;
    }
    for (std::size_t i = 0; i < len; ++i) self.bytes += static_cast<const char*>(buf)[i];
    return 0;
  }
};

TEST_F(CallEdges, ASinkTakesBytesOneAtATime) {
  const struct {
    const char* name;
    std::string original;
    std::string patch;
  } cases[] = {
      {"the example", example::kOriginal, example::kPatch},
      {"a long rebuild", LongOriginal(), LongPatch()},
  };
  for (const auto& c : cases) {
    const Outcome whole = Whole(c.original, c.patch);
    for (std::size_t piece : {std::size_t{1}, c.patch.size()}) {
      ByteByByte out;
      morvik_original_memory(ctx_, c.original.data(), c.original.size());
      morvik_output_callback(ctx_, ByteByByte::Write, &out);
      bool agree = true;
      EXPECT_EQ(ways::Push(ctx_, c.patch, ways::Every(c.patch.size(), piece), agree), MORVIK_OK)
          << c.name;
      EXPECT_TRUE(out.bytes == whole.bytes) << c.name << ", pieces of " << piece;
      EXPECT_EQ(morvik_get_totals(ctx_).written, whole.totals.written) << c.name;
    }
  }
}

// A write that fails at a given byte ends the apply with status 7 and the
// system's text; the output took the bytes before the failing write, and no
// more, as the totals say.
TEST_F(CallEdges, ASinkThatFailsAtAGivenByte) {
  const Outcome whole = Whole(LongOriginal(), LongPatch());
  const std::size_t size = whole.bytes.size();
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{1}, kBuffer - 1, kBuffer, size - 1}) {
    for (ways::Patch kind : {ways::Patch::kMemory, ways::Patch::kPushed}) {
      ByteByByte out;
      out.fail_at = fail_at;
      morvik_original_memory(ctx_, LongOriginal().data(), LongOriginal().size());
      morvik_output_callback(ctx_, ByteByByte::Write, &out);
      morvik_status status;
      if (kind == ways::Patch::kMemory) {
        morvik_patch_memory(ctx_, LongPatch().data(), LongPatch().size());
        status = morvik_run(ctx_);
      } else {
        bool agree = true;
        status = ways::Push(ctx_, LongPatch(), ways::Every(LongPatch().size(), 7), agree);
        EXPECT_TRUE(agree);
      }
      EXPECT_EQ(status, MORVIK_ERR_IO) << fail_at;
      EXPECT_STREQ(morvik_message(ctx_), "Could not write output file: No space left on device.");
      EXPECT_LE(out.bytes.size(), fail_at);
      EXPECT_EQ(out.after_failure, 0U) << "nothing goes to a sink after it failed";
      EXPECT_TRUE(out.bytes == whole.bytes.substr(0, out.bytes.size())) << fail_at;
      EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(out.bytes.size()))
          << fail_at;
      ExpectReusable();
    }
  }
}

TEST_F(CallEdges, ADescriptorThatIsFull) {
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const int threaded : {0, 1}) {
    morvik_set_writer_thread(ctx_, threaded, 0);
    morvik_original_memory(ctx_, LongOriginal().data(), LongOriginal().size());
    morvik_patch_memory(ctx_, LongPatch().data(), LongPatch().size());
    morvik_output_fd(ctx_, full);
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO);
    EXPECT_STREQ(morvik_message(ctx_), "Could not write output file: No space left on device.");
    EXPECT_EQ(morvik_get_totals(ctx_).written, 0);
  }
  morvik_set_writer_thread(ctx_, 0, 0);
  close(full);
  ExpectReusable();
}

// A buffer one byte too small takes all that fits and says so; a NULL buffer
// of capacity 0 then tells the size needed.
TEST_F(CallEdges, ABufferTooSmallByOneByte) {
  const struct {
    const char* name;
    std::string original;
    std::string patch;
  } cases[] = {
      {"the example", example::kOriginal, example::kPatch},
      {"a long rebuild", LongOriginal(), LongPatch()},
      {"one inserted byte", "", Builder().Ins().Data("z").bytes()},
  };
  for (const auto& c : cases) {
    const Outcome whole = Whole(c.original, c.patch);
    const std::size_t size = whole.bytes.size();
    for (ways::Patch kind : {ways::Patch::kMemory, ways::Patch::kPushed}) {
      Way way;
      way.original = ways::Original::kMemory;
      way.output = ways::Output::kBuffer;
      way.patch = kind;
      way.pieces = ways::Every(c.patch.size(), 3);
      way.capacity = size - 1;
      const Outcome full = ways::Apply(ctx_, c.original, c.patch, way);
      EXPECT_EQ(full.status, MORVIK_ERR_OUTPUT_FULL) << c.name;
      EXPECT_EQ(full.message,
                "Output buffer is too small (it holds " + std::to_string(size - 1) + " bytes).")
          << c.name;
      EXPECT_EQ(full.totals.written, static_cast<std::int64_t>(size - 1)) << c.name;
      EXPECT_TRUE(full.bytes == whole.bytes.substr(0, size - 1)) << c.name;
      EXPECT_TRUE(full.buffer_kept_its_tail) << c.name;

      morvik_output_buffer(ctx_, nullptr, 0);
      if (kind == ways::Patch::kMemory) {
        morvik_patch_memory(ctx_, c.patch.data(), c.patch.size());
        EXPECT_EQ(morvik_run(ctx_), MORVIK_OK) << c.name;
      } else {
        bool agree = true;
        EXPECT_EQ(ways::Push(ctx_, c.patch, {c.patch.size()}, agree), MORVIK_OK) << c.name;
      }
      EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(size)) << c.name;

      way.capacity = size;
      EXPECT_EQ(ways::Apply(ctx_, c.original, c.patch, way), whole) << c.name;
    }
  }
}

TEST_F(CallEdges, ANullBufferCountsUpToAFailure) {
  const std::string patch = Builder().Eql(2).Ins().Data("x").Eql(9).bytes();
  morvik_original_memory(ctx_, "abcdef", 6);
  morvik_patch_memory(ctx_, patch.data(), patch.size());
  morvik_output_buffer(ctx_, nullptr, 0);
  EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_SHORT_ORIGINAL);
  EXPECT_EQ(morvik_get_totals(ctx_).written, 7);
  // A buffer too small for the bytes before the failure is full first.
  char buffer[4];
  morvik_output_buffer(ctx_, buffer, sizeof buffer);
  EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_OUTPUT_FULL);
  EXPECT_EQ(std::string(buffer, 4), "abxc");
  ExpectReusable();
}

// An original read through a callback that fails, at once or after some
// bytes: status 7 with the system's text, the bytes before it kept.
struct FailingOriginal {
  std::string_view bytes;
  std::uint64_t fail_from;

  static std::int64_t Read(void* opaque, std::uint64_t pos, void* buf, std::size_t len) {
    auto& self = *static_cast<FailingOriginal*>(opaque);
    if (pos + len > self.fail_from) {
      errno = EIO;
      return -1;
    }
    OriginalAt at{self.bytes};
    return OriginalAt::Read(&at, pos, buf, len);
  }
};

TEST_F(CallEdges, AReadCallbackThatFails) {
  const Outcome whole = Whole(LongOriginal(), LongPatch());
  for (std::uint64_t fail_from : {std::uint64_t{0}, std::uint64_t{kBuffer + 5}}) {
    for (ways::Patch kind : {ways::Patch::kMemory, ways::Patch::kPushed}) {
      FailingOriginal original{LongOriginal(), fail_from};
      Collected out;
      morvik_original_callback(ctx_, FailingOriginal::Read, &original);
      morvik_output_callback(ctx_, Collected::Write, &out);
      morvik_status status;
      if (kind == ways::Patch::kMemory) {
        morvik_patch_memory(ctx_, LongPatch().data(), LongPatch().size());
        status = morvik_run(ctx_);
      } else {
        bool agree = true;
        status = ways::Push(ctx_, LongPatch(), ways::Every(LongPatch().size(), 2), agree);
        EXPECT_TRUE(agree);
      }
      EXPECT_EQ(status, MORVIK_ERR_IO) << fail_from;
      EXPECT_STREQ(morvik_message(ctx_), "Could not read original file: Input/output error.");
      EXPECT_LE(out.bytes.size(), fail_from);
      EXPECT_TRUE(out.bytes == whole.bytes.substr(0, out.bytes.size())) << fail_from;
      EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(out.bytes.size()));
      ExpectReusable();
    }
  }
}

// A read callback gives fewer bytes than asked only at the original's end:
// copies and modifies there meet that end as they meet a file's.
TEST_F(CallEdges, AReadCallbackThatEndsShort) {
  const std::string original = LongOriginal().substr(0, kBuffer + 3);
  const std::string patches[] = {
      Builder().Eql(static_cast<std::int64_t>(kBuffer + 5)).bytes(),
      Builder().Del(static_cast<std::int64_t>(kBuffer)).Mod().Data("wxyz").Ins().Data("!").bytes(),
      Builder().Del(static_cast<std::int64_t>(kBuffer + 9)).Bkt(8).Eql(3).bytes(),
  };
  for (const std::string& patch : patches) {
    const Outcome whole = Whole(original, patch);
    Way way;
    way.original = ways::Original::kCallback;
    way.output = ways::Output::kCallback;
    way.patch = ways::Patch::kMemory;
    EXPECT_EQ(ways::Apply(ctx_, original, patch, way), whole);
  }
  // The first: all of the original, then the short copy's message.
  EXPECT_EQ(Whole(original, patches[0]).status, MORVIK_ERR_SHORT_ORIGINAL);
}

// A read callback may give fewer bytes than asked anywhere, as pread does:
// only 0 is the end.
TEST_F(CallEdges, AReadCallbackThatGivesAFewBytesAtATime) {
  struct Dribble {
    const std::string* data;
    static std::int64_t Read(void* opaque, std::uint64_t pos, void* buf, std::size_t len) {
      const std::string& d = *static_cast<Dribble*>(opaque)->data;
      if (pos >= d.size()) return 0;
      const std::size_t n = std::min({len, d.size() - pos, std::size_t{7}});
      std::memcpy(buf, d.data() + pos, n);
      return static_cast<std::int64_t>(n);
    }
  };
  const std::string& original = LongOriginal();
  const auto size = static_cast<std::int64_t>(original.size());
  const std::string patch = Builder().Eql(size).Bkt(size - 5).Eql(size - 10).Del(3).Eql(2).bytes();
  Dribble dribble{&original};
  std::string out(3 * original.size(), '\0');
  morvik_original_callback(ctx_, Dribble::Read, &dribble);
  morvik_patch_memory(ctx_, patch.data(), patch.size());
  morvik_output_buffer(ctx_, out.data(), out.size());
  ASSERT_EQ(morvik_run(ctx_), MORVIK_OK) << morvik_message(ctx_);
  out.resize(static_cast<std::size_t>(morvik_get_totals(ctx_).written));
  EXPECT_TRUE(out == original + original.substr(5, original.size() - 10) +
                         original.substr(original.size() - 2));
}

TEST_F(CallEdges, APatchCallbackThatFails) {
  struct Failing {
    static std::int64_t Next(void*, void*, std::size_t) {
      errno = EIO;
      return -1;
    }
  };
  morvik_original_memory(ctx_, "abc", 3);
  morvik_patch_callback(ctx_, Failing::Next, nullptr);
  Collected out;
  morvik_output_callback(ctx_, Collected::Write, &out);
  EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO);
  EXPECT_STREQ(morvik_message(ctx_), "Could not read patch file: Input/output error.");
  ExpectReusable();
}

// A callback that fails without setting errno: the message says that the
// callback failed, not what errno held before it.
TEST_F(CallEdges, ACallbackThatFailsLeavingErrnoAlone) {
  struct Fails {
    static std::int64_t Read(void*, std::uint64_t, void*, std::size_t) { return -1; }
    static std::int64_t Next(void*, void*, std::size_t) { return -1; }
    static int Write(void*, const void*, std::size_t) { return -1; }
  };
  const std::string stale = std::strerror(EBADF);
  for (int which = 0; which < 3; ++which) {
    morvik_original_memory(ctx_, example::kOriginal.data(), example::kOriginal.size());
    morvik_patch_memory(ctx_, example::kPatch.data(), example::kPatch.size());
    Collected out;
    morvik_output_callback(ctx_, Collected::Write, &out);
    if (which == 0) morvik_original_callback(ctx_, Fails::Read, nullptr);
    if (which == 1) morvik_patch_callback(ctx_, Fails::Next, nullptr);
    if (which == 2) morvik_output_callback(ctx_, Fails::Write, nullptr);
    errno = EBADF;
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO) << which;
    const std::string message = morvik_message(ctx_);
    EXPECT_EQ(message.find(stale), std::string::npos) << message;
    const char* role[] = {"Could not read original file: ", "Could not read patch file: ",
                          "Could not write output file: "};
    EXPECT_EQ(message.rfind(role[which], 0), 0U) << message;
    ExpectReusable();
  }
}

// A callback that says it gave more bytes than it was asked for fails the
// apply instead of running past the buffer.
TEST_F(CallEdges, ACallbackThatReturnsMoreThanAsked) {
  struct TooMuch {
    static std::int64_t Read(void*, std::uint64_t, void*, std::size_t len) {
      return static_cast<std::int64_t>(len) + 1;
    }
    static std::int64_t Next(void*, void*, std::size_t len) {
      return static_cast<std::int64_t>(len) + 1;
    }
  };
  const struct {
    bool original;
    const char* message;
  } cases[] = {
      {true, "Could not read original file: the read callback returned more than asked."},
      {false, "Could not read patch file: the read callback returned more than asked."},
  };
  for (const auto& c : cases) {
    morvik_original_memory(ctx_, example::kOriginal.data(), example::kOriginal.size());
    morvik_patch_memory(ctx_, example::kPatch.data(), example::kPatch.size());
    Collected out;
    morvik_output_callback(ctx_, Collected::Write, &out);
    if (c.original) {
      morvik_original_callback(ctx_, TooMuch::Read, nullptr);
    } else {
      morvik_patch_callback(ctx_, TooMuch::Next, nullptr);
    }
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO);
    EXPECT_STREQ(morvik_message(ctx_), c.message);
    ExpectReusable();
  }
}

// morvik_reset ends an apply begun and not ended, which then takes no more
// pieces.
TEST_F(CallEdges, ResetEndsAPushedApply) {
  Collected out;
  morvik_original_memory(ctx_, example::kOriginal.data(), example::kOriginal.size());
  morvik_output_callback(ctx_, Collected::Write, &out);
  ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
  EXPECT_EQ(morvik_feed(ctx_, example::kPatch.data(), 4), MORVIK_OK);
  morvik_reset(ctx_);
  EXPECT_EQ(morvik_feed(ctx_, example::kPatch.data() + 4, example::kPatch.size() - 4),
            MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_USAGE);
  EXPECT_STREQ(morvik_message(ctx_), "No apply begun on this context.");
  ExpectReusable();
}

// Cancel between pieces pushed, wherever the last piece ended: the next
// piece and the end say so, and the output took no more than was rebuilt
// before (bytes of the patch pushed but not yet decoded may be dropped).
TEST_F(CallEdges, CancelBetweenFeeds) {
  const struct {
    const char* name;
    std::string before;  // pushed before the cancel
    std::string after;   // pushed after it
    std::string kept;    // at most
  } cases[] = {
      {"before any piece", "", example::kPatch, ""},
      {"mid-number", Builder().Eql(2).bytes() + "\xA7\xA3\xFD\x00"s, "\x03"s, "ab"},
      {"mid-run", Builder().Ins().Data("xy").bytes(), "zw", "xy"},
      {"between escape and code", Builder().Ins().Data("x").bytes() + "\xA7", "\xA7", "x"},
      {"after the last piece", example::kPatch, "", "abcxyefgh"},
  };
  for (const auto& c : cases) {
    Collected out;
    morvik_original_memory(ctx_, "abcdefgh", 8);
    morvik_output_callback(ctx_, Collected::Write, &out);
    ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
    EXPECT_EQ(morvik_feed(ctx_, c.before.data(), c.before.size()), MORVIK_OK) << c.name;
    morvik_cancel(ctx_);
    if (!c.after.empty()) {
      EXPECT_EQ(morvik_feed(ctx_, c.after.data(), c.after.size()), MORVIK_ERR_CANCELLED) << c.name;
    }
    EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_CANCELLED) << c.name;
    EXPECT_STREQ(morvik_message(ctx_), "Rebuild cancelled.") << c.name;
    EXPECT_EQ(out.bytes, c.kept.substr(0, out.bytes.size())) << c.name;
    EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(out.bytes.size()))
        << c.name;
    ExpectReusable();
  }
}

// Cancel from inside the apply, by an output, read or patch callback: the
// apply stops within a buffer's worth of work, also in a long copy.
struct Canceller {
  Canceller(morvik_ctx* c, std::string_view o, std::string_view p, int at)
      : ctx(c), original(o), patch(p), cancel_at_call(at) {}

  morvik_ctx* ctx;
  std::string_view original;
  std::string_view patch;
  int cancel_at_call;
  std::size_t patch_pos = 0;
  std::string bytes;
  int calls = 0;

  void Count() {
    if (++calls == cancel_at_call) morvik_cancel(ctx);
  }
  static int Write(void* opaque, const void* buf, std::size_t len) {
    auto& self = *static_cast<Canceller*>(opaque);
    self.bytes.append(static_cast<const char*>(buf), len);
    self.Count();
    return 0;
  }
  static std::int64_t Read(void* opaque, std::uint64_t pos, void* buf, std::size_t len) {
    auto& self = *static_cast<Canceller*>(opaque);
    self.Count();
    OriginalAt at{self.original};
    return OriginalAt::Read(&at, pos, buf, len);
  }
  // The patch a byte at a time, so that the cancel falls inside a number or
  // a run.
  static std::int64_t Next(void* opaque, void* buf, std::size_t len) {
    auto& self = *static_cast<Canceller*>(opaque);
    self.Count();
    if (len == 0 || self.patch_pos == self.patch.size()) return 0;
    static_cast<char*>(buf)[0] = self.patch[self.patch_pos++];
    return 1;
  }
};

// Eight buffers' worth of inserted bytes, in runs short enough to be
// gathered in the output buffer.
std::string LongInsert() {
  std::string data;
  while (data.size() < 8 * kBuffer) data += std::string(kBuffer / 8, 'i') + "\xA7";
  return Builder().Ins().Data(data).bytes();
}

TEST_F(CallEdges, CancelFromACallback) {
  // A copy of eight buffers' worth, cancelled from its first write or read:
  // no more than the buffer then in hand and one more may follow.
  static const std::string original = LongOriginal() + std::string(6 * kBuffer, 'o');
  const std::string copy = Builder().Eql(static_cast<std::int64_t>(original.size())).bytes();
  enum class By { kWrite, kRead, kNext };
  const struct {
    const char* name;
    By by;
    bool read_by_callback;
    int at_call;
    std::string patch;
    std::size_t kept_at_most;
  } cases[] = {
      {"an output during a long copy from memory", By::kWrite, false, 1, copy, 2 * kBuffer},
      {"an output during a long copy read by callback", By::kWrite, true, 1, copy, 2 * kBuffer},
      {"a read during a long copy", By::kRead, true, 1, copy, 2 * kBuffer},
      {"an output during a long insert", By::kWrite, false, 1, LongInsert(), 2 * kBuffer},
      // Nothing written and nothing read of the original: only the patch's
      // reads can see the cancel.
      {"the patch in a long run of dropped data", By::kNext, false, 4,
       std::string(4 * kBuffer, 'd') + Builder().Ins().Data("end").bytes(), 0},
      // Cancelled as the number's second byte comes: uncancelled, it would
      // copy 5 bytes.
      {"the patch mid-number", By::kNext, false, 8,
       Builder().Ins().Data("ab").Eql(5, patch::Form::kFive).bytes(), 2},
      {"the patch mid-run", By::kNext, false, 4,
       Builder().Ins().Data(std::string(4 * kBuffer, 'r')).bytes(), 2 * kBuffer},
  };
  for (const auto& c : cases) {
    Canceller canceller(ctx_, original, c.patch, c.at_call);
    OriginalAt at{original};
    if (c.by == By::kRead) {
      morvik_original_callback(ctx_, Canceller::Read, &canceller);
    } else if (c.read_by_callback) {
      morvik_original_callback(ctx_, OriginalAt::Read, &at);
    } else {
      morvik_original_memory(ctx_, original.data(), original.size());
    }
    Collected collected;
    if (c.by == By::kWrite) {
      morvik_output_callback(ctx_, Canceller::Write, &canceller);
    } else {
      morvik_output_callback(ctx_, Collected::Write, &collected);
    }
    if (c.by == By::kNext) {
      morvik_patch_callback(ctx_, Canceller::Next, &canceller);
    } else {
      morvik_patch_memory(ctx_, c.patch.data(), c.patch.size());
    }
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_CANCELLED) << c.name;
    EXPECT_STREQ(morvik_message(ctx_), "Rebuild cancelled.") << c.name;
    const std::string& kept = c.by == By::kWrite ? canceller.bytes : collected.bytes;
    EXPECT_LE(kept.size(), c.kept_at_most) << c.name;
    EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(kept.size())) << c.name;
    ExpectReusable();
  }
}

// A cancel made while no apply runs is dropped; one that stopped an apply
// does not outlive it.
TEST_F(CallEdges, CancelOutsideAnApplyIsDropped) {
  morvik_cancel(ctx_);
  ExpectReusable();
  Collected out;
  morvik_original_memory(ctx_, example::kOriginal.data(), example::kOriginal.size());
  morvik_output_callback(ctx_, Collected::Write, &out);
  ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
  morvik_cancel(ctx_);
  EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_CANCELLED);
  morvik_cancel(ctx_);
  out.bytes.clear();
  ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
  EXPECT_EQ(morvik_feed(ctx_, example::kPatch.data(), example::kPatch.size()), MORVIK_OK);
  EXPECT_EQ(morvik_end(ctx_), MORVIK_OK);
  EXPECT_EQ(out.bytes, example::kNew);
}

// The output limit at exactly the size of the rebuild and one byte below
// it, wherever that byte falls: in a copy, an insert, a modify, across the
// buffers; through each output and a patch pushed or run.
TEST_F(CallEdges, OutputLimitAtExactlyNAndNPlusOne) {
  const struct {
    const char* name;
    std::string original;
    std::string patch;
  } cases[] = {
      {"a copy", "abcdef", Builder().Eql(5).bytes()},
      {"an insert", "abcdef", Builder().Eql(1).Ins().Data("xyz").bytes()},
      {"a modify", "abcdef", Builder().Mod().Data("xyz").bytes()},
      {"an escaped byte", "abcdef", Builder().Ins().Data("x\xA7").bytes()},
      {"a long rebuild", LongOriginal(), LongPatch()},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const Outcome whole = Whole(c.original, c.patch);
    const std::size_t size = whole.bytes.size();
    for (ways::Output output : ways::kOutputs) {
      for (ways::Patch patch : {ways::Patch::kMemory, ways::Patch::kPushed}) {
        Way way;
        way.original = ways::kOriginals[n++ % 4];
        way.threaded = n % 3 != 0;
        way.output = output;
        way.patch = patch;
        way.pieces = ways::Every(c.patch.size(), 2);
        way.capacity = size;
        morvik_limit_output(ctx_, size);
        EXPECT_EQ(ways::Apply(ctx_, c.original, c.patch, way), whole) << c.name;
        morvik_limit_output(ctx_, size - 1);
        const Outcome limited = ways::Apply(ctx_, c.original, c.patch, way);
        EXPECT_EQ(limited.status, MORVIK_ERR_OUTPUT_LIMIT) << c.name;
        EXPECT_EQ(limited.message,
                  "Rebuilt file would pass the limit of " + std::to_string(size - 1) + " bytes.")
            << c.name;
        EXPECT_EQ(limited.totals.written, static_cast<std::int64_t>(size - 1)) << c.name;
        EXPECT_TRUE(limited.bytes == whole.bytes.substr(0, size - 1)) << c.name;
      }
    }
  }
  // No limit again, after one that the example would pass.
  morvik_limit_output(ctx_, 1);
  morvik_limit_output(ctx_, 0);
  ExpectReusable();
}

// A rebuild that passes the output limit and then fails another way writes
// no more than the limit, and ends with the limit's status, which it met
// first, whatever the output and however much the engine holds back.
TEST_F(CallEdges, AnOutputLimitMetBeforeAnotherFailure) {
  const std::string patch = Builder().Ins().Data("abcdefgh").Eql(100).bytes();
  for (ways::Output output : ways::kOutputs) {
    for (const bool threaded : {false, true}) {
      Way way;
      way.original = ways::Original::kMemory;
      way.output = output;
      way.patch = ways::Patch::kMemory;
      way.capacity = 100;
      way.threaded = threaded;
      morvik_limit_output(ctx_, 5);
      const Outcome limited = ways::Apply(ctx_, "xy", patch, way);
      EXPECT_EQ(limited.bytes, "abcde");
      EXPECT_EQ(limited.totals.written, 5);
      EXPECT_EQ(limited.status, MORVIK_ERR_OUTPUT_LIMIT) << limited.message;
    }
  }
  morvik_limit_output(ctx_, 0);
  ExpectReusable();
}

// The patch limit at exactly the patch's length and one byte below it,
// wherever that byte falls.
TEST_F(CallEdges, PatchLimitAtExactlyNAndNPlusOne) {
  const struct {
    const char* name;
    std::string patch;
    std::size_t limit;  // of a patch one byte longer
    std::string kept;   // the bytes rebuilt before the limit
  } cases[] = {
      {"in a run of data", Builder().Ins().Data("abcdefg").bytes(), 6, "abcd"},
      {"before a number", Builder().Ins().Data("xy").Eql(3).bytes(), 6, "xy"},
      {"in a number", Builder().Ins().Data("xy").Eql(3, patch::Form::kFive).bytes(), 8, "xy"},
      {"after an escape", Builder().Ins().Data("xy").Mod().bytes(), 5, "xy"},
      {"at an operation's end", Builder().Eql(4).Eql(4).Data("junk").bytes(), 6, "ABCDEFGH"},
  };
  const std::string original = "ABCDEFGH";
  for (const auto& c : cases) {
    const Outcome whole = Whole(original, c.patch);
    const std::string shorter = c.patch.substr(0, c.limit);
    for (ways::Patch patch : ways::kPatches) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{4}, c.patch.size()}) {
        Way way;
        way.original = ways::Original::kMemory;
        way.output = ways::Output::kCallback;
        way.patch = patch;
        way.pieces = ways::Every(c.patch.size(), piece);
        morvik_limit_patch(ctx_, c.patch.size());
        EXPECT_EQ(ways::Apply(ctx_, original, c.patch, way), whole) << c.name;
        morvik_limit_patch(ctx_, c.limit);
        const Outcome limited = ways::Apply(ctx_, original, c.patch, way);
        EXPECT_EQ(limited.status, MORVIK_ERR_PATCH_LIMIT) << c.name;
        EXPECT_EQ(limited.message,
                  "Patch file is longer than the limit of " + std::to_string(c.limit) + " bytes.")
            << c.name;
        EXPECT_EQ(limited.bytes, c.kept) << c.name << ", pieces of " << piece;
        EXPECT_EQ(limited.totals.written, static_cast<std::int64_t>(c.kept.size())) << c.name;
        EXPECT_TRUE(limited.feeds_agree) << c.name;
        // A patch of exactly the limit is whole.
        way.pieces = ways::Every(shorter.size(), piece);
        EXPECT_EQ(ways::Apply(ctx_, original, shorter, way), Whole(original, shorter)) << c.name;
      }
    }
  }
  morvik_limit_patch(ctx_, 0);
  ExpectReusable();
}

// A patch inside a larger input is read to its length and no further; one
// cut short by its length ends as a patch cut short does.
struct Counted {
  std::string_view bytes;
  std::size_t given = 0;

  static std::int64_t Next(void* opaque, void* buf, std::size_t len) {
    auto& self = *static_cast<Counted*>(opaque);
    const std::size_t n = std::min(len, self.bytes.size() - self.given);
    std::memcpy(buf, self.bytes.data() + self.given, n);
    self.given += n;
    return static_cast<std::int64_t>(n);
  }
};

TEST_F(CallEdges, APatchInsideALargerInput) {
  const std::string trailer = Builder().Ins().Data("not the patch's").bytes();
  const std::string cut = Builder().Eql(2).bytes() + "\xA7\xA3\xFD\x00"s;
  for (const std::string& patch : {example::kPatch, cut}) {
    const Outcome whole = Whole(example::kOriginal, patch);
    const std::string larger = patch + trailer;
    morvik_patch_length(ctx_, patch.size());
    for (ways::Patch kind : {ways::Patch::kFile, ways::Patch::kFd, ways::Patch::kMemory}) {
      Way way;
      way.original = ways::Original::kMemory;
      way.output = ways::Output::kCallback;
      way.patch = kind;
      EXPECT_EQ(ways::Apply(ctx_, example::kOriginal, larger, way), whole);
    }
    Counted counted{larger};
    Collected out;
    morvik_original_memory(ctx_, example::kOriginal.data(), example::kOriginal.size());
    morvik_output_callback(ctx_, Collected::Write, &out);
    morvik_patch_callback(ctx_, Counted::Next, &counted);
    EXPECT_EQ(morvik_run(ctx_), whole.status);
    EXPECT_EQ(out.bytes, whole.bytes);
    EXPECT_EQ(counted.given, patch.size());
    // A descriptor stands right after the patch, read or mapped.
    for (int mapped = 0; mapped <= 1; ++mapped) {
      const int fd = streams::DescriptorWith("junk" + larger);
      ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
      out.bytes.clear();
      morvik_set_mapping(ctx_, mapped);
      morvik_patch_fd(ctx_, fd);
      EXPECT_EQ(morvik_run(ctx_), whole.status) << mapped;
      EXPECT_EQ(out.bytes, whole.bytes) << mapped;
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(4 + patch.size())) << mapped;
      close(fd);
    }
    morvik_set_mapping(ctx_, 0);
  }
  morvik_patch_length(ctx_, 0);
  ExpectReusable();
}

// The context's memory is fixed when it is made, whatever it applies.
// The size counts what making the context took from the heap, no less and
// not much more.
TEST(ContextSize, CountsWhatTheContextTook) {
  const auto held = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t before = held();
  morvik_ctx* ctx = morvik_create();
  const std::size_t took = held() - before;
  const std::size_t size = morvik_sizeof_ctx(ctx);
  morvik_free(ctx);
  if (took == 0) GTEST_SKIP() << "this allocator counts nothing in mallinfo2";
  // The allocator's own headers and alignment, less than a page, are not
  // the context's.
  EXPECT_GE(size + 4096, took);
  EXPECT_LE(size, took + took / 8);
}

TEST_F(CallEdges, TheContextsSizeStaysTheSame) {
  const std::size_t size = morvik_sizeof_ctx(ctx_);
  EXPECT_GE(size, kBuffer);
  for (ways::Original original : ways::kOriginals) {
    for (ways::Patch patch : ways::kPatches) {
      Way way;
      way.original = original;
      way.patch = patch;
      way.output = ways::Output::kBuffer;
      way.capacity = 1000;
      way.mapped = patch == ways::Patch::kFile;
      way.pieces = ways::Every(LongPatch().size(), 5);
      ways::Apply(ctx_, LongOriginal(), LongPatch(), way);
      EXPECT_EQ(morvik_sizeof_ctx(ctx_), size);
      ways::Apply(ctx_, example::kOriginal, example::kPatch, way);
      EXPECT_EQ(morvik_sizeof_ctx(ctx_), size);
    }
  }
  morvik_ctx* other = morvik_create();
  EXPECT_EQ(morvik_sizeof_ctx(other), size);
  morvik_free(other);
}

TEST_F(CallEdges, FeedAndEndWithNoApplyBegun) {
  EXPECT_EQ(morvik_feed(ctx_, "x", 1), MORVIK_ERR_USAGE);
  EXPECT_STREQ(morvik_message(ctx_), "No apply begun on this context.");
  EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_USAGE);
  EXPECT_STREQ(morvik_message(ctx_), "No apply begun on this context.");
  // Nor once one has ended.
  ExpectReusable();
  Collected out;
  morvik_output_callback(ctx_, Collected::Write, &out);
  ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
  EXPECT_EQ(morvik_end(ctx_), MORVIK_OK);
  EXPECT_EQ(morvik_feed(ctx_, example::kPatch.data(), example::kPatch.size()), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_USAGE);
  EXPECT_EQ(out.bytes, "");
}

// A new apply ends the one still open, without finishing it.
TEST_F(CallEdges, BeginOrRunEndsAnOpenApply) {
  for (bool by_run : {false, true}) {
    Collected abandoned;
    morvik_original_memory(ctx_, "abcdefgh", 8);
    morvik_output_callback(ctx_, Collected::Write, &abandoned);
    ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
    const std::string half = Builder().Ins().Data("abandoned").bytes();
    EXPECT_EQ(morvik_feed(ctx_, half.data(), half.size()), MORVIK_OK);
    if (by_run) {
      ExpectReusable();
    } else {
      Collected out;
      morvik_original_memory(ctx_, example::kOriginal.data(), example::kOriginal.size());
      morvik_output_callback(ctx_, Collected::Write, &out);
      ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
      EXPECT_EQ(morvik_feed(ctx_, example::kPatch.data(), example::kPatch.size()), MORVIK_OK);
      EXPECT_EQ(morvik_end(ctx_), MORVIK_OK);
      EXPECT_EQ(out.bytes, example::kNew);
    }
    EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_USAGE) << "the abandoned apply is gone";
  }
}

// A source or output not given is a usage error of the apply, which
// writes nothing.
TEST_F(CallEdges, MissingSourcesAndOutputs) {
  const auto none = [](morvik_ctx* ctx, int which) {
    morvik_original_memory(ctx, example::kOriginal.data(), example::kOriginal.size());
    morvik_patch_memory(ctx, example::kPatch.data(), example::kPatch.size());
    switch (which) {
      case 0:
        morvik_original_file(ctx, nullptr);
        break;
      case 1:
        morvik_original_fd(ctx, -1);
        break;
      case 2:
        morvik_original_callback(ctx, nullptr, nullptr);
        break;
      case 3:
        morvik_output_file(ctx, nullptr);
        break;
      case 4:
        morvik_output_fd(ctx, -1);
        break;
      case 5:
        morvik_output_callback(ctx, nullptr, nullptr);
        break;
      case 6:
        morvik_patch_file(ctx, nullptr);
        break;
      case 7:
        morvik_patch_fd(ctx, -1);
        break;
      default:
        morvik_patch_callback(ctx, nullptr, nullptr);
    }
  };
  for (int which = 0; which <= 8; ++which) {
    Collected out;
    morvik_output_callback(ctx_, Collected::Write, &out);
    none(ctx_, which);
    EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_USAGE) << which;
    EXPECT_STRNE(morvik_message(ctx_), "") << which;
    EXPECT_EQ(out.bytes, "") << which;
    if (which < 6) {
      // The patch pushed instead: the same.
      none(ctx_, which);
      morvik_begin(ctx_);
      morvik_feed(ctx_, example::kPatch.data(), example::kPatch.size());
      EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_USAGE) << which;
      EXPECT_EQ(out.bytes, "") << which;
    }
    ExpectReusable();
  }
}

}  // namespace

namespace {

// Streams with no descriptor behind them (fmemopen, open_memstream), as a
// caller holding its bytes in memory made them before the library took
// memory itself: each role takes one, alone or with the others, and the
// rebuild is that of files.
TEST(Streams, WithNoDescriptorBehindThem) {
  const std::string patches[] = {
      example::kPatch,
      Builder().Eql(3).Bkt(2).Eql(4).Del(1).Mod().Data("z").bytes(),
      Builder().Eql(2).Ins().Data("x").Eql(9).bytes(),
  };
  morvik_ctx* ctx = morvik_create();
  for (const std::string& patch : patches) {
    const Outcome whole = ways::Whole(ctx, example::kOriginal, patch);
    for (int in_memory = 1; in_memory < 8; ++in_memory) {
      std::string original = example::kOriginal;
      std::string patch_bytes = patch;
      std::FILE* o = (in_memory & 1) != 0 ? fmemopen(original.data(), original.size(), "rb")
                                          : ways::FileWith(original);
      std::FILE* p = (in_memory & 2) != 0 ? fmemopen(patch_bytes.data(), patch_bytes.size(), "rb")
                                          : ways::FileWith(patch);
      char* held = nullptr;
      std::size_t held_size = 0;
      std::FILE* out =
          (in_memory & 4) != 0 ? open_memstream(&held, &held_size) : ways::FileWith("");
      ASSERT_TRUE(o != nullptr && p != nullptr && out != nullptr);
      const morvik_status status = morvik_apply(ctx, o, p, out);
      std::string bytes;
      if ((in_memory & 4) != 0) {
        std::fclose(out);
        bytes.assign(held, held_size);
        std::free(held);
      } else {
        bytes = streams::Contents(out);
        std::fclose(out);
      }
      EXPECT_EQ(status, whole.status) << in_memory;
      EXPECT_EQ(morvik_message(ctx), whole.message) << in_memory;
      EXPECT_EQ(bytes, whole.bytes) << in_memory;
      std::fclose(o);
      std::fclose(p);
    }
  }
  morvik_free(ctx);
}

// Steps of a patch through the caller's buffers, at their edges.
class StepEdges : public CallEdges {
 protected:
  // Steps the whole `patch` as one input into buffers of `room` bytes,
  // collecting them, and returns the last status; `most` is the most that
  // one step put.
  morvik_status StepAll(const std::string& patch, std::size_t room, std::string& bytes,
                        std::size_t& most) {
    morvik_in_buffer in{patch.data(), patch.size(), 0};
    std::vector<char> buffer(room);
    morvik_status status = MORVIK_OUTPUT_WAITING;
    most = 0;
    while (status == MORVIK_OUTPUT_WAITING) {
      morvik_out_buffer out{buffer.data(), room, 0};
      status = morvik_step(ctx_, &in, &out, 1);
      bytes.append(buffer.data(), out.pos);
      most = std::max(most, out.pos);
    }
    return status;
  }
};

// Calls that cannot step leave the apply as it was: it goes on, and ends
// as it would have.
TEST_F(StepEdges, CallsThatCannotStep) {
  morvik_original_memory(ctx_, example::kOriginal.data(), example::kOriginal.size());
  char room[64];
  morvik_in_buffer in{example::kPatch.data(), 5, 0};
  morvik_out_buffer out{room, sizeof room, 0};
  ASSERT_EQ(morvik_step(ctx_, &in, &out, 0), MORVIK_OK);
  morvik_in_buffer past{example::kPatch.data(), 5, 6};
  morvik_out_buffer out_past{room, 4, 5};
  morvik_in_buffer none{nullptr, 3, 0};
  morvik_out_buffer nowhere{nullptr, 3, 0};
  EXPECT_EQ(morvik_step(ctx_, nullptr, &out, 0), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_step(ctx_, &in, nullptr, 0), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_step(ctx_, &past, &out, 0), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_step(ctx_, &in, &out_past, 0), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_step(ctx_, &none, &out, 0), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_step(ctx_, &in, &nowhere, 0), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_feed(ctx_, "x", 1), MORVIK_ERR_USAGE);
  EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_USAGE);
  EXPECT_STREQ(morvik_message(ctx_), "The apply begun by morvik_step goes on with morvik_step.");
  morvik_in_buffer rest{example::kPatch.data(), example::kPatch.size(), in.pos};
  EXPECT_EQ(morvik_step(ctx_, &rest, &out, 1), MORVIK_OK);
  EXPECT_EQ(std::string(room, out.pos), example::kNew);
  EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(example::kNew.size()));
  // An apply begun and fed goes on with feeds; one begun and not yet fed
  // is taken over by the steps, and its chosen output gets nothing.
  for (const bool fed : {true, false}) {
    Collected collected;
    morvik_output_callback(ctx_, Collected::Write, &collected);
    ASSERT_EQ(morvik_begin(ctx_), MORVIK_OK);
    const std::size_t first = fed ? 2 : 0;
    EXPECT_EQ(morvik_feed(ctx_, example::kPatch.data(), first), MORVIK_OK);
    morvik_in_buffer again{example::kPatch.data(), example::kPatch.size(), first};
    out.pos = 0;
    EXPECT_EQ(morvik_step(ctx_, &again, &out, 1), fed ? MORVIK_ERR_USAGE : MORVIK_OK);
    EXPECT_EQ(again.pos, fed ? first : example::kPatch.size());
    EXPECT_EQ(std::string(room, out.pos), fed ? "" : example::kNew);
    if (fed) {
      EXPECT_EQ(morvik_feed(ctx_, example::kPatch.data() + first, example::kPatch.size() - first),
                MORVIK_OK);
      EXPECT_EQ(morvik_end(ctx_), MORVIK_OK);
    }
    EXPECT_EQ(collected.bytes, fed ? example::kNew : "");
  }
  ExpectReusable();
}

// A step waits only for output it has no room for: one whose buffer its
// input fills exactly has used its input up, and the step that ends the
// patch completes the apply.
TEST_F(StepEdges, AStepWaitsOnlyForOutputItHasNoRoomFor) {
  const struct {
    const char* name;
    std::string patch;
    std::size_t room;
    std::vector<std::pair<morvik_status, std::string>> steps;  // status and bytes of each
  } cases[] = {
      {"a copy that fills the buffer", Builder().Eql(3).bytes(), 3, {{MORVIK_OK, "abc"}}},
      {"data that fill it, then a move",
       Builder().Ins().Data("ab").Del(1).bytes(),
       2,
       {{MORVIK_OK, "ab"}}},
      {"a copy one byte longer",
       Builder().Eql(4).bytes(),
       3,
       {{MORVIK_OUTPUT_WAITING, "abc"}, {MORVIK_OK, "d"}}},
      {"a lone trailing escape after a full buffer",
       Builder().Ins().Data("ab").Raw("\xA7").bytes(),
       2,
       {{MORVIK_OUTPUT_WAITING, "ab"}, {MORVIK_OK, "\xA7"}}},
      {"an escape's two bytes with room for one",
       Builder().Mod().Data("\xA7q", patch::Escapes::kBare).bytes(),
       1,
       {{MORVIK_OUTPUT_WAITING, "\xA7"}, {MORVIK_OK, "q"}}},
  };
  for (const auto& c : cases) {
    morvik_original_memory(ctx_, "abcdefgh", 8);
    morvik_in_buffer in{c.patch.data(), c.patch.size(), 0};
    for (const auto& [status, bytes] : c.steps) {
      std::string room(c.room + 1, '\x5A');
      morvik_out_buffer out{room.data(), c.room, 0};
      EXPECT_EQ(morvik_step(ctx_, &in, &out, 1), status) << c.name;
      EXPECT_EQ(room.substr(0, out.pos), bytes) << c.name;
      EXPECT_EQ(room.back(), '\x5A') << c.name;
    }
    EXPECT_EQ(in.pos, in.size) << c.name;
    EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_USAGE) << c.name << ": the last step ended the apply";
  }
}

// What waits for room, a copy's rest or an escape's second data byte,
// refuses a checkpoint and stays with its apply: an apply begun after a
// reset, or after the failure of the next step, starts with nothing of it.
TEST_F(StepEdges, OutputThatWaitsStaysWithItsApply) {
  const struct {
    const char* name;
    std::string patch;
    std::size_t room;
    std::string put;  // by the step that waits
  } cases[] = {
      {"a copy's rest", Builder().Eql(5).bytes(), 3, "abc"},
      {"an escape's second byte", Builder().Ins().Data("\xA7q", patch::Escapes::kBare).bytes(), 1,
       "\xA7"},
  };
  for (const auto& c : cases) {
    for (const bool cancel : {false, true}) {
      morvik_original_memory(ctx_, "abcdefgh", 8);
      morvik_in_buffer in{c.patch.data(), c.patch.size(), 0};
      std::string room(c.room, '\0');
      morvik_out_buffer out{room.data(), room.size(), 0};
      ASSERT_EQ(morvik_step(ctx_, &in, &out, 1), MORVIK_OUTPUT_WAITING) << c.name;
      EXPECT_EQ(room.substr(0, out.pos), c.put) << c.name;
      unsigned char checkpoint[MORVIK_CHECKPOINT_SIZE];
      EXPECT_EQ(morvik_checkpoint(ctx_, checkpoint, sizeof checkpoint), MORVIK_ERR_USAGE) << c.name;
      if (cancel) {
        morvik_cancel(ctx_);
        out.pos = 0;
        EXPECT_EQ(morvik_step(ctx_, &in, &out, 1), MORVIK_ERR_CANCELLED) << c.name;
        EXPECT_EQ(out.pos, 0U) << c.name;
        EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_CANCELLED) << c.name;
      } else {
        morvik_reset(ctx_);
      }
      std::string bytes;
      std::size_t most = 0;
      morvik_original_memory(ctx_, example::kOriginal.data(), example::kOriginal.size());
      // Nothing waits: a first step with no room has nothing to say.
      morvik_in_buffer nothing{nullptr, 0, 0};
      morvik_out_buffer no_room{nullptr, 0, 0};
      EXPECT_EQ(morvik_step(ctx_, &nothing, &no_room, 0), MORVIK_OK) << c.name;
      EXPECT_EQ(StepAll(example::kPatch, 4, bytes, most), MORVIK_OK) << c.name;
      EXPECT_EQ(bytes, example::kNew) << c.name;
    }
  }
}

// A 14-byte patch that asks for megabytes: no step puts more than its
// buffer takes, from the original's every kind of source, a pipe among
// them, and the bytes are the whole run's.
TEST_F(StepEdges, ALongCopyFillsOneBufferAtATime) {
  const std::string& original = LongOriginal();
  const std::string patch = Builder()
                                .Ins()
                                .Data("x")
                                .Eql(static_cast<std::int64_t>(original.size() - 3))
                                .Mod()
                                .Data("yz")
                                .Eql(1)
                                .bytes();
  const Outcome whole = Whole(original, patch);
  ASSERT_EQ(whole.status, MORVIK_OK);
  for (const std::size_t room : {std::size_t{1}, std::size_t{1000}, kBuffer + 3}) {
    for (int source = 0; source < 3; ++source) {
      int pipe_ends[2] = {-1, -1};
      OriginalAt at{original};
      if (source == 0) {
        // Within a pipe's capacity: written whole before the apply reads it.
        ASSERT_EQ(pipe(pipe_ends), 0);
        ASSERT_EQ(fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20) >= 0, true);
        ASSERT_EQ(write(pipe_ends[1], original.data(), original.size()),
                  static_cast<ssize_t>(original.size()));
        close(pipe_ends[1]);
        morvik_original_fd(ctx_, pipe_ends[0]);
      } else if (source == 1) {
        morvik_original_callback(ctx_, OriginalAt::Read, &at);
      } else {
        morvik_original_memory(ctx_, original.data(), original.size());
      }
      std::string bytes;
      std::size_t most = 0;
      EXPECT_EQ(StepAll(patch, room, bytes, most), MORVIK_OK) << morvik_message(ctx_);
      EXPECT_EQ(bytes, whole.bytes) << "source " << source << ", room " << room;
      EXPECT_EQ(most, std::min(room, whole.bytes.size()));
      EXPECT_TRUE(ways::operator==(morvik_get_totals(ctx_), whole.totals));
      if (pipe_ends[0] >= 0) close(pipe_ends[0]);
      morvik_reset(ctx_);
    }
  }
}

// The context's limits and digests hold for steps as for a run.
TEST_F(StepEdges, LimitsAndDigestsHold) {
  const std::string& original = LongOriginal();
  const std::string& patch = LongPatch();
  const Outcome whole = Whole(original, patch);
  ASSERT_EQ(whole.status, MORVIK_OK);
  unsigned char wrong[32] = {};
  const struct {
    const char* name;
    std::uint64_t output_limit;
    std::uint64_t patch_limit;
    const unsigned char* output_digest;
    const unsigned char* original_digest;
    morvik_status status;
    std::size_t written;
  } cases[] = {
      {"an output limit in a copy", kBuffer, 0, nullptr, nullptr, MORVIK_ERR_OUTPUT_LIMIT, kBuffer},
      {"an output limit of every byte", whole.bytes.size(), 0, nullptr, nullptr, MORVIK_OK,
       whole.bytes.size()},
      {"a patch limit before the modify", 0, patch.size() - 9, nullptr, nullptr,
       MORVIK_ERR_PATCH_LIMIT, 2 * kBuffer + 10 + 8},
      {"an output digest that differs", 0, 0, wrong, nullptr, MORVIK_ERR_DIGEST,
       whole.bytes.size()},
      {"an original digest that differs", 0, 0, nullptr, wrong, MORVIK_ERR_DIGEST, 0},
  };
  for (const auto& c : cases) {
    for (const std::size_t room : {std::size_t{7}, kBuffer / 2 + 1}) {
      morvik_limit_output(ctx_, c.output_limit);
      morvik_limit_patch(ctx_, c.patch_limit);
      morvik_expect_output_sha256(ctx_, c.output_digest);
      morvik_expect_original_sha256(ctx_, c.original_digest);
      morvik_original_memory(ctx_, original.data(), original.size());
      std::string bytes;
      std::size_t most = 0;
      EXPECT_EQ(StepAll(patch, room, bytes, most), c.status) << c.name;
      EXPECT_EQ(bytes, whole.bytes.substr(0, c.written)) << c.name << ", room " << room;
      EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(c.written)) << c.name;
      // Later steps give the failure back, and put nothing.
      if (c.status != MORVIK_OK) {
        char one = 0;
        morvik_in_buffer in{patch.data(), patch.size(), 0};
        morvik_out_buffer out{&one, 1, 0};
        EXPECT_EQ(morvik_step(ctx_, &in, &out, 1), c.status) << c.name;
        EXPECT_EQ(out.pos, 0U) << c.name;
        // An original refused before the apply begins leaves none to end.
        EXPECT_EQ(morvik_end(ctx_), c.original_digest != nullptr ? MORVIK_ERR_USAGE : c.status)
            << c.name;
      }
    }
  }
  morvik_limit_output(ctx_, 0);
  morvik_limit_patch(ctx_, 0);
  morvik_expect_output_sha256(ctx_, nullptr);
  morvik_expect_original_sha256(ctx_, nullptr);
  ExpectReusable();
}

// Bytes past the patch's length are taken and dropped, as a feed drops
// them: the step that ends the apply has taken all it was given.
TEST_F(StepEdges, BytesPastThePatchLengthAreTakenAndDropped) {
  const std::string& original = LongOriginal();
  const std::string& patch = LongPatch();
  const Outcome whole = Whole(original, patch);
  ASSERT_EQ(whole.status, MORVIK_OK);
  const std::string longer = patch + "\xA7\xA6 and more";
  morvik_patch_length(ctx_, patch.size());
  morvik_original_memory(ctx_, original.data(), original.size());
  morvik_in_buffer in{longer.data(), longer.size(), 0};
  std::vector<char> buffer(7);
  std::string bytes;
  morvik_status status = MORVIK_OUTPUT_WAITING;
  while (status == MORVIK_OUTPUT_WAITING) {
    morvik_out_buffer out{buffer.data(), buffer.size(), 0};
    status = morvik_step(ctx_, &in, &out, 1);
    bytes.append(buffer.data(), out.pos);
  }
  EXPECT_EQ(status, MORVIK_OK) << morvik_message(ctx_);
  EXPECT_EQ(in.pos, in.size);
  EXPECT_EQ(bytes, whole.bytes);
  morvik_patch_length(ctx_, 0);
  ExpectReusable();
}

// A cancel between steps, also while a copy waits, ends the apply at the
// next step with the bytes put before it.
TEST_F(StepEdges, CancelBetweenSteps) {
  const std::string& original = LongOriginal();
  for (const std::size_t steps : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    morvik_original_memory(ctx_, original.data(), original.size());
    morvik_in_buffer in{LongPatch().data(), LongPatch().size(), 0};
    std::vector<char> buffer(1);
    std::size_t put = 0;
    for (std::size_t i = 0; i < steps; ++i) {
      morvik_out_buffer out{buffer.data(), buffer.size(), 0};
      EXPECT_EQ(morvik_step(ctx_, &in, &out, 1), MORVIK_OUTPUT_WAITING);
      put += out.pos;
    }
    morvik_cancel(ctx_);
    morvik_out_buffer out{buffer.data(), buffer.size(), 0};
    EXPECT_EQ(morvik_step(ctx_, &in, &out, 1),
              steps == 0 ? MORVIK_OUTPUT_WAITING : MORVIK_ERR_CANCELLED);
    if (steps == 0) {
      // A cancel made while no apply ran is dropped: the first step begins one.
      morvik_cancel(ctx_);
      put += out.pos;
      out.pos = 0;
      EXPECT_EQ(morvik_step(ctx_, &in, &out, 1), MORVIK_ERR_CANCELLED);
    }
    EXPECT_EQ(out.pos, 0U);
    EXPECT_EQ(morvik_get_totals(ctx_).written, static_cast<std::int64_t>(put));
    EXPECT_EQ(morvik_end(ctx_), MORVIK_ERR_CANCELLED);
  }
  ExpectReusable();
}

}  // namespace
