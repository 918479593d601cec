/* libmorvik: applies lurdo diff files to their original files, and makes
 * them (the differ's calls, experimental, come last).
 *
 * A context owns the engine's buffers, allocated once when it is made, so
 * memory stays the same whatever the file sizes. An apply reads the patch
 * once, front to back, reads and seeks the original, writes the rebuilt file
 * front to back, and returns a status. The original comes from a stream, a
 * descriptor, memory or a callback that reads by position; the output goes
 * to a stream, a descriptor, a buffer or a callback; the patch is read from
 * any of these to its end (morvik_run, or morvik_apply and morvik_apply_fd
 * in one call), or pushed piece by piece as it arrives (morvik_begin,
 * morvik_feed, morvik_end), with the same bytes, status, message and totals
 * however it is cut.
 *
 * No call ends the process, prints anything but the trace it was asked for,
 * starts a thread unasked (see morvik_set_writer_thread), installs a signal
 * handler or touches global state:
 * contexts are independent, and each may be used by one thread at a time
 * (morvik_get_progress, morvik_fault_role and morvik_cancel excepted). After
 * any failure a context is ready for the next apply. Buffers and streams
 * given to a context stay the caller's: the context only borrows them, until
 * the call that ends the apply returns.
 *
 * Stable from 1.0: every call, type and macro below, but for those marked
 * "Experimental", which a minor release may change (CHANGELOG.md says what
 * each kind of release may change): the writer's thread and its ring, the
 * fault role and the jump it allows, the checkpoint's layout inside its
 * MORVIK_CHECKPOINT_SIZE bytes (a checkpoint of another layout is refused,
 * never misread), and the differ's calls.
 *
 * Usable from C89 and C++98 on. */
#ifndef LIBMORVIK_H
#define LIBMORVIK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libmorvik_version.h"

