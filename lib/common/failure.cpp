// Every message of the library is made here.
#include "common/failure.h"

#include <cstdio>

#include "apply/context.h"

namespace libmorvik {

void Say(char* message, std::size_t size, const char* format, va_list args) {
  std::vsnprintf(message, size, format, args);
}

morvik_status Report(morvik_ctx& ctx, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(ctx.message, sizeof ctx.message, format, args);
  va_end(args);
  return status;
}

void Fail(morvik_ctx& ctx, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(ctx.message, sizeof ctx.message, format, args);
  va_end(args);
  throw Failure{status};
}

void Fail(const PartEnv& env, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(env.message, env.message_size, format, args);
  va_end(args);
  throw Failure{status};
}

void Changed(const PartEnv& env, const char* role) {
  Fail(env, MORVIK_ERR_IO, "Could not read %s file: it changed during the rebuild.", role);
}

void CheckCancel(const PartEnv& env) {
  if (env.cancel->load(std::memory_order_relaxed))
    Fail(env, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
}

}  // namespace libmorvik
