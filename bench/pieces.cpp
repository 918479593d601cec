// Times one patch applied from memory whole and pushed in pieces, in the
// same process, to an output that counts its bytes, and stepped through
// buffers of PIECE bytes in and out (morvik_step): what feeding a patch as
// it arrives costs beside having it all. A step puts every byte into the
// caller's buffer, which the counting output never copies: the whole apply
// to a callback that copies each block into a buffer of PIECE bytes is
// timed too, as the whole apply that hands its bytes on as steps do. So is
// a step given the whole patch at once with an output buffer of PIECE
// bytes: a patch in memory rebuilt into a socket's worth at a time.
//
// Usage: pieces ORIGINAL PATCH [PIECE [RUNS]]   (PIECE 65536, RUNS 21)
// Prints the median seconds of each, the ratios of the pushed and stepped
// ones to the whole apply, and of the stepped ones to the copying one.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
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

double Median(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The ways an apply is timed, in the order they are printed.
enum Way { kWhole, kFed, kStepped, kCopied, kSteppedWhole, kWays };

struct Bench {
  morvik_ctx* ctx;
  const std::string& patch;
  std::size_t piece;
  std::vector<char>& room;
  CopiedOut& copy_out;

  // Steps the patch in pieces of `in_piece` bytes into the room.
  bool Step(std::size_t in_piece) const {
    for (std::size_t at = 0;;) {
      const std::size_t n = std::min(in_piece, patch.size() - at);
      morvik_in_buffer in{patch.data() + at, n, 0};
      morvik_status status = MORVIK_OUTPUT_WAITING;
      while (status == MORVIK_OUTPUT_WAITING) {
        morvik_out_buffer out{room.data(), room.size(), 0};
        status = morvik_step(ctx, &in, &out, at + n == patch.size() ? 1 : 0);
      }
      if (status != MORVIK_OK) return false;
      at += n;
      if (at == patch.size()) return true;
    }
  }

  bool Run(Way way) const {
    switch (way) {
      case kWhole:
        return morvik_run(ctx) == MORVIK_OK;
      case kFed: {
        bool ok = morvik_begin(ctx) == MORVIK_OK;
        for (std::size_t at = 0; at < patch.size(); at += piece)
          ok &=
              morvik_feed(ctx, patch.data() + at, std::min(piece, patch.size() - at)) == MORVIK_OK;
        return morvik_end(ctx) == MORVIK_OK && ok;
      }
      case kStepped:
        return Step(piece);
      case kSteppedWhole:
        return Step(patch.size());
      case kCopied: {
        morvik_output_callback(ctx, CopiedOut::Write, &copy_out);
        const bool ok = morvik_run(ctx) == MORVIK_OK;
        morvik_output_buffer(ctx, nullptr, 0);
        return ok;
      }
      case kWays:
        break;
    }
    return false;
  }
};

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
  std::vector<char> room(piece);
  CopiedOut copy_out{room};
  const Bench bench{ctx, patch, piece, room, copy_out};
  // The ways take turns, in an order shuffled anew for each round, so that
  // a change in the machine's load, and what one way leaves in the caches
  // and the branch predictors for the next, falls on each alike. A first
  // round warms up, untimed.
  bool ok = true;
  std::array<std::vector<double>, kWays> times;
  std::array<Way, kWays> order{kWhole, kFed, kStepped, kCopied, kSteppedWhole};
  std::mt19937 random(1);
  for (int round = -1; round < runs && ok; ++round) {
    for (const Way way : order) {
      const auto start = std::chrono::steady_clock::now();
      ok &= bench.Run(way);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (round >= 0) times[way].push_back(took.count());
    }
    std::shuffle(order.begin(), order.end(), random);
  }
  if (!ok) {
    std::fprintf(stderr, "pieces: %s\n", morvik_message(ctx));
    return 1;
  }
  const double whole = Median(times[kWhole]);
  const double fed = Median(times[kFed]);
  const double stepped = Median(times[kStepped]);
  const double copied = Median(times[kCopied]);
  const double stepped_whole = Median(times[kSteppedWhole]);
  std::printf(
      "whole %.6f s, in pieces of %zu bytes %.6f s, ratio %.3f, stepped %.6f s, ratio %.3f, "
      "copied out %.6f s, ratio %.3f, stepped with the whole patch in %.6f s, ratio %.3f, "
      "ratio %.3f\n",
      whole, piece, fed, fed / whole, stepped, stepped / whole, copied, stepped / copied,
      stepped_whole, stepped_whole / whole, stepped_whole / copied);
  morvik_free(ctx);
  return 0;
}
