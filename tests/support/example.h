// The small rebuild that most tests share: an original, a patch that copies,
// inserts and skips, and the file that the patch makes of the original.
#pragma once

#include <string>

#include "patch_builder.h"

namespace example {

inline const std::string kOriginal = "ABCDEFGH";
inline const std::string kPatch = patch::Builder().Eql(3).Ins().Data("xy").Del(1).Eql(4).bytes();
inline const std::string kNew = "ABCxyEFGH";

}  // namespace example
