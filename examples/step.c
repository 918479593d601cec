/* Applies a lurdo diff file through morvik_step, as an event loop does: the
 * patch is read from standard input 4 KiB at a time, and each step puts the
 * bytes it rebuilds into an output buffer of 1 KiB, which is written to
 * standard output before the next step. However much a piece of the patch
 * asks for (one copy may ask for gigabytes), no step puts more than the
 * buffer holds: a step that fills it says so, and the loop writes the buffer
 * and steps again with the rest of the piece.
 *
 *   cc step.c $(pkg-config --cflags --libs morvik) -o step
 *   ./step original.txt < patch.dif > new.txt
 *
 * On a failure it prints the library's message and exits with the status
 * that the morvik program gives for it. */
/* read(2), write(2) and fileno, in C99. */
#define _POSIX_C_SOURCE 200809L /* NOLINT(bugprone-reserved-identifier) */

#include <errno.h>
#include <libmorvik.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Writes the n bytes at p to standard output; 0 when it cannot. */
static int WriteAll(const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = write(STDOUT_FILENO, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return 0;
    p += k;
    n -= (size_t)k;
  }
  return 1;
}

int main(int argc, char** argv) {
  static unsigned char piece[4096];
  static unsigned char room[1024];
  if (argc != 2) {
    fprintf(stderr, "usage: %s ORIGINAL < PATCH > OUTPUT\n", argv[0]);
    return 1;
  }
  FILE* original = fopen(argv[1], "rb");
  if (original == NULL) {
    fprintf(stderr, "Could not open data file %s for reading.\n", argv[1]);
    return 2;
  }
  morvik_ctx* ctx = morvik_create();
  if (ctx == NULL) {
    fprintf(stderr, "Could not allocate the rebuild's buffers.\n");
    fclose(original);
    return 7;
  }
  morvik_original_file(ctx, original);
  int exit_status = 0;
  morvik_status status = MORVIK_OK;
  int end = 0;
  while (!end && status == MORVIK_OK) {
    const ssize_t n = read(STDIN_FILENO, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "Could not read patch file: %s.\n", strerror(errno));
      exit_status = 7;
      break;
    }
    end = n == 0;
    morvik_in_buffer in = {piece, 0, 0};
    in.size = (size_t)n;
    do {
      morvik_out_buffer out = {room, sizeof room, 0};
      status = morvik_step(ctx, &in, &out, end);
      if (!WriteAll(room, out.pos)) {
        fprintf(stderr, "Could not write output file: %s.\n", strerror(errno));
        exit_status = 7;
        break;
      }
    } while (status == MORVIK_OUTPUT_WAITING);
    if (exit_status != 0) break;
  }
  if (exit_status == 0 && status != MORVIK_OK) {
    fprintf(stderr, "%s\n", morvik_message(ctx));
    exit_status = morvik_exit_status(status);
  }
  morvik_free(ctx);
  fclose(original);
  return exit_status;
}
