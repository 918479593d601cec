// Every message of the library is made here.
#include "common/failure.h"

#include <cstdio>

#include "apply/context.h"

namespace libmorvik {

namespace {

// Sets a failure's message, status and cause; where the patch stood is the
// apply's to add (apply.cpp).
__attribute__((format(printf, 6, 0))) void Set(char* message, std::size_t size, morvik_error* error,
                                               morvik_status status, Cause cause,
                                               const char* format, va_list args) {
  // Only the error record is optional: with a null `error` the message is still written.
  if (error != nullptr) {
    *error = {};
    error->status = status;
    error->role = cause.role;
    error->sys_errno = cause.sys_errno;
  }
  Say(message, size, format, args);
}

}  // namespace

void Say(char* message, std::size_t size, const char* format, va_list args) {
  // A text too long is cut, not overrun: of 300 characters, a buffer of 256 keeps the first 255
  // and the terminating zero.
  std::vsnprintf(message, size, format, args);
}

const char* RoleName(int role) {
  // Every role but original and patch gives "output", MORVIK_ROLE_NONE included.
  return role == MORVIK_ROLE_ORIGINAL ? "original" : role == MORVIK_ROLE_PATCH ? "patch" : "output";
}

// Returns normally, so the caller must pass the status on itself; the empty Cause leaves the role
// at MORVIK_ROLE_NONE and the error number at 0.
morvik_status Report(morvik_ctx& ctx, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Set(ctx.message, sizeof ctx.message, &ctx.error, status, Cause{}, format, args);
  va_end(args);
  return status;
}

morvik_status Report(morvik_ctx& ctx, Cause cause, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Set(ctx.message, sizeof ctx.message, &ctx.error, status, cause, format, args);
  va_end(args);
  return status;
}

void Fail(morvik_ctx& ctx, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Set(ctx.message, sizeof ctx.message, &ctx.error, status, Cause{}, format, args);
  // Must come before the throw, which leaves the function at once; the exception carries the
  // status alone, as the text is already in the context.
  va_end(args);
  throw Failure{status};
}

void Fail(morvik_ctx& ctx, Cause cause, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Set(ctx.message, sizeof ctx.message, &ctx.error, status, cause, format, args);
  va_end(args);
  throw Failure{status};
}

void Fail(const PartEnv& env, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The size travels with the pointer here, since sizeof would give that of the pointer and not of
  // the buffer.
  Set(env.message, env.message_size, env.error, status, Cause{}, format, args);
  va_end(args);
  throw Failure{status};
}

void Fail(const PartEnv& env, Cause cause, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Set(env.message, env.message_size, env.error, status, cause, format, args);
  va_end(args);
  throw Failure{status};
}

void Changed(const PartEnv& env, int role) {
  // The error number is 0 because the failure is a finding about the input, not a failed system
  // call.
  Fail(env, Cause{role, 0}, MORVIK_ERR_IO, "Could not read %s file: it changed during the rebuild.",
       RoleName(role));
}

void CheckCancel(const PartEnv& env) {
  // Needs a non-null `cancel`, though the field defaults to null. Relaxed order is enough for a
  // flag that is only polled and guards no other data here.
  if (env.cancel->load(std::memory_order_relaxed))
    Fail(env, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
}

}  // namespace libmorvik
