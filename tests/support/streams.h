// Real temporary files standing in for the three streams of a rebuild, so
// that seeks past the end and position queries behave as on disk.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libmorvik.h"

namespace streams {

inline std::FILE* FileWith(std::string_view bytes) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    throw std::runtime_error("cannot make a temporary file");
  std::rewind(f);
  return f;
}

// A temporary regular file holding `bytes`, open as a descriptor at its
// start.
inline int DescriptorWith(std::string_view bytes) {
  std::FILE* f = FileWith(bytes);
  const int fd = dup(fileno(f));
  std::fclose(f);
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("cannot make a descriptor");
  return fd;
}

// Everything the stream holds, from its first byte.
inline std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string bytes;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) bytes.append(block, n);
  return bytes;
}

struct Rebuilt {
  std::string output;
  std::string trace;  // what the engine wrote to the trace stream
  morvik_status status = MORVIK_OK;
  std::string message;
  morvik_totals totals{};
};

// Applies `patch` to `original` through the library, tracing at `level`,
// and returns everything the rebuild left.
inline Rebuilt Rebuild(std::string_view original, std::string_view patch, int level = 0) {
  std::FILE* o = FileWith(original);
  std::FILE* p = FileWith(patch);
  std::FILE* out = FileWith("");
  std::FILE* dbg = FileWith("");
  morvik_ctx* ctx = morvik_create();
  if (ctx == nullptr) throw std::runtime_error("cannot make a context");
  morvik_set_trace(ctx, level, dbg);
  Rebuilt r;
  r.status = morvik_apply(ctx, o, p, out);
  r.message = morvik_message(ctx);
  r.totals = morvik_get_totals(ctx);
  morvik_free(ctx);
  r.output = Contents(out);
  r.trace = Contents(dbg);
  for (std::FILE* f : {o, p, out, dbg}) std::fclose(f);
  return r;
}

}  // namespace streams
