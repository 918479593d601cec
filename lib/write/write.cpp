// The writer: rebuilt bytes handed to a stream, a descriptor, the caller's
// buffer or callback, hashed on the way, within the limit; to a stream or
// descriptor, from a thread of its own once the output is long enough.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/file.h"
#include "os/stream.h"
#include "os/thread.h"
#include "write/put.h"
#include "write/writer.h"

namespace libmorvik {

namespace {

// A write that failed with the error number `error` (0 for a callback that
// set none).
[[noreturn]] void WriteFailed(Writer& out, int error, const char* reason) {
  out.failed = true;
  Fail(*out.env, Cause{MORVIK_ROLE_OUTPUT, error}, MORVIK_ERR_IO,
       "Could not write output file: %s.", reason);
}

// The failure of the thread's first failed write, as WriteToSink would
// have made it there; the sink took the bytes before it.
[[noreturn]] void ThreadWriteFailed(Writer& out) {
  const Ring& r = *out.ring;
  out.failed = true;
  out.handed = r.written.load(std::memory_order_relaxed);
  out.start = r.failed_start;
  if (r.error == EFAULT && r.role != 0) Changed(*out.env, r.role);
  WriteFailed(out, r.error, std::strerror(r.error));
}

unsigned char* RingBuffer(const Writer& out, std::size_t i) {
  return out.env->ring + i * kRingSlot;
}

// A job of one of the ring's buffers, at `p`, still empty.
Job Fill(const unsigned char* p) {
  Job job;
  job.p = p;
  job.ours = true;
  return job;
}

// The jobs that both threads are done with.
std::uint64_t Done(const Ring& r) { return r.hashing ? std::min(r.wrote, r.hashed) : r.wrote; }

// The writer's or the hasher's thread: each takes every job in turn.
void Work(Writer& out, bool hasher) {
  Ring& r = *out.ring;
  std::uint64_t& done = hasher ? r.hashed : r.wrote;
  // A cancel ends only a write that waits on the sink, which holds no lock.
  os::AllowCancel(false);
  r.lock.Take();
  for (;;) {
    while (done == r.handed && !r.end && !r.abandon) r.to_threads.Wait(r.lock);
    if (r.abandon || done == r.handed) break;
    // The loop fills no job that a thread has yet to finish.
    const Job& job = r.jobs[done % kRingJobs];
    const bool hash = out.hash && !r.loop_hashes && (hasher || !r.hashing);
    const bool write = !hasher && !r.failed;
    r.lock.Give();
    if (hash) out.hash.Update(job.p, job.n);
    bool ok = true;
    int error = 0;
    const unsigned char* at = job.p;
    std::size_t i = 0;
    for (; write && ok && i < job.count; ++i) {
      os::AllowCancel(true);
      ok = os::WriteAll(*out.env->os, out.stream, at, job.fills[i]);
      error = errno;
      os::AllowCancel(false);
      if (ok) {
        r.written.fetch_add(job.fills[i], std::memory_order_relaxed);
        at += job.fills[i];
      }
    }
    r.lock.Take();
    if (!ok) {
      r.failed = true;
      r.failed_start = job.starts[i - 1];
      r.error = error;
      r.role = error == EFAULT ? out.env->fault_role(out.env->opaque, at) : 0;
    }
    ++done;
    // The last of the two threads done with a buffer gives it back.
    if (job.ours && Done(r) == done) --r.busy;
    r.to_loop.WakeOne();
  }
  r.lock.Give();
}

void* WriterMain(void* writer) {
  Work(*static_cast<Writer*>(writer), false);
  return nullptr;
}

void* HasherMain(void* writer) {
  Work(*static_cast<Writer*>(writer), true);
  return nullptr;
}

// Starts the writer's thread, and the hasher's for a digest, with the
// asynchronous signals blocked so that they go to the caller's threads;
// where the system cannot, the loop goes on writing itself (or the writer
// hashes too).
void StartWriter(Writer& out) {
  Ring& r = *out.ring;
  out.thread_from = UINT64_MAX;
  r.handed = 0;
  r.wrote = 0;
  r.hashed = 0;
  r.busy = 0;
  r.next = 0;
  r.end = false;
  r.abandon = false;
  r.failed = false;
  r.error = 0;
  r.role = 0;
  r.filling = Fill(RingBuffer(out, 0));
  r.written.store(out.handed, std::memory_order_relaxed);
  r.loop_hashes = out.checked && out.limit < kLoopHashesBelow;
  r.fill = r.loop_hashes ? kBufferSize : kRingFill;
  // No job is handed before both have started.
  const os::Calls& calls = *out.env->os;
  r.hashing = out.hash && !r.loop_hashes && os::StartThread(calls, r.hasher, HasherMain, &out);
  const bool started = os::StartThread(calls, r.writer, WriterMain, &out);
  if (!started && r.hashing) {
    r.lock.Take();
    r.end = true;
    r.to_threads.WakeAll();
    r.lock.Give();
    os::Join(r.hasher);
  }
  if (!started) return;
  out.threaded = true;
  // The bytes rebuilt but not yet flushed go with the loop to the ring: a
  // failure before their flush hands them on from there.
  std::memcpy(RingBuffer(out, 0) + out.from, out.buf + out.from, out.len - out.from);
  out.buf = RingBuffer(out, 0);
}

// Whether n bytes at p may be written in place by the thread. Bytes that
// a thread hashes are copied, so that no thread reads a mapping itself: a
// page gone from it faults in the loop, as before, and a write from it
// fails with a bad address instead.
bool StaysPut(const Writer& out, const unsigned char* p, std::size_t n) {
  return (!out.hash || out.ring->loop_hashes) && out.env->stays_put(out.env->opaque, p, n);
}

// Whether the loop hashes the bytes it hands on.
bool LoopHashes(const Writer& out) { return !out.threaded || out.ring->loop_hashes; }

// Queues a job for the thread, once it has room for it; the loop then fills
// the next of the ring's buffers after one of them. Fails for the thread's
// failed write, at the first hand-off after it.
void QueueJob(Writer& out, Job job) {
  Ring& r = *out.ring;
  r.lock.Take();
  while (!r.failed && (r.handed - Done(r) == kRingJobs || (job.ours && r.busy == kRingBuffers - 1)))
    r.to_loop.Wait(r.lock);
  const bool failed = r.failed;
  if (!failed) {
    r.jobs[r.handed % kRingJobs] = job;
    ++r.handed;
    if (job.ours) {
      ++r.busy;
      r.next = (r.next + 1) % kRingBuffers;
    }
    r.to_threads.WakeAll();
  }
  r.lock.Give();
  if (failed) ThreadWriteFailed(out);
  if (job.ours) out.buf = RingBuffer(out, r.next);
}

// Queues the bytes of the ring's buffer that the loop fills, if it holds
// any, for the thread; with `keep`, the bytes rebuilt but not yet flushed
// go with the loop to the next buffer.
void QueueFilled(Writer& out, bool keep) {
  Ring& r = *out.ring;
  if (r.filling.n == 0) return;
  const unsigned char* const pending = out.buf;
  QueueJob(out, r.filling);
  r.filling = Fill(out.buf);
  if (keep) std::memcpy(out.buf + out.from, pending + out.from, out.len - out.from);
}

// Takes n bytes for the thread: bytes that the loop flushed from its
// output buffer, which then goes on after them in the ring's buffer until
// that is full; bytes that stay put, after those; or a copy of others,
// taken as if flushed.
void Queue(Writer& out, const unsigned char* p, std::size_t n) {
  Job& filling = out.ring->filling;
  if (p != out.buf && StaysPut(out, p, n)) {
    QueueFilled(out, false);
    Job job;
    job.p = p;
    job.n = n;
    job.count = 1;
    job.fills[0] = static_cast<std::uint32_t>(n);
    job.starts[0] = out.start;
    QueueJob(out, job);
    return;
  }
  // A block that starts further into the buffer (its room cut at the
  // output's end) moves to the fill's end.
  if (p != out.buf) std::memmove(out.buf, p, n);
  out.buf += n;
  filling.starts[filling.count] = out.start;
  filling.fills[filling.count++] = static_cast<std::uint32_t>(n);
  filling.n += n;
  if (filling.count == kJobFills || out.buf + kBufferSize > filling.p + out.ring->fill)
    QueueFilled(out, false);
}

// Writes exactly n bytes to the sink, or fails.
void WriteToSink(Writer& out, const unsigned char* p, std::size_t n) {
  switch (out.sink) {
    case Sink::kStream:
      if (out.handed + n > out.ahead.next) AllocateAhead(out, n);
      if (out.threaded) {
        Queue(out, p, n);
      } else if (!os::WriteAll(*out.env->os, out.stream, p, n)) {
        // Written straight from a mapped input whose pages are gone: the
        // system says so as a bad address rather than with a signal.
        const int role = errno == EFAULT ? out.env->fault_role(out.env->opaque, p) : 0;
        if (role != 0) Changed(*out.env, role);
        WriteFailed(out, errno, std::strerror(errno));
      }
      break;
    case Sink::kBuffer:
      if (out.user != nullptr) {
        if (n > out.capacity - out.handed) {
          const std::size_t fits = out.capacity - static_cast<std::size_t>(out.handed);
          std::memcpy(out.user + out.handed, p, fits);
          out.handed += fits;
          out.failed = true;
          Fail(*out.env, Cause{MORVIK_ROLE_OUTPUT, 0}, MORVIK_ERR_OUTPUT_FULL,
               "Output buffer is too small (it holds %zu bytes).", out.capacity);
        }
        std::memcpy(out.user + out.handed, p, n);
      }
      break;
    case Sink::kCallback:
      errno = 0;
      if (out.write(out.opaque, p, n) != 0)
        WriteFailed(out, errno, errno != 0 ? std::strerror(errno) : "the write callback failed");
      break;
    case Sink::kStep:
      // A block in the step's buffer is there already.
      if (n != 0 && p != out.step_to) std::memcpy(out.step_to, p, n);
      out.step_to += n;
      out.step_room -= n;
      break;
  }
  out.handed += n;
  out.from = out.len = kBufferSize;
}

void WritePart(Writer& out, const unsigned char* p, std::size_t n) {
  CheckCancel(*out.env);
  if (n > out.limit - out.handed) {
    const auto fits = static_cast<std::size_t>(out.limit - out.handed);
    if (LoopHashes(out)) out.hash.Update(p, fits);
    WriteToSink(out, p, fits);
    PassedLimit(out);
  }
  // Or the writer's thread, or the hasher's beside it.
  if (LoopHashes(out)) out.hash.Update(p, n);
  WriteToSink(out, p, n);
  out.env->progress(out.env->opaque);
}

// Runs shorter than this go into the buffer: those the short paths would
// put there, 16-byte moves included, also where the buffer is only a few
// bytes (the tests' tiny build).
constexpr std::size_t kBuffered = std::max(kDirect, kWide + 1);

// Starts the block that holds the next bytes, which `made` made: notes the
// totals before them, and how many bytes the sink may still take.
void StartBlock(Writer& out, Made made) {
  out.start = {*out.totals, made};
  std::uint64_t room = std::min<std::uint64_t>(kBufferSize, out.limit - out.handed);
  if (out.sink == Sink::kBuffer && out.user != nullptr)
    room = std::min<std::uint64_t>(room, out.capacity - out.handed);
  if (out.sink != Sink::kStep) {
    out.from = out.len = kBufferSize - static_cast<std::size_t>(room);
    return;
  }
  // A step's bytes go straight into its buffer, which then is the block.
  room = std::min<std::uint64_t>(room, out.step_room);
  out.from = out.len = kBufferSize - static_cast<std::size_t>(room);
  out.buf = out.step_to - out.from;
}

}  // namespace

void PutSlow(Writer& out, const unsigned char* p, std::size_t n, Made made) {
  if (n == 0) return;
  if (n > kBufferSize - out.len) Flush(out);
  if (out.len == kBufferSize) StartBlock(out, made);
  if (n < kBuffered && n <= kBufferSize - out.len) {
    std::memcpy(out.buf + out.len, p, n);
    out.len += n;
    return;
  }
  // Too long for the buffer, or more than the sink may still take: written
  // straight, as far as the sink takes it.
  if (out.len != out.from) {
    Flush(out);
    StartBlock(out, made);
  }
  Write(out, p, n);
}

std::uint64_t PutRead(Writer& out, std::uint64_t n, Made made,
                      std::size_t (*read)(void* opaque, unsigned char* into, std::size_t k),
                      void* opaque) {
  // The run goes in blocks of its own, each written as it is read, as one
  // written straight from memory goes: a sink that fails takes the same
  // bytes.
  Flush(out);
  std::uint64_t done = 0;
  while (done < n) {
    StartBlock(out, made);
    const std::size_t room = kBufferSize - out.len;
    if (room == 0) break;
    const std::size_t k = read(opaque, out.buf + out.len, std::min<std::uint64_t>(room, n - done));
    if (k == 0) {
      out.from = out.len = kBufferSize;
      break;
    }
    out.len += k;
    done += k;
    Flush(out);
  }
  return done;
}

Totals Counted(const Writer& out, const Totals& decoded) {
  const auto handed = static_cast<long long>(out.handed);
  if (decoded.copied + decoded.inserted + decoded.modified == handed) return decoded;
  // The sink took the bytes before the block it failed on, and then bytes
  // of that block's first operation alone.
  Totals c = out.start.before;
  const long long more = handed - (c.copied + c.inserted + c.modified);
  switch (out.start.first) {
    case Made::kCopied:
      c.copied += more;
      break;
    case Made::kInserted:
      c.inserted += more;
      break;
    case Made::kModified:
      c.modified += more;
      break;
  }
  return c;
}

void Write(Writer& out, const unsigned char* p, std::size_t n) {
  if (out.handed >= out.thread_from) StartWriter(out);
  // A long copy from the original's memory goes a buffer's worth at a time,
  // so that a cancel is seen within it.
  for (; n > kBufferSize; p += kBufferSize, n -= kBufferSize) WritePart(out, p, kBufferSize);
  WritePart(out, p, n);
}

morvik_status FlushAfterFailure(Writer& out, morvik_status status, bool corrupt) {
  // The thread's bytes were handed before the failure: had the loop written
  // them itself, a write of them that failed would have ended the apply.
  try {
    Drain(out);
  } catch (const Failure& failure) {
    return failure.status;
  }
  if (out.failed || out.len == out.from) return status;
  const unsigned char* const pending = out.buf + out.from;
  const std::size_t n = out.len - out.from;
  out.from = out.len = kBufferSize;
  char message[kMessageSize];
  std::memcpy(message, out.env->message, sizeof message);
  const morvik_error error = *out.env->error;
  try {
    if (n > out.limit - out.handed) {
      WriteToSink(out, pending, static_cast<std::size_t>(out.limit - out.handed));
      Drain(out);
      PassedLimit(out);
    }
    WriteToSink(out, pending, n);
    Drain(out);
  } catch (const Failure& failure) {
    // These bytes came before the failure: a buffer or limit they do not fit
    // in was met first, but for a compressed patch that failed to read,
    // which is the failure wherever its operations fail. A sink that fails
    // to take them does not hide the failure that ended the apply.
    if (!(corrupt && status == MORVIK_ERR_IO) &&
        (failure.status == MORVIK_ERR_OUTPUT_FULL || failure.status == MORVIK_ERR_OUTPUT_LIMIT))
      return failure.status;
    std::memcpy(out.env->message, message, sizeof message);
    *out.env->error = error;
  }
  return status;
}

void Drain(Writer& out) {
  if (!out.threaded) return;
  QueueFilled(out, true);
  Ring& r = *out.ring;
  r.lock.Take();
  while (Done(r) != r.handed) r.to_loop.Wait(r.lock);
  const bool failed = r.failed;
  r.lock.Give();
  if (failed) ThreadWriteFailed(out);
  out.env->progress(out.env->opaque);
}

namespace {

void Join(Writer& out, bool abandon) {
  Ring& r = *out.ring;
  if (!abandon) {
    try {
      QueueFilled(out, false);
    } catch (const Failure&) {
      // The sink failed before: nothing more goes to it.
    }
  }
  r.lock.Take();
  r.end = true;
  r.abandon = abandon;
  r.to_threads.WakeAll();
  r.lock.Give();
  if (abandon) os::Cancel(r.writer);
  os::Join(r.writer);
  if (r.hashing) os::Join(r.hasher);
  out.threaded = false;
}

}  // namespace

void StopWriter(Writer& out) {
  if (out.threaded) Join(out, false);
}

void AbandonWriter(Writer& out) {
  if (out.threaded) Join(out, true);
}

void PassedLimit(Writer& out) {
  out.failed = true;
  if (out.checked)
    Fail(*out.env, MORVIK_ERR_DIGEST,
         "Rebuilt file passes the %llu bytes that the patch's check gives.",
         static_cast<unsigned long long>(out.limit));
  Fail(*out.env, MORVIK_ERR_OUTPUT_LIMIT, "Rebuilt file would pass the limit of %llu bytes.",
       static_cast<unsigned long long>(out.limit));
}

void AllocateAhead(Writer& out, std::size_t n) {
  Ahead& a = out.ahead;
  const os::Calls& calls = *out.env->os;
  if (a.fd < 0) {
    const int fd = os::Descriptor(out.stream);
    const off_t size = os::RegularFileSize(calls, fd);
    if (size < 0 || os::IsAppending(calls, fd)) {
      a.next = UINT64_MAX;
      return;
    }
    // The writer's thread may not have written all the bytes handed: the
    // blocks then start a little before the bytes to come.
    a.fd = fd;
    a.base = size - static_cast<off_t>(out.handed);
    a.next = out.handed;
  }
  while (a.next < out.handed + n) {
    if (a.next >= out.limit) {
      a.next = UINT64_MAX;
      return;
    }
    // The size that the patch's check gives goes at once.
    const std::uint64_t step =
        out.checked ? out.limit - a.next : std::min(kAllocateStep, out.limit - a.next);
    if (!os::AllocateAhead(calls, a.fd, a.base + static_cast<off_t>(a.next),
                           static_cast<off_t>(step))) {
      a.next = UINT64_MAX;
      return;
    }
    a.allocated = true;
    a.next += step;
  }
}

void FreeAhead(Writer& out) {
  if (!out.ahead.allocated) return;
  out.ahead.allocated = false;
  // Failing to give them back costs space, not bytes: the file holds what
  // it holds either way.
  const Ahead& a = out.ahead;
  const off_t size = os::RegularFileSize(*out.env->os, a.fd);
  // A file that ends where its blocks do has none to give back.
  const bool exact = a.next != UINT64_MAX && size == a.base + static_cast<off_t>(a.next);
  if (size >= 0 && !exact) os::Truncate(*out.env->os, a.fd, size);
}

long long OutputPosition(const Writer& out) {
  if (out.sink != Sink::kStream)
    return static_cast<long long>(out.handed) + static_cast<long long>(out.len - out.from);
  const off_t at = os::Tell(*out.env->os, out.stream);
  return at < 0 ? -1 : at;
}

}  // namespace libmorvik
