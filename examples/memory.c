/* Applies a lurdo diff file from memory to memory with libmorvik, as a
 * program does whose original and patch are already in its buffers (a
 * firmware image, an archive member, a download held whole).
 *
 *   cc memory.c $(pkg-config --cflags --libs morvik) -o memory
 *   ./memory original.txt patch.dif new.txt
 *
 * A first apply to a NULL buffer of capacity 0 learns the rebuilt size; the
 * second fills a buffer of that size. The bytes rebuilt before a failure are
 * written too, as the morvik program keeps them; the failure's message goes
 * to standard error and the exit status is the program's. */
#include <errno.h>
#include <libmorvik.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the whole of `name` into a new buffer; 0 when it cannot be read. */
static int load(const char* name, unsigned char** data, size_t* size) {
  FILE* in = fopen(name, "rb");
  size_t capacity = 4096;
  *data = malloc(capacity);
  *size = 0;
  if (in == NULL || *data == NULL) {
    if (in != NULL) fclose(in);
    free(*data);
    return 0;
  }
  for (;;) {
    *size += fread(*data + *size, 1, capacity - *size, in);
    if (*size < capacity) break;
    unsigned char* more = realloc(*data, capacity * 2);
    if (more == NULL) break;
    *data = more;
    capacity *= 2;
  }
  const int read_whole = !ferror(in) && feof(in);
  fclose(in);
  if (!read_whole) free(*data);
  return read_whole;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ORIGINAL PATCH OUTPUT\n", argv[0]);
    return 1;
  }
  unsigned char* original = NULL;
  unsigned char* patch = NULL;
  size_t original_size = 0;
  size_t patch_size = 0;
  if (!load(argv[1], &original, &original_size)) {
    fprintf(stderr, "Could not open data file %s for reading.\n", argv[1]);
    return 2;
  }
  if (!load(argv[2], &patch, &patch_size)) {
    fprintf(stderr, "Could not open patch file %s for reading.\n", argv[2]);
    free(original);
    return 3;
  }
  FILE* output = fopen(argv[3], "wb");
  morvik_ctx* ctx = morvik_create();
  if (output == NULL || ctx == NULL) {
    fprintf(stderr, output == NULL ? "Could not open output file for writing.\n"
                                   : "Could not allocate the rebuild's buffers.\n");
    if (output != NULL) fclose(output);
    morvik_free(ctx);
    free(original);
    free(patch);
    return output == NULL ? 4 : 7;
  }
  morvik_original_memory(ctx, original, original_size);
  morvik_patch_memory(ctx, patch, patch_size);

  /* Takes every byte and keeps none: the totals say how many there are. */
  morvik_output_buffer(ctx, NULL, 0);
  morvik_run(ctx);
  const size_t size = (size_t)morvik_get_totals(ctx).written;
  unsigned char* rebuilt = malloc(size > 0 ? size : 1);
  morvik_status status = MORVIK_OK;
  if (rebuilt == NULL) {
    fprintf(stderr, "Could not allocate %lu bytes for the rebuilt file.\n", (unsigned long)size);
    status = MORVIK_ERR_IO;
  } else {
    morvik_output_buffer(ctx, rebuilt, size);
    status = morvik_run(ctx);
    const size_t written = (size_t)morvik_get_totals(ctx).written;
    if (status != MORVIK_OK) fprintf(stderr, "%s\n", morvik_message(ctx));
    if (fwrite(rebuilt, 1, written, output) != written && status == MORVIK_OK) {
      fprintf(stderr, "Could not write output file: %s.\n", strerror(errno));
      status = MORVIK_ERR_IO;
    }
  }
  /* The rebuild's own failure is the one to tell. */
  if (fclose(output) != 0 && status == MORVIK_OK) {
    fprintf(stderr, "Could not write output file: %s.\n", strerror(errno));
    status = MORVIK_ERR_IO;
  }
  morvik_free(ctx);
  free(rebuilt);
  free(original);
  free(patch);
  return morvik_exit_status(status);
}
