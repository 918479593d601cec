/*
 * Compares SHA-256 digests on both sides of a rebuild. CheckOriginal hashes the original ahead of
 * it and puts the stream back, while HashingOutput wraps the output so that bytes are hashed on
 * their way to it. CloseHashing ends that stream and yields the digest that CheckRebuilt compares.
 * The wrapper's state is the single gHashing, so one hashing stream must be closed before another
 * is opened.
 */
#include "verify.h"

#include <openssl/evp.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "morvik.h"

namespace {

// The hashing output's state; a run has at most one.
struct Hashing {
  EVP_MD_CTX* context = nullptr;
  std::FILE* output = nullptr;
} gHashing;

EVP_MD_CTX* NewSha256() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
    Fail(stderr, 7, "Could not start a SHA-256 digest.\n");
  return context;
}

// Frees the context as well, so a context can be finished just once.
Digest Finish(EVP_MD_CTX* context) {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest.data(), &length);
  EVP_MD_CTX_free(context);
  return digest;
}

// Lower-case hexadecimal, as sha256sum writes it.
std::array<char, 65> Hex(const Digest& digest) {
  // 64 digits and a closing null. Each snprintf writes two digits and a null that the next pair
  // overwrites; the last null lands at index 64.
  std::array<char, 65> hex{};
  for (std::size_t i = 0; i < digest.size(); ++i)
    std::snprintf(hex.data() + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The pair "a7" gives 10 * 16 + 7 = 167. After a bad digit the pairs before it are already stored,
// so `digest` counts only when the result is true.
bool ParseDigest(std::string_view hex, Digest& digest) {
  if (hex.size() != 2 * digest.size()) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

void CheckOriginal(std::FILE* original, const Digest& expected) {
  const off_t start = ftello(original);
  if (start < 0)
    Fail(stddbg, 1, "Original file cannot be read twice to check its SHA-256 (it is a pipe).\n");
  EVP_MD_CTX* context = NewSha256();
  static unsigned char block[256 * 1024];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, original)) > 0;)
    EVP_DigestUpdate(context, block, n);
  // fread returns 0 at the end and on an error alike, so ferror tells them apart. The seek also
  // clears the end-of-file mark, which lets the rebuild read the stream again.
  if (std::ferror(original) != 0 || fseeko(original, start, SEEK_SET) != 0)
    Fail(stderr, 7, "Could not read original file: %s.\n", std::strerror(errno));
  const Digest actual = Finish(context);
  if (actual != expected)
    Fail(stderr, 8, "Original file does not match the expected SHA-256 (it is %s).\n",
         Hex(actual).data());
}

std::FILE* HashingOutput(std::FILE* output) {
  gHashing = {NewSha256(), output};
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* bytes, std::size_t n) -> ssize_t {
    auto* h = static_cast<Hashing*>(cookie);
    EVP_DigestUpdate(h->context, bytes, n);
    // A short count, not -1, is what makes the writer's fwrite come back
    // short and report the error (errno is the output's own).
    return static_cast<ssize_t>(std::fwrite(bytes, 1, n, h->output));
  };
  // Only the position query is asked for (by the trace): it is the output's.
  io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
    const off_t at = ftello(static_cast<Hashing*>(cookie)->output);
    // A real move is refused, since bytes already hashed cannot be taken back.
    if (whence != SEEK_CUR || *offset != 0 || at < 0) return -1;
    *offset = at;
    return 0;
  };
  std::FILE* hashing = fopencookie(&gHashing, "wb", io);
  if (hashing == nullptr) Fail(stddbg, 4, "Could not open output file for writing.\n");
  std::setvbuf(hashing, nullptr, _IONBF, 0);
  return hashing;
}

Digest CloseHashing(std::FILE* hashing) {
  if (std::fclose(hashing) != 0) WriteFailed();
  return Finish(gHashing.context);
}

void CheckRebuilt(const Digest& rebuilt, const Digest& expected) {
  if (rebuilt != expected)
    Fail(stderr, 8, "Rebuilt file does not match the expected SHA-256 (it is %s).\n",
         Hex(rebuilt).data());
}
