/* Prints what a caller needs before configuring audio for a model:
 *   qel_model_info <model.qelmodel>
 * Exits non-zero with a one-line message when the model cannot be loaded. */
#include <stdio.h>
#include <stdlib.h>

#include "qel/qel.h"

/* Maps the codes a failed load can give to a fixed phrase; the strings are static, so the caller
   frees nothing. Codes without a case fall to the default, and main prints the number beside the
   phrase, so 105 still shows as "unknown error (code 105)". */
static const char* describe(QelErrorCode code) {
  switch (code) {
    case QEL_NULL_POINTER:
      return "null pointer";
    case QEL_MODEL_INVALID:
      return "not a valid model";
    case QEL_MODEL_VERSION_UNSUPPORTED:
      return "unsupported model format version";
    case QEL_FILE_PATH_INVALID:
      return "path is not valid UTF-8";
    case QEL_FILE_SYSTEM_ERROR:
      return "cannot open or map the file";
    case QEL_MODEL_DATA_UNALIGNED:
      return "model data not 64-byte aligned";
    default:
      return "unknown error";
  }
}

/* Exit status 2 means wrong usage, 1 a failed engine call and 0 success. Once the model exists,
   each early return has to destroy it first. */
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <model.qelmodel>\n", argc > 0 ? argv[0] : "qel_model_info");
    return 2;
  }

  QelModelHandle model = NULL;
  QelErrorCode code = qel_model_create_from_file(&model, argv[1]);
  if (code != QEL_SUCCESS) {
    /* The engine's reason, when it has one: which file and why, or what is wrong inside. */
    const char* detail = qel_get_last_error_detail();
    /* The detail text lasts only until the next qel_ call on this thread, so it is printed before
       any other. The ": " appears only when there is a detail. */
    fprintf(stderr, "error: cannot load '%s': %s (code %u)%s%s\n", argv[1], describe(code),
            (unsigned)code, detail[0] != '\0' ? ": " : "", detail);
    return 1;
  }

  uint32_t rate = 0;
  code = qel_model_get_optimal_sample_rate(model, &rate);
  if (code != QEL_SUCCESS) {
    fprintf(stderr, "error: cannot query sample rate: code %u\n", (unsigned)code);
    qel_model_destroy(model);
    return 1;
  }

  printf("sdk version: %s (model format %u)\n", qel_get_sdk_version(),
         (unsigned)qel_get_compatible_model_version());
  printf("model id: %s\n", qel_model_get_id(model));
  printf("optimal sample rate: %u Hz\n", (unsigned)rate);

  static const uint32_t host_rates[] = {16000, 44100, 48000};
  /* For a 48000 Hz model with a hop of 480, the sizes are 160, 441 and 480. */
  for (size_t i = 0; i < sizeof host_rates / sizeof host_rates[0]; ++i) {
    size_t block = 0;
    code = qel_model_get_optimal_block_size(model, host_rates[i], &block);
    if (code != QEL_SUCCESS) {
      fprintf(stderr, "error: cannot query block size: code %u\n", (unsigned)code);
      qel_model_destroy(model);
      return 1;
    }
    printf("optimal block size at %u Hz: %zu\n", (unsigned)host_rates[i], block);
  }

  qel_model_destroy(model);
  return EXIT_SUCCESS;
}
