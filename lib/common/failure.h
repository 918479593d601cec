// How a failure ends an apply: the message is set where the failure is
// found, and the call that runs the apply catches the status and returns it.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>

#include "libmorvik.h"
#include "os/calls.h"

namespace libmorvik {

// The longest message, its end included.
constexpr std::size_t kMessageSize = 256;

struct Failure {
  morvik_status status;
};

// What a failure was of, for morvik_get_error: the file (MORVIK_ROLE_*)
// and the error number of the system call that failed, 0 for none.
struct Cause {
  int role = MORVIK_ROLE_NONE;
  int sys_errno = 0;
};

// A system call on `role` that failed, as errno says now.
inline Cause SystemError(int role) { return {role, errno}; }

// "original", "patch" or "output", as the messages name the roles.
const char* RoleName(int role);

// Writes the message of a failure into `message`, `size` bytes at most.
__attribute__((format(printf, 3, 0))) void Say(char* message, std::size_t size, const char* format,
                                               va_list args);

// Sets the context's message and ends the apply with `status`, of no file
// or of `cause`.
[[noreturn]] void Fail(morvik_ctx& ctx, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void Fail(morvik_ctx& ctx, Cause cause, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// What a part of the engine (a reader, the writer) takes of the apply for
// its system calls, its cancel and its failures, so that it needs neither
// the context nor the engine.
struct PartEnv {
  const os::Calls* os = nullptr;
  // Set when the caller cancels the apply.
  const std::atomic<bool>* cancel = nullptr;
  // Where a failure's message, status and cause go (the error may be
  // null: a reader tested alone).
  char* message = nullptr;
  std::size_t message_size = 0;
  morvik_error* error = nullptr;
};

// Sets the message and ends the apply with `status`, of no file or of
// `cause`.
[[noreturn]] void Fail(const PartEnv& env, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void Fail(const PartEnv& env, Cause cause, morvik_status status, const char* format,
                       ...) __attribute__((format(printf, 4, 5)));
// The input `role` is no longer as the apply found it.
[[noreturn]] void Changed(const PartEnv& env, int role);
// Fails when the caller cancelled the apply.
void CheckCancel(const PartEnv& env);

// Sets the context's message and returns `status`, of no file or of
// `cause`.
morvik_status Report(morvik_ctx& ctx, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
morvik_status Report(morvik_ctx& ctx, Cause cause, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace libmorvik
