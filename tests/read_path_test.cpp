// The original read in cached blocks: files that end on and just past block
// and page edges, copies and data runs that end on the last byte, jumps back
// to blocks already replaced, a patch on a pipe, and an original that
// shrinks under the rebuild. The mapped original read through its windows:
// across their ends, after jumps, and back to windows kept and given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libmorvik.h"
#include "support/edit.h"
#include "support/engine_sizes.h"
#include "support/streams.h"

using patch::Edit;
using streams::Contents;
using streams::FileWith;
using namespace std::string_literals;

namespace {

constexpr auto B = static_cast<std::size_t>(engine_sizes::kBlock);
constexpr std::int64_t W = engine_sizes::kWindow;
constexpr std::int64_t kKept = engine_sizes::kKeptWindows;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 253);
  return s;
}

// Feeds `bytes` into a pipe from a thread and returns its reading end.
std::FILE* PipeWith(const std::string& bytes, std::thread& feeder) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  feeder = std::thread([bytes, fd = fds[1]] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  return fdopen(fds[0], "rb");
}

struct Rebuilt {
  morvik_status status;
  std::string output;
};

Rebuilt Apply(const std::string& original, const std::string& patch, bool patch_on_pipe,
              bool mapped) {
  std::thread feeder;
  std::FILE* o = FileWith(original);
  std::FILE* p = patch_on_pipe ? PipeWith(patch, feeder) : FileWith(patch);
  std::FILE* out = FileWith("");
  morvik_ctx* ctx = morvik_create();
  morvik_set_mapping(ctx, mapped ? 1 : 0);
  const morvik_status status = morvik_apply(ctx, o, p, out);
  morvik_free(ctx);
  if (feeder.joinable()) feeder.join();
  Rebuilt r{status, Contents(out)};
  for (std::FILE* f : {o, p, out}) std::fclose(f);
  return r;
}

TEST(ReadPath, EdgesOfBlocksAndPages) {
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, B - 1, B, B + 1, 3 * B + 5, 5 * B};
  for (std::size_t size : sizes) {
    const std::string original = Pattern(size);
    const auto n = static_cast<std::int64_t>(size);
    const struct {
      const char* name;
      Edit edit;
    } cases[] = {
        {"copy to the last byte", Edit(original).Eql(n)},
        {"modify to the last byte",
         Edit(original).Eql(n > 1 ? n / 2 : 0).Mod(original.substr(size > 1 ? size / 2 : 0))},
        {"step back over every block", Edit(original).Eql(n).Bkt(n).Eql(n > 3 ? 3 : n)},
        {"back and forth across blocks",
         Edit(original).Del(n - n / 3).Eql(n / 3).Bkt(n).Eql(n / 3).Del(n / 3).Eql(n / 3)},
        {"insert, then copy the end",
         Edit(original).Ins(original).Del(n > 2 ? n - 2 : 0).Eql(n > 2 ? 2 : n)},
    };
    for (const auto& c : cases) {
      for (bool on_pipe : {false, true}) {
        for (bool mapped : {false, true}) {
          const Rebuilt r = Apply(original, c.edit.patch(), on_pipe, mapped);
          EXPECT_EQ(r.status, MORVIK_OK)
              << c.name << ", size " << size << ", pipe " << on_pipe << ", mapped " << mapped;
          EXPECT_TRUE(r.output == c.edit.updated())
              << c.name << ", size " << size << ", pipe " << on_pipe << ", mapped " << mapped;
        }
      }
    }
  }
}

// Copies of `n` bytes from each place `at`, in order, moving the original
// back or forward to each.
Edit CopiesFrom(const std::string& original,
                const std::vector<std::pair<std::int64_t, std::int64_t>>& copies) {
  Edit edit(original);
  std::int64_t pos = 0;
  for (const auto& [at, n] : copies) {
    if (at > pos) edit.Del(at - pos);
    if (at < pos) edit.Bkt(pos - at);
    edit.Eql(n);
    pos = at + n;
  }
  return edit;
}

