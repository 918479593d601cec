// SHA-256 checks of the original before a rebuild and of the rebuilt bytes
// after it, for users who have the digests (as release manifests publish
// them). Nothing here runs unless a digest was given.
#pragma once

#include <array>
#include <cstdio>
#include <string_view>

using Digest = std::array<unsigned char, 32>;

// Reads exactly 64 hexadecimal digits, in either case; false otherwise.
bool ParseDigest(std::string_view hex, Digest& digest);

// Reads the original from where it stands to its end and returns it there.
// Ends the process with status 1 when it cannot be read twice (a pipe), 7
// when reading fails, and 8 when its digest is not `expected`.
void CheckOriginal(std::FILE* original, const Digest& expected);

// Returns a stream that hands every byte on to `output` and hashes it. It
// keeps no buffer of its own, so bytes and trace lines reach a shared stream
// in the order they were written.
std::FILE* HashingOutput(std::FILE* output);

// Closes the stream of HashingOutput (not its output) and returns the digest
// of the bytes written through it.
Digest CloseHashing(std::FILE* hashing);

// Ends the process with status 8 when the rebuilt bytes' digest is not
// `expected`.
void CheckRebuilt(const Digest& rebuilt, const Digest& expected);
