/* Streams a WAV file through a processor the way an audio callback would, in 10 ms blocks:
 *   qel_realtime_loop <model.qelmodel> <in.wav> <out.wav> [enhancement level 0..1]
 * The input must be mono 16-bit PCM or 32-bit float; the output is 32-bit float at the same
 * rate. The processing delay is removed, so out.wav lines up with in.wav sample for sample.
 * Exits non-zero with a one-line message on any failure. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel/qel.h"
#include "wav_io.h"

static int fail(const char* what, QelErrorCode code) {
  const char* detail = qel_get_last_error_detail();
  fprintf(stderr, "error: %s failed with code %u%s%s\n", what, (unsigned)code,
          detail[0] != '\0' ? ": " : "", detail);
  return 1;
}

/* Everything allocated before the loop starts, so the loop itself allocates nothing. */
typedef struct Session {
  QelModelHandle model;
  QelProcessorHandle processor;
  QelProcessorContextHandle context;
  WavAudio input;
  float* output;
  float* block;
} Session;

static void session_close(Session* s) {
  free(s->block);
  free(s->output);
  wav_free(&s->input);
  qel_processor_context_destroy(s->context);
  qel_processor_destroy(s->processor);
  qel_model_destroy(s->model);
}

static int run(Session* s, int argc, char** argv) {
  char error[256];
  if (wav_read(argv[2], &s->input, error, sizeof error) != 0) {
    fprintf(stderr, "error: %s: %s\n", argv[2], error);
    return 1;
  }
  QelErrorCode code = qel_model_create_from_file(&s->model, argv[1]);
  if (code != QEL_SUCCESS) return fail("loading the model", code);
  code = qel_processor_create(&s->processor, s->model, NULL);
  if (code != QEL_SUCCESS) return fail("creating the processor", code);

  const uint32_t rate = s->input.sample_rate;
  const size_t block_size = rate / 100;
  if (block_size == 0) {
    fprintf(stderr, "error: sample rate %u Hz is too low for 10 ms blocks\n", (unsigned)rate);
    return 1;
  }
  code = qel_processor_initialize(s->processor, rate, block_size, false);
  if (code != QEL_SUCCESS) return fail("initialising at the file's rate", code);
  code = qel_processor_context_create(&s->context, s->processor);
  if (code != QEL_SUCCESS) return fail("creating the context", code);
  if (argc == 5) {
    char* end = NULL;
    const float level = strtof(argv[4], &end);
    if (end == argv[4] || *end != '\0') {
      fprintf(stderr, "error: enhancement level '%s' is not a number\n", argv[4]);
      return 1;
    }
    code = qel_processor_context_set_parameter(s->context,
                                               QEL_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, level);
    if (code != QEL_SUCCESS) return fail("setting the enhancement level", code);
  }
  size_t delay = 0;
  code = qel_processor_context_get_audio_delay(s->context, &delay);
  if (code != QEL_SUCCESS) return fail("querying the delay", code);

  const size_t frames = s->input.frames;
  s->output = malloc((frames > 0 ? frames : 1) * sizeof *s->output);
  s->block = malloc(block_size * sizeof *s->block);
  if (s->output == NULL || s->block == NULL) {
    fprintf(stderr, "error: out of memory\n");
    return 1;
  }

  /* The real-time part: the output lags by `delay` samples, so silence is fed after the
   * input until the last input sample has come out. */
  for (size_t in = 0, out = 0; out < frames + delay; in += block_size) {
    for (size_t i = 0; i < block_size; ++i) {
      s->block[i] = in + i < frames ? s->input.samples[in + i] : 0.0f;
    }
    code = qel_processor_process(s->processor, s->block, block_size);
    if (code != QEL_SUCCESS) return fail("processing", code);
    for (size_t i = 0; i < block_size; ++i, ++out) {
      if (out >= delay && out - delay < frames) s->output[out - delay] = s->block[i];
    }
  }

  if (wav_write_float(argv[3], s->output, frames, rate, error, sizeof error) != 0) {
    fprintf(stderr, "error: %s\n", error);
    return 1;
  }
  printf("%zu samples at %u Hz in blocks of %zu, delay %zu samples removed\n", frames,
         (unsigned)rate, block_size, delay);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s <model.qelmodel> <in.wav> <out.wav> [enhancement level]\n",
            argc > 0 ? argv[0] : "qel_realtime_loop");
    return 2;
  }
  qel_set_sdk_wrapper_id(QEL_SDK_WRAPPER_C);
  Session session;
  memset(&session, 0, sizeof session);
  const int status = run(&session, argc, argv);
  session_close(&session);
  return status == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