#ifdef __cplusplus
extern "C" {
#endif
/* C has no `using`: the types are typedefs. */
/* NOLINTBEGIN(modernize-use-using) */

/* No call lets an exception through: C++ callers may count on it (C++98
   says so with an empty throw list). */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define MORVIK_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define MORVIK_NOEXCEPT throw()
#else
#define MORVIK_NOEXCEPT
#endif

/* What the shared library exports; everything else stays inside it. */
#if defined(__GNUC__)
#define MORVIK_API __attribute__((visibility("default")))
#else
#define MORVIK_API
#endif

/* The version of this header: LIBMORVIK_VERSION_MAJOR, _MINOR and _PATCH,
 * LIBMORVIK_VERSION_STRING ("MAJOR.MINOR.PATCH"), and as one number
 * MAJOR * 10000 + MINOR * 100 + PATCH, which grows with every release. The
 * library that runs says its own with morvik_version and
 * morvik_version_number. */
#define LIBMORVIK_VERSION_NUMBER \
  (LIBMORVIK_VERSION_MAJOR * 10000 + LIBMORVIK_VERSION_MINOR * 100 + LIBMORVIK_VERSION_PATCH)

/* The outcome of a call. The values are the morvik program's exit statuses,
 * except MORVIK_ERR_TRUNCATED_PATCH, which the program reports with the
 * status of a short original (see morvik_exit_status). */
typedef enum morvik_status {
  MORVIK_OK = 0,
  MORVIK_ERR_USAGE = 1, /* a call or setting that cannot be used so */
  /* 2, 3 and 4 are kept for the program's own statuses (the original, the
     patch or the output it cannot open), which no call returns. */
  MORVIK_ERR_SEEK = 5,            /* a BKT or DEL cannot move the original */
  MORVIK_ERR_SHORT_ORIGINAL = 6,  /* a copy ran past the end of the original */
  MORVIK_ERR_IO = 7,              /* reading an input or writing the output failed */
  MORVIK_ERR_DIGEST = 8,          /* a SHA-256 digest or the patch's check did not match */
  MORVIK_ERR_TRUNCATED_PATCH = 9, /* the patch ends inside an operation's number */
  MORVIK_ERR_OUTPUT_FULL = 10,    /* the output buffer is too small */
  MORVIK_ERR_OUTPUT_LIMIT = 11,   /* the output would pass morvik_limit_output */
  MORVIK_ERR_PATCH_LIMIT = 12,    /* the patch is longer than morvik_limit_patch */
  MORVIK_ERR_CANCELLED = 13,      /* morvik_cancel stopped the apply */
  MORVIK_ERR_CHECKPOINT = 14,     /* a checkpoint that does not fit the files given */
  MORVIK_OUTPUT_WAITING = 15      /* not a failure: morvik_step's output buffer is full */
} morvik_status;

/* What a rebuild did, as the program's results line shows it. The skip and
 * step-back sums add the patch's numbers as they are, negative ones too.
 * After a failure they count up to it: the bytes the output took, by the
 * operations that made them (written = copied + inserted + modified holds
 * on every path, the writer's thread included), and the moves made before
 * the first byte it did not take; after a cancel, the moves made before the
 * rebuild stopped, which may be fewer. */
typedef struct morvik_totals {
  int64_t written; /* copied + inserted + modified */
  int64_t copied;
  int64_t inserted;
  int64_t modified;
  int64_t skipped;
  int64_t stepped_back;
  /* Zero: room for the totals that later versions add, so that the
   * struct keeps its size. */
  int64_t reserved[10];
} morvik_totals;

typedef struct morvik_ctx morvik_ctx;

/* A new context, tracing nothing and checking no digest; NULL when memory
 * runs out. */
MORVIK_API morvik_ctx* morvik_create(void) MORVIK_NOEXCEPT;

/* Frees the context and its buffers; NULL is ignored. */
MORVIK_API void morvik_free(morvik_ctx* ctx) MORVIK_NOEXCEPT;

/* Trace level 0 to 3: 0 and 1 trace nothing, 2 traces every operation and
 * mode change, 3 every operation, escape and data byte, one line each, to
 * `stream`. A level above 3 counts as 3. A NULL stream traces nothing. */
MORVIK_API void morvik_set_trace(morvik_ctx* ctx, int level, FILE* stream) MORVIK_NOEXCEPT;

/* With `on` non-zero, inputs that are regular files are mapped into memory
 * and read in place, which spares a copy of every byte. A mapped file that
 * shrinks while it is read raises SIGBUS: only a caller that handles that
 * signal may turn mapping on (see morvik_fault_role). Off at first. */
MORVIK_API void morvik_set_mapping(morvik_ctx* ctx, int on) MORVIK_NOEXCEPT;

/* Experimental.
 * With `on` non-zero, an apply whose output is a stream or a descriptor
 * writes it from a second thread once `from` bytes of it have been written
 * (0: from the start), so that the rebuild goes on while the system takes
 * the bytes: the engine fills one of a ring of four buffers of 1 MiB
 * (allocated by the first call that turns this on, and kept by the context
 * until it is freed) while the thread writes those filled before, in
 * order, and a third thread hashes them for morvik_expect_output_sha256
 * and the patch's check; where that check gives less than 32 MiB, the
 * engine hashes them itself and hands each buffer after 256 KiB.
 * The bytes, status, message and totals are those of an apply without it
 * (after a write that failed, the patch's progress may count work that the
 * engine did ahead of the thread before it met the failure). Off at
 * first; a buffer or callback output, and an apply that traces, never use
 * it. It pays where the output's reader is slower than the rebuild (a
 * pipe) or with a digest, on outputs of many MiB; on small ones, and to a
 * regular file, whose writes are only copies into the page cache, waking
 * another thread costs more than it saves.
 *
 * The threads start within the call that writes the byte `from` (a run,
 * apply or feed) and are joined before the call that ends the apply returns
 * (the run or apply itself, morvik_end, a failed morvik_feed), and by
 * morvik_reset, morvik_begin and morvik_free; between two feeds they may
 * still be writing what the last one rebuilt, and morvik_checkpoint waits
 * for them. A write of the thread that fails ends the apply at the engine's
 * next hand-off to it, with the failure and message that the write would
 * have given in the engine's own thread. Callbacks are called on the
 * thread that runs the apply, as without it. The threads block every
 * signal but those that a write raises or that a fault is (SIGPIPE,
 * SIGXFSZ, SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT): the
 * caller's threads get the others, as without it. Long runs of a mapped
 * input are written in place, where a page that the file lost makes the
 * write fail with a bad address (reported as the input that changed); no
 * thread of the writer reads an input itself, so that a SIGBUS of an input
 * comes on the thread that runs the apply, as without it. morvik_reset
 * after the jump out of a SIGBUS handler that morvik_fault_role allows
 * ends the threads also when a write waits on a full pipe; bytes not yet
 * written then are dropped. When the
 * system cannot start a thread, the apply writes in its own thread. */
MORVIK_API void morvik_set_writer_thread(morvik_ctx* ctx, int on, uint64_t from) MORVIK_NOEXCEPT;

/* A patch read to its end (morvik_run, morvik_apply, morvik_apply_fd: from
 * a stream, a descriptor, memory or a callback), or pushed in pieces
 * (morvik_feed, which decompresses each in turn), that starts as a stream
 * compressed with zstd, xz, gzip or bzip2 does (28 B5 2F FD,
 * FD 37 7A 58 5A 00, 1F 8B 08, or "BZh", a digit 1 to 9 and
 * 31 41 59 26 53 59, or 17 72 45 38 50 90 for an empty stream) is read
 * through the system's library for that format (libzstd.so.1,
 * liblzma.so.5, libz.so.1, libbz2.so.1.0), loaded when such a patch is
 * first met, and never mapped. Concatenated frames or
 * members are read one after the other. The stream must end where a whole
 * frame does, end mark and checksum read: one cut short anywhere else (in
 * its first header too), a corrupt one, other bytes after its last frame,
 * or a library that cannot be loaded, fails with MORVIK_ERR_IO and the
 * reason; a patch whose operations fail first is read to the stream's end,
 * and a corrupt stream is then the failure. A patch that fails so before
 * anything of it decompressed may be a raw patch that only starts like a
 * compressed one: the message says that the raw setting reads it.
 * A patch that is one stream with the original is always read as it is.
 * With `on` non-zero, every patch is read as it is, whatever its first
 * bytes (a differ writes its check or an operation first, but one written
 * by hand may start with data bytes that look like such a header). Off at
 * first. */
MORVIK_API void morvik_set_raw_patch(morvik_ctx* ctx, int on) MORVIK_NOEXCEPT;

/* The format of the next applies' patches, read to their end or pushed, for
 * a caller that knows it: MORVIK_PATCH_AUTO (the default) tells it by the
 * patch's first bytes, as above; MORVIK_PATCH_RAW reads every patch as it
 * is (morvik_set_raw_patch(ctx, 1) sets it, and morvik_set_raw_patch(ctx,
 * 0) sets MORVIK_PATCH_AUTO again); MORVIK_PATCH_ZSTD, _XZ, _GZIP and
 * _BZIP2 read it as a stream of that format alone. A patch that does not
 * start with that format's header (one that starts as another format, a
 * raw one, an empty one, or one that ends inside the header) fails with
 * MORVIK_ERR_IO and the message "Patch file is not a zstd stream." (or
 * "an xz stream", "a gzip stream", "a bzip2 stream"), before anything is
 * written; past the header it is read as above, and a stream that fails
 * there says why without the hint of the raw setting. Any other value is
 * MORVIK_ERR_USAGE, and the setting stays as it was. */
typedef enum morvik_patch_format {
  MORVIK_PATCH_AUTO = 0,
  MORVIK_PATCH_RAW = 1,
  MORVIK_PATCH_ZSTD = 2,
  MORVIK_PATCH_XZ = 3,
  MORVIK_PATCH_GZIP = 4,
  MORVIK_PATCH_BZIP2 = 5
} morvik_patch_format;
MORVIK_API morvik_status morvik_set_patch_format(morvik_ctx* ctx, int format) MORVIK_NOEXCEPT;

/* With `on` non-zero, a compressed patch read from a stream or descriptor
 * that is a regular file of at least `from` bytes after where it stands is
 * decompressed on a thread of the library's own, a few buffers ahead of the
 * rebuild, which then runs beside it. Its bytes, failures, messages and
 * progress are those of a patch decompressed in the caller's thread. The
 * thread blocks the signals that the writer's thread does (see
 * morvik_set_writer_thread), and is joined before the call that ends the
 * apply returns. When the system cannot start a thread, the patch is
 * decompressed in the apply's own thread. Off at first. */
MORVIK_API void morvik_set_decompress_thread(morvik_ctx* ctx, int on,
                                             uint64_t from) MORVIK_NOEXCEPT;

/* The check that a patch may carry: one line of data bytes before its first
 * operation, which every applier drops as it drops all data there,
 *
 *   "morvik-patch 1 ORIGINAL NEW DIGEST\n"
 *
 * with the sizes of the original and of the new file in decimal and the new
 * file's XXH3-128 in 32 lower-case hexadecimal digits, as `xxhsum -H2`
 * prints it (doc/format.md has its every byte). Only that exact form,
 * as the patch's very first bytes (after decompression), is the check;
 * anything else is data, dropped as ever. With the check on, an apply that
 * finds it fails with MORVIK_ERR_DIGEST and a message that gives both sizes
 * where the original's size is known (a regular file from where it stands
 * to its end, or memory) and is another, before anything is written; once
 * the output passes the new file's size, at once; and at the end when the
 * output is shorter or its digest differs. Bytes written before the failure
 * stay written, as for morvik_expect_output_sha256. A patch without the
 * check applies as ever. With `on` zero, the check is ignored. On at first. */
MORVIK_API void morvik_set_patch_check(morvik_ctx* ctx, int on) MORVIK_NOEXCEPT;

/* Whether the running or last apply found the patch's check: 1, with the
 * sizes it gives of the original and of the new file in `*original_size`
 * and `*new_size` (either pointer may be NULL), or 0 (none found, none yet,
 * or the check off), leaving both as they were. Safe to call from another
 * thread during an apply, and from a signal handler, as morvik_get_progress
 * is: a progress display learns there how large the output will be. */
MORVIK_API int morvik_get_patch_check(const morvik_ctx* ctx, uint64_t* original_size,
                                      uint64_t* new_size) MORVIK_NOEXCEPT;

/* Experimental.
 * Which input a faulting address belongs to while an apply runs: 1 for the
 * original, 2 for the patch, 0 for neither. For a SIGBUS handler: it reads
 * only the context, and is safe in a signal handler. The handler either
 * ends the process or leaves the apply with siglongjmp to a point outside
 * it, where the caller then calls morvik_reset:
 *
 *   static sigjmp_buf out;
 *   static morvik_ctx* ctx;
 *   static void on_bus(int sig, siginfo_t* info, void* uc) {
 *     if (morvik_fault_role(ctx, info->si_addr) != 0) siglongjmp(out, 1);
 *     signal(sig, SIG_DFL);  // not an input: the fault is the caller's own
 *   }
 *   ...
 *   if (sigsetjmp(out, 1) == 0) status = morvik_apply(ctx, o, p, out_file);
 *   else { morvik_reset(ctx); status = MORVIK_ERR_IO; }  // an input changed
 */
MORVIK_API int morvik_fault_role(const morvik_ctx* ctx, const void* address) MORVIK_NOEXCEPT;

/* Gives back what an apply that was left by a jump out of a signal handler
 * still holds (its mappings of the inputs, which morvik_fault_role then no
 * longer names), ends an apply begun with morvik_begin without finishing
 * it, and clears the message, the error, totals and progress; the settings
 * stay. The context is then ready for the next call. Harmless at any other time
 * outside an apply. The one jump an apply may be left by is that out of
 * the handler of a fault in a mapped input (morvik_fault_role non-zero):
 * such a fault comes while the apply reads the input, never while it waits
 * on the writer's thread. A jump out of any other handler (a timer, an
 * interrupt) may land while it waits there, holding the ring's lock, and
 * morvik_reset would then wait forever; such a handler calls morvik_cancel
 * instead, and the apply ends with MORVIK_ERR_CANCELLED at its next step. */
MORVIK_API void morvik_reset(morvik_ctx* ctx) MORVIK_NOEXCEPT;

/* The SHA-256 digest (32 bytes) that the original, from where it stands to
 * its end, must have; NULL checks nothing. When set, each apply reads the
 * original once more before patching, so it must be able to seek. */
MORVIK_API void morvik_expect_original_sha256(morvik_ctx* ctx,
                                              const unsigned char* digest) MORVIK_NOEXCEPT;

/* The SHA-256 digest (32 bytes) that the rebuilt bytes must have; NULL
 * checks nothing. A rebuild whose bytes differ ends with MORVIK_ERR_DIGEST
 * after every byte has been written: a caller that must not keep them
 * writes to a temporary file. */
MORVIK_API void morvik_expect_output_sha256(morvik_ctx* ctx,
                                            const unsigned char* digest) MORVIK_NOEXCEPT;

/* Applies `patch` to `original` and writes the rebuilt file to `output`.
 * `original` and `patch` may be one stream, which then serves both roles: a
 * byte read for either is its next byte, and a seek moves it for both.
 * Opens and closes no stream. `output` is flushed before the call returns,
 * so that a write that fails there ends the apply with MORVIK_ERR_IO
 * ("Could not write output file: REASON."), and, where it has a descriptor,
 * written through that descriptor (retried after a signal) and positioned
 * after each write; long copies between regular files go through the
 * kernel. The original is left where the patch left it. On a failure, the
 * bytes rebuilt before it are in `output`.
 * A NULL stream is MORVIK_ERR_USAGE, with no totals. Leaves errno as it
 * found it, as morvik_apply_fd and morvik_check_original do: the cause of a
 * failure is in its message. */
MORVIK_API morvik_status morvik_apply(morvik_ctx* ctx, FILE* original, FILE* patch,
                                      FILE* output) MORVIK_NOEXCEPT;

/* The same on file descriptors, read and written from their offsets;
 * `original` and `patch` may be the same descriptor. A negative descriptor
 * is MORVIK_ERR_USAGE. */
MORVIK_API morvik_status morvik_apply_fd(morvik_ctx* ctx, int original, int patch,
                                         int output) MORVIK_NOEXCEPT;

/* Checks the original against the expected digest, from where it stands to
 * its end, and puts it back there: for a caller that must know before it
 * opens the output. Returns MORVIK_OK also when no digest is expected; a
 * NULL stream is MORVIK_ERR_USAGE. */
MORVIK_API morvik_status morvik_check_original(morvik_ctx* ctx, FILE* original) MORVIK_NOEXCEPT;

/* --- Originals, outputs and patches of every kind --------------------------
 *
 * The calls below choose where the next apply reads the original and the
 * patch and writes the output; each choice stays until another replaces it
 * (morvik_apply and morvik_apply_fd make all three themselves). Nothing is
 * read or written before the apply starts. */

/* Reads up to `len` bytes of the original at offset `pos` (from the
 * original's start) into `buf`: returns how many, as pread(2) does (fewer
 * than asked is not the end, 0 is: at and past the original's end), or -1
 * for a failure, which ends the apply with
 * MORVIK_ERR_IO and the text of errno, if set. It is called only from within
 * the call that runs the apply, on its thread, and must not call the library
 * on the same context but for morvik_cancel and morvik_get_progress. */
typedef int64_t (*morvik_read_fn)(void* opaque, uint64_t pos, void* buf, size_t len);

/* Takes the next `len` bytes of the patch into `buf`, as read(2) does:
 * returns how many (at least 1), 0 at the patch's end, or -1 for a failure
 * (MORVIK_ERR_IO, with the text of errno). Same calling rules as above. */
typedef int64_t (*morvik_next_fn)(void* opaque, void* buf, size_t len);

/* Takes the next `len` rebuilt bytes: returns 0 when it took them all, or
 * non-zero for a failure, which ends the apply with MORVIK_ERR_IO and the
 * text of errno, if set. The bytes are valid only during the call. Same
 * calling rules as above. */
typedef int (*morvik_write_fn)(void* opaque, const void* buf, size_t len);

/* The original: a stream or descriptor, read from where it stands (and put
 * back where the patch leaves it), as morvik_apply reads it; `size` bytes at
 * `data`, which must stay unchanged until the apply ends; or whatever `read`
 * returns. A NULL stream, a negative descriptor or a NULL function makes
 * the next apply fail with MORVIK_ERR_USAGE. */
MORVIK_API void morvik_original_file(morvik_ctx* ctx, FILE* original) MORVIK_NOEXCEPT;
MORVIK_API void morvik_original_fd(morvik_ctx* ctx, int original) MORVIK_NOEXCEPT;
MORVIK_API void morvik_original_memory(morvik_ctx* ctx, const void* data,
                                       size_t size) MORVIK_NOEXCEPT;
MORVIK_API void morvik_original_callback(morvik_ctx* ctx, morvik_read_fn read,
                                         void* opaque) MORVIK_NOEXCEPT;

/* The output: a stream or descriptor, written from where it stands (a
 * stream as morvik_apply writes it, flushed before the call that ends the
 * apply returns: morvik_run, the failing morvik_feed, or morvik_end); a
 * buffer of `capacity` bytes, filled from its start (an apply that needs
 * more ends with MORVIK_ERR_OUTPUT_FULL once the buffer holds all that
 * fits; to learn the size a rebuild needs, apply to a NULL buffer of
 * capacity 0, which takes every byte and keeps none, and read the totals);
 * or `write`. After any apply, morvik_get_totals(ctx).written says how many
 * bytes the output took. */
MORVIK_API void morvik_output_file(morvik_ctx* ctx, FILE* output) MORVIK_NOEXCEPT;
MORVIK_API void morvik_output_fd(morvik_ctx* ctx, int output) MORVIK_NOEXCEPT;
MORVIK_API void morvik_output_buffer(morvik_ctx* ctx, void* buffer,
                                     size_t capacity) MORVIK_NOEXCEPT;
MORVIK_API void morvik_output_callback(morvik_ctx* ctx, morvik_write_fn write,
                                       void* opaque) MORVIK_NOEXCEPT;

/* The patch, for morvik_run: a stream or descriptor read from where it
 * stands, `size` bytes at `data`, or what `next` returns. A patch stream or
 * descriptor may be the very one of the original: the two roles then share
 * it, as morvik_apply says. */
MORVIK_API void morvik_patch_file(morvik_ctx* ctx, FILE* patch) MORVIK_NOEXCEPT;
MORVIK_API void morvik_patch_fd(morvik_ctx* ctx, int patch) MORVIK_NOEXCEPT;
MORVIK_API void morvik_patch_memory(morvik_ctx* ctx, const void* data, size_t size) MORVIK_NOEXCEPT;
MORVIK_API void morvik_patch_callback(morvik_ctx* ctx, morvik_next_fn next,
                                      void* opaque) MORVIK_NOEXCEPT;

/* Applies the chosen patch to the chosen original, writing the chosen
 * output, in one call. */
MORVIK_API morvik_status morvik_run(morvik_ctx* ctx) MORVIK_NOEXCEPT;

/* Or the patch pushed as it arrives: morvik_begin starts an apply with the
 * chosen original and output; each morvik_feed hands on the next `size`
 * bytes of the patch, which it uses up before it returns (none of them is
 * needed after); morvik_end says that the patch has ended, finishes the
 * rebuild and returns its status. Pieces may be cut anywhere, also inside
 * an operation or its number, and may be empty. Each feed carries out every
 * operation and data byte that its piece completes: only an operation that
 * the piece's end cuts (at most its escape, code and number) waits for the
 * next piece, so that a failure comes from the feed whose piece holds the
 * failing operation, or from morvik_end for one cut short. morvik_feed returns
 * MORVIK_OK while the rebuild goes on, or the failure that ended it, which
 * morvik_end then returns too (further pieces are ignored). A morvik_feed or
 * morvik_end with no apply begun is MORVIK_ERR_USAGE; a morvik_begin, run
 * or apply call ends any apply still open without finishing it.
 *
 * A compressed patch (see morvik_set_raw_patch) is told by its first bytes
 * as one read to its end is: feeds hold up to ten of them until they tell
 * its format, or until morvik_end. Each piece is then decompressed a
 * buffer of the context's at a time, each carried out before the next, so
 * that a short piece that decompresses to far more is never held whole.
 * Its stream must end where a whole frame does, as above, with the same
 * statuses and messages; a stream cut short fails at morvik_end. As for a
 * patch read to its end, a failure of its operations (a seek, a short
 * original, a full output buffer, the output limit) waits for the rest of
 * the stream, since a corrupt stream gives wrong operations before its
 * checksum comes: the feeds after it return MORVIK_OK and only decompress
 * their pieces, and the failure comes from morvik_end, unless a feed's
 * bytes show the stream corrupt, which is then the failure. The bytes
 * written before a corrupt stream's failure depend on the cuts. */
MORVIK_API morvik_status morvik_begin(morvik_ctx* ctx) MORVIK_NOEXCEPT;
MORVIK_API morvik_status morvik_feed(morvik_ctx* ctx, const void* piece,
                                     size_t size) MORVIK_NOEXCEPT;
MORVIK_API morvik_status morvik_end(morvik_ctx* ctx) MORVIK_NOEXCEPT;

/* --- The patch stepped through the caller's buffers -----------------------
 *
 * For an event loop, which must not be made to take more output than it
 * has room for: each morvik_step takes what it can of the patch bytes at
 * `in->src` from `in->pos` to `in->size`, puts the bytes they rebuild into
 * `out->dst` from `out->pos` up to `out->size`, and advances both
 * positions by what it took and put. `end` non-zero says that `in` holds
 * the patch's last bytes (or that none are left).
 *
 * It returns MORVIK_OK once it has taken all of `in` (with `end`: the
 * apply is complete, every byte put and every check done, as morvik_end
 * returns it); MORVIK_OUTPUT_WAITING, not a failure, once `out` is full
 * and more output waits: call again with room in `out` and the bytes of
 * `in` not taken (a copy from the original may wait, however long, and
 * fill many buffers from no new input); or the failure that ended the
 * apply, after putting into `out` the bytes rebuilt before it, which every
 * later step then returns, putting and taking nothing, until morvik_end,
 * morvik_reset or morvik_begin ends the apply. Bytes that the step took
 * are never needed again: it keeps the end of an operation they cut, as
 * morvik_feed does, and may take bytes beyond the last whole operation
 * it could carry out. The same bytes, status, message and totals as
 * morvik_run, whatever the buffers' sizes (one byte each included). A
 * compressed patch is told by its first bytes and decompressed as for
 * morvik_feed: a step whose buffer fills inside what the stream gave keeps
 * the rest for the next step, and takes of `in` only what the stream read.
 *
 * The first step of an apply begins it, as morvik_begin would, with the
 * chosen original and the context's settings (limits, expected digests,
 * the patch's check, trace, cancel), but the output: the steps' buffers are
 * the output, and the chosen output is not used. After the step that
 * completes it, the next step begins a new apply. A step on an apply begun
 * with morvik_begin or morvik_resume that has been fed nothing yet takes it
 * over: the steps' buffers are its output from then on (after a resume,
 * they take the bytes after those the checkpoint counts, as the caller
 * arranges). A step on one fed before, and a morvik_feed or morvik_end on
 * one taken by steps (but to end a failed one), is MORVIK_ERR_USAGE; so
 * are NULL buffers, a position past a buffer's size, and NULL memory of a
 * non-zero size, which leave the apply as it was. morvik_checkpoint works
 * between steps, but while a copy waits (after MORVIK_OUTPUT_WAITING), where
 * it is MORVIK_ERR_USAGE. No step writes outside `out` (its bytes past those
 * it put may change, as the rebuilt bytes are moved in wide blocks) or
 * allocates, and the writer's thread never runs for one; the original is
 * read as for a run (a stream on a pipe may block, a callback is called). */
typedef struct morvik_in_buffer {
  const void* src;
  size_t size;
  size_t pos;
} morvik_in_buffer;

typedef struct morvik_out_buffer {
  void* dst;
  size_t size;
  size_t pos;
} morvik_out_buffer;

MORVIK_API morvik_status morvik_step(morvik_ctx* ctx, morvik_in_buffer* in, morvik_out_buffer* out,
                                     int end) MORVIK_NOEXCEPT;

/* --- Checkpoints: an apply stopped and taken up again ----------------------
 *
 * An apply fed piece by piece may be stopped between two pieces, its state
 * written to a checkpoint, and taken up again from it by another context,
 * also in another process, with the same original and patch and the output
 * as it was left:
 *
 *   morvik_checkpoint(ctx, cp, sizeof cp);          between two feeds
 *   ...
 *   uint64_t from;
 *   morvik_resume(other, cp, sizeof cp, &from);     instead of morvik_begin
 *   then feed the patch from byte `from` on, and morvik_end.
 *
 * The bytes, status, totals and digest are those of the apply had it never
 * stopped. A checkpoint holds, in MORVIK_CHECKPOINT_SIZE bytes laid out as
 * MORVIK_CHECKPOINT_VERSION says (experimental): a magic, its
 * layout version, the patch offset and mode where the decoding stopped, the
 * original's position and size, the output's length, the totals, the state
 * of the output's SHA-256 when a digest is checked, the state of the
 * patch's check with the sizes and digest it gives, what identifies the
 * inputs (an XXH3-128 of every byte of the patch before the place where the
 * decoding stopped; for an original that is a file, the device, inode,
 * size, modification and change times that its descriptor's fstat gave;
 * and a SHA-256 of the up to 4 KiB of the original on either side of its
 * position), and a SHA-256 of all of that. Numbers are little-endian, so a
 * checkpoint may move between machines (an original file is identified by
 * its device and inode, which another machine, or a reboot that numbers the
 * devices anew, does not keep). */
#define MORVIK_CHECKPOINT_SIZE 320
#define MORVIK_CHECKPOINT_VERSION 3

/* Writes the state of the apply that `ctx` runs (begun with morvik_begin or
 * morvik_resume, not yet ended or failed) into the `size` bytes at
 * `checkpoint`, of which it uses the first MORVIK_CHECKPOINT_SIZE. The
 * rebuilt bytes still in the context's buffer go to the output first (a
 * stream gets them through its own buffer too: fflush), so that the output
 * holds all that the checkpoint counts; making them durable (fsync) is the
 * caller's. The apply goes on with the next feed as if nothing happened. A
 * failure to write the output ends the apply, as a feed would. No apply
 * running, a failed one (also one whose compressed patch's failure waits
 * for the rest of its stream) or `size` below MORVIK_CHECKPOINT_SIZE is
 * MORVIK_ERR_USAGE, and nothing is written. */
MORVIK_API morvik_status morvik_checkpoint(morvik_ctx* ctx, void* checkpoint,
                                           size_t size) MORVIK_NOEXCEPT;

/* Begins an apply, as morvik_begin does, from the state that `checkpoint`
 * holds, and sets `*patch_from` to the offset in the patch from which the
 * caller then feeds it: 0, for the bytes before where the decoding stopped
 * are hashed and compared with the checkpoint's digest of them before
 * anything is decoded (a patch on a pipe is read through them again, and
 * fed as it is read). Of a compressed patch, these are the bytes it
 * decompresses to, which its stream, fed from its start, gives again. The original is the same file
 * (for a file or descriptor, the same device, inode, size and times), from its start as it was then
 * (for a stream or descriptor, where it stands is taken as where it stood), and must be able to
 * seek; it is moved to the saved position. The output holds the bytes rebuilt before the
 * checkpoint: a regular file, from where it stands, must hold at least as many, and is cut after
 * them and written on from there; a buffer must be the one they were written to (its capacity at
 * least their number); any other stream or descriptor, and a callback, take the bytes after them,
 * as the caller arranges. Settings (trace, limits, expected digests) are the context's, as for
 * morvik_begin: with the output's digest expected, the checkpoint must have been made with it too,
 * and the digest then covers every byte, those before the checkpoint too. So does the patch's check
 * (morvik_set_patch_check). For both, the bytes written before the checkpoint are read back from
 * the output where it can be read, a buffer or a regular file (which must then be open for reading
 * too): the patch's check, whose hash's state the checkpoint has no room for, goes on from them,
 * and the output's digest refuses them unless they give the state that the checkpoint saved (any
 * other output goes on from that state).
 *
 * MORVIK_ERR_CHECKPOINT, with a message that says why, and no apply begun:
 * `size` below MORVIK_CHECKPOINT_SIZE, not a checkpoint, another layout
 * version, a corrupt byte, another original (size, file or bytes about the
 * position), an output shorter than the checkpoint says, or whose bytes
 * before it are not those the digest counts, a digest expected and not in
 * the checkpoint, the patch's check on and off when the checkpoint was
 * made, or a regular file as the output, with a digest or the patch's
 * check, that cannot be read back. Another patch is found by the first
 * feeds, which then end the apply with MORVIK_ERR_CHECKPOINT, as does a
 * patch that ends before the place the checkpoint was made at. */
MORVIK_API morvik_status morvik_resume(morvik_ctx* ctx, const void* checkpoint, size_t size,
                                       uint64_t* patch_from) MORVIK_NOEXCEPT;

/* Limits for the next applies, 0 for none (the default): an apply whose
 * output would pass `bytes` ends with MORVIK_ERR_OUTPUT_LIMIT once it has
 * written exactly `bytes`; one whose patch is longer than `bytes` ends with
 * MORVIK_ERR_PATCH_LIMIT when it meets the byte after them. The patch limit
 * counts the patch's bytes as the engine decodes them: of a compressed
 * patch, the decompressed bytes (morvik_patch_length and
 * morvik_get_progress count the compressed ones). A small patch
 * can ask for a vast output (a step back and a copy of the whole original
 * take 14 bytes): a caller that applies patches it does not trust limits
 * the output. */
MORVIK_API void morvik_limit_output(morvik_ctx* ctx, uint64_t bytes) MORVIK_NOEXCEPT;
MORVIK_API void morvik_limit_patch(morvik_ctx* ctx, uint64_t bytes) MORVIK_NOEXCEPT;

/* The most memory that the decompressor of a compressed patch may take for
 * its window, in bytes, for the next applies; 0 (the default) is
 * MORVIK_DECOMPRESSION_DEFAULT, 128 MiB. A zstd frame whose window is
 * larger than the largest power of two within the limit, or an xz stream
 * whose dictionary needs more, ends the apply with MORVIK_ERR_IO and a
 * message that says so, before anything of it is written: such a patch was
 * made with zstd --long or a large xz dictionary, and a caller that trusts
 * it raises the limit. gzip (32 KiB) and bzip2 (at most about 3.6 MiB)
 * need a fixed amount whatever the limit. The context's own memory comes on
 * top (morvik_sizeof_ctx; morvik_set_memory chooses it), and all of it
 * comes from the context's allocator (morvik_create_with). */
#define MORVIK_DECOMPRESSION_DEFAULT ((uint64_t)128 << 20)
MORVIK_API void morvik_limit_decompression(morvik_ctx* ctx, uint64_t bytes) MORVIK_NOEXCEPT;

/* The patch that morvik_run and morvik_apply read is the next `bytes` bytes
 * of its stream, descriptor, memory or callback, which are read no further:
 * for a patch inside a larger file; of a pushed patch, the first `bytes`
 * bytes fed, and those fed after them are dropped. Of a compressed patch, these are the
 * compressed bytes: it must end within them, where a whole frame does, and
 * a stream or descriptor stands right after them, as after a raw patch. 0
 * (the default) reads to the end. This
 * and the patch limit do not apply to one stream in both roles, whose bytes
 * the original reads too. */
MORVIK_API void morvik_patch_length(morvik_ctx* ctx, uint64_t bytes) MORVIK_NOEXCEPT;

/* Asks the apply that `ctx` runs to stop: it ends with MORVIK_ERR_CANCELLED
 * at its next step (within a buffer's worth of work, also in a long copy).
 * Safe from another thread and from a signal handler. The request holds
 * until the apply it stops ends; one made while no apply runs is dropped. */
MORVIK_API void morvik_cancel(morvik_ctx* ctx) MORVIK_NOEXCEPT;

/* The bytes of memory the context holds, its buffers included: the same
 * whatever it applies (mapped inputs not counted, as the system holds those
 * pages), as it was made or as morvik_set_memory last chose, and the
 * writer's ring from the call to morvik_set_writer_thread that allocated
 * it. */
MORVIK_API size_t morvik_sizeof_ctx(const morvik_ctx* ctx) MORVIK_NOEXCEPT;

/* The message of the last call's failure, one line without its newline, as
 * the program prints it; "" after a success. Valid until the next call on
 * the context. */
MORVIK_API const char* morvik_message(const morvik_ctx* ctx) MORVIK_NOEXCEPT;

/* The totals of the last apply, also of one that failed (up to the failure). */
MORVIK_API morvik_totals morvik_get_totals(const morvik_ctx* ctx) MORVIK_NOEXCEPT;

/* How far the running apply has got: bytes of the patch consumed (of a
 * compressed patch, the compressed bytes, which morvik_patch_length bounds,
 * not the decompressed ones, which morvik_limit_patch bounds) and bytes
 * handed to the output, as of
 * the engine's last read or write; after a failure, of the patch those up
 * to the failing operation, that one included. Safe to call from another thread and
 * from a signal handler; either pointer may be NULL. */
MORVIK_API void morvik_get_progress(const morvik_ctx* ctx, uint64_t* patch_read,
                                    uint64_t* written) MORVIK_NOEXCEPT;

/* --- Memory ------------------------------------------------------------- */

/* Where a context's heap memory comes from, given as zstd's ZSTD_customMem
 * and lzma's lzma_allocator are: `alloc` returns `size` bytes aligned as
 * malloc's are, or NULL when it has none; `free` gives back what `alloc`
 * returned, and is never called with NULL. Both are called on the thread
 * that makes, sets up, runs or frees the context, with `opaque`. */
typedef struct morvik_allocator {
  void* (*alloc)(void* opaque, size_t size);
  void (*free)(void* opaque, void* address);
  void* opaque;
} morvik_allocator;

/* A new context, as morvik_create makes, whose every heap allocation goes
 * through `allocator` (copied: the struct need not outlive the call, what
 * `opaque` points to must outlive the context): the context itself, its
 * buffers, the writer's ring, and the reader and the decompressor of a
 * compressed patch, whose library takes its memory through it too (zstd's
 * ZSTD_customMem, lzma_allocator, zlib's zalloc and bzip2's bzalloc). NULL
 * when `allocator` or either function is NULL, or when it gives no memory.
 * Where it gives none later, the call says so: morvik_set_memory returns
 * MORVIK_ERR_IO ("Out of memory."), morvik_set_writer_thread leaves the
 * output in the apply's own thread, and an apply whose compressed patch
 * cannot get the memory it needs fails with MORVIK_ERR_IO, the patch's
 * role and a message that says so ("Could not read patch file: cannot
 * allocate memory.", or the library's own words), with all it took given
 * back. What the system allocates itself is not the context's and does not
 * go through it: the stdio stream over a compressed patch given in memory
 * or through a callback, the loader's memory for a compressor's library,
 * the stacks of the writer's threads, and the C++ runtime's object of a
 * failure unwinding inside the library. morvik_create is this with malloc
 * and free. */
MORVIK_API morvik_ctx* morvik_create_with(const morvik_allocator* allocator) MORVIK_NOEXCEPT;

/* Lets the context hold about `bytes` of memory (morvik_sizeof_ctx says
 * how much it then holds, the writer's ring left out): the engine's three
 * buffers of 256 KiB, and as many of the 32 blocks of 128 KiB that cache
 * an original read from a regular file or a callback as fit, one at least.
 * 0 is the default, all 32 (about 4.8 MiB in all); below about 0.9 MiB,
 * the floor, one block. Fewer blocks cost time where the patch goes back
 * and forth over more of the original than they hold, which they then
 * read again (an original that is mapped, or memory, has no blocks). The
 * buffers are allocated anew, for the next applies; MORVIK_ERR_USAGE
 * while an apply runs, MORVIK_ERR_IO ("Out of memory.") when the allocator
 * has none, either leaving the context as it was. A compressed patch's
 * decompressor comes on top, within morvik_limit_decompression's bound
 * (MORVIK_DECOMPRESSION_DEFAULT, 128 MiB, when it is 0). */
MORVIK_API morvik_status morvik_set_memory(morvik_ctx* ctx, size_t bytes) MORVIK_NOEXCEPT;

/* --- What a failure was of ---------------------------------------------- */

/* Which file a failure is of (morvik_error's role); the original and the
 * patch have the numbers that morvik_fault_role gives them. */
#define MORVIK_ROLE_NONE 0
#define MORVIK_ROLE_ORIGINAL 1
#define MORVIK_ROLE_PATCH 2
#define MORVIK_ROLE_OUTPUT 3

/* The last call's failure, beside its message, for a program that acts on
 * it rather than print it. */
typedef struct morvik_error {
  /* As the call returned it; MORVIK_OK after a success. */
  morvik_status status;
  /* The file whose reading, writing, size or bytes failed: the original
   * (also a step back or skip it cannot make, an original that ends during
   * a copy), the patch (also one cut short inside an operation or its
   * check, a compressed patch that is damaged or whose library cannot be
   * loaded) or the output (also a buffer too small); MORVIK_ROLE_NONE for
   * a call or setting that cannot be used so, a limit, a cancel, a digest
   * or a patch's check that did not match, and a checkpoint refused. */
  int role;
  /* The error number of the system call that failed (as errno gave it, or
   * as a callback set it), which the message names; 0 where none did: an
   * input that changed under the rebuild, a file too short, a damaged
   * compressed stream. */
  int sys_errno;
  /* Of an apply, the offset in the patch of the escape byte of the
   * operation that failed; among data bytes, of the first of those being
   * carried out (a run of them is carried out in parts, where the pieces
   * of the patch and the buffers cut it); where the failure is no
   * operation's (the patch cannot be read, a digest at the end), the
   * offset where decoding stopped: every byte before it was carried out.
   * A write of the output fails in the operation whose bytes it hands on,
   * which may come after those it holds. Offsets count the patch as it is
   * decoded: of a compressed patch, its decompressed bytes (which
   * morvik_limit_patch counts too), not those that morvik_get_progress
   * counts. 0 for a failure outside an apply. */
  uint64_t patch_offset;
  /* Zero: room for what later versions add, so that the struct keeps its
   * size. */
  uint64_t reserved[4];
} morvik_error;

/* The failure that the last call on the context reported, kept as its
 * message is: until the next call that fails, begins an apply or resets
 * the context. */
MORVIK_API morvik_error morvik_get_error(const morvik_ctx* ctx) MORVIK_NOEXCEPT;

/* Reads 64 hexadecimal digits, in either case, into 32 bytes and returns 1;
 * returns 0, and writes nothing, when `hex` is anything else or either
 * pointer is NULL. */
MORVIK_API int morvik_parse_sha256(const char* hex, unsigned char* digest) MORVIK_NOEXCEPT;

/* The exit status that the morvik program gives for `status`: the status
 * itself, 6 for MORVIK_ERR_TRUNCATED_PATCH, 1 for MORVIK_ERR_CHECKPOINT (a
 * checkpoint that does not fit the files named), and 7 for the statuses of
 * limits, output buffers, cancelling and MORVIK_OUTPUT_WAITING, which the
 * program never meets. */
MORVIK_API int morvik_exit_status(morvik_status status) MORVIK_NOEXCEPT;

/* The name of `status` as this header spells it, such as "MORVIK_ERR_SEEK",
 * for logs that need no context; "unknown status" for a value that names
 * none. A string that lives as long as the program. */
MORVIK_API const char* morvik_status_name(morvik_status status) MORVIK_NOEXCEPT;

/* The library's version, "MAJOR.MINOR.PATCH". */
MORVIK_API const char* morvik_version(void) MORVIK_NOEXCEPT;

/* The library's version as one number, as LIBMORVIK_VERSION_NUMBER counts
 * it: a program built against one header may check that the library it
 * runs with is as recent. */
MORVIK_API unsigned morvik_version_number(void) MORVIK_NOEXCEPT;

/* Whether a patch whose first `size` bytes are at `head` (all of it, if it
 * is shorter than ten bytes) starts as a stream compressed with zstd, xz,
 * gzip or bzip2 does (see morvik_set_raw_patch), or is cut short inside
 * such a start: 1 or 0. morvik_run and morvik_feed tell it themselves:
 * this is for a caller that wants to know first. */
MORVIK_API int morvik_patch_is_compressed(const void* head, size_t size) MORVIK_NOEXCEPT;

/* --- The differ (experimental) --------------------------------------------
 *
 * Writes the patch that rebuilds a new file from its original, in the
 * format the calls above apply, with the check (see morvik_set_patch_check)
 * first unless it is turned off. Experimental: the calls may change shape
 * in a later release. As the applier's, a context never ends the process,
 * prints, starts a thread unless asked (morvik_diff_set_threads), installs
 * a signal handler or keeps global state; after any failure it is ready for
 * the next diff. */

typedef struct morvik_diff_ctx morvik_diff_ctx;

/* What a patch is made of, as morvik-diff's results line shows it. */
typedef struct morvik_diff_totals {
  uint64_t copied;   /* bytes of the new file copied from the original */
  uint64_t inserted; /* bytes added */
  uint64_t modified; /* bytes that took the place of as many of the original */
  uint64_t jumps;    /* moves of the original's position */
  uint64_t written;  /* bytes of the patch the output took (compressed, with zstd or xz) */
} morvik_diff_totals;

/* Bytes [begin, end) of the original that hold data. */
typedef struct morvik_extent {
  uint64_t begin;
  uint64_t end;
} morvik_extent;

/* Called now and then during a diff with the bytes of the new file handled
 * so far, on the thread that runs it. */
typedef void (*morvik_progress_fn)(void* opaque, uint64_t done);

/* A new context: the check on, no compression, the whole original indexed,
 * no progress and no output chosen; NULL when memory runs out. */
MORVIK_API morvik_diff_ctx* morvik_diff_create(void) MORVIK_NOEXCEPT;

/* Frees the context; NULL is ignored. */
MORVIK_API void morvik_diff_free(morvik_diff_ctx* ctx) MORVIK_NOEXCEPT;

/* With `on` zero, the patch starts with its first operation, without the
 * check. On at first. */
MORVIK_API void morvik_diff_set_check(morvik_diff_ctx* ctx, int on) MORVIK_NOEXCEPT;

/* Compresses the patch into one zstd frame, with its checksum, at `level`
 * (1 to 22), through libzstd.so.1, loaded by the diff that needs it; 0
 * writes the patch as it is (the default). Replaces morvik_diff_set_xz's
 * choice. */
MORVIK_API void morvik_diff_set_zstd(morvik_diff_ctx* ctx, int level) MORVIK_NOEXCEPT;

/* With `on` non-zero, compresses the patch into one xz stream, with its
 * CRC64, with LZMA2 at preset 9 without position bits (pb=0), through
 * liblzma.so.5, loaded by the diff that needs it: smaller than zstd's
 * level 19, slower to apply. Its dictionary is the smaller of 64 MiB and
 * about twice the new file; its encoder reserves up to about 670 MiB,
 * touched as the patch needs, once the original's index is freed. 0
 * writes the patch as it is. Replaces morvik_diff_set_zstd's choice. */
MORVIK_API void morvik_diff_set_xz(morvik_diff_ctx* ctx, int on) MORVIK_NOEXCEPT;

/* Builds the index and searches the new file on `threads` threads, the
 * caller's among them, which the diff ends before it returns; 0 takes one
 * for each core the caller may run on, 1 (the default) starts none; at
 * most 256 are taken. The patch is the same whatever the number. */
MORVIK_API void morvik_diff_set_threads(morvik_diff_ctx* ctx, unsigned threads) MORVIK_NOEXCEPT;

/* The most bytes the index of the original may take, beside the inputs and
 * up to 12 MiB for each thread; 0 (the default) bounds nothing. Past the
 * bound the index holds every second of its blocks, or every fourth and so
 * on, and finds only the longer matches, rather than fail. */
MORVIK_API void morvik_diff_set_memory(morvik_diff_ctx* ctx, uint64_t bytes) MORVIK_NOEXCEPT;

/* The parts of the original that hold data, `count` extents copied from
 * `extents`: the rest reads as zeros (the holes of a sparse file) and is
 * not indexed. An extent past the original's end counts up to its end.
 * `count` 0 (the default) indexes the whole original but for the holes
 * that the system tells (SEEK_HOLE) of a regular file given as a stream or
 * descriptor. MORVIK_ERR_USAGE for NULL extents with a count, or an extent
 * that ends before it begins; MORVIK_ERR_IO when memory runs out; either
 * leaves the setting as it was. */
MORVIK_API morvik_status morvik_diff_set_extents(morvik_diff_ctx* ctx, const morvik_extent* extents,
                                                 size_t count) MORVIK_NOEXCEPT;

/* Calls `progress` every 16 MiB of the new file; NULL calls nothing. */
MORVIK_API void morvik_diff_set_progress(morvik_diff_ctx* ctx, morvik_progress_fn progress,
                                         void* opaque) MORVIK_NOEXCEPT;

/* Where the patch goes: a stream (flushed before the diff returns), a
 * descriptor (written from where it stands, retried after a signal) or a
 * callback, which takes the bytes as the applier's output callback does
 * (non-zero for a failure, with errno set to say why). */
MORVIK_API void morvik_diff_output_file(morvik_diff_ctx* ctx, FILE* output) MORVIK_NOEXCEPT;
MORVIK_API void morvik_diff_output_fd(morvik_diff_ctx* ctx, int output) MORVIK_NOEXCEPT;
MORVIK_API void morvik_diff_output_callback(morvik_diff_ctx* ctx, morvik_write_fn write,
                                            void* opaque) MORVIK_NOEXCEPT;

/* With `on` non-zero, an original or new file that is a regular file is
 * mapped into memory in place of being read into it, which spares a copy
 * of every byte and the memory it takes. A mapped file that shrinks while
 * the diff reads it raises SIGBUS: only a caller that handles that signal
 * may turn mapping on (see morvik_diff_fault_role). Off at first. */
MORVIK_API void morvik_diff_set_mapping(morvik_diff_ctx* ctx, int on) MORVIK_NOEXCEPT;

/* The original and the new file of the next morvik_diff_run, each whole in
 * memory while the diff runs: a stream or descriptor, from where it stands
 * to its end, and left at its end; `size` bytes at `data`, which must stay
 * unchanged until the diff returns; or whatever `read` returns, called
 * with offsets from 0 up until it returns 0, as morvik_original_callback's
 * function is (one that returns more than asked fails the diff). A stream
 * or descriptor of a regular file is mapped (see morvik_diff_set_mapping)
 * or read at its size; one of anything else (a pipe, a device) is read to
 * its end, up to half the machine's memory. The holes of a sparse regular
 * original are not read, unless morvik_diff_set_extents gave extents of
 * its own. A regular file that is cut short, grown or written into while
 * the diff reads it (its size, modification or change time moved) fails
 * the diff with MORVIK_ERR_IO ("Could not read original file: it changed
 * while it was read."), after its patch is written. Each choice stays
 * until another replaces it; a NULL stream, a negative descriptor, a NULL
 * function or NULL data of a non-zero size makes the next diff fail with
 * MORVIK_ERR_USAGE. */
MORVIK_API void morvik_diff_original_file(morvik_diff_ctx* ctx, FILE* original) MORVIK_NOEXCEPT;
MORVIK_API void morvik_diff_original_fd(morvik_diff_ctx* ctx, int original) MORVIK_NOEXCEPT;
MORVIK_API void morvik_diff_original_memory(morvik_diff_ctx* ctx, const void* data,
                                            size_t size) MORVIK_NOEXCEPT;
MORVIK_API void morvik_diff_original_callback(morvik_diff_ctx* ctx, morvik_read_fn read,
                                              void* opaque) MORVIK_NOEXCEPT;
MORVIK_API void morvik_diff_new_file(morvik_diff_ctx* ctx, FILE* updated) MORVIK_NOEXCEPT;
MORVIK_API void morvik_diff_new_fd(morvik_diff_ctx* ctx, int updated) MORVIK_NOEXCEPT;
MORVIK_API void morvik_diff_new_memory(morvik_diff_ctx* ctx, const void* data,
                                       size_t size) MORVIK_NOEXCEPT;
MORVIK_API void morvik_diff_new_callback(morvik_diff_ctx* ctx, morvik_read_fn read,
                                         void* opaque) MORVIK_NOEXCEPT;

/* Writes the patch from the original to the new file that the calls above
 * chose. MORVIK_ERR_USAGE for no output or no file chosen (or a NULL
 * stream, a negative descriptor, a NULL callback) or NULL data of a
 * non-zero size; MORVIK_ERR_IO when a file cannot be read ("Could not read
 * original file: REASON.", or new file), changed while it was read, when
 * the output fails ("Could not write patch file: REASON."), libzstd or
 * liblzma cannot be loaded or fails ("Could not compress the patch:
 * REASON.") or the index of the original does not fit in memory;
 * MORVIK_ERR_CANCELLED after morvik_diff_cancel. The bytes written before a
 * failure stay written. Leaves errno as it found it. */
MORVIK_API morvik_status morvik_diff_run(morvik_diff_ctx* ctx) MORVIK_NOEXCEPT;

/* Which file a faulting address belongs to while a diff runs: 1 for the
 * original, 2 for the new file, 0 for neither. For a SIGBUS handler, where
 * it is safe: the handler of a mapped file that shrank ends the process
 * (the diff cannot be left and gone back to):
 *
 *   static void on_bus(int sig, siginfo_t* info, void* uc) {
 *     if (morvik_diff_fault_role(ctx, info->si_addr) != 0) _exit(7);
 *     signal(sig, SIG_DFL);  // not a file of the diff: the caller's own
 *   }
 */
MORVIK_API int morvik_diff_fault_role(const morvik_diff_ctx* ctx,
                                      const void* address) MORVIK_NOEXCEPT;

/* The size of the new file of the diff that runs, once it is read (0
 * before): for a progress display, from the progress callback or another
 * thread. */
MORVIK_API uint64_t morvik_diff_get_new_size(const morvik_diff_ctx* ctx) MORVIK_NOEXCEPT;

/* Writes the patch from the `original_size` bytes at `original` to the
 * `new_size` bytes at `updated`, which must stay unchanged until it
 * returns: morvik_diff_original_memory and morvik_diff_new_memory, then
 * morvik_diff_run. MORVIK_ERR_USAGE for no output chosen (or a NULL stream, a
 * negative descriptor, a NULL callback) or NULL data of a non-zero size;
 * MORVIK_ERR_IO when the output fails ("Could not write patch file:
 * REASON."), libzstd or liblzma cannot be loaded or fails ("Could not
 * compress the patch: REASON.") or memory runs out ("Could not allocate
 * memory for the diff.");
 * MORVIK_ERR_CANCELLED after morvik_diff_cancel. The bytes written before a
 * failure stay written. Leaves errno as it found it. */
MORVIK_API morvik_status morvik_diff_memory(morvik_diff_ctx* ctx, const void* original,
                                            size_t original_size, const void* updated,
                                            size_t new_size) MORVIK_NOEXCEPT;

/* Asks the diff that `ctx` runs to stop: it ends with MORVIK_ERR_CANCELLED
 * within a MiB of the patch or 16 MiB of the new file, once both files are
 * read (a cancel made while they are read is seen then). Safe from another
 * thread and from a signal handler; one made while no diff runs is
 * dropped. */
MORVIK_API void morvik_diff_cancel(morvik_diff_ctx* ctx) MORVIK_NOEXCEPT;

/* The message of the last diff's failure, one line without its newline;
 * "" after a success. Valid until the next call on the context. */
MORVIK_API const char* morvik_diff_message(const morvik_diff_ctx* ctx) MORVIK_NOEXCEPT;

/* The totals of the last diff, also of one that failed (up to the failure). */
MORVIK_API morvik_diff_totals morvik_diff_get_totals(const morvik_diff_ctx* ctx) MORVIK_NOEXCEPT;

/* NOLINTEND(modernize-use-using) */

#ifdef __cplusplus
}
#endif

#endif /* LIBMORVIK_H */
