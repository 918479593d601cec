// A reader of the original on its own, with no context and no engine: what
// it takes of an apply is its ReadEnv. A callback's original read in cached
// blocks, moved back and read again, and each way a read of it fails.
#include "read/readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace libmorvik;

// The callback's original, and how often the reader asked for a block.
struct Source {
  std::string bytes;
  int reads = 0;
  bool fail = false;
};

std::int64_t ReadAt(void* opaque, std::uint64_t pos, void* buf, std::size_t len) {
  Source& s = *static_cast<Source*>(opaque);
  ++s.reads;
  if (s.fail) {
    errno = EIO;
    return -1;
  }
  if (pos >= s.bytes.size()) return 0;
  const std::size_t n = std::min(len, s.bytes.size() - static_cast<std::size_t>(pos));
  std::memcpy(buf, s.bytes.data() + pos, n);
  return static_cast<std::int64_t>(n);
}

// A reader of `source` in blocks, and all it takes.
struct Reading {
  std::atomic<bool> cancel{false};
  char message[kMessageSize] = "";
  std::vector<unsigned char> memory = std::vector<unsigned char>(kBlocks * kBlockSlot);
  Block blocks[kBlocks] = {};
  ReadEnv env;
  BlockReader reader;

  explicit Reading(Source& source) {
    env.os = &os::System();
    env.cancel = &cancel;
    env.message = message;
    env.message_size = sizeof message;
    env.progress = [](void*) {};
    for (std::size_t i = 0; i < kBlocks; ++i) blocks[i].data = memory.data() + i * kBlockSlot;
    reader.StartCallback(env, ReadAt, &source, blocks);
  }

  // The bytes from the position to the end.
  std::string Rest() {
    std::string got;
    while (reader.pos < reader.len || reader.Refill()) {
      got.append(reinterpret_cast<const char*>(reader.buf) + reader.pos, reader.len - reader.pos);
      reader.pos = reader.len;
    }
    return got;
  }
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 253);
  return s;
}

TEST(Readers, BlocksReadOnceAndMovedBackTo) {
  // Three blocks, the last of them short: as many as the reader first uses.
  Source source{Pattern(2 * kBlock + 5)};
  Reading r(source);
  EXPECT_EQ(r.Rest(), source.bytes);
  EXPECT_EQ(r.reader.Position(), static_cast<long long>(source.bytes.size()));
  // One read per block, and one more that says the end with 0.
  EXPECT_EQ(source.reads, 4);
  // Back to byte 3 from the end: the blocks are cached.
  const auto back = 3 - static_cast<std::int64_t>(source.bytes.size());
  ASSERT_TRUE(r.reader.MoveOut(back));
  EXPECT_EQ(r.reader.Position(), 3);
  EXPECT_EQ(r.Rest(), source.bytes.substr(3));
  EXPECT_EQ(source.reads, 4);
  // Before the start is no place.
  EXPECT_FALSE(r.reader.MoveOut(-1 - static_cast<std::int64_t>(source.bytes.size())));
}

TEST(Readers, AFailedReadEndsWithItsStatusAndMessage) {
  const struct {
    const char* name;
    bool fail;
    bool cancel;
    morvik_status status;
    const char* message;
  } cases[] = {
      {"a callback that fails", true, false, MORVIK_ERR_IO,
       "Could not read original file: Input/output error."},
      {"a cancel", false, true, MORVIK_ERR_CANCELLED, "Rebuild cancelled."},
  };
  for (const auto& c : cases) {
    Source source{Pattern(100)};
    source.fail = c.fail;
    Reading r(source);
    r.cancel = c.cancel;
    morvik_status status = MORVIK_OK;
    try {
      r.reader.Refill();
    } catch (const Failure& failure) {
      status = failure.status;
    }
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_STREQ(r.message, c.message) << c.name;
    EXPECT_EQ(source.reads, c.fail ? 1 : 0) << c.name;
  }
}

}  // namespace
