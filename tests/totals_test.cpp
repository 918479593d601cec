// The totals of an apply that the output ended (a full buffer, the output
// limit, a write that failed, a cancel): whatever the engine decoded ahead
// of the output, they count the bytes the output took, by what made them,
// and the moves made before the first byte it did not take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libmorvik.h"
#include "support/edit.h"
#include "support/ways.h"

namespace {

enum class Kind { kEql, kDel, kBkt, kIns, kMod };

struct Op {
  Kind kind;
  std::int64_t n;  // bytes made, or the move
};

// A patch of valid operations, with the operations it holds.
struct Case {
  std::string original;
  std::string patch;
  std::string updated;
  std::vector<Op> ops;
};

Case RandomCase(std::mt19937& random) {
  Case c;
  const auto size = static_cast<std::int64_t>(50 + random() % 400);
  for (std::int64_t i = 0; i < size; ++i) c.original += static_cast<char>(random());
  patch::Edit edit(c.original);
  auto bytes = [&random](std::size_t most) {
    std::string s(1 + random() % most, '\0');
    for (char& ch : s) ch = static_cast<char>(random() % 3 == 0 ? 0xA7 : random());
    return s;
  };
  const int count = 1 + static_cast<int>(random() % 40);
  for (int i = 0; i < count; ++i) {
    const std::int64_t pos = edit.pos();
    switch (random() % 5) {
      case 0:
        if (pos < size) {
          const auto n = 1 + static_cast<std::int64_t>(random() % (size - pos));
          edit.Eql(n);
          c.ops.push_back({Kind::kEql, n});
        }
        break;
      case 1:
        if (pos < size) {
          const auto n = 1 + static_cast<std::int64_t>(random() % (size - pos));
          edit.Del(n);
          c.ops.push_back({Kind::kDel, n});
        }
        break;
      case 2:
        if (pos > 0) {
          const auto n = 1 + static_cast<std::int64_t>(random() % pos);
          edit.Bkt(n);
          c.ops.push_back({Kind::kBkt, n});
        }
        break;
      case 3: {
        const std::string data = bytes(40);
        edit.Ins(data);
        c.ops.push_back({Kind::kIns, static_cast<std::int64_t>(data.size())});
        break;
      }
      default:
        if (pos + 40 < size) {
          const std::string data = bytes(40);
          edit.Mod(data);
          c.ops.push_back({Kind::kMod, static_cast<std::int64_t>(data.size())});
        }
    }
  }
  c.patch = edit.patch();
  c.updated = edit.updated();
  return c;
}

// The totals of the operations up to the output's first `written` bytes:
// the bytes by what made them, and the moves before the first byte not
// taken, or, `before_last`, only those before the last byte taken.
morvik_totals Reference(const std::vector<Op>& ops, std::int64_t written,
                        bool before_last = false) {
  morvik_totals t{};
  std::int64_t skipped = 0;
  std::int64_t back = 0;
  for (const Op& op : ops) {
    const bool makes = op.kind == Kind::kEql || op.kind == Kind::kIns || op.kind == Kind::kMod;
    if (!makes) {
      (op.kind == Kind::kDel ? skipped : back) += op.n;
      continue;
    }
    const std::int64_t taken = std::min(op.n, written - t.written);
    if (taken > 0 || !before_last) {
      t.skipped += std::exchange(skipped, 0);
      t.stepped_back += std::exchange(back, 0);
    }
    (op.kind == Kind::kEql ? t.copied : op.kind == Kind::kIns ? t.inserted : t.modified) += taken;
    t.written += taken;
    if (taken < op.n) return t;
  }
  if (!before_last) {
    t.skipped += skipped;
    t.stepped_back += back;
  }
  return t;
}

void ExpectTotals(const morvik_totals& got, const morvik_totals& want, const std::string& what) {
  EXPECT_EQ(got.written, want.written) << what;
  EXPECT_EQ(got.copied, want.copied) << what;
  EXPECT_EQ(got.inserted, want.inserted) << what;
  EXPECT_EQ(got.modified, want.modified) << what;
  EXPECT_EQ(got.skipped, want.skipped) << what;
  EXPECT_EQ(got.stepped_back, want.stepped_back) << what;
}

class OutputEndTotals : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ctx_, nullptr); }
  void TearDown() override { morvik_free(ctx_); }

  // Applies `c` to the buffer chosen, and checks the totals against the
  // reference for the bytes written, which must be the new file's first.
  void Check(const Case& c, morvik_status expected, const std::string& what,
             const std::vector<char>& buffer) {
    morvik_original_memory(ctx_, c.original.data(), c.original.size());
    morvik_patch_memory(ctx_, c.patch.data(), c.patch.size());
    EXPECT_EQ(morvik_run(ctx_), expected) << what;
    const morvik_totals t = morvik_get_totals(ctx_);
    ASSERT_LE(t.written, static_cast<std::int64_t>(c.updated.size())) << what;
    const auto n = static_cast<std::size_t>(t.written);
    EXPECT_EQ(std::string(buffer.data(), n), c.updated.substr(0, n)) << what;
    ExpectTotals(t, Reference(c.ops, t.written), what);
  }

  morvik_ctx* ctx_ = morvik_create();
  std::mt19937 random_{20270103};
};

