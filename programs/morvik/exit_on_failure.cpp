/*
 * Prints the message, then ends through std::exit rather than _exit, so that handlers registered
 * with std::atexit, such as the checkpoint's removal, still run.
 */
#include "exit_on_failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

void Fail(std::FILE* to, morvik_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(to, format, args);
  va_end(args);
  std::exit(morvik_exit_status(status));
}

void Fail(std::FILE* to, Unopened file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(to, format, args);
  va_end(args);
  std::exit(static_cast<int>(file));
}

void WriteFailed() {
  // errno becomes text before Fail prints, since printing could change it.
  Fail(stderr, MORVIK_ERR_IO, "Could not write output file: %s.\n", std::strerror(errno));
}
