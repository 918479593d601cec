// Ending the process with one line of text and its status: the command
// line's alone, never the library's.
#pragma once

#include <cstdio>

#include "libmorvik.h"

// The program's own exit statuses, for a file it cannot open: the numbers
// that morvik_status keeps free for them.
enum class Unopened { kOriginal = 2, kPatch = 3, kOutput = 4 };

// Writes the formatted message to `to` and ends the process with the exit
// status of `status`, or that of the file it cannot open.
[[noreturn]] void Fail(std::FILE* to, morvik_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void Fail(std::FILE* to, Unopened file, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reports that writing the output failed, with the system's error text, on
// standard error, and ends the process with status 7.
[[noreturn]] void WriteFailed();
