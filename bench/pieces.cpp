// Times one patch applied from memory whole and pushed in pieces, in the
// same process, to an output that counts its bytes, and stepped through
// buffers of PIECE bytes in and out (morvik_step): what feeding a patch as
// it arrives costs beside having it all. A step puts every byte into the
// caller's buffer, which the counting output never copies: the whole apply
// to a callback that copies each block into a buffer of PIECE bytes is
// timed too, as the whole apply that hands its bytes on as steps do.
//
// Usage: pieces ORIGINAL PATCH [PIECE [RUNS]]   (PIECE 65536, RUNS 21)
// Prints the median seconds of each, the ratios of the pushed and stepped
// ones to the whole apply, and of the stepped one to the copying one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libmorvik.h"

namespace {

// Copies the block, a buffer at a time, into the buffer at `opaque`.
struct CopiedOut {
  std::vector<char>& room;
  static int Write(void* opaque, const void* buf, std::size_t len) {
    std::vector<char>& room = static_cast<CopiedOut*>(opaque)->room;
    const char* p = static_cast<const char*>(buf);
    for (std::size_t k = 0; len > 0; p += k, len -= k) {
      k = std::min(len, room.size());
      std::memcpy(room.data(), p, k);
    }
    return 0;
  }
};

std::string Load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pieces ORIGINAL PATCH [PIECE [RUNS]]\n");
    return 1;
  }
  const std::string original = Load(argv[1]);
  const std::string patch = Load(argv[2]);
  const std::size_t piece = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 65536;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 21;
  morvik_ctx* ctx = morvik_create();
  morvik_original_memory(ctx, original.data(), original.size());
  morvik_output_buffer(ctx, nullptr, 0);
  morvik_patch_memory(ctx, patch.data(), patch.size());
  // The two take turns, so that a change in the machine's load falls on
  // both.
  bool ok = true;
  std::vector<double> whole;
  std::vector<double> fed;
  std::vector<double> stepped;
  std::vector<double> copied;
  std::vector<char> room(piece);
  CopiedOut copy_out{room};
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    ok &= morvik_run(ctx) == MORVIK_OK;
    whole.push_back(Seconds(start));
    start = std::chrono::steady_clock::now();
    ok &= morvik_begin(ctx) == MORVIK_OK;
    for (std::size_t at = 0; at < patch.size(); at += piece)
      ok &= morvik_feed(ctx, patch.data() + at, std::min(piece, patch.size() - at)) == MORVIK_OK;
    ok &= morvik_end(ctx) == MORVIK_OK;
    fed.push_back(Seconds(start));
    start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; ok;) {
      const std::size_t n = std::min(piece, patch.size() - at);
      morvik_in_buffer in{patch.data() + at, n, 0};
      morvik_status status = MORVIK_OUTPUT_WAITING;
      while (status == MORVIK_OUTPUT_WAITING) {
        morvik_out_buffer out{room.data(), room.size(), 0};
        status = morvik_step(ctx, &in, &out, at + n == patch.size() ? 1 : 0);
      }
      ok &= status == MORVIK_OK;
      at += n;
      if (at == patch.size()) break;
    }
    stepped.push_back(Seconds(start));
    morvik_output_callback(ctx, CopiedOut::Write, &copy_out);
    start = std::chrono::steady_clock::now();
    ok &= morvik_run(ctx) == MORVIK_OK;
    copied.push_back(Seconds(start));
    morvik_output_buffer(ctx, nullptr, 0);
  }
  if (!ok) {
    std::fprintf(stderr, "pieces: %s\n", morvik_message(ctx));
    return 1;
  }
  const double a = Median(whole);
  const double b = Median(fed);
  const double c = Median(stepped);
  const double d = Median(copied);
  std::printf(
      "whole %.6f s, in pieces of %zu bytes %.6f s, ratio %.3f, stepped %.6f s, ratio %.3f, "
      "copied out %.6f s, ratio %.3f\n",
      a, piece, b, b / a, c, c / a, d, c / d);
  morvik_free(ctx);
  return 0;
}
