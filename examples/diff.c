/* Makes a lurdo diff file with libmorvik's differ, as morvik-diff makes it:
 * the original and the new file are read by the library from their streams,
 * and the patch goes to standard output.
 *
 *   cc diff.c $(pkg-config --cflags --libs morvik) -o diff
 *   ./diff original.txt new.txt > patch.dif
 *
 * The files are read into memory rather than mapped: a mapped file that
 * another process cuts short would raise SIGBUS, which this program does
 * not handle. The failure's message goes to standard error and the exit
 * status is the program's. */
#include <libmorvik.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ORIGINAL NEW > PATCH\n", argv[0]);
    return 1;
  }
  FILE* original = fopen(argv[1], "rb");
  if (original == NULL) {
    fprintf(stderr, "Could not open original file %s for reading.\n", argv[1]);
    return 2;
  }
  FILE* updated = fopen(argv[2], "rb");
  if (updated == NULL) {
    fprintf(stderr, "Could not open new file %s for reading.\n", argv[2]);
    fclose(original);
    return 3;
  }
  morvik_diff_ctx* ctx = morvik_diff_create();
  if (ctx == NULL) {
    fprintf(stderr, "Could not allocate the index of the original file.\n");
    fclose(original);
    fclose(updated);
    return 7;
  }
  morvik_diff_original_file(ctx, original);
  morvik_diff_new_file(ctx, updated);
  morvik_diff_output_file(ctx, stdout);
  const morvik_status status = morvik_diff_run(ctx);
  if (status != MORVIK_OK) fprintf(stderr, "%s\n", morvik_diff_message(ctx));
  morvik_diff_free(ctx);
  fclose(original);
  fclose(updated);
  return morvik_exit_status(status);
}
