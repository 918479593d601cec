/* Applies a lurdo diff file from inside a program, with libmorvik: a bad
 * patch is the host's to report, and the host goes on.
 *
 *   cc embed.c $(pkg-config --cflags --libs morvik) -o embed
 *   ./embed original.txt patch.dif new.txt
 */
#include <libmorvik.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ORIGINAL PATCH OUTPUT\n", argv[0]);
    return 2;
  }
  FILE* original = fopen(argv[1], "rb");
  FILE* patch = fopen(argv[2], "rb");
  FILE* output = fopen(argv[3], "wb");
  if (original == NULL || patch == NULL || output == NULL) {
    fprintf(stderr, "embed: cannot open the files\n");
    return 2;
  }
  morvik_ctx* ctx = morvik_create();
  if (ctx == NULL) {
    fprintf(stderr, "embed: out of memory\n");
    return 2;
  }
  const morvik_status status = morvik_apply(ctx, original, patch, output);
  if (status == MORVIK_OK) {
    const morvik_totals totals = morvik_get_totals(ctx);
    printf("embed: rebuilt %lld bytes with libmorvik %s\n", (long long)totals.written,
           morvik_version());
  } else {
    /* The host survives a bad patch and decides what to do about it. */
    printf("embed: the update failed (%s, status %d: %s); keeping the old version\n",
           morvik_status_name(status), (int)status, morvik_message(ctx));
  }
  morvik_free(ctx);
  fclose(original);
  fclose(patch);
  if (fclose(output) != 0 && status == MORVIK_OK) {
    fprintf(stderr, "embed: cannot write %s\n", argv[3]);
    return 2;
  }
  return status == MORVIK_OK ? 0 : 1;
}
