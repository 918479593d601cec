#include "patch/decompress_thread.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/memory.h"
#include "common/sizes.h"
#include "os/thread.h"

namespace libmorvik {

namespace {

// Buffers that the thread may fill ahead of the reader: about 1 MiB, and
// never so few that the two take turns at each buffer.
constexpr std::size_t kAhead = std::clamp<std::size_t>((std::size_t{1} << 20) / kBufferSize, 4, 64);

class Ahead : public Decompressor {
 public:
  Ahead(const morvik_allocator& allocator, DecompressorPtr inner)
      : allocator_(allocator), inner_(std::move(inner)) {
    for (Piece& p : pieces_)
      p.data = static_cast<unsigned char*>(allocator.alloc(allocator.opaque, kBufferSize));
  }
  ~Ahead() override {
    if (started_) {
      lock_.Take();
      stop_ = true;
      room_.WakeAll();
      lock_.Give();
      os::Join(thread_);
    }
    for (Piece& p : pieces_)
      if (p.data != nullptr) allocator_.free(allocator_.opaque, p.data);
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  bool Start(const os::Calls& os) {
    for (const Piece& p : pieces_)
      if (p.data == nullptr) return false;
    started_ = os::StartThread(os, thread_, Run, this);
    return started_;
  }
  DecompressorPtr Unstarted() { return std::move(inner_); }

  ssize_t Read(unsigned char* out, std::size_t n) override {
    const Piece& p = Current();
    if (p.n <= 0) return Ended(p);
    const std::size_t k = std::min(n, static_cast<std::size_t>(p.n) - at_);
    std::memcpy(out, p.data + at_, k);
    at_ += k;
    return static_cast<ssize_t>(k);
  }
  // The rest of the piece, where the thread left it: it is given back to
  // the thread at the next call.
  ssize_t Next(unsigned char* /*buffer*/, const unsigned char*& at) override {
    const Piece& p = Current();
    if (p.n <= 0) return Ended(p);
    at = p.data + at_;
    const std::size_t k = static_cast<std::size_t>(p.n) - at_;
    at_ += k;
    return static_cast<ssize_t>(k);
  }
  std::uint64_t consumed() const override { return consumed_; }
  // Only a patch read from a file is read ahead: nothing is pushed to it.
  void Give(const unsigned char* /*piece*/, std::size_t /*n*/) override {}
  void Finish() override {}

 private:
  struct Piece {
    unsigned char* data = nullptr;
    ssize_t n = 0;
    std::uint64_t consumed = 0;
    char reason[kMessageSize] = "";
    int error = 0;
  };

  // The piece the reader is at: one used up is given back, and the next
  // waited for. The last piece, the end or a failure, is kept for every
  // later call.
  const Piece& Current() {
    if (holding_ && pieces_[taken_ % kAhead].n > 0 &&
        at_ == static_cast<std::size_t>(pieces_[taken_ % kAhead].n)) {
      holding_ = false;
      // The thread, if it waits on a full ring, is woken once half of it
      // is free again, not at each buffer.
      lock_.Take();
      ++taken_;
      if (filled_ - taken_ == kAhead / 2) room_.WakeOne();
      lock_.Give();
    }
    if (!holding_) {
      lock_.Take();
      while (filled_ == taken_) more_.Wait(lock_);
      lock_.Give();
      holding_ = true;
      at_ = 0;
    }
    const Piece& p = pieces_[taken_ % kAhead];
    consumed_ = p.consumed;
    return p;
  }
  ssize_t Ended(const Piece& p) {
    if (p.n < 0) {
      Reason("%s", p.reason);
      error_ = p.error;
    }
    return p.n;
  }

  static void* Run(void* self) {
    static_cast<Ahead*>(self)->Fill();
    return nullptr;
  }
  // Each piece is filled as the reader would have asked for it, a whole
  // buffer, and handed over with the compressed bytes taken by then: a
  // failure drops what its call decompressed, so the pieces are the same.
  void Fill() {
    for (;;) {
      lock_.Take();
      while (!stop_ && filled_ - taken_ == kAhead) room_.Wait(lock_);
      const bool stop = stop_;
      lock_.Give();
      if (stop) return;
      Piece& p = pieces_[filled_ % kAhead];
      p.n = inner_->Read(p.data, kBufferSize);
      p.consumed = inner_->consumed();
      if (p.n < 0) {
        std::memcpy(p.reason, inner_->reason(), sizeof p.reason);
        p.error = inner_->error();
      }
      // The reader waits only on an empty ring.
      lock_.Take();
      ++filled_;
      if (filled_ - taken_ == 1) more_.WakeOne();
      lock_.Give();
      if (p.n <= 0) return;
    }
  }

  const morvik_allocator& allocator_;
  DecompressorPtr inner_;
  Piece pieces_[kAhead];
  os::Thread thread_{};
  bool started_ = false;
  // Under the lock: pieces filled and given back, counted from the start.
  os::Lock lock_;
  os::Signal more_;
  os::Signal room_;
  std::uint64_t filled_ = 0;
  std::uint64_t taken_ = 0;
  bool stop_ = false;
  // The reader's own: whether it holds the piece at `taken_`, how far it
  // took or lent it, and the compressed bytes behind what it took.
  bool holding_ = false;
  std::size_t at_ = 0;
  std::uint64_t consumed_ = 0;
};

}  // namespace

DecompressorPtr DecompressAhead(const os::Calls& os, const morvik_allocator& allocator,
                                DecompressorPtr inner) {
  // Where the allocator has no memory for it, `inner` stays as it was.
  Ahead* ahead = Make<Ahead>(allocator, allocator, std::move(inner));
  if (ahead == nullptr) return inner;
  if (ahead->Start(os)) return DecompressorPtr{ahead, {&allocator}};
  DecompressorPtr unstarted = ahead->Unstarted();
  Drop(allocator, ahead);
  return unstarted;
}

}  // namespace libmorvik
