// The failures a reader reports, in the words the apply's own have.
#include "read/original.h"

#include <cstdarg>

namespace libmorvik {

void Fail(const ReadEnv& env, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(env.message, env.message_size, format, args);
  va_end(args);
  throw Failure{status};
}

void Changed(const ReadEnv& env, const char* role) {
  Fail(env, MORVIK_ERR_IO, "Could not read %s file: it changed during the rebuild.", role);
}

void CheckCancel(const ReadEnv& env) {
  if (env.cancel->load(std::memory_order_relaxed))
    Fail(env, MORVIK_ERR_CANCELLED, "Rebuild cancelled.");
}

}  // namespace libmorvik