TEST_F(OutputEndTotals, ABufferTooSmallCountsWhatItHolds) {
  for (int i = 0; i < 30; ++i) {
    const Case c = RandomCase(random_);
    std::vector<char> buffer(c.updated.size() + 1);
    for (std::size_t capacity = 0; capacity <= c.updated.size(); ++capacity) {
      morvik_output_buffer(ctx_, buffer.data(), capacity);
      Check(c, capacity < c.updated.size() ? MORVIK_ERR_OUTPUT_FULL : MORVIK_OK,
            "case " + std::to_string(i) + ", a buffer of " + std::to_string(capacity), buffer);
    }
  }
}

TEST_F(OutputEndTotals, TheOutputLimitCountsUpToIt) {
  for (int i = 0; i < 30; ++i) {
    const Case c = RandomCase(random_);
    std::vector<char> buffer(c.updated.size());
    for (std::size_t limit = 1; limit <= c.updated.size(); ++limit) {
      morvik_output_buffer(ctx_, buffer.data(), buffer.size());
      morvik_limit_output(ctx_, limit);
      Check(c, limit < c.updated.size() ? MORVIK_ERR_OUTPUT_LIMIT : MORVIK_OK,
            "case " + std::to_string(i) + ", a limit of " + std::to_string(limit), buffer);
    }
    morvik_limit_output(ctx_, 0);
  }
}

// Steps through buffers of a few bytes, the patch given in pieces of a few,
// stop exactly at the limit and count as a run does; with no limit they
// count the whole rebuild.
TEST_F(OutputEndTotals, StepsCountUpToTheOutputLimit) {
  for (int i = 0; i < 30; ++i) {
    const Case c = RandomCase(random_);
    std::vector<std::size_t> pieces;
    for (std::size_t at = 0; at < c.patch.size(); at += pieces.back())
      pieces.push_back(std::min<std::size_t>(1 + random_() % 9, c.patch.size() - at));
    const std::vector<std::size_t> rooms = {1 + random_() % 7, random_() % 3, 1 + random_() % 50};
    for (std::size_t limit = 0; limit <= c.updated.size(); limit += 1 + limit / 4) {
      const std::string what =
          "case " + std::to_string(i) + ", a limit of " + std::to_string(limit);
      morvik_original_memory(ctx_, c.original.data(), c.original.size());
      morvik_limit_output(ctx_, limit);
      std::string bytes;
      bool agree = true;
      bool kept = true;
      const morvik_status status = ways::Step(ctx_, c.patch, pieces, rooms, bytes, agree, kept);
      EXPECT_EQ(status,
                limit != 0 && limit < c.updated.size() ? MORVIK_ERR_OUTPUT_LIMIT : MORVIK_OK)
          << what;
      EXPECT_TRUE(agree && kept) << what;
      const morvik_totals t = morvik_get_totals(ctx_);
      EXPECT_EQ(bytes, c.updated.substr(0, static_cast<std::size_t>(t.written))) << what;
      ExpectTotals(t, Reference(c.ops, t.written), what);
    }
    morvik_limit_output(ctx_, 0);
  }
}

// A write callback that takes blocks up to `most` bytes, then fails, or
// takes the block that passes them and cancels the apply.
struct Sink {
  morvik_ctx* ctx;
  std::size_t most;
  bool cancel;
  std::string taken;

  static int Write(void* opaque, const void* buf, std::size_t len) {
    auto& s = *static_cast<Sink*>(opaque);
    const bool passes = s.taken.size() + len > s.most;
    if (passes && !s.cancel) return 1;
    s.taken.append(static_cast<const char*>(buf), len);
    if (passes) morvik_cancel(s.ctx);
    return 0;
  }
};

