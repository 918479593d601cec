// The writer: rebuilt bytes handed to a stream, a descriptor, the caller's
// buffer or callback, hashed on the way, within the limit; to a stream or
// descriptor, from a thread of its own once the output is long enough.
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "engine.h"
#include "stream_io.h"

namespace libmorvik {

namespace {

[[noreturn]] void WriteFailed(Engine& e, const char* reason) {
  e.out.failed = true;
  Fail(e.ctx, MORVIK_ERR_IO, "Could not write output file: %s.", reason);
}

// The failure of the thread's first failed write, as Hand would have made
// it there; the sink took the bytes before it.
[[noreturn]] void ThreadWriteFailed(Engine& e) {
  const Ring& r = e.ring;
  e.out.failed = true;
  e.out.handed = r.written.load(std::memory_order_relaxed);
  if (r.error == EFAULT && r.role != 0) Changed(e, r.role == 1 ? "original" : "patch");
  WriteFailed(e, std::strerror(r.error));
}

unsigned char* RingBuffer(const Engine& e, std::size_t i) { return e.ctx.ring + i * kSlot; }

void* WriterMain(void* engine) {
  Engine& e = *static_cast<Engine*>(engine);
  Ring& r = e.ring;
  // A cancel ends only a write that waits on the sink, which holds no lock.
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  pthread_mutex_lock(&r.lock);
  for (;;) {
    while (r.queued == 0 && !r.end && !r.abandon) pthread_cond_wait(&r.to_writer, &r.lock);
    if (r.abandon || r.queued == 0) break;
    const Job job = r.jobs[r.first];
    const bool write = !r.failed;
    pthread_mutex_unlock(&r.lock);
    bool ok = true;
    int error = 0;
    if (write) {
      if (e.out.hash != nullptr) e.out.hash->Update(job.p, job.n);
      pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
      ok = WriteAll(e.out.stream, job.p, job.n);
      error = errno;
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
      if (ok) r.written.fetch_add(job.n, std::memory_order_relaxed);
    }
    pthread_mutex_lock(&r.lock);
    if (!ok) {
      r.failed = true;
      r.error = error;
      r.role = error == EFAULT ? morvik_fault_role(&e.ctx, job.p) : 0;
    }
    r.first = (r.first + 1) % kRingJobs;
    --r.queued;
    if (job.ours) --r.busy;
    pthread_cond_signal(&r.to_loop);
  }
  pthread_mutex_unlock(&r.lock);
  return nullptr;
}

// Starts the writer's thread, with the asynchronous signals blocked so that
// they go to the caller's threads; where the system cannot, the loop goes
// on writing itself.
void StartWriter(Engine& e) {
  Writer& out = e.out;
  Ring& r = e.ring;
  out.thread_from = UINT64_MAX;
  r.first = 0;
  r.queued = 0;
  r.busy = 0;
  r.next = 0;
  r.end = false;
  r.abandon = false;
  r.failed = false;
  r.error = 0;
  r.role = 0;
  r.written.store(out.handed, std::memory_order_relaxed);
  sigset_t blocked;
  sigset_t before;
  sigfillset(&blocked);
  for (const int raised_by_the_thread : {SIGPIPE, SIGXFSZ, SIGBUS, SIGSEGV, SIGFPE, SIGILL,
                                         SIGTRAP, SIGSYS, SIGABRT})
    sigdelset(&blocked, raised_by_the_thread);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  const bool started = pthread_create(&r.thread, nullptr, WriterMain, &e) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!started) return;
  out.threaded = true;
  out.buf = RingBuffer(e, 0);
}

// Whether n bytes at p stay where they are until the apply ends, so that
// the thread may write them in place: in a mapped input, or in the
// caller's original. Bytes to hash are copied, so that the thread reads
// none of a mapping itself: a page gone from it faults in the loop, as
// before, and a write from it fails with a bad address instead.
bool StaysPut(const Engine& e, const unsigned char* p, std::size_t n) {
  if (e.out.hash != nullptr) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (int role = 0; role < 2; ++role)
    if (at >= e.ctx.mapped_begin[role].load(std::memory_order_relaxed) &&
        at + n <= e.ctx.mapped_end[role].load(std::memory_order_relaxed))
      return true;
  const OriginalChoice& o = e.ctx.original;
  const auto data = reinterpret_cast<std::uintptr_t>(o.data);
  return o.kind == Kind::kMemory && at >= data && at + n <= data + o.size;
}

// Hands n bytes to the thread: the ring's buffer that the loop filled (the
// loop then fills the next), bytes that stay put, or a copy of others in
// that buffer, which holds nothing else then. Fails for the thread's
// failed write, at the first hand-off after it.
void Queue(Engine& e, const unsigned char* p, std::size_t n) {
  Writer& out = e.out;
  Ring& r = e.ring;
  const bool ours = p == out.buf || !StaysPut(e, p, n);
  if (ours && p != out.buf) std::memcpy(out.buf, p, n);
  pthread_mutex_lock(&r.lock);
  while (!r.failed && (r.queued == kRingJobs || (ours && r.busy == kRingBuffers - 1)))
    pthread_cond_wait(&r.to_loop, &r.lock);
  const bool failed = r.failed;
  if (!failed) {
    r.jobs[(r.first + r.queued) % kRingJobs] = {ours ? out.buf : p, n, ours};
    ++r.queued;
    if (ours) {
      ++r.busy;
      r.next = (r.next + 1) % kRingBuffers;
    }
    pthread_cond_signal(&r.to_writer);
  }
  pthread_mutex_unlock(&r.lock);
  if (failed) ThreadWriteFailed(e);
  if (ours) out.buf = RingBuffer(e, r.next);
}

// Hands exactly n bytes to the sink, or fails.
void Hand(Engine& e, const unsigned char* p, std::size_t n) {
  Writer& out = e.out;
  switch (out.sink) {
    case Sink::kStream:
      if (out.threaded) {
        Queue(e, p, n);
      } else if (!WriteAll(out.stream, p, n)) {
        // Written straight from a mapped input whose pages are gone: the
        // system says so as a bad address rather than with a signal.
        const int role = errno == EFAULT ? morvik_fault_role(&e.ctx, p) : 0;
        if (role != 0) Changed(e, role == 1 ? "original" : "patch");
        WriteFailed(e, std::strerror(errno));
      }
      break;
    case Sink::kBuffer:
      if (out.user != nullptr) {
        if (n > out.capacity - out.handed) {
          const std::size_t fits = out.capacity - static_cast<std::size_t>(out.handed);
          std::memcpy(out.user + out.handed, p, fits);
          out.handed += fits;
          out.failed = true;
          Fail(e.ctx, MORVIK_ERR_OUTPUT_FULL, "Output buffer is too small (it holds %zu bytes).",
               out.capacity);
        }
        std::memcpy(out.user + out.handed, p, n);
      }
      break;
    case Sink::kCallback:
      errno = 0;
      if (out.write(out.opaque, p, n) != 0)
        WriteFailed(e, errno != 0 ? std::strerror(errno) : "the write callback failed");
      break;
  }
  out.handed += n;
}

void EmitPart(Engine& e, const unsigned char* p, std::size_t n) {
  Writer& out = e.out;
  if (e.ctx.cancel.load(std::memory_order_relaxed))
    Fail(e.ctx, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
  if (out.limit != 0 && n > out.limit - out.handed) {
    const auto fits = static_cast<std::size_t>(out.limit - out.handed);
    if (out.hash != nullptr && !out.threaded) out.hash->Update(p, fits);
    Hand(e, p, fits);
    out.failed = true;
    Fail(e.ctx, MORVIK_ERR_OUTPUT_LIMIT, "Rebuilt file would pass the limit of %llu bytes.",
         static_cast<unsigned long long>(out.limit));
  }
  // The writer's thread hashes what it writes.
  if (out.hash != nullptr && !out.threaded) out.hash->Update(p, n);
  Hand(e, p, n);
  Publish(e);
}

}  // namespace

void Emit(Engine& e, const unsigned char* p, std::size_t n) {
  if (e.out.handed >= e.out.thread_from) StartWriter(e);
  // A long copy from the original's memory goes a buffer's worth at a time,
  // so that a cancel is seen within it.
  for (; n > kBufferSize; p += kBufferSize, n -= kBufferSize) EmitPart(e, p, kBufferSize);
  EmitPart(e, p, n);
}

morvik_status FlushAfterFailure(Engine& e, morvik_status status) {
  Writer& out = e.out;
  // The thread's bytes were handed before the failure: had the loop written
  // them itself, a write of them that failed would have ended the apply.
  try {
    Drain(e);
  } catch (const Failure& failure) {
    return failure.status;
  }
  if (out.failed || out.len == 0) return status;
  const std::size_t n = out.len;
  out.len = 0;
  char message[sizeof e.ctx.message];
  std::memcpy(message, e.ctx.message, sizeof message);
  try {
    if (out.limit != 0 && n > out.limit - out.handed) {
      Hand(e, out.buf, static_cast<std::size_t>(out.limit - out.handed));
      Drain(e);
      out.failed = true;
      Fail(e.ctx, MORVIK_ERR_OUTPUT_LIMIT, "Rebuilt file would pass the limit of %llu bytes.",
           static_cast<unsigned long long>(out.limit));
    }
    Hand(e, out.buf, n);
    Drain(e);
  } catch (const Failure& failure) {
    // These bytes came before the failure: a buffer or limit they do not fit
    // in was met first. A sink that fails to take them does not hide the
    // failure that ended the apply.
    if (failure.status == MORVIK_ERR_OUTPUT_FULL || failure.status == MORVIK_ERR_OUTPUT_LIMIT)
      return failure.status;
    std::memcpy(e.ctx.message, message, sizeof message);
  }
  return status;
}

void Drain(Engine& e) {
  if (!e.out.threaded) return;
  Ring& r = e.ring;
  pthread_mutex_lock(&r.lock);
  while (r.queued != 0) pthread_cond_wait(&r.to_loop, &r.lock);
  const bool failed = r.failed;
  pthread_mutex_unlock(&r.lock);
  if (failed) ThreadWriteFailed(e);
}

namespace {

void Join(Engine& e, bool abandon) {
  Writer& out = e.out;
  Ring& r = e.ring;
  pthread_mutex_lock(&r.lock);
  r.end = true;
  r.abandon = abandon;
  pthread_cond_signal(&r.to_writer);
  pthread_mutex_unlock(&r.lock);
  if (abandon) pthread_cancel(r.thread);
  pthread_join(r.thread, nullptr);
  out.threaded = false;
  out.buf = e.ctx.buffers + 2 * kSlot;
  if (r.failed) {
    out.failed = true;
    out.handed = r.written.load(std::memory_order_relaxed);
  }
}

}  // namespace

void StopWriter(Engine& e) {
  if (e.out.threaded) Join(e, false);
}

void AbandonWriter(Engine& e) {
  if (e.out.threaded) Join(e, true);
}

long long OutputPosition(const Engine& e) {
  if (e.out.sink != Sink::kStream)
    return static_cast<long long>(e.out.handed) + static_cast<long long>(e.out.len);
  const off_t at = Tell(e.out.stream);
  return at < 0 ? -1 : at;
}

}  // namespace libmorvik
