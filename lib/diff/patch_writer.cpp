#include "diff/patch_writer.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdio>
#include <utility>

#include "format/number.h"

namespace libmorvik {

namespace {

// Blocks of about this size go to the sink.
constexpr std::size_t kBlock = std::size_t{1} << 20;

}  // namespace

PatchWriter::PatchWriter(Sink sink) : sink_(std::move(sink)) { bytes_.reserve(kBlock + 64); }

void PatchWriter::Check(std::uint64_t original_size, const unsigned char* updated, std::size_t n) {
  XXH128_canonical_t digest{};
  XXH128_canonicalFromHash(&digest, XXH3_128bits(updated, n));
  char line[96];
  int length = std::snprintf(line, sizeof line, "morvik-patch 1 %llu %llu ",
                             static_cast<unsigned long long>(original_size),
                             static_cast<unsigned long long>(n));
  for (const unsigned char byte : digest.digest)
    length += std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), "%02x",
                            static_cast<unsigned>(byte));
  line[length++] = '\n';
  bytes_.insert(bytes_.end(), line, line + length);
}

void PatchWriter::Copy(std::uint64_t n) {
  if (n == 0) return;
  if (move_ != 0) Pending();
  copy_ += n;
  totals_.copied += n;
}

void PatchWriter::Move(std::int64_t delta) {
  if (delta == 0) return;
  if (copy_ != 0) Pending();
  move_ += delta;
}

void PatchWriter::Insert(const unsigned char* data, std::size_t n) {
  if (n == 0) return;
  Pending();
  Mode(kIns);
  Data(data, n);
  totals_.inserted += n;
}

void PatchWriter::Modify(const unsigned char* data, std::size_t n) {
  if (n == 0) return;
  Pending();
  Mode(kMod);
  Data(data, n);
  totals_.modified += n;
}

void PatchWriter::Finish() {
  move_ = 0;
  Pending();
  Flush();
}

void PatchWriter::Flush() {
  if (bytes_.empty()) return;
  totals_.bytes += bytes_.size();
  sink_(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Writes the copy or the move that is still open.
void PatchWriter::Pending() {
  if (copy_ != 0) Operation(kEql, copy_);
  if (move_ > 0) Operation(kDel, static_cast<std::uint64_t>(move_));
  if (move_ < 0) Operation(kBkt, -static_cast<std::uint64_t>(move_));
  totals_.jumps += move_ != 0;
  copy_ = 0;
  move_ = 0;
}

// The escape, the code and the number in its shortest form.
void PatchWriter::Operation(unsigned char code, std::uint64_t n) {
  bytes_.push_back(kEsc);
  bytes_.push_back(code);
  mode_ = code;
  unsigned char number[kLongestNumber];
  bytes_.insert(bytes_.end(), number, number + EncodeNumber(n, number));
  if (bytes_.size() >= kBlock) Flush();
}

void PatchWriter::Mode(unsigned char code) {
  if (mode_ == code) return;
  bytes_.push_back(kEsc);
  bytes_.push_back(code);
  mode_ = code;
}

// A data byte 0xA7 stands bare where the byte after it is data that is no
// code, since the pair then means both bytes; elsewhere it is doubled.
void PatchWriter::Data(const unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    bytes_.push_back(data[i]);
    if (data[i] == kEsc) bytes_.push_back(i + 1 < n && !IsCode(data[i + 1]) ? data[++i] : kEsc);
    if (bytes_.size() >= kBlock) Flush();
  }
}

}  // namespace libmorvik
