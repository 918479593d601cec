// The patch engine: applies a lurdo diff file to its original file.
//
// A patch is a stream of data bytes and operations. Every operation starts
// with the escape byte 0xA7 and one code byte; BKT, EQL and DEL carry a
// number after it. The engine reads the patch once, front to back, reads and
// seeks the original, and writes the rebuilt file front to back.
#pragma once

#include <cstdint>
#include <cstdio>

// Verbosity, 0 to 3: 1 adds the results line, 2 traces operations and mode
// changes, 3 traces every operation, escape and data byte.
extern int giVerbse;

// Stream for the greeting, usage, open-failure messages and trace lines.
extern std::FILE* stddbg;

// Returns the next byte of `stream` as 0 to 255, or -1 at end of input,
// exactly as getc does.
int GetByt(std::FILE* stream);

// Reads one number of the patch format from `stream` and returns it as a
// signed 64-bit value. Reads exactly 1, 2, 3, 5 or 9 bytes as the first byte
// selects, nothing more. A missing byte enters the arithmetic as -1, so a
// number whose first byte is missing reads as 0.
std::int64_t GetInt(std::FILE* stream);

// Applies `patch` to `original` and writes the rebuilt file to `output`.
// `original` and `patch` may be one stream, shared by both roles. Opens and
// closes no stream, and leaves every rebuilt byte in `output`. Long copies
// between two regular files go through the kernel; the output stream is
// flushed before them and positioned after them.
// At verbosity 1 and up, writes the results line to stddbg on a normal end.
//
// Ends the process, with one line on standard error, when:
//   5  a BKT or DEL cannot move the original (before its start, overflow,
//      or an original that cannot seek);
//   6  a copy runs past the end of the original, or the patch ends inside
//      the number of an operation;
//   7  reading the original or the patch, or writing the output, fails.
// The bytes rebuilt before such a failure are left in `output`.
void morvik(std::FILE* original, std::FILE* patch, std::FILE* output);

// Reports that writing the output failed, with the system's error text, and
// ends the process with status 7.
[[noreturn]] void WriteFailed();

// Writes the formatted message to `to` and ends the process with `status`.
[[noreturn]] void Fail(std::FILE* to, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
