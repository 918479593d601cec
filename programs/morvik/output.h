// Opening the rebuilt file, through replace.h, which also closes it and
// gives it its name: a named output that is a regular file, or a name that
// does not exist yet, goes through a temporary file "morvik-tmp.XXXXXX" in
// the target's own folder; when the target is the original or the patch, or
// the rebuild's digest is checked, there is no other way. Standard output,
// pipes, devices and the targets that a rename cannot replace without harm
// are written in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "libmorvik.h"
#include "replace.h"

// Ends the process with status 4, before anything is written, when the
// output is standard output and standard output is the original or the patch
// ("-" is standard input). A terminal or other character device may be both.
void RefuseStandardOutputAsInput(const char* original, const char* patch, const char* output);

// The first bytes of a patch that carries its check (before decompression).
constexpr std::string_view kCheckStart = "morvik-patch 1 ";

// The size of the rebuilt file that the patch's check gives, where the
// patch, a regular file that nothing has read yet, starts with its check:
// read where it stands, without moving it. 0 for a patch without one, a
// compressed patch or a pipe: they tell nothing so.
std::uint64_t CheckedSize(std::FILE* patch);

// A zstd stream shows its check only once decompressed. One of 4 MiB or
// more is most often the new bytes of a long output: PresumedSize gives it
// kLongOutput bytes, 0 to any other patch (read as CheckedSize does).
constexpr std::string_view kZstdStart = "\x28\xB5\x2F\xFD";
constexpr std::int64_t kLongCompressed = std::int64_t{4} << 20;
constexpr std::uint64_t kLongOutput = std::uint64_t{32} << 20;
std::uint64_t PresumedSize(std::FILE* patch);

// Asks the library to write the output `name` ("-" is standard output)
// from a thread of its own where that pays: to a pipe or a socket, or with
// the output's SHA-256 to compute, once 32 MiB of it are written; with the
// patch's check of an output of 32 MiB or more (`checked` bytes, 0 for
// none), once 1 MiB is, and of 16 MiB or more, from the first byte; never
// while `tracing`, nor where the `messages` go to the output's stream.
void WriteFromAThreadWherePays(morvik_ctx* ctx, const char* name, bool sha256,
                               std::uint64_t checked, bool tracing, std::FILE* messages);

// Applies `patch` to `original` as morvik_apply does, writing `output`, the
// stream that OpenOutput opened for `name`, through its descriptor, which
// spares the stream's repositioning after each write; through the stream
// where the `messages` go to it too, so that its lines and bytes keep their
// order.
morvik_status ApplyTo(morvik_ctx* ctx, std::FILE* original, std::FILE* patch, std::FILE* output,
                      const char* name, std::FILE* messages);

// Opens the file `output` names ("-" is standard output) for the rebuild
// of `original` with `patch`, through a temporary file where it can be (see
// above), and always when it is one of them or when `whole` asks for it;
// ends the process with status 4 when it cannot, or when a plain open of an
// existing target for writing would be refused, with its message on the
// output's messages, where, when `verbose`, it also says why a regular file
// is written in place. A write past the file-size limit fails with status 7
// instead of a signal.
std::FILE* OpenOutput(Replacement& output, std::FILE* original, std::FILE* patch, bool whole,
                      bool verbose);
