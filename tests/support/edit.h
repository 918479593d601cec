// An edit of an original file, written as a patch while the new file it
// makes is worked out directly: tests state the edit once and get both.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "patch_builder.h"

namespace patch {

class Edit {
 public:
  explicit Edit(std::string_view original) : original_(original) {}

  Edit& Eql(std::int64_t n, Form f = Form::kShortest) {
    patch_.Eql(n, f);
    if (n > 0)
      updated_ += original_.substr(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ += std::max<std::int64_t>(n, 0);
    return *this;
  }
  Edit& Del(std::int64_t n, Form f = Form::kShortest) {
    patch_.Del(n, f);
    pos_ += n;
    return *this;
  }
  Edit& Bkt(std::int64_t n, Form f = Form::kShortest) {
    patch_.Bkt(n, f);
    pos_ -= n;
    return *this;
  }
  Edit& Ins(std::string_view data, Escapes escapes = Escapes::kDoubled) {
    patch_.Ins().Data(data, escapes);
    updated_ += data;
    return *this;
  }
  // Reads at the end of the original leave the position where it is.
  Edit& Mod(std::string_view data, Escapes escapes = Escapes::kDoubled) {
    patch_.Mod().Data(data, escapes);
    updated_ += data;
    const auto size = static_cast<std::int64_t>(original_.size());
    if (pos_ < size) pos_ = std::min(pos_ + static_cast<std::int64_t>(data.size()), size);
    return *this;
  }
  // Bytes that the current mode drops, or anything else as it stands.
  Edit& Raw(std::string_view bytes) {
    patch_.Raw(bytes);
    return *this;
  }

  const std::string& patch() const { return patch_.bytes(); }
  const std::string& updated() const { return updated_; }
  std::int64_t pos() const { return pos_; }

 private:
  std::string original_;
  Builder patch_;
  std::string updated_;
  std::int64_t pos_ = 0;
};

}  // namespace patch
