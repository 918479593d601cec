// The trace of the operations and bytes, when asked for.
#pragma once

#include <cstdint>

#include "apply/engine.h"

namespace libmorvik {

void TraceOperation(Engine& e, const char* mnemonic, std::int64_t n);
void TraceText(Engine& e, const char* text);
void TraceInserted(Engine& e, int byte);
void TraceModified(Engine& e, int replaced, int written);

}  // namespace libmorvik
