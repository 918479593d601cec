#include "diff/shortest_copy.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "os/thread.h"

namespace libmorvik {

namespace {

// The lengths tried, today's first so that it keeps a tie.
constexpr std::size_t kTried[] = {kShortestCopy, 2, 3, 5};
// Pieces of a sample, so that it sees the whole file's kinds of change.
constexpr std::int64_t kPieces = 16;

struct Piece {
  std::vector<Step> steps;
  std::int64_t at;  // the original's position where the first starts
};

// The steps that cover the new file's bytes [begin, end), cut to them: a
// step cut at its start starts as far into the original, one cut at its
// end jumps nowhere.
Piece Cut(const Alignment& all, std::size_t& i, std::int64_t begin, std::int64_t end) {
  while (i < all.size() && all[i].from + all[i].aligned + all[i].gap <= begin) ++i;
  Piece piece{{}, i == 0 ? 0 : all[i - 1].next};
  for (; i < all.size() && all[i].from < end; ++i) {
    Step step = all[i];
    if (step.from < begin) {
      const std::int64_t skipped = std::min(begin - step.from, step.aligned);
      piece.at += skipped;
      step.aligned -= skipped;
      step.gap -= begin - step.from - skipped;
      step.from = begin;
    }
    if (step.from + step.aligned + step.gap > end) {
      step.aligned = std::min(step.aligned, end - step.from);
      step.gap = end - step.from - step.aligned;
      step.next = -1;
    }
    piece.steps.push_back(step);
  }
  // The last step may run on into the next piece, which starts it again.
  if (i > 0) --i;
  return piece;
}

// kPieces stretches of the new file, evenly spread over it, of `sample`
// bytes in all; all of it when it is no longer than that.
std::vector<Piece> Sample(const Alignment& steps, std::uint64_t new_size, std::uint64_t sample) {
  if (new_size <= sample) return {{steps, 0}};
  std::vector<Piece> pieces;
  const auto n = static_cast<std::int64_t>(new_size);
  const auto each = static_cast<std::int64_t>(sample) / kPieces;
  std::size_t i = 0;
  for (std::int64_t k = 0; k < kPieces; ++k) {
    const std::int64_t begin = n / kPieces * k;
    pieces.push_back(Cut(steps, i, begin, begin + each));
  }
  return pieces;
}

// The size of the patch of `pieces`, raw or compressed: as the whole patch
// is compressed where they are all of it, else written into memory first,
// so that the compressor knows the size and sets up no more than it needs.
std::uint64_t Size(Bytes original, Bytes updated, const std::vector<Piece>& pieces, bool whole,
                   const StartPatch& start, const MakeCompressor& make, std::size_t shortest) {
  std::uint64_t size = 0;
  PatchWriter::Sink count = [&size](const unsigned char*, std::size_t n) { size += n; };
  std::unique_ptr<Compressor> compressor = make && whole ? make(count, std::nullopt) : nullptr;
  std::vector<unsigned char> raw;
  PatchWriter patch([&](const unsigned char* p, std::size_t n) {
    if (compressor) {
      compressor->Write(p, n);
    } else if (make) {
      raw.insert(raw.end(), p, p + n);
    } else {
      size += n;
    }
  });
  // A raw patch's check is the same for every length: it is left out.
  if (whole && make) start(patch);
  for (const Piece& piece : pieces)
    Write(original, updated, piece.steps, piece.at, patch, shortest);
  patch.Finish();
  if (make && !whole) {
    compressor = make(count, raw.size());
    compressor->Write(raw.data(), raw.size());
  }
  if (compressor) compressor->End();
  return size;
}

// One length's trial, and what it gave or threw.
struct Trial {
  Trial(Bytes from, Bytes to, const std::vector<Piece>& taken, bool all, const StartPatch& starting,
        const MakeCompressor& making, std::size_t length)
      : original(from),
        updated(to),
        pieces(&taken),
        whole(all),
        start(&starting),
        make(&making),
        shortest(length) {}

  Bytes original;
  Bytes updated;
  const std::vector<Piece>* pieces;
  bool whole;
  const StartPatch* start;
  const MakeCompressor* make;
  std::size_t shortest;
  std::uint64_t size = 0;
  // What the trial threw, thrown again on the caller's thread: memory that
  // ran out, or a compressor's error (kept as the two kinds, since
  // std::exception_ptr's copies would leave the library among its names).
  bool out_of_memory = false;
  std::optional<std::runtime_error> failed;
  os::Thread thread{};
  bool started = false;

  void Run() {
    try {
      size = Size(original, updated, *pieces, whole, *start, *make, shortest);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::runtime_error& e) {
      failed = e;
    }
  }
};

}  // namespace

std::size_t ShortestCopy(Bytes original, Bytes updated, const Alignment& steps,
                         const StartPatch& start, const MakeCompressor& make, std::uint64_t sample,
                         unsigned threads) {
  const bool whole = updated.size() <= sample;
  const std::vector<Piece> pieces = Sample(steps, updated.size(), sample);
  std::vector<Trial> trials;
  for (const std::size_t shortest : kTried)
    trials.emplace_back(original, updated, pieces, whole, start, make, shortest);
  // The trials share nothing: all but the first on threads of their own
  // while there are threads to take them, the rest on the caller's.
  for (std::size_t i = 1; i < trials.size() && i < threads; ++i)
    trials[i].started = os::StartThread(
        os::System(), trials[i].thread,
        [](void* trial) -> void* {
          static_cast<Trial*>(trial)->Run();
          return nullptr;
        },
        &trials[i]);
  for (Trial& trial : trials)
    if (!trial.started) trial.Run();
  for (const Trial& trial : trials)
    if (trial.started) os::Join(trial.thread);
  std::size_t best = kShortestCopy;
  std::uint64_t least = UINT64_MAX;
  for (const Trial& trial : trials) {
    if (trial.out_of_memory) throw std::bad_alloc();
    if (trial.failed) throw std::runtime_error(*trial.failed);
    if (trial.size < least) {
      least = trial.size;
      best = trial.shortest;
    }
  }
  return best;
}

}  // namespace libmorvik
