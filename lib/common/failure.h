// How a failure ends an apply: the message is set where the failure is
// found, and the call that runs the apply catches the status and returns it.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "libmorvik.h"

namespace libmorvik {

struct Failure {
  morvik_status status;
};

// Writes the message of a failure into `message`, `size` bytes at most.
__attribute__((format(printf, 3, 0))) void Say(char* message, std::size_t size, const char* format,
                                               va_list args);

// Sets the context's message and ends the apply with `status`.
[[noreturn]] void Fail(morvik_ctx& ctx, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Sets the context's message and returns `status`.
morvik_status Report(morvik_ctx& ctx, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace libmorvik
