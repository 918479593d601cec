// The engine's sizes as the library this test links has them: the tiny
// build passes its own (tests/CMakeLists.txt), the others have the
// library's defaults, which these repeat.
#pragma once

#include <cstdint>

namespace engine_sizes {

#ifdef MORVIK_BUFFER_SIZE
inline constexpr std::int64_t kBuffer = MORVIK_BUFFER_SIZE;
#else
inline constexpr std::int64_t kBuffer = std::int64_t{256} * 1024;
#endif
#ifdef MORVIK_BLOCK_SIZE
inline constexpr std::int64_t kBlock = MORVIK_BLOCK_SIZE;
#else
inline constexpr std::int64_t kBlock = std::int64_t{128} * 1024;
#endif
#ifdef MORVIK_WINDOW
inline constexpr std::int64_t kWindow = MORVIK_WINDOW;
#else
inline constexpr std::int64_t kWindow = std::int64_t{2} << 20;
#endif
#ifdef MORVIK_KEPT_WINDOWS
inline constexpr std::int64_t kKeptWindows = MORVIK_KEPT_WINDOWS;
#else
inline constexpr std::int64_t kKeptWindows = 8;
#endif

}  // namespace engine_sizes
