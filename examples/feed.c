/* Applies a lurdo diff file that arrives piece by piece, as from a download
 * or an event loop: each piece read from standard input is pushed into
 * libmorvik as it comes, and the rebuilt bytes go to standard output as the
 * library hands them on. No thread, no pipe, no whole patch in memory.
 *
 *   cc feed.c $(pkg-config --cflags --libs morvik) -o feed
 *   ./feed original.txt 4096 < patch.dif > new.txt
 *
 * On a failure it prints the library's message and exits with the status
 * that the morvik program gives for it. */
/* read(2) and fileno, in C99. */
#define _POSIX_C_SOURCE 200809L /* NOLINT(bugprone-reserved-identifier) */

#include <errno.h>
#include <libmorvik.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char* end = NULL;
  const int digits = argc == 3 && argv[2][0] >= '0' && argv[2][0] <= '9';
  const unsigned long chunk = digits ? strtoul(argv[2], &end, 10) : 0;
  if (chunk == 0 || *end != '\0') {
    fprintf(stderr,
            "usage: %s ORIGINAL CHUNK < PATCH > OUTPUT (CHUNK: bytes per piece, 1 or more)\n",
            argv[0]);
    return 1;
  }
  FILE* original = fopen(argv[1], "rb");
  if (original == NULL) {
    fprintf(stderr, "Could not open data file %s for reading.\n", argv[1]);
    return 2;
  }
  unsigned char* piece = malloc(chunk);
  morvik_ctx* ctx = morvik_create();
  if (piece == NULL || ctx == NULL) {
    fprintf(stderr, "Could not allocate the rebuild's buffers.\n");
    morvik_free(ctx);
    free(piece);
    fclose(original);
    return 7;
  }
  morvik_original_file(ctx, original);
  morvik_output_fd(ctx, STDOUT_FILENO);
  int exit_status = 0;
  morvik_status status = morvik_begin(ctx);
  while (status == MORVIK_OK) {
    const ssize_t n = read(STDIN_FILENO, piece, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "Could not read patch file: %s.\n", strerror(errno));
      exit_status = 7;
      break;
    }
    if (n == 0) break;
    status = morvik_feed(ctx, piece, (size_t)n);
  }
  if (exit_status == 0) {
    /* Finishes the rebuild; after a failed piece it gives that failure back. */
    status = morvik_end(ctx);
    if (status != MORVIK_OK) {
      fprintf(stderr, "%s\n", morvik_message(ctx));
      exit_status = morvik_exit_status(status);
    }
  }
  morvik_free(ctx);
  free(piece);
  fclose(original);
  return exit_status;
}
