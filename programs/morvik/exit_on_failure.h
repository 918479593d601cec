// Ending the process with one line of text and its status: the command
// line's alone, never the library's.
#pragma once

#include <cstdio>

#include "libmorvik.h"

// Writes the formatted message to `to` and ends the process with the exit
// status of `status`.
[[noreturn]] void Fail(std::FILE* to, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reports that writing the output failed, with the system's error text, on
// standard error, and ends the process with status 7.
[[noreturn]] void WriteFailed();