TEST_F(OutputEndTotals, AFailingOrCancellingCallbackCountsWhatItTook) {
  for (int i = 0; i < 30; ++i) {
    const Case c = RandomCase(random_);
    for (const bool cancel : {false, true}) {
      for (std::size_t most = 0; most < c.updated.size(); ++most) {
        Sink sink{ctx_, most, cancel, {}};
        morvik_output_callback(ctx_, Sink::Write, &sink);
        // The block that brings the cancel may be the last: the apply may
        // then succeed.
        morvik_original_memory(ctx_, c.original.data(), c.original.size());
        morvik_patch_memory(ctx_, c.patch.data(), c.patch.size());
        const morvik_status status = morvik_run(ctx_);
        const morvik_totals t = morvik_get_totals(ctx_);
        const std::string what = "case " + std::to_string(i) + (cancel ? ", cancelled" : "") +
                                 " after " + std::to_string(most);
        if (cancel) {
          if (status != MORVIK_OK) {
            EXPECT_EQ(status, MORVIK_ERR_CANCELLED) << what;
          }
        } else {
          EXPECT_EQ(status, MORVIK_ERR_IO) << what;
        }
        EXPECT_EQ(sink.taken, c.updated.substr(0, sink.taken.size())) << what;
        // A cancel is seen between the steps of the rebuild: the moves after
        // the last byte taken may be made or not.
        const auto taken = static_cast<std::int64_t>(sink.taken.size());
        morvik_totals want = Reference(c.ops, taken);
        if (cancel) {
          const morvik_totals least = Reference(c.ops, taken, true);
          EXPECT_GE(t.skipped, least.skipped) << what;
          EXPECT_GE(t.stepped_back, least.stepped_back) << what;
          EXPECT_LE(t.skipped, want.skipped) << what;
          EXPECT_LE(t.stepped_back, want.stepped_back) << what;
          want.skipped = t.skipped;
          want.stepped_back = t.stepped_back;
        }
        ExpectTotals(t, want, what);
      }
    }
  }
}

// A descriptor whose file cannot grow past `most` bytes: the write that
// passes it fails part of the way, from the loop or from the writer's
// thread.
TEST_F(OutputEndTotals, AWriteThatFailsPartWayCountsTheBlocksTaken) {
  for (int i = 0; i < 12; ++i) {
    const Case c = RandomCase(random_);
    for (const bool thread : {false, true}) {
      morvik_set_writer_thread(ctx_, thread ? 1 : 0, 0);
      for (std::size_t most = 0; most < c.updated.size(); most += 1 + most / 8) {
        const int fd = memfd_create("totals", MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(most)), 0);
        ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW), 0);
        morvik_output_fd(ctx_, fd);
        std::string written(most, '\0');
        const std::string what = "case " + std::to_string(i) + (thread ? ", threaded" : "") +
                                 ", a file of at most " + std::to_string(most);
        morvik_original_memory(ctx_, c.original.data(), c.original.size());
        morvik_patch_memory(ctx_, c.patch.data(), c.patch.size());
        EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO) << what;
        const morvik_totals t = morvik_get_totals(ctx_);
        ASSERT_LE(t.written, static_cast<std::int64_t>(most)) << what;
        ASSERT_EQ(pread(fd, written.data(), static_cast<std::size_t>(t.written), 0), t.written);
        EXPECT_EQ(written.substr(0, static_cast<std::size_t>(t.written)),
                  c.updated.substr(0, static_cast<std::size_t>(t.written)))
            << what;
        ExpectTotals(t, Reference(c.ops, t.written), what);
        close(fd);
      }
    }
    morvik_set_writer_thread(ctx_, 0, 0);
  }
}

// A long copy goes to the sink straight from the original, after the
// block of short operations before it: when the writer's thread fails to
// write the copy, the totals are those of the block.
TEST_F(OutputEndTotals, AThreadsFailedWriteOfALongCopyCountsTheBlockBefore) {
  const std::string original(1 << 20, 'o');
  const patch::Edit edit = patch::Edit(original).Eql(10).Ins("xyz").Del(5).Eql(200000);
  const int fd = memfd_create("totals", MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 50000), 0);
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW), 0);
  morvik_set_writer_thread(ctx_, 1, 0);
  morvik_output_fd(ctx_, fd);
  morvik_original_memory(ctx_, original.data(), original.size());
  morvik_patch_memory(ctx_, edit.patch().data(), edit.patch().size());
  EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_IO);
  const morvik_totals t = morvik_get_totals(ctx_);
  // The tiny build hands the copy on in pieces, some of which fit.
  EXPECT_LE(t.written, 50000);
  ExpectTotals(t,
               Reference({{Kind::kEql, 10}, {Kind::kIns, 3}, {Kind::kDel, 5}, {Kind::kEql, 200000}},
                         t.written),
               "a long copy after a block");
  close(fd);
}

// Long copies go to the sink straight from the original, a buffer's worth
// at a time: a cancel between two of them counts the copy's bytes taken.
TEST_F(OutputEndTotals, ACancelInALongCopyCountsItsBytesTaken) {
  const std::string original(3 << 20, 'x');
  const std::string patch = patch::Builder().Eql(1 << 20).Bkt(1 << 20).Eql(3 << 20).bytes();
  Sink sink{ctx_, 1 << 20, true, {}};
  morvik_output_callback(ctx_, Sink::Write, &sink);
  morvik_original_memory(ctx_, original.data(), original.size());
  morvik_patch_memory(ctx_, patch.data(), patch.size());
  EXPECT_EQ(morvik_run(ctx_), MORVIK_ERR_CANCELLED);
  const morvik_totals t = morvik_get_totals(ctx_);
  EXPECT_EQ(t.written, static_cast<std::int64_t>(sink.taken.size()));
  EXPECT_GE(t.written, 1 << 20);
  EXPECT_EQ(t.copied, t.written);
  EXPECT_EQ(t.stepped_back, 1 << 20);
}

}  // namespace
