// The ring of buffers that the writer's thread writes from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/sizes.h"
#include "os/thread.h"
#include "write/counts.h"

namespace libmorvik {

// The writer's thread: the loop fills one of the ring's buffers while the
// thread writes those filled before it, in the order they were handed.
// Each takes four of the loop's fills of its output buffer before it is
// handed: a hand-off wakes the other thread, which costs more than the
// write (a 193 MB tar to /dev/null: 182 ms with 1 MiB, 205 ms with 256 KiB).
// Jobs are the ring's buffers, or long runs of bytes that stay where they
// are until the apply ends (a mapped input, the caller's original), which
// the thread writes in place.
constexpr std::size_t kRingBuffers = 4;
constexpr std::size_t kRingJobs = 2 * kRingBuffers;
constexpr std::size_t kRingFill = 4 * kBufferSize;
// As much room past each fill as the output buffer has past its end.
constexpr std::size_t kRingSlot = (kRingFill + (kSlot - kBufferSize) + 63) / 64 * 64;

// An output that the patch's check gives as shorter than this is hashed by
// the loop, as without the thread, and the writer's thread only writes:
// long runs that stay put go to it in place rather than copied into the
// ring, and each of the ring's buffers is handed after one fill, so that
// the writes start sooner and the ring's pages first touched are a quarter
// (an 18 MB tar of long copies: 6.34 ms against 7.46 ms without the
// thread, cat 6.77 ms; a 9 MB pair of 513k operations: 4.81 ms with a fill
// of 1 and the hasher's thread against 6.11 ms with fills of 4). Longer
// outputs keep the fills of four and the hasher's thread (a 193 MB tar:
// 55.6 ms against 65.0 ms with fills of 1).
constexpr std::uint64_t kLoopHashesBelow = std::uint64_t{32} << 20;

// A job is written as the loop would have written it, one write for each
// of its fills, so that a write that fails ends it where the loop's write
// would have, with the same bytes counted as taken.
constexpr std::size_t kJobFills = 16;

struct Job {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  bool ours = false;  // one of the ring's buffers
  std::size_t count = 0;
  std::uint32_t fills[kJobFills] = {};
  BlockStart starts[kJobFills] = {};
};

struct Ring {
  os::Thread writer{};
  os::Thread hasher{};  // the output's digest, when asked for, beside the writer
  bool hashing = false;
  os::Lock lock;
  os::Signal to_threads;     // a job, or the end
  os::Signal to_loop;        // a job done
  Job jobs[kRingJobs] = {};  // job k at k % kRingJobs
  std::uint64_t handed = 0;  // jobs handed
  std::uint64_t wrote = 0;   // jobs the writer is done with
  std::uint64_t hashed = 0;  // jobs the hasher is done with
  std::size_t busy = 0;      // the ring's buffers among the jobs not done
  std::size_t next = 0;      // the ring's buffer the loop fills
  Job filling;               // what the loop put in it so far
  bool end = false;          // no more jobs: the threads end once they are done
  bool abandon = false;      // the apply is gone: the threads end at once
  // Bytes of a ring's buffer filled before it is handed, and whether the
  // loop hashes what it hands, so that the threads only write.
  std::size_t fill = kRingFill;
  bool loop_hashes = false;
  // The first write that failed: its errno, and for a bad address, the
  // input it pointed into (as morvik_fault_role names it); no write after it.
  bool failed = false;
  int error = 0;
  int role = 0;
  BlockStart failed_start;  // of the fill whose write failed
  // Bytes the sink took, for the progress and the totals.
  std::atomic<std::uint64_t> written{0};
};

}  // namespace libmorvik
