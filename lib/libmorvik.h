/* libmorvik: applies lurdo diff files to their original files.
 *
 * A context owns the engine's buffers, allocated once when it is made, so
 * memory stays the same whatever the file sizes. One call applies a whole
 * patch: it reads the patch once, front to back, reads and seeks the
 * original, writes the rebuilt file front to back, and returns a status. No
 * call ends the process, prints anything but the trace it was asked for, or
 * touches global state: contexts are independent, and each may be used by
 * one thread at a time. After a failure a context is ready for the next
 * patch.
 *
 * Usable from C99 and C++. */
#ifndef LIBMORVIK_H
#define LIBMORVIK_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the shared library exports; everything else stays inside it. */
#if defined(__GNUC__)
#define MORVIK_API __attribute__((visibility("default")))
#else
#define MORVIK_API
#endif

#define LIBMORVIK_VERSION_MAJOR 1
#define LIBMORVIK_VERSION_MINOR 1
#define LIBMORVIK_VERSION_PATCH 0

/* The outcome of a call. The values are the morvik program's exit statuses,
 * except MORVIK_ERR_TRUNCATED_PATCH, which the program reports with the
 * status of a short original (see morvik_exit_status). */
typedef enum morvik_status {
  MORVIK_OK = 0,
  MORVIK_ERR_USAGE = 1,         /* a call or setting that cannot be used so */
  MORVIK_ERR_OPEN_ORIGINAL = 2, /* chosen by callers that open files */
  MORVIK_ERR_OPEN_PATCH = 3,
  MORVIK_ERR_OPEN_OUTPUT = 4,
  MORVIK_ERR_SEEK = 5,           /* a BKT or DEL cannot move the original */
  MORVIK_ERR_SHORT_ORIGINAL = 6, /* a copy ran past the end of the original */
  MORVIK_ERR_IO = 7,             /* reading an input or writing the output failed */
  MORVIK_ERR_DIGEST = 8,         /* a SHA-256 digest did not match */
  MORVIK_ERR_TRUNCATED_PATCH = 9 /* the patch ends inside an operation's number */
} morvik_status;

/* What a rebuild did, as the program's results line shows it. The skip and
 * step-back sums add the patch's numbers as they are, negative ones too. */
typedef struct morvik_totals {
  int64_t written; /* copied + inserted + modified */
  int64_t copied;
  int64_t inserted;
  int64_t modified;
  int64_t skipped;
  int64_t stepped_back;
} morvik_totals;

typedef struct morvik_ctx morvik_ctx;

/* A new context, tracing nothing and checking no digest; NULL when memory
 * runs out. */
MORVIK_API morvik_ctx* morvik_create(void);

/* Frees the context and its buffers; NULL is ignored. */
MORVIK_API void morvik_free(morvik_ctx* ctx);

/* Trace level 0 to 3: 0 and 1 trace nothing, 2 traces every operation and
 * mode change, 3 every operation, escape and data byte, one line each, to
 * `stream`. A level above 3 counts as 3. A NULL stream traces nothing. */
MORVIK_API void morvik_set_trace(morvik_ctx* ctx, int level, FILE* stream);

/* With `on` non-zero, inputs that are regular files are mapped into memory
 * and read in place, which spares a copy of every byte. A mapped file that
 * shrinks while it is read raises SIGBUS: only a caller that handles that
 * signal may turn mapping on (see morvik_fault_role). Off at first. */
MORVIK_API void morvik_set_mapping(morvik_ctx* ctx, int on);

/* A patch that starts as a stream compressed with zstd, xz, gzip or bzip2
 * does (28 B5 2F FD, FD 37 7A 58 5A 00, 1F 8B 08, or "BZh", a digit 1 to 9
 * and 31 41 59 26 53 59) is read through the system's library for that
 * format (libzstd.so.1, liblzma.so.5, libz.so.1, libbz2.so.1.0), loaded
 * when such a patch is first met, and never mapped. Concatenated frames or
 * members are read one after the other; a stream cut short ends where its
 * last whole block does, as a patch cut there would; a corrupt stream, or a
 * library that cannot be loaded, fails with MORVIK_ERR_IO and the reason.
 * A patch that is one stream with the original is always read as it is.
 * With `on` non-zero, every patch is read as it is, whatever its first
 * bytes (a differ writes an operation first, but one written by hand may
 * start with data bytes that look like such a header). Off at first. */
MORVIK_API void morvik_set_raw_patch(morvik_ctx* ctx, int on);

/* Which input a faulting address belongs to while an apply runs: 1 for the
 * original, 2 for the patch, 0 for neither. For a SIGBUS handler: it reads
 * only the context, and is safe in a signal handler. */
MORVIK_API int morvik_fault_role(const morvik_ctx* ctx, const void* address);

/* The SHA-256 digest (32 bytes) that the original, from where it stands to
 * its end, must have; NULL checks nothing. When set, each apply reads the
 * original once more before patching, so it must be able to seek. */
MORVIK_API void morvik_expect_original_sha256(morvik_ctx* ctx, const unsigned char* digest);

/* The SHA-256 digest (32 bytes) that the rebuilt bytes must have; NULL
 * checks nothing. A rebuild whose bytes differ ends with MORVIK_ERR_DIGEST
 * after every byte has been written: a caller that must not keep them
 * writes to a temporary file. */
MORVIK_API void morvik_expect_output_sha256(morvik_ctx* ctx, const unsigned char* digest);

/* Applies `patch` to `original` and writes the rebuilt file to `output`.
 * `original` and `patch` may be one stream, which then serves both roles: a
 * byte read for either is its next byte, and a seek moves it for both.
 * Opens, closes and flushes no stream but for the bytes it writes; long
 * copies between regular files go through the kernel, with `output` flushed
 * before them and positioned after them. The original is left where the
 * patch left it. On a failure, the bytes rebuilt before it are in `output`. */
MORVIK_API morvik_status morvik_apply(morvik_ctx* ctx, FILE* original, FILE* patch, FILE* output);

/* The same on file descriptors, read and written from their offsets;
 * `original` and `patch` may be the same descriptor. */
MORVIK_API morvik_status morvik_apply_fd(morvik_ctx* ctx, int original, int patch, int output);

/* Checks the original against the expected digest, from where it stands to
 * its end, and puts it back there: for a caller that must know before it
 * opens the output. Returns MORVIK_OK also when no digest is expected. */
MORVIK_API morvik_status morvik_check_original(morvik_ctx* ctx, FILE* original);

/* The message of the last call's failure, one line without its newline, as
 * the program prints it; "" after a success. Valid until the next call on
 * the context. */
MORVIK_API const char* morvik_message(const morvik_ctx* ctx);

/* The totals of the last apply, also of one that failed (up to the failure). */
MORVIK_API morvik_totals morvik_get_totals(const morvik_ctx* ctx);

/* How far the running apply has got: bytes of the patch consumed (of a
 * compressed patch, compressed bytes) and bytes handed to the output, as of
 * the engine's last read or write. Safe to call from another thread and
 * from a signal handler; either pointer may be NULL. */
MORVIK_API void morvik_get_progress(const morvik_ctx* ctx, uint64_t* patch_read, uint64_t* written);

/* Reads 64 hexadecimal digits, in either case, into 32 bytes; 0 when `hex`
 * is anything else. */
MORVIK_API int morvik_parse_sha256(const char* hex, unsigned char* digest);

/* The exit status that the morvik program gives for `status`. */
MORVIK_API int morvik_exit_status(morvik_status status);

/* The library's version, "MAJOR.MINOR.PATCH". */
MORVIK_API const char* morvik_version(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBMORVIK_H */