// A mapped original more windows long than are kept, read where the reader
// changes its ways: a window's last 16 bytes, which come from a copy; a
// jump to a window not kept, which is read by blocks until the patch reads
// on and is then mapped; and windows kept, and given back, read again.
TEST(ReadPath, WindowsOfAMappedOriginal) {
  const std::int64_t windows = kKept + 3;
  const std::int64_t size = windows * W + 100;
  const std::string original = Pattern(static_cast<std::size_t>(size));
  const std::int64_t edge = std::min<std::int64_t>(20, W - 1);
  // Short enough to be read through the reader, not copied by the kernel.
  const std::int64_t most = std::min<std::int64_t>(W / 2, 30000);
  std::vector<std::pair<std::int64_t, std::int64_t>> over_ends, from_last_bytes, step_back,
      jump_and_read_on, each_then_back;
  for (std::int64_t w = 1; w <= windows; ++w) {
    const std::int64_t start = (w - 1) * W;
    over_ends.push_back({w * W - edge, 2 * edge});
    from_last_bytes.push_back({std::max(start, w * W - 16 + w % 16), 16 - w % 16});
    from_last_bytes.push_back({w * W - 1, 1});
    step_back.push_back({std::max(start, w * W - 5), 5});
    step_back.push_back({std::max(start, w * W - edge - 3), 3});
    if (w < windows)
      jump_and_read_on.push_back(
          {w * W - std::min<std::int64_t>(W, 9000), std::min<std::int64_t>(W + 50, 20000)});
  }
  for (std::int64_t w = 0; w < windows; ++w) each_then_back.push_back({w * W + W / 2, most});
  for (std::int64_t w : {std::int64_t{0}, windows - 1, windows - kKept, std::int64_t{1}})
    each_then_back.push_back({w * W + 1, std::min<std::int64_t>(W - 1, 300)});
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"copies over each window's end", CopiesFrom(original, over_ends)},
      {"copies from a window's last 16 bytes", CopiesFrom(original, from_last_bytes)},
      {"a step back from a window's last bytes", CopiesFrom(original, step_back)},
      {"jumps, then reading on over a window's end", CopiesFrom(original, jump_and_read_on)},
      {"every window, then back to kept and given back ones", CopiesFrom(original, each_then_back)},
      {"the last bytes after a jump", CopiesFrom(original, {{size - 3, 3}, {size - 1, 1}})},
      {"modify over a window's end", Edit(original)
                                         .Del(3 * W - edge)
                                         .Mod(std::string(static_cast<std::size_t>(2 * edge), 'm'))
                                         .Eql(edge)},
  };
  std::FILE* o = FileWith(original);
  for (const auto& c : cases) {
    for (bool mapped : {false, true}) {
      std::fseek(o, 0, SEEK_SET);
      std::FILE* p = FileWith(c.edit.patch());
      std::FILE* out = FileWith("");
      morvik_ctx* ctx = morvik_create();
      morvik_set_mapping(ctx, mapped ? 1 : 0);
      EXPECT_EQ(morvik_apply(ctx, o, p, out), MORVIK_OK)
          << c.name << ", mapped " << mapped << ": " << morvik_message(ctx);
      EXPECT_TRUE(Contents(out) == c.edit.updated()) << c.name << ", mapped " << mapped;
      morvik_free(ctx);
      std::fclose(p);
      std::fclose(out);
    }
  }
  std::fclose(o);
}

// Patches of a page, a page and a byte, and so on, whose last byte is a lone
// escape: the byte after it is the end of input, also when mapped.
TEST(ReadPath, LastByteOfThePatchIsAnEscape) {
  for (std::size_t length :
       {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, B, B + 1, std::size_t{1} << 20}) {
    const std::string data(length - 3, 'x');
    const std::string patch = patch::Builder().Ins().Data(data).bytes() + "\xA7";
    for (bool on_pipe : {false, true}) {
      for (bool mapped : {false, true}) {
        const Rebuilt r = Apply("abc", patch, on_pipe, mapped);
        EXPECT_EQ(r.status, MORVIK_OK);
        EXPECT_TRUE(r.output == data + "\xA7") << length << " bytes, pipe " << on_pipe;
      }
    }
  }
}

// Another process cuts the original short while the rebuild waits for the
// rest of the patch: the next read finds fewer bytes than the file had, read
// in blocks or, mapped, by pread after a jump. Nothing is rebuilt from what
// it no longer holds.
TEST(ReadPath, OriginalThatShrinksFailsWithStatus7) {
  for (bool mapped : {false, true}) {
    const int fd = streams::DescriptorWith(Pattern(8 * B + 100));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* out = FileWith("");
    morvik_ctx* ctx = morvik_create();
    morvik_set_mapping(ctx, mapped ? 1 : 0);
    // The data after the copy lets the decoder take it before the rest
    // comes: the last bytes of a piece wait for the next one.
    const std::string inserted(64, 'i');
    const std::string first =
        patch::Builder().Eql(static_cast<std::int64_t>(2 * B)).Ins().Data(inserted).bytes();
    const std::string rest = patch::Builder().Del(static_cast<std::int64_t>(4 * B)).Eql(10).bytes();
    std::thread other([&] {
      ASSERT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
      // Once the first copy has reached the output, the rebuild waits for
      // more of the patch.
      std::uint64_t written = 0;
      for (int i = 0; i < 5000 && written < 2 * B; ++i) {
        morvik_get_progress(ctx, nullptr, &written);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(B)), 0);
      ASSERT_EQ(write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      close(fds[1]);
    });
    const morvik_status status = morvik_apply_fd(ctx, fd, fds[0], fileno(out));
    other.join();
    EXPECT_EQ(status, MORVIK_ERR_IO) << "mapped " << mapped;
    EXPECT_STREQ(morvik_message(ctx),
                 "Could not read original file: it changed during the rebuild.");
    EXPECT_TRUE(Contents(out) == Pattern(2 * B) + inserted) << "mapped " << mapped;
    morvik_free(ctx);
    close(fd);
    close(fds[0]);
    std::fclose(out);
  }
}

// The patch is cut short while the rebuild waits to hand its output on: a
// patch that ends before its size said is not a patch's normal end.
TEST(ReadPath, PatchThatShrinksFailsWithStatus7) {
  const int fd =
      streams::DescriptorWith(patch::Builder().Ins().Data(std::string(1 << 20, 'x')).bytes());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::thread reader([&] {
    char block[65536];
    ASSERT_EQ(read(out[0], block, 1), 1);
    ASSERT_EQ(ftruncate(fd, 10), 0);
    while (read(out[0], block, sizeof block) > 0) {
    }
  });
  std::FILE* o = FileWith("abc");
  morvik_ctx* ctx = morvik_create();
  const morvik_status status = morvik_apply_fd(ctx, fileno(o), fd, out[1]);
  close(out[1]);
  reader.join();
  EXPECT_EQ(status, MORVIK_ERR_IO);
  EXPECT_STREQ(morvik_message(ctx), "Could not read patch file: it changed during the rebuild.");
  morvik_free(ctx);
  close(fd);
  close(out[0]);
  std::fclose(o);
}

}  // namespace
