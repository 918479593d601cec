// Writes patches in the lurdo diff format, so that tests and benchmarks
// state their patches as operations instead of hex blobs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "format/number.h"

namespace patch {

// The encodings of a number: the shortest that fits, or one chosen.
enum class Form { kShortest, kOne, kTwo, kThree, kFive, kNine };

// How a data byte 0xA7 is written: always doubled, or bare wherever the
// next byte is data outside 0xA2 to 0xA7 (the pair then stands for itself).
enum class Escapes { kDoubled, kBare };

inline constexpr char kEsc = static_cast<char>(libmorvik::kEsc);

inline bool IsCode(unsigned char c) { return libmorvik::IsCode(c); }

inline std::string Number(std::int64_t n, Form form = Form::kShortest) {
  const auto v = static_cast<std::uint64_t>(n);
  if (form == Form::kShortest) {
    unsigned char bytes[libmorvik::kLongestNumber];
    return {reinterpret_cast<const char*>(bytes), libmorvik::EncodeNumber(v, bytes)};
  }
  auto big_endian = [v](char first, int count) {
    std::string s(1, first);
    for (int i = count - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  switch (form) {
    case Form::kOne:
      if (n < 1 || n > 252) break;
      return std::string(1, static_cast<char>(n - 1));
    case Form::kTwo:
      if (n < 253 || n > 508) break;
      return std::string{'\xFC', static_cast<char>(n - 253)};
    case Form::kThree:
      if (n < 0 || n > 0xFFFF) break;
      return big_endian('\xFD', 2);
    case Form::kFive:
      if (n < 0 || n > 0xFFFFFFFFLL) break;
      return big_endian('\xFE', 4);
    case Form::kNine:
      return big_endian('\xFF', 8);
    case Form::kShortest:
      break;
  }
  throw std::invalid_argument("number does not fit the form");
}

class Builder {
 public:
  Builder& Bkt(std::int64_t n, Form f = Form::kShortest) { return Op(libmorvik::kBkt, n, f); }
  Builder& Eql(std::int64_t n, Form f = Form::kShortest) { return Op(libmorvik::kEql, n, f); }
  Builder& Del(std::int64_t n, Form f = Form::kShortest) { return Op(libmorvik::kDel, n, f); }
  Builder& Ins() { return Raw("\xA7\xA5"); }
  Builder& Mod() { return Raw("\xA7\xA6"); }

  // Data bytes, each 0xA7 among them escaped as `escapes` says.
  Builder& Data(std::string_view data, Escapes escapes = Escapes::kDoubled) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      bytes_ += data[i];
      if (data[i] != kEsc) continue;
      const bool bare = escapes == Escapes::kBare && i + 1 < data.size() &&
                        !IsCode(static_cast<unsigned char>(data[i + 1]));
      bytes_ += bare ? data[++i] : kEsc;
    }
    return *this;
  }

  // Bytes as they stand, unexamined.
  Builder& Raw(std::string_view raw) {
    bytes_ += raw;
    return *this;
  }

  const std::string& bytes() const { return bytes_; }

 private:
  Builder& Op(unsigned char code, std::int64_t n, Form form) {
    bytes_ += kEsc;
    bytes_ += static_cast<char>(code);
    bytes_ += Number(n, form);
    return *this;
  }

  std::string bytes_;
};

}  // namespace patch
