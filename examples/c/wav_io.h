/* A tiny WAV reader and writer for the examples: mono files of 16-bit PCM or 32-bit float
 * (plain or WAVE_FORMAT_EXTENSIBLE) in, 32-bit float out. */
#ifndef QEL_EXAMPLES_WAV_IO_H
#define QEL_EXAMPLES_WAV_IO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WavAudio {
  float* samples; /* malloc'ed; release with wav_free */
  size_t frames;
  uint32_t sample_rate;
} WavAudio;

/* Decodes a whole file held in memory. Returns 0 on success; otherwise non-zero, `out` is
 * left empty and `error` holds a one-line reason. */
int wav_decode(const uint8_t* data, size_t size, WavAudio* out, char* error, size_t error_size);

/* Reads and decodes the file at `path`, as wav_decode. */
int wav_read(const char* path, WavAudio* out, char* error, size_t error_size);

/* Writes `frames` samples as a mono 32-bit float WAV file. Returns 0 on success. */
int wav_write_float(const char* path, const float* samples, size_t frames, uint32_t sample_rate,
                    char* error, size_t error_size);

void wav_free(WavAudio* audio);

#ifdef __cplusplus
}
#endif

#endif
