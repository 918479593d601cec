// Writes the operations of a patch in the lurdo diff format, each as short
// as it can be, and hands the bytes on in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace libmorvik {

// What a patch is made of, for the results line.
struct PatchTotals {
  std::uint64_t copied = 0;
  std::uint64_t inserted = 0;
  std::uint64_t modified = 0;
  std::uint64_t jumps = 0;
  std::uint64_t bytes = 0;  // of the patch
};

class PatchWriter {
 public:
  // Takes each block of the patch as it is made; a sink that cannot take it
  // throws.
  using Sink = std::function<void(const unsigned char*, std::size_t)>;

  explicit PatchWriter(Sink sink);

  // The patch's check (doc/format.md), before anything else: the
  // sizes of the original and of the new file and the new file's XXH3-128,
  // as data bytes that every applier drops.
  void Check(std::uint64_t original_size, const unsigned char* updated, std::size_t n);

  // The next n bytes of the original, copied (EQL).
  void Copy(std::uint64_t n);
  // The original's position moved by `delta` (DEL forward, BKT back).
  void Move(std::int64_t delta);
  // Bytes added to the new file (INS).
  void Insert(const unsigned char* data, std::size_t n);
  // Bytes that take the place of as many bytes of the original (MOD).
  void Modify(const unsigned char* data, std::size_t n);
  // Hands on what is left. A move at the end is dropped: it changes nothing.
  void Finish();

  const PatchTotals& totals() const { return totals_; }

 private:
  void Flush();
  void Pending();
  void Operation(unsigned char code, std::uint64_t n);
  void Mode(unsigned char code);
  void Data(const unsigned char* data, std::size_t n);

  Sink sink_;
  std::vector<unsigned char> bytes_;
  unsigned char mode_ = 0;  // the code of the last operation, 0 before the first
  std::uint64_t copy_ = 0;  // an EQL still to be written
  std::int64_t move_ = 0;   // a DEL or BKT still to be written
  PatchTotals totals_;
};

}  // namespace libmorvik
