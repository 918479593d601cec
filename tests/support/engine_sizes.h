// The engine's sizes as the library this test links has them: the tiny
// build's test takes the library's list of sizes (tests/CMakeLists.txt),
// and both read them from the library's own headers.
#pragma once

#include <cstdint>

#include "common/sizes.h"
#include "read/readers.h"
#include "write/writer.h"

namespace engine_sizes {

inline constexpr auto kBuffer = static_cast<std::int64_t>(libmorvik::kBufferSize);
inline constexpr auto kBlock = static_cast<std::int64_t>(libmorvik::kBlock);
inline constexpr auto kBlocks = static_cast<std::int64_t>(libmorvik::kBlocks);
inline constexpr auto kWindow = static_cast<std::int64_t>(libmorvik::kWindow);
inline constexpr auto kKeptWindows = static_cast<std::int64_t>(libmorvik::kKeptWindows);
inline constexpr auto kAllocateFrom = static_cast<std::int64_t>(libmorvik::kAllocateFrom);
inline constexpr auto kAllocateStep = static_cast<std::int64_t>(libmorvik::kAllocateStep);

}  // namespace engine_sizes
